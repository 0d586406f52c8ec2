// The signaling carrier's receive path against a server that sends anything: after the opening
// handshake a loopback server of the harness writes the input as its frames, as they are, then
// ends the connection. A plain reading of the frames (RFC 6455, server to client: unmasked) says
// which JSON objects must arrive, up to the first thing it does not take as well-formed: a reserved
// bit or opcode, a masked or oversized control frame, a length not written in its shortest form,
// a stray continuation, text that is not UTF-8, a message over 64 KiB, a close frame, or the end
// of the input inside a frame. What must hold:
//   - every object read before that point arrives, in order, and nothing else does first; with
//     nothing of the kind in the input, exactly those objects arrive;
//   - nothing but objects arrives, none from a message over 64 KiB;
//   - the end is reported exactly once, and soon.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LoopbackServers.hpp"
#include "OVCore/JSONWebSocket.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Text.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Answers each connection's opening handshake, writes the frames it was given, ends its side and
// waits (a little) for the client's end.
class FrameServer {
public:
    std::uint16_t port() const { return listener_.port; }

    void give(std::string frames) {
        std::lock_guard guard(lock_);
        frames_ = std::move(frames);
    }

private:
    void talk(int fd) {
        const std::string request = fuzz::readHead(fd);
        if (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) return;
        const auto handshake = fuzz::switchingProtocols(request);
        if (!handshake) return;
        std::string frames;
        {
            std::lock_guard guard(lock_);
            frames = frames_;
        }
        fuzz::sendAll(fd, *handshake + frames);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;) {
        }
    }

    std::mutex lock_;
    std::string frames_; // under lock_
    fuzz::LoopbackListener listener_{[this](int fd) {
        talk(fd);
        ::close(fd);
    }};
};

// The objects a plain reading of the frames finds, and whether it read them all without meeting
// anything it does not judge.
struct Reading {
    std::vector<nlohmann::json> objects;
    bool clean = true;
};

Reading read(const std::uint8_t* data, std::size_t size) {
    Reading reading;
    std::size_t at = 0;
    std::string message;
    bool inText = false, inBinary = false;
    while (at < size) {
        if (size - at < 2) return reading.clean = false, reading;
        const std::uint8_t b0 = data[at], b1 = data[at + 1];
        at += 2;
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0F;
        if ((b0 & 0x70) || (b1 & 0x80)) return reading.clean = false, reading;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126 || length == 127) {
            const std::size_t n = length == 126 ? 2 : 8;
            if (size - at < n) return reading.clean = false, reading;
            length = 0;
            for (std::size_t i = 0; i < n; ++i) length = length << 8 | data[at + i];
            at += n;
            if ((n == 2 && length < 126) || (n == 8 && length <= 0xFFFF)) return reading.clean = false, reading;
        }
        if (length > size - at) return reading.clean = false, reading;
        const std::string payload(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        if (opcode >= 8) {
            // Control frames: whole, short, known; a close frame ends the reading.
            if (!fin || length > 125 || opcode > 0xA || opcode == 8) return reading.clean = false, reading;
            continue;
        }
        if (opcode == 0) {
            if (!inText && !inBinary) return reading.clean = false, reading;
        } else if (opcode == 1 || opcode == 2) {
            if (inText || inBinary) return reading.clean = false, reading;
            (opcode == 1 ? inText : inBinary) = true;
            message.clear();
        } else {
            return reading.clean = false, reading;
        }
        message += payload;
        if (message.size() > JSONWebSocket::maxMessageBytes) return reading.clean = false, reading;
        if (!fin) continue;
        if (inText) {
            if (!Text::isValidUtf8(Text::bytes(message))) return reading.clean = false, reading;
            auto value = nlohmann::json::parse(message, nullptr, false);
            if (value.is_object()) reading.objects.push_back(std::move(value));
        }
        inText = inBinary = false;
    }
    if (inText || inBinary) reading.clean = false;
    return reading;
}

struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<nlohmann::json> objects; // under lock
    int closes = 0;                      // under lock
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FrameServer server;
    static SerialQueue queue("fuzz.ws");
    server.give(std::string(reinterpret_cast<const char*>(data), size));

    auto outcome = std::make_shared<Outcome>();
    auto socket = queue.sync([&] {
        auto ws = JSONWebSocket::create(boost::urls::url("ws://127.0.0.1:" + std::to_string(server.port()) + "/"), queue);
        ws->onMessage = [outcome](const nlohmann::json& object) {
            std::lock_guard guard(outcome->lock);
            outcome->objects.push_back(object);
        };
        ws->onClose = [outcome](const std::string&) {
            std::lock_guard guard(outcome->lock);
            ++outcome->closes;
            outcome->changed.notify_all();
        };
        ws->connect();
        return ws;
    });
    {
        std::unique_lock guard(outcome->lock);
        check(outcome->changed.wait_for(guard, std::chrono::seconds(10), [&] { return outcome->closes > 0; }));
    }
    // Whatever was still on its way has arrived once the queue is past it.
    queue.sync([] {});

    const Reading expected = read(data, size);
    std::lock_guard guard(outcome->lock);
    check(outcome->closes == 1);
    for (const auto& object : outcome->objects) check(object.is_object());
    check(outcome->objects.size() >= expected.objects.size());
    check(std::equal(expected.objects.begin(), expected.objects.end(), outcome->objects.begin()));
    if (expected.clean) check(outcome->objects.size() == expected.objects.size());
    queue.sync([&] { socket.reset(); });
    return 0;
}
