#include "Fixtures/RawWebSocketServer.hpp"

#include <stdexcept>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Fixtures/LoopbackSockets.hpp"

namespace ov::test {

namespace {

// A final, unmasked text frame (the server side of the framing).
std::string textFrame(const std::string& payload) {
    std::string frame(1, '\x81');
    std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        frame += '\x7E';
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    } else {
        frame += '\x7F';
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    return frame + payload;
}

// A close frame with status 1000 (normal) and the reason, cut to the 123 bytes a control frame holds.
std::string closeFrame(const std::string& reason) {
    const std::string payload = "\x03\xE8" + reason.substr(0, 123);
    return std::string(1, '\x88') + static_cast<char>(payload.size()) + payload;
}

} // namespace

RawWebSocketServer::RawWebSocketServer(std::string firstMessage, std::optional<std::string> closeReason)
    : firstMessage_(std::move(firstMessage)), closeReason_(std::move(closeReason)) {
    listener_ = listenOnLoopback(port_);
    if (listener_ < 0) throw std::runtime_error("raw web-socket server: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { serve(); });
}

RawWebSocketServer::~RawWebSocketServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string RawWebSocketServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

bool RawWebSocketServer::readable(int fd) {
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
}

bool RawWebSocketServer::readExactly(int fd, std::uint8_t* into, std::size_t n) {
    while (n > 0) {
        if (!readable(fd)) return false;
        auto got = ::recv(fd, into, n, 0);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void RawWebSocketServer::serve() {
    while (readable(listener_)) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        talk(fd);
        ::close(fd);
    }
}

void RawWebSocketServer::talk(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        std::uint8_t c = 0;
        if (!readExactly(fd, &c, 1)) return;
        request += static_cast<char>(c);
    }
    const auto handshake = switchingProtocols(request);
    if (!handshake) return;
    sendAll(fd, *handshake);
    if (!firstMessage_.empty()) sendAll(fd, textFrame(firstMessage_));
    if (closeReason_) sendAll(fd, closeFrame(*closeReason_));

    // Client frames: opcode, masked length (7 bits, or 16 or 64 more), 4-byte mask, payload.
    for (;;) {
        std::uint8_t head[2];
        if (!readExactly(fd, head, 2)) return;
        std::uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            std::uint8_t extended[8];
            std::size_t size = length == 126 ? 2 : 8;
            if (!readExactly(fd, extended, size)) return;
            length = 0;
            for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
        }
        std::vector<std::uint8_t> rest(4 + length);
        if (!readExactly(fd, rest.data(), rest.size())) return;
        int opcode = head[0] & 0x0F;
        if (opcode == 0x9) ++pings_;
        if (opcode == 0x8) return;
    }
}

} // namespace ov::test
