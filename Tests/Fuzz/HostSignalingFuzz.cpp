// The host's side of the web-socket signaling dialogue against a service that says anything: the
// input is read as a script of messages (challenges, "ready", offers with any nonce and any
// candidates, errors, text that is not JSON) that a loopback server of the harness sends after the
// opening handshake; it then reads what the host answers and ends the connection. Offer
// candidates are drawn from a few loopback sockets of the harness and from any text. The host's
// punching clock stands still and its delays never fall due, so each run sends its first round
// only. What must hold:
//   - every challenge with a text nonce is answered with the host's public key and a signature
//     that verifies under that key over the sign-in text of exactly that nonce;
//   - every offer with a text sid and a decimal nonce is answered with that sid and the host's
//     candidates, in order, repeats too; nothing else is answered;
//   - one punching run per nonce, and only while the bounds allow (here: the first
//     maxPunchRuns distinct nonces); punches go only to the first valid candidates (at most
//     maxPunchTargets) of the offer that started the run, and every such loopback candidate of
//     the harness gets its punch;
//   - nothing escapes as an exception.
// The harness runs in a network namespace of its own with only loopback up, so nothing leaves
// the machine whatever the candidates say.
#include "LoopbackNetwork.hpp"
#include "LoopbackServers.hpp"
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/Wire.hpp"
#include "OVHostKit/HostSignaling.hpp"

using namespace ov;
using json = nlohmann::json;

namespace {

constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::size_t poolSize = 8;
constexpr std::uint64_t standingClockNs = 100'000'000'000;
// Generous: the machine may be loaded, and nothing here waits for a time-out.
constexpr auto patience = std::chrono::seconds(10);

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "HostSignalingFuzz: broken: %s\n", what);
    std::abort();
}
#define check(expectation) require((expectation), #expectation)

// An unmasked text frame, length in its shortest form.
std::string textFrame(const std::string& payload) {
    std::string frame(1, '\x81');
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        frame += '\x7E';
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += '\x7F';
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    return frame + payload;
}

// The service: answers a connection's opening handshake, writes the script's frames, reads the
// host's text messages until it has as many as it waits for (or patience runs out), then ends the
// connection. One connection per script; a reconnection is never made (its delay never falls due).
class SignalServer {
public:
    std::uint16_t port() const { return listener_.port; }

    void give(std::string frames, std::size_t replies) {
        std::lock_guard guard(lock_);
        frames_ = std::move(frames);
        wanted_ = replies;
        received_.clear();
        done_ = false;
    }

    // The host's messages, once the connection is over.
    std::optional<std::vector<std::string>> finished() {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, patience + std::chrono::seconds(5), [&] { return done_; })) return std::nullopt;
        return received_;
    }

private:
    void serve(int fd) {
        std::vector<std::string> messages;
        talk(fd, messages);
        ::close(fd);
        std::lock_guard guard(lock_);
        received_ = std::move(messages);
        done_ = true;
        changed_.notify_all();
    }

    // Up to `n` bytes more into `buffer`, waiting at most until `deadline`.
    static bool fill(int fd, std::string& buffer, std::size_t n, std::chrono::steady_clock::time_point deadline) {
        while (buffer.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const auto got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            // Acknowledged at once: the host's small writes then never wait out a delayed ACK.
            const int quick = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    void talk(int fd, std::vector<std::string>& messages) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::string in;
        std::size_t end;
        for (;;) {
            end = in.find("\r\n\r\n");
            if (end != std::string::npos) break;
            if (in.size() > 8192 || !fill(fd, in, in.size() + 1, deadline)) return;
        }
        const auto handshake = fuzz::switchingProtocols(in.substr(0, end + 4));
        if (!handshake) return;
        in.erase(0, end + 4);
        std::string frames;
        std::size_t wanted;
        {
            std::lock_guard guard(lock_);
            frames = frames_;
            wanted = wanted_;
        }
        fuzz::sendAll(fd, *handshake + frames);
        // The client's frames: masked, small; only text messages are kept.
        std::string message;
        while (messages.size() < wanted) {
            if (!fill(fd, in, 2, deadline)) return;
            const auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
            std::size_t header = 2;
            std::uint64_t length = b1 & 0x7F;
            if (length >= 126) {
                const std::size_t n = length == 126 ? 2 : 8;
                if (!fill(fd, in, 2 + n, deadline)) return;
                length = 0;
                for (std::size_t i = 0; i < n; ++i) length = length << 8 | static_cast<std::uint8_t>(in[2 + i]);
                header += n;
            }
            const bool masked = b1 & 0x80;
            if (masked) header += 4;
            if (length > (1u << 20) || !fill(fd, in, header + length, deadline)) return;
            std::string payload = in.substr(header, length);
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[header - 4 + i % 4]);
            in.erase(0, header + length);
            const int opcode = b0 & 0x0F;
            if (opcode == 8) return;
            if (opcode >= 8) continue;
            message += payload;
            if (b0 & 0x80) {
                messages.push_back(std::move(message));
                message.clear();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::string frames_;                 // under lock_
    std::size_t wanted_ = 0;             // under lock_
    std::vector<std::string> received_;  // under lock_
    bool done_ = false;                  // under lock_
    fuzz::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// Loopback sockets that stand for a viewer's candidates; they only receive.
struct Pool {
    Pool() {
        for (auto& fd : fds) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = Endpoint(loopback, 0).sockaddr();
            socklen_t length = sizeof address;
            check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
            endpoints.push_back(Endpoint(address));
        }
    }
    // The punch nonces each socket has received since the last call.
    std::vector<std::vector<std::uint64_t>> drain() {
        std::vector<std::vector<std::uint64_t>> punches(poolSize);
        for (std::size_t i = 0; i < poolSize; ++i) {
            std::uint8_t buffer[2048];
            for (;;) {
                const auto n = ::recv(fds[i], buffer, sizeof buffer, 0);
                if (n < 0) break;
                Wire wire = Wire::decode(ByteView(buffer, static_cast<std::size_t>(n)));
                const auto* punch = std::get_if<Wire::Punch>(&wire.message);
                check(punch != nullptr && !punch->ack);
                punches[i].push_back(punch->nonce);
            }
        }
        return punches;
    }
    int fds[poolSize];
    std::vector<Endpoint> endpoints;
};

// The input, read a byte at a time; past its end every byte is 0.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Printable ASCII, so that every text is valid JSON text.
    std::string text(std::size_t most) {
        std::string s(byte() % (most + 1), ' ');
        for (auto& c : s) c = static_cast<char>(' ' + byte() % 95);
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::optional<std::uint64_t> decimalNonce(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Expected {
    enum class Kind { auth, answer };
    Kind kind;
    std::string value; // the challenge's nonce, or the offer's sid
};

struct Offer {
    std::uint64_t nonce;
    std::vector<Endpoint> targets; // its first valid candidates, at most maxPunchTargets
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool isolated = [] {
        if (!ov::fuzz::isolateOnLoopback()) {
            std::fprintf(stderr, "HostSignalingFuzz: needs a network namespace of its own (run as root)\n");
            std::exit(1);
        }
        return true;
    }();
    (void)isolated;
    static SignalServer server;
    static Pool pool;
    // Kept for the life of the process: its thread's OpenSSL state (signing runs there) stays
    // reachable until the end instead of showing as a leak when the queue's thread ends at exit.
    static SerialQueue& queue = *new SerialQueue("fuzz.signaling");
    static const HostIdentity identity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42)));
    static const std::shared_ptr<Transport> transport = Transport::make(std::make_shared<UDPSocket>(0), queue);

    // The script, and what the host must do with it.
    Script script(data, size);
    std::string frames;
    std::vector<Expected> expected;
    std::vector<Offer> offers;
    for (int messages = 0; script.more() && messages < 64; ++messages) {
        json m;
        switch (script.byte() % 7) {
        case 0: {
            auto nonce = script.text(40);
            m = {{"type", "challenge"}, {"nonce", nonce}};
            expected.push_back({Expected::Kind::auth, nonce});
            break;
        }
        case 1: m = {{"type", "ready"}}; break;
        case 2: {
            const auto sid = script.text(12);
            const std::uint8_t choice = script.byte();
            const std::string nonceText = choice < 200 ? std::to_string(choice % 6) : script.text(22);
            json candidates = json::array();
            std::vector<std::string> texts;
            bool allText = true;
            for (std::size_t n = script.byte() % 24; n > 0; --n) {
                const std::uint8_t c = script.byte();
                if (c < 160) {
                    texts.push_back(pool.endpoints[c % poolSize].description());
                } else if (c < 252) {
                    texts.push_back(script.text(24));
                } else {
                    candidates.push_back(c);
                    allText = false;
                    continue;
                }
                candidates.push_back(texts.back());
            }
            m = {{"type", "offer"}, {"sid", sid}, {"nonce", nonceText}, {"candidates", candidates}};
            if (auto nonce = decimalNonce(nonceText)) {
                expected.push_back({Expected::Kind::answer, sid});
                Offer offer{*nonce, {}};
                for (std::size_t i = 0; allText && i < texts.size() && offer.targets.size() < HostSignaling::maxPunchTargets; ++i)
                    if (auto e = Endpoint::parse(texts[i])) offer.targets.push_back(*e);
                offers.push_back(std::move(offer));
            }
            break;
        }
        case 3: m = {{"type", "error"}, {"error", script.text(30)}}; break;
        case 4: frames += textFrame(script.text(60)); continue;
        case 5: {
            // Fields of the wrong kind: never answered.
            const std::uint8_t which = script.byte();
            if (which % 3 == 0) m = {{"type", "challenge"}, {"nonce", which}};
            else if (which % 3 == 1) m = {{"type", "offer"}, {"sid", which}, {"nonce", "1"}};
            else m = {{"type", "offer"}, {"sid", "s"}, {"nonce", which}};
            break;
        }
        default: m = json::array({"challenge", script.text(8)}); break;
        }
        frames += textFrame(m.dump());
    }
    server.give(frames, expected.size());

    // The first maxPunchRuns distinct nonces start runs: the clock stands, no run ends.
    std::set<std::uint64_t> started;
    std::map<std::uint64_t, const Offer*> starter;
    for (const auto& offer : offers) {
        if (started.size() == HostSignaling::maxPunchRuns || started.contains(offer.nonce)) continue;
        started.insert(offer.nonce);
        starter[offer.nonce] = &offer;
    }

    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        int knocks = 0;       // under lock
        bool closed = false;  // under lock
    };
    auto seen = std::make_shared<Seen>();
    auto signaling = queue.sync([&] {
        auto s = std::make_shared<HostSignaling>(
            identity, *transport, queue,
            SignalBackend::cloudflare(boost::urls::url("ws://127.0.0.1:" + std::to_string(server.port()))));
        s->schedule = [](std::uint64_t, std::function<void()>) {};
        s->clock = [] { return standingClockNs; };
        s->wallMs = [] { return std::uint64_t{1'767'000'000'000}; };
        s->turnHost = "";
        s->log = [](const std::string&) {};
        s->onKnock = [seen] {
            std::lock_guard guard(seen->lock);
            ++seen->knocks;
        };
        s->onOnline = [seen](bool online, const std::string&) {
            if (online) return;
            std::lock_guard guard(seen->lock);
            seen->closed = true;
            seen->changed.notify_all();
        };
        s->start();
        return s;
    });
    const auto replies = server.finished();
    check(replies.has_value());
    {
        std::unique_lock guard(seen->lock);
        check(seen->changed.wait_for(guard, patience, [&] { return seen->closed; }));
    }
    queue.sync([&] { signaling.reset(); });

    // The answers, in order.
    check(replies->size() == expected.size());
    const auto key = identity.publicKey();
    const Bytes publicKey(key.begin(), key.end());
    const auto hostCandidates = candidateStrings(localCandidates(transport->port()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto reply = json::parse((*replies)[i], nullptr, false);
        check(reply.is_object() && reply.value("type", "") == (expected[i].kind == Expected::Kind::auth ? "auth" : "answer"));
        if (expected[i].kind == Expected::Kind::auth) {
            check(reply.contains("pub") && reply["pub"].is_string() && reply.contains("sig") && reply["sig"].is_string());
            const auto pub = crypto::base64Decode(reply["pub"].get<std::string>());
            const auto sig = crypto::base64Decode(reply["sig"].get<std::string>());
            check(pub && *pub == publicKey && sig);
            check(crypto::Ed25519Key::verify(*pub, *sig, Text::bytes(HostIdentity::signInMessage(identity.id(), expected[i].value))));
        } else {
            check(reply.value("sid", json()) == json(expected[i].value));
            check(reply.value("candidates", json()) == json(hostCandidates));
        }
    }

    // The runs and their punches.
    {
        std::lock_guard guard(seen->lock);
        check(static_cast<std::size_t>(seen->knocks) == started.size());
    }
    const auto punches = pool.drain();
    for (std::size_t i = 0; i < poolSize; ++i) {
        std::map<std::uint64_t, std::size_t> perNonce;
        for (auto nonce : punches[i]) {
            check(started.contains(nonce));
            const auto& targets = starter[nonce]->targets;
            check(std::find(targets.begin(), targets.end(), pool.endpoints[i]) != targets.end());
            ++perNonce[nonce];
        }
        for (const auto& [nonce, offer] : starter) {
            const auto copies = static_cast<std::size_t>(std::count(offer->targets.begin(), offer->targets.end(), pool.endpoints[i]));
            check(perNonce[nonce] == copies);
        }
    }
    return 0;
}
