#pragma once

// Hosts for tests of the viewer, both on a loopback UDP socket of their own:
//   TestHost      the real HostService with a PIN, a trusted-device list and guest codes in a
//                 scratch folder, and frames pushed through its fan-out;
//   ScriptedHost  a host made of the core pieces (handshake, sealed channel, packetizer) that the
//                 test drives frame by frame: it signs a viewer in with its PIN, answers pings,
//                 sends the frames it is given (parity included), resends what a NACK asks for and
//                 says goodbye when told.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/HostService.hpp"

namespace ov::test {

inline constexpr const char* testHostPin = "482913";

class TestHost {
public:
    // On the given port, or one the system chooses.
    explicit TestHost(std::uint16_t port = 0);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    Endpoint endpoint() const { return Endpoint(0x7F000001, port_); }
    const std::string& id() const { return identity_.id(); }
    HostService& service() { return *service_; }
    AccessList& access() { return *access_; }

    // One encoded frame (EncodedFrame bytes) through the service's frame fan-out, in fragments with
    // a parity fragment per fecGroup data fragments (0: none), times on the host's clock now.
    void sendFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe, int fecGroup, const Bytes& payload);

    // Ends the service (its sessions vanish without a goodbye) and starts a new one with the same
    // key on the same port.
    void restart();
    // The host going away for good.
    void stop();

    // The capability mask of each activation, and every log line of the service.
    Recorder<int> activations;
    Recorder<std::string> lines;

private:
    void startService();

    ScratchDir dir_;
    HostIdentity identity_;
    std::shared_ptr<AccessList> access_;
    std::uint16_t port_ = 0;
    std::shared_ptr<HostService> service_;
};

class ScriptedHost {
public:
    explicit ScriptedHost(std::uint16_t port = 0, std::string pin = testHostPin);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    Endpoint endpoint() const { return Endpoint(0x7F000001, socket_->boundPort()); }
    std::uint16_t port() const { return socket_->boundPort(); }

    // When false, sign-ins are left unanswered.
    std::atomic<bool> answerSignIn{true};
    // Added to our clock for every host time sent (pongs, frame times): a host whose clock is
    // behind or ahead of the viewer's.
    std::atomic<std::int64_t> clockSkewNs{0};

    // Sends one encoded frame (EncodedFrame bytes) to the signed-in viewer in its fragments, with
    // a parity fragment per fecGroup data fragments (0: none); false when nobody is signed in.
    // captureNs is on the host's clock.
    bool sendFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe, int fecGroup, const Bytes& payload,
                   std::uint64_t captureNs);
    // Three goodbyes, as a host sends them, to the viewer being signed in or signed in.
    void sendBye(std::uint8_t reason);
    // Any packet, sealed, to the signed-in viewer, as a hostile host would send it unasked; false
    // when nobody is signed in.
    bool sendPacket(const Packet& packet);

    bool signedIn();
    std::atomic<int> signIns{0};
    std::atomic<int> nacks{0};
    std::atomic<int> pings{0};
    std::atomic<int> resentFragments{0};
    std::atomic<int> keyframeRequests{0};
    std::atomic<int> windowListRequests{0};
    Recorder<std::uint64_t> keyframeRequestTimes; // OVClock times of their arrival

private:
    void receive(Bytes datagram, const sockaddr_in& sender);
    void send(const Packet& packet);
    std::uint64_t hostNow() const;

    const std::string pin_;
    const HostIdentity identity_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<UDPSocket> socket_;
    // On the queue.
    std::optional<Endpoint> viewer_;
    Bytes viewerEphemeral_;
    Bytes reply_;
    std::shared_ptr<SecureChannel> channel_;
    bool signedIn_ = false;
    std::map<std::uint32_t, std::vector<Bytes>> sent_; // the data fragments' packets of recent frames
};

} // namespace ov::test
