#pragma once

// A viewer for tests of the host: a plain loopback UDP socket that speaks the viewer's side of the
// handshake and sealed session packets to a host, and collects what the host sends back. It
// reaches the host in one of three ways, all on this machine:
//   direct  datagrams go to the host as they are;
//   relay   the viewer is the host's rendezvous server as well (the host's transport must have
//           endpoint() as its rendezvous): each datagram is wrapped in a relay datagram;
//   turn    the viewer is the host's TURN server as well (the host's transport must have a TURN
//           client for endpoint()): each datagram arrives as a Data indication from turnPeer, and
//           the host's answers come back as Send indications (or ChannelData).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SecureChannel.hpp"

namespace ov::test {

class TestViewer {
public:
    enum class Route { direct, relay, turn };
    using Wait = std::chrono::milliseconds;
    static constexpr Wait defaultWait{3000};
    // The peer address a TURN route claims for the viewer (documentation range: nothing is sent there).
    static Endpoint turnPeer() { return Endpoint(0xCB007105, 50000); } // 203.0.113.5:50000

    explicit TestViewer(Endpoint host, Route route = Route::direct, std::uint64_t relayNonce = 0x0123456789ABCDEF);
    // A direct viewer on another loopback address (127.x.y.z), to stand for another machine.
    static std::unique_ptr<TestViewer> from(std::uint32_t ownAddress, Endpoint host);
    ~TestViewer();
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;

    // The viewer's own socket.
    Endpoint endpoint() const;
    // The path the host sees this viewer on.
    PeerPath pathAtHost() const;

    // The viewer's clientHello datagram, the same on every call until newHandshake.
    Bytes helloDatagram() const;
    // A fresh ephemeral key: the next hello is a new handshake.
    void newHandshake();

    // One datagram to the host, wrapped for the route.
    void sendRaw(ByteView datagram);
    // The next datagram from the host, unwrapped; nothing within the wait.
    std::optional<Bytes> receiveRaw(Wait wait = defaultWait);

    // Sends the hello (again every 300 ms) until a hostHello comes back and completes the
    // handshake with it. The reply's bytes are kept in lastHostHello.
    bool handshake(Wait wait = defaultWait);
    const Bytes& lastHostHello() const { return lastHostHello_; }
    const std::shared_ptr<SecureChannel>& channel() const { return channel_; }

    // Sealed with the session's channel; a packet before the handshake is not sent.
    void send(const Packet& packet);
    // The next packet that opens and decodes; others (and non-sealed datagrams) are skipped.
    std::optional<Packet> receive(Wait wait = defaultWait);
    // The next packet of type P, skipping all others.
    template <class P>
    std::optional<P> receiveOf(Wait wait = defaultWait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto left = std::chrono::duration_cast<Wait>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto packet = receive(left);
            if (!packet) return std::nullopt;
            if (const auto* p = packet->as<P>()) return *p;
        }
    }
    // Every packet that arrives within the wait.
    std::vector<Packet> collect(Wait wait);

    // auth with the PIN or guest code; the host's authResult.
    std::optional<Packet::AuthResult> signIn(const std::string& pin, std::uint8_t codecs = 15, Wait wait = defaultWait);
    // auth with an empty PIN (the codec mask) and deviceAuth signed with the device key over this
    // session's transcript.
    void sendDeviceAuth(const HostIdentity& device, bool remember, const std::string& name);
    std::optional<Packet::AuthResult> signInWithDevice(const HostIdentity& device, const std::string& name = "Test device",
                                                      std::uint8_t codecs = 15, Wait wait = defaultWait);

private:
    Bytes wrap(ByteView datagram) const;
    std::optional<Bytes> unwrap(const Bytes& datagram) const;

    void bindTo(std::uint32_t ownAddress);

    int fd_ = -1;
    Endpoint host_;
    Route route_;
    std::uint64_t relayNonce_;
    std::unique_ptr<Handshake::Initiator> initiator_;
    std::shared_ptr<SecureChannel> channel_;
    Bytes lastHostHello_;
};

} // namespace ov::test
