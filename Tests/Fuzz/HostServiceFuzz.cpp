// The host service's datagram intake fed by many viewers at once: real handshakes, sealed packets
// built from the input (well-formed sign-ins among them, the PIN, a guest invitation and a device
// key, and a well-formed packet of every kind), raw and mutated datagrams through the transport's
// classification (relay unwrapping from the rendezvous server), replays, frames sent and resent,
// silence and the host's goodbye, with the local-network rule on or off. Nothing crashes; the
// sessions, half-open sessions and watchers never grow past their caps; every controller request
// that reaches a callback came from the admitted controller; and with the local-network rule on,
// no relayed or TURN viewer is ever admitted. Every answer goes to a loopback socket of the harness.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/VideoPacketizer.hpp"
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

void fuzzCheck(bool ok) {
    if (!ok) std::abort();
}

struct Viewer {
    std::unique_ptr<Handshake::Initiator> initiator = std::make_unique<Handshake::Initiator>();
    std::shared_ptr<SecureChannel> channel;
    Bytes lastSealed;
};

// A well-formed session packet of the kind `kind` chooses, its fields from the input.
Packet anyPacket(std::uint8_t kind, ByteReader& reader) {
    const std::uint8_t a = reader.u8();
    const std::uint8_t b = reader.u8();
    switch (kind % 22) {
    case 0: return Packet::Hello{};
    case 1: return Packet::Input{InputEvent{InputEvent::MouseMove{a / 255.0f, b / 255.0f}}};
    case 2: return Packet::Input{InputEvent{InputEvent::Key{a, (b & 1) != 0, b}}};
    case 3: return Packet::Input{InputEvent{InputEvent::Text{std::string(a % 8, 'x')}}};
    case 4: return Packet::KeyframeRequest{};
    case 5: return Packet::Ping{a};
    case 6: {
        Packet::Nack nack{static_cast<std::uint32_t>(a % 4), {}};
        for (int i = 0; i < b % 6; ++i) nack.indices.push_back(static_cast<std::uint16_t>(i * (a % 3 + 1)));
        return nack;
    }
    case 7: return Packet::Bye{a};
    case 8: return Packet::TransferStart{static_cast<std::uint32_t>(a % 4), (b & 1) ? TransferKind::file : TransferKind::clipboardText, b, "fuzz.txt"};
    case 9: return Packet::TransferData{static_cast<std::uint32_t>(a % 4), b, Bytes(a % 32, 0x61)};
    case 10: return Packet::TransferAck{static_cast<std::uint32_t>(a % 4), b, static_cast<std::uint8_t>(a % 3)};
    case 11: return Packet::SelectDisplay{a};
    case 12: return Packet::Power{powerCommand(static_cast<std::uint8_t>(a % 4 + 1)).value_or(PowerCommand::lock)};
    case 13: return Packet::Unlock{std::string(a % 8, 'p')};
    case 14: return Packet::VirtualDisplay{static_cast<std::uint16_t>(a * 8), static_cast<std::uint16_t>(b * 8)};
    case 15: return Packet::ListWindows{};
    case 16: return Packet::SelectWindow{a};
    case 17: return Packet::Pong{a, b};
    case 18: return Packet::AuthResult{(a & 1) != 0, b};
    case 19: return Packet::Audio{a, b, Bytes(a % 16, 1)};
    case 20: return Packet::HostState{(a & 1) != 0};
    default: return Packet::Auth{"", a};
    }
}

// Every request of the desktop runs one check: that it came from the controller.
struct ControllerRequests : HostRequests {
    explicit ControllerRequests(std::function<void()> check) : check(std::move(check)) {}
    void selectDisplay(std::uint32_t) override { check(); }
    void listWindows() override { check(); }
    void selectWindow(std::uint32_t) override { check(); }
    void virtualDisplay(std::uint16_t, std::uint16_t) override { check(); }
    void power(PowerCommand) override { check(); }
    void unlock(const std::string&) override { check(); }
    std::function<void()> check;
};

} // namespace

// Input: a first byte of settings (bit 0: only viewers on the local network), then records of an
// operation byte (kind in the low four bits, taken modulo 12; bit 4 a flag; bits 5-7 a small
// number), a path byte and the operation's bytes.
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
    const std::string invitation = service->access->newInvite(24).code;
    service->log = [](const std::string&) {};
    // The path of the datagram being taken in: a controller's request names it.
    std::optional<PeerPath> from;
    auto fromController = [&] { fuzzCheck(from && service->activePath() == from); };
    service->onInput = [&](const InputEvent&) { fromController(); };
    auto requests = std::make_shared<ControllerRequests>(fromController);
    service->requests = requests;
    const bool onlyLocal = size > 0 && (data[0] & 1) != 0;
    service->onlyLocalNetwork = onlyLocal;
    const std::optional<Endpoint> rendezvous = s.sink.endpoint;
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
        from = pathOf(index);
        service->receive(viewer.lastSealed, *from);
        from.reset();
    };
    std::uint32_t nextFrame = 0;

    ByteReader reader(ByteView(data, size));
    if (size > 0) reader.u8();
    try {
        while (reader.remaining() >= 2) {
            const std::uint8_t op = reader.u8();
            const std::size_t index = reader.u8() % (relayPaths + 2);
            const PeerPath path = pathOf(index);
            const bool flag = (op & 0x10) != 0;
            switch ((op & 0x0F) % 12) {
            case 0: { // a hello, from a new key when asked
                auto& viewer = viewers[index];
                if (flag) viewer = Viewer{};
                service->receive(viewer.initiator->hello().encode(), path);
                break;
            }
            case 1: { // any datagram on the path, or as the transport takes it from the rendezvous server
                auto body = reader.view(reader.u8());
                if (flag) {
                    auto [payload, classified] = classify(Bytes(body.begin(), body.end()), s.sink.endpoint.sockaddr(), rendezvous);
                    from = classified;
                    service->receive(std::move(payload), classified);
                } else {
                    from = path;
                    service->receive(Bytes(body.begin(), body.end()), path);
                }
                from.reset();
                break;
            }
            case 2: { // any session packet, sealed
                Bytes plaintext{'O', 'V', 1};
                auto body = reader.view(reader.u8());
                plaintext.insert(plaintext.end(), body.begin(), body.end());
                sendSealed(index, plaintext);
                break;
            }
            case 3: // a sign-in with the PIN, the guest invitation or a guess
                sendSealed(index, Packet(Packet::Auth{flag ? ((op >> 5) == 7 ? invitation : pin) : std::to_string(op >> 5),
                                                      reader.u8()})
                                      .encode());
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
            case 9: // a well-formed packet of any kind
                sendSealed(index, anyPacket(reader.u8(), reader).encode());
                break;
            case 10: { // the host sends a frame of a few fragments, kept for resends
                std::vector<VideoFragmentPacket> packets;
                for (std::uint16_t i = 0; i < 1 + (op >> 5); ++i) packets.push_back({i, Bytes(8, static_cast<std::uint8_t>(i))});
                service->sendFrame(nextFrame++ % 4, std::move(packets), [](std::int64_t) {});
                service->queue().sync([] {});
                break;
            }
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
            if (onlyLocal) {
                auto admitted = service->watchers();
                if (service->activePath()) admitted.push_back(*service->activePath());
                for (const auto& p : admitted) fuzzCheck(!p.isRelay());
            }
        }
    } catch (const OVError&) {
        // the input ran out inside a record
    }
    service->stop();
    return 0;
}
