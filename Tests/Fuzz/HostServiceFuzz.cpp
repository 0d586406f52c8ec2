// The host service's datagram intake fed by many viewers at once: real handshakes, sealed packets
// built from the input (well-formed sign-ins among them), raw and mutated datagrams, replays,
// silence and the host's goodbye. Nothing crashes, and the sessions, half-open sessions and
// watchers never grow past their caps. Every answer goes to a loopback socket of the harness.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/Wire.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/HostService.hpp"

using namespace ov;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::size_t relayPaths = 48; // more than the half-open cap
constexpr std::int64_t watcherPlaces = 2;
const std::string pin = "1234";

// Where the host's answers land: a non-blocking loopback socket, emptied after every step.
struct Sink {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Endpoint endpoint;
    Sink() {
        sockaddr_in address = Endpoint(loopback, 0).sockaddr();
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        endpoint = Endpoint(address);
    }
    ~Sink() { ::close(fd); }
};

struct Shared {
    Sink sink;
    fs::path folder = fs::temp_directory_path() / ("ov-fuzz-host-" + std::to_string(::getpid()));
    HostIdentity device{crypto::Ed25519Key::fromRaw(Bytes(32, 0x17))};
    Shared() { fs::create_directories(folder); }
    ~Shared() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

struct Viewer {
    std::unique_ptr<Handshake::Initiator> initiator = std::make_unique<Handshake::Initiator>();
    std::shared_ptr<SecureChannel> channel;
    Bytes lastSealed;
};

} // namespace

// Input: records of an operation byte (kind in the low four bits, taken modulo 10; bit 4 a flag;
// bits 5-7 a small number), a path byte and the operation's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = shared();
    std::uint64_t nowNs = 1'000'000'000'000;
    auto socket = std::make_shared<UDPSocket>(0);
    auto service = HostService::make(socket, HostIdentity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42))),
                                     std::nullopt, pin, [&] { return nowNs; });
    std::error_code ignored;
    fs::remove(s.folder / AccessList::fileName, ignored);
    service->access = std::make_shared<AccessList>(s.folder / AccessList::fileName, [](const std::string&) {});
    service->maxWatchers = watcherPlaces;
    service->log = [](const std::string&) {};
    service->onInput = [](const InputEvent&) {};
    service->onPower = [](PowerCommand) {};
    // Never started: nothing runs on the service's queue, so the harness calls its intake itself.

    std::map<std::size_t, Viewer> viewers;
    auto pathOf = [&](std::size_t index) {
        index %= relayPaths + 2;
        if (index == relayPaths) return PeerPath::direct(s.sink.endpoint);
        if (index == relayPaths + 1) return PeerPath::turn(Endpoint(0xC0A80105, 9000)); // no TURN client: sends nothing
        return PeerPath::relay(s.sink.endpoint, index);
    };
    // Reads every answer; a hostHello for a viewer completes its handshake.
    auto drain = [&] {
        Bytes buffer(65536);
        for (;;) {
            auto got = ::recv(s.sink.fd, buffer.data(), buffer.size(), 0);
            if (got < 0) break;
            try {
                auto wire = Wire::decode(ByteView(buffer.data(), static_cast<std::size_t>(got)));
                std::size_t index = relayPaths;
                Bytes inner;
                if (const auto* relay = std::get_if<Wire::Relay>(&wire.message)) {
                    index = static_cast<std::size_t>(relay->nonce);
                    inner = relay->inner;
                } else {
                    inner = Bytes(buffer.begin(), buffer.begin() + got);
                }
                auto viewer = viewers.find(index);
                if (viewer == viewers.end()) continue;
                auto answer = Wire::decode(inner);
                if (const auto* hello = std::get_if<Wire::HostHello>(&answer.message))
                    viewer->second.channel =
                        viewer->second.initiator->finish(hello->ephemeral, hello->staticKey, hello->signature).channel;
            } catch (const std::exception&) {
            }
        }
    };
    auto sendSealed = [&](std::size_t index, const Bytes& plaintext) {
        auto& viewer = viewers[index % (relayPaths + 2)];
        if (!viewer.channel) return;
        viewer.lastSealed = viewer.channel->seal(plaintext);
        service->receive(viewer.lastSealed, pathOf(index));
    };

    ByteReader reader(ByteView(data, size));
    try {
        while (reader.remaining() >= 2) {
            const std::uint8_t op = reader.u8();
            const std::size_t index = reader.u8() % (relayPaths + 2);
            const PeerPath path = pathOf(index);
            const bool flag = (op & 0x10) != 0;
            switch ((op & 0x0F) % 10) {
            case 0: { // a hello, from a new key when asked
                auto& viewer = viewers[index];
                if (flag) viewer = Viewer{};
                service->receive(viewer.initiator->hello().encode(), path);
                break;
            }
            case 1: { // any datagram
                auto body = reader.view(reader.u8());
                service->receive(Bytes(body.begin(), body.end()), path);
                break;
            }
            case 2: { // any session packet, sealed
                Bytes plaintext{'O', 'V', 1};
                auto body = reader.view(reader.u8());
                plaintext.insert(plaintext.end(), body.begin(), body.end());
                sendSealed(index, plaintext);
                break;
            }
            case 3: // a sign-in with the PIN or a guess
                sendSealed(index, Packet(Packet::Auth{flag ? pin : std::to_string(op >> 5), reader.u8()}).encode());
                break;
            case 4: { // a device sign-in, signed over the session's transcript
                auto& viewer = viewers[index];
                if (!viewer.channel) break;
                sendSealed(index, Packet(Packet::DeviceAuth{s.device.publicKey(), s.device.signDevice(viewer.channel->transcript()),
                                                            flag, "fuzz"})
                                      .encode());
                break;
            }
            case 5: // keep-alives and requests
                sendSealed(index, Packet(flag ? Packet::Payload(Packet::Hello{}) : Packet::Payload(Packet::Ping{op}))
                                      .encode());
                break;
            case 6: { // the last sealed datagram again, or damaged
                auto& viewer = viewers[index];
                if (viewer.lastSealed.empty()) break;
                Bytes copy = viewer.lastSealed;
                if (flag) copy[reader.u8() % copy.size()] ^= static_cast<std::uint8_t>(1 + (op >> 5));
                service->receive(copy, path);
                break;
            }
            case 7: // time passes
                nowNs += 250'000'000ull * reader.u8();
                service->expire();
                break;
            case 8: // the host ends the session; the harness waits while the queue does it
                service->disconnect(static_cast<std::uint8_t>(op));
                service->queue().sync([] {});
                break;
            default:
                service->transfers().tick();
                break;
            }
            drain();
            const std::size_t admittedPlaces = 1 + static_cast<std::size_t>(watcherPlaces);
            if (service->halfOpenCount() > HostService::maxHalfOpen) std::abort();
            if (service->watchers().size() > static_cast<std::size_t>(watcherPlaces)) std::abort();
            if (service->sessionCount() > HostService::maxHalfOpen + 2 * admittedPlaces) std::abort();
            if (service->active() != service->activePath().has_value()) std::abort();
        }
    } catch (const OVError&) {
        // the input ran out inside a record
    }
    service->stop();
    return 0;
}
