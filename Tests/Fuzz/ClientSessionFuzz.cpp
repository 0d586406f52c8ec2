// The viewer's session fed by a host, a rendezvous server, a signaling service and strangers:
// a real handshake and sign-in under the harness's host key, then packets of every kind the host
// sends (sign-in answers, pongs, video fragments, sound, goodbyes, lock state, display and window
// lists, wake data, transfers), raw, replayed and damaged datagrams on every path, rendezvous
// answers and punches from the server and from strangers, the service's JSON messages, the
// user's requests and time passing. What must hold after every step:
//   - once the session has ended (a goodbye, a refusal, a fatal error) no callback is raised
//     again, and the end is raised once;
//   - the state others read is the session's own state, and the lock state the one last reported;
//   - a rendezvous answer or error from anyone but the configured server changes nothing;
//   - at most 16 host candidates plus the two relays are probed;
//   - display and window lists and their names are no longer than the wire can carry (a count
//     byte, a length byte) and the names are valid UTF-8, and so is clipboard text;
//   - every file received lies directly in the downloads folder under a name that is already
//     clean (no separator, control or invisible format character);
//   - a goodbye while streaming ends the session.
// The harness runs in a network namespace of its own with only loopback up, so that addresses a
// mutated message names are never reached.
#include "LoopbackNetwork.hpp"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/ByteCodec.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVCore/Wire.hpp"

namespace ov {
// The session's inner steps, called by the harness in place of its timers and its socket.
struct ClientSessionTestAccess {
    static void connect(ClientSession& s) { s.connect(); }
    static void receive(ClientSession& s, Bytes payload, const PeerPath& path) { s.receive(std::move(payload), path); }
    static void tick(ClientSession& s) {
        s.tick();
        s.pollAssembler();
        s.transferTick();
    }
    static void signal(ClientSession& s, const nlohmann::json& message) {
        if (s.signaling_) s.signaling_->serviceMessage(message);
    }
    static Wire hello(const ClientSession& s) { return s.initiator_->hello(); }
    static ClientSession::State state(const ClientSession& s) { return s.state_; }
    static bool live(const ClientSession& s) { return s.live(); }
    static bool hostLocked(const ClientSession& s) { return s.hostLocked_; }
    static std::size_t probes(const ClientSession& s) { return s.signaling_ ? s.signaling_->probes().size() : 0; }
    static std::uint64_t nonce(const ClientSession& s) { return s.signaling_ ? s.signaling_->nonce() : 0; }
};
} // namespace ov

using namespace ov;
namespace fs = std::filesystem;
using Access = ClientSessionTestAccess;

namespace {

constexpr std::uint64_t ms = 1'000'000;
const std::string pin = "482913";
// What one count or length byte of a packet can say.
constexpr std::size_t wireCount = 255;

// Stops the run where an expectation breaks, saying which.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ClientSessionFuzz: broken: %s\n", what);
    std::abort();
}
#define check(expectation) require((expectation), #expectation)

struct Shared {
    fs::path root = fs::temp_directory_path() / ("ov-fuzz-client-" + std::to_string(::getpid()));
    fs::path downloads = root / "downloads";
    // The host's address, the rendezvous server's and a stranger's: sockets that take whatever
    // the session sends and are never read (the kernel drops what does not fit).
    UDPSocket host{0}, server{0}, stranger{0};
    HostIdentity identity{crypto::Ed25519Key::fromRaw(Bytes(32, 0x42))};
    std::shared_ptr<UserDefaults> defaults;
    Shared() {
        fs::create_directories(downloads);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        defaults = std::make_shared<UserDefaults>("fuzz", root / "config");
    }
    ~Shared() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Endpoint at(const UDPSocket& socket) const { return Endpoint(0x7F000001, socket.boundPort()); }
};

Shared* shared = nullptr;

// What the callbacks saw, checked after every step.
struct Seen {
    int fatals = 0;
    bool afterEnd = false; // a callback came after the end was raised
    std::optional<bool> locked;
    bool bad = false; // a callback's value broke its rule
};

bool cleanFileName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) return false;
    if (!Text::isValidUtf8(Text::bytes(name))) return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == ':' || Text::isInvisibleFormat(c)) return false;
        i += n;
    }
    return true;
}

void watch(ClientSession& session, Seen& seen) {
    auto ended = [&] {
        if (seen.fatals > 0) seen.afterEnd = true;
    };
    session.onStatus = [&, ended](const std::string&) { ended(); };
    session.onFatal = [&](const std::string&) {
        if (seen.fatals > 0) seen.afterEnd = true;
        ++seen.fatals;
    };
    session.onConnected = [&, ended](const PeerPath&) { ended(); };
    session.onReconnecting = [&, ended](bool) { ended(); };
    session.onHostLocked = [&, ended](bool locked) {
        ended();
        seen.locked = locked;
    };
    session.onDisplays = [&, ended](const std::vector<DisplayInfo>& displays, std::uint32_t) {
        ended();
        if (displays.size() > wireCount) seen.bad = true;
        for (const auto& d : displays)
            if (d.name.size() > wireCount || !Text::isValidUtf8(Text::bytes(d.name))) seen.bad = true;
    };
    session.onWindows = [&, ended](const std::vector<WindowInfo>& windows) {
        ended();
        if (windows.size() > wireCount) seen.bad = true;
        for (const auto& w : windows)
            for (const auto* text : {&w.app, &w.title})
                if (text->size() > wireCount || !Text::isValidUtf8(Text::bytes(*text))) seen.bad = true;
    };
    session.onClipboardText = [&, ended](const std::string& text) {
        ended();
        if (!Text::isValidUtf8(Text::bytes(text))) seen.bad = true;
    };
    session.onFileReceived = [&, ended](const fs::path& file) {
        ended();
        if (file.parent_path() != shared->downloads || !cleanFileName(file.filename().string())) seen.bad = true;
    };
    session.onTransferProgress = [&, ended](const TransferEngine::Progress&) { ended(); };
    session.onFrame = [&, ended](std::shared_ptr<const DecodedImage>, ClientSession::Displayed) { ended(); };
}

std::string text(ByteReader& reader, std::size_t most) {
    auto view = reader.view(std::min<std::size_t>(reader.u8(), most));
    return std::string(view.begin(), view.end());
}

// One packet of the kind the input names, with fields from the input.
std::vector<Bytes> hostPacket(ByteReader& reader, std::uint64_t nowNs) {
    const std::uint8_t kind = reader.u8();
    switch ((kind & 0x0F) % 12) { // the high bits are flags
    case 0: return {Packet(Packet::AuthResult{(kind & 0x80) != 0, reader.u16()}).encode()};
    case 1: return {Packet(Packet::Pong{nowNs - reader.u8() * ms, reader.u64()}).encode()};
    case 2: { // a frame in fragments, parity included
        const std::uint32_t frameId = reader.u8();
        const bool key = (kind & 0x80) != 0;
        const int fec = reader.u8() % 5;
        auto payload = reader.view(reader.u16() % 4000);
        std::vector<Bytes> packets;
        for (auto& fragment : packetizeVideoFrame(frameId, (kind & 0x40) ? VideoCodec::hevc : VideoCodec::h264, key, fec,
                                                  nowNs - 20 * ms, nowNs - 10 * ms, nowNs - 5 * ms, payload, 600))
            packets.push_back(std::move(fragment.packet));
        // A fragment or two may be lost on the way.
        const std::uint8_t lose = reader.u8();
        if (lose != 0 && !packets.empty()) packets.erase(packets.begin() + (lose % packets.size()));
        return packets;
    }
    case 3: {
        const std::uint32_t seq = reader.u32();
        auto opus = reader.view(reader.u8());
        return {Packet(Packet::Audio{seq, nowNs, Bytes(opus.begin(), opus.end())}).encode()};
    }
    case 4: return {Packet(Packet::Bye{reader.u8()}).encode()};
    case 5: return {Packet(Packet::HostState{(kind & 0x80) != 0}).encode()};
    case 6: {
        Packet::Displays displays{reader.u8(), {}};
        for (std::size_t n = reader.u8() % 20; n > 0; --n)
            displays.list.push_back(DisplayInfo{reader.u8(), reader.u16(), reader.u16(), text(reader, 80)});
        return {Packet(displays).encode()};
    }
    case 7: {
        Packet::Windows windows;
        for (std::size_t n = reader.u8() % 45; n > 0; --n)
            windows.list.push_back(WindowInfo{reader.u8(), text(reader, 70), text(reader, 70)});
        return {Packet(windows).encode()};
    }
    case 8: {
        auto mac = reader.view(reader.u8() % 8);
        Packet::HostInfo info{Bytes(mac.begin(), mac.end()), {}};
        for (std::size_t n = reader.u8() % 10; n > 0; --n) info.broadcasts.push_back(reader.u32());
        return {Packet(info).encode()};
    }
    case 9: {
        const std::uint32_t id = reader.u8();
        const auto transfer = (kind & 0x80) ? TransferKind::clipboardText : TransferKind::file;
        const std::uint64_t size = (kind & 0x40) ? reader.u64() : reader.u16();
        return {Packet(Packet::TransferStart{id, transfer, size, text(reader, 255)}).encode()};
    }
    case 10: {
        const std::uint32_t id = reader.u8();
        const std::uint64_t offset = (kind & 0x80) ? reader.u64() : reader.u16();
        auto bytes = reader.view(reader.u16() % 1200);
        return {Packet(Packet::TransferData{id, offset, Bytes(bytes.begin(), bytes.end())}).encode()};
    }
    default: return {Packet(Packet::TransferAck{reader.u8(), reader.u64(), reader.u8()}).encode()};
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!ov::fuzz::isolateOnLoopback()) {
        std::fprintf(stderr, "ClientSessionFuzz: needs a network namespace of its own (run as root)\n");
        std::exit(1);
    }
    shared = new Shared;
    return 0;
}

// Input: a mode byte (bit 0: find the host by ID through the rendezvous server, else dial it;
// bit 1: sign in at once), then records of an operation byte (kind in the low four bits, taken
// modulo 11; bit 4 a flag; bits 5-7 a path) and the operation's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Shared& s = *shared;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(s.downloads, ignored)) fs::remove_all(entry.path(), ignored);

    const bool byID = (data[0] & 1) != 0;
    const bool signInAtOnce = (data[0] & 2) != 0;
    const Endpoint hostAt = s.at(s.host), serverAt = s.at(s.server), strangerAt = s.at(s.stranger);
    std::uint64_t nowNs = 1'000'000'000'000;
    auto target = byID ? ClientSession::Target::byID(SignalBackend::udp(serverAt), HostIdentity::format(s.identity.id()))
                       : ClientSession::Target::direct(hostAt);
    auto session = ClientSession::make(target, pin, false, 0, [&nowNs] { return nowNs; });
    session->playAudio = false;
    session->downloadsDirectory = s.downloads;
    session->knownHostsDefaults = s.defaults;
    session->turnHost = strangerAt.description();
    session->reconnectWindowSeconds = 5;
    Seen seen;
    watch(*session, seen);
    ClientSession& viewer = *session;
    auto& queue = session->queue();

    // The host's end: its channel once a handshake was answered, and the last datagram it sealed.
    std::shared_ptr<SecureChannel> channel;
    Bytes lastSealed;
    const PeerPath hostPath = PeerPath::direct(hostAt);
    auto pathOf = [&](std::uint8_t op) {
        switch ((op >> 5) % 5) {
        case 0: return byID ? PeerPath::relay(serverAt, Access::nonce(viewer)) : PeerPath::direct(hostAt);
        case 1: return PeerPath::direct(hostAt);
        case 2: return PeerPath::direct(serverAt);
        case 3: return PeerPath::turn(hostAt);
        default: return PeerPath::direct(strangerAt);
        }
    };
    // A handshake the session took gives the channel both ends now share. The same hello gets
    // the same answer, worked out once, as a host repeats its reply.
    Bytes answeredEphemeral, reply;
    std::shared_ptr<SecureChannel> replyChannel;
    auto answerHello = [&](const PeerPath& path) {
        const Wire hello = Access::hello(viewer);
        const auto& ephemeral = std::get<Wire::ClientHello>(hello.message).ephemeral;
        if (ephemeral != answeredEphemeral) {
            auto response = Handshake::respond(s.identity, ephemeral);
            answeredEphemeral = ephemeral;
            reply = response.reply.encode();
            replyChannel = response.channel;
        }
        const bool waiting = Access::state(viewer) == ClientSession::State::handshaking;
        Access::receive(viewer, reply, path);
        if (waiting && Access::state(viewer) == ClientSession::State::authenticating) channel = replyChannel;
    };
    auto sendSealed = [&](const Bytes& plaintext, const PeerPath& path) {
        if (!channel) return;
        lastSealed = channel->seal(plaintext);
        Access::receive(viewer, lastSealed, path);
    };

    queue.sync([&] {
        Access::connect(viewer);
        if (!byID && signInAtOnce) {
            answerHello(hostPath);
            sendSealed(Packet(Packet::AuthResult{true, 0}).encode(), hostPath);
        }
    });

    ByteReader reader(ByteView(data + 1, size - 1));
    try {
        while (reader.remaining() >= 1) {
            const std::uint8_t op = reader.u8();
            const bool flag = (op & 0x10) != 0;
            const PeerPath path = pathOf(op);
            queue.sync([&] {
                const auto stateBefore = Access::state(viewer);
                const bool liveBefore = Access::live(viewer);
                const bool onItsPath = session->path() == path;
                bool fromStranger = false;
                switch ((op & 0x0F) % 11) {
                case 0: // time passes
                    nowNs += 20 * ms * reader.u8();
                    Access::tick(viewer);
                    break;
                case 1: // packets of one kind, sealed
                    for (const auto& packet : hostPacket(reader, nowNs)) sendSealed(packet, path);
                    break;
                case 2: { // any session packet, sealed
                    Bytes plaintext{'O', 'V', 1};
                    auto body = reader.view(reader.u8());
                    plaintext.insert(plaintext.end(), body.begin(), body.end());
                    sendSealed(plaintext, path);
                    break;
                }
                case 3: { // any datagram, as the socket would hand it over
                    auto body = reader.view(reader.u16() % 1500);
                    const Endpoint from = flag ? serverAt : hostAt;
                    auto [payload, arrival] = classify(Bytes(body.begin(), body.end()), from.sockaddr(), serverAt);
                    Access::receive(viewer, std::move(payload), arrival);
                    break;
                }
                case 4: // the last sealed datagram again, or damaged
                    if (lastSealed.empty()) break;
                    if (flag) {
                        Bytes copy = lastSealed;
                        copy[reader.u16() % copy.size()] ^= static_cast<std::uint8_t>(1 + (op >> 5));
                        Access::receive(viewer, copy, path);
                    } else {
                        Access::receive(viewer, lastSealed, path);
                    }
                    break;
                case 5: { // a rendezvous answer or punch, from the server or not
                    const std::uint8_t what = reader.u8();
                    const std::uint64_t nonce = (what & 0x80) ? reader.u64() : Access::nonce(viewer);
                    const Endpoint sockets[] = {hostAt, serverAt, strangerAt};
                    Wire wire(Wire::Error{});
                    const int which = (what & 0x0F) % 3; // the high bits are flags
                    if (which == 0) {
                        Wire::Peer peer{nonce, (what & 0x40) != 0, sockets[reader.u8() % 3], {}};
                        for (std::size_t n = reader.u8() % 24; n > 0; --n)
                            peer.locals.push_back(Endpoint(0x7F000001 + reader.u8(), reader.u16()));
                        wire = Wire(peer);
                    } else if (which == 1) {
                        wire = Wire(Wire::Error{(what & 0x40) ? RendezvousError::hostOffline : RendezvousError::badRequest});
                    } else {
                        wire = Wire(Wire::Punch{nonce, (what & 0x40) != 0, nowNs - reader.u8() * ms});
                    }
                    fromStranger = which != 2 && path != PeerPath::direct(serverAt);
                    Access::receive(viewer, wire.encode(), path);
                    break;
                }
                case 6: { // the signaling service's message
                    auto body = reader.view(reader.u16() % 2048);
                    auto message = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
                    if (!message.is_discarded()) Access::signal(viewer, message);
                    break;
                }
                case 7: // the host answers the handshake (again: a host that started over)
                    answerHello(path);
                    break;
                case 8: // the user asks for something; it is sent with the next step
                    if (flag) session->requestWindows();
                    else session->sendClipboardText(text(reader, 200));
                    break;
                case 9: // the sign-in is answered
                    sendSealed(Packet(Packet::AuthResult{!flag, flag ? reader.u16() : std::uint16_t{0}}).encode(), path);
                    break;
                default: // a goodbye, three times
                    for (int i = 0; i < 3; ++i) sendSealed(Packet(Packet::Bye{reader.u8()}).encode(), path);
                    break;
                }

                check(seen.fatals <= 1);
                check(!seen.afterEnd);
                check(!seen.bad);
                check(session->state() == Access::state(viewer));
                check(!seen.locked || *seen.locked == Access::hostLocked(viewer));
                check(session->hostLocked() == Access::hostLocked(viewer));
                check(Access::probes(viewer) <= maxCandidates + 2);
                if (fromStranger) check(Access::state(viewer) == stateBefore && Access::live(viewer) == liveBefore);
                if (liveBefore && stateBefore == ClientSession::State::streaming && (op & 0x0F) % 11 == 10 && channel &&
                    onItsPath)
                    check(!Access::live(viewer));
            });
        }
    } catch (const OVError&) {
        // the input ran out inside a record
    } catch (const std::exception&) {
        // the same, thrown across the queue
    }
    session->stop();
    queue.sync([] {});
    return 0;
}
