#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/PacketOpener.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/FrameFanout.hpp"
#include "OVHostKit/HostRequests.hpp"
#include "OVHostKit/HostSignaling.hpp"

namespace ov {

// True for IPv4 addresses of the private and link-local ranges and loopback: 10.0.0.0/8,
// 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 (carrier-grade 100.64.0.0/10 is not).
bool isLocalNetwork(const Endpoint& endpoint);

// The host's session layer, between the host's one socket (through a Transport) and the host
// controller. It answers viewers' handshakes, opens their sealed session packets, decides who
// may watch and who controls (PIN, one-time guest code or trusted device key; optionally only
// viewers on the local network; one lock-out for the whole host after repeated wrong PINs), keeps
// one controller and up to maxWatchers view-only watchers, ends sessions that fall silent or that
// the host ends, and hands the controller's requests to its HostRequests.
//
//   viewer                                 host
//   clientHello(ephemeral)             ->  (repeated every 0.3 s: the same reply again)
//                                      <-  hostHello            a new unadmitted session
//   sealed auth(PIN or guest code)     ->  (repeated every 0.5 s)
//   sealed auth("") + deviceAuth       ->  trusted device: the auth only brings the codec mask
//                                      <-  sealed authResult(ok, retryAfterSeconds)
//   sealed hello / input / requests    ->  any sealed packet keeps an admitted session alive
//                                      <-  sealed bye(reason) x 3 when the host ends it
//
// Everything runs on the "host.net" queue: datagrams, timers and the work of every public
// operation, which hop onto it. Every callback is raised there and must not wait for the queue.
// `active()` is the one state other threads read, under its own lock.
class HostService : public std::enable_shared_from_this<HostService> {
public:
    // A session ends after more than this without a sealed packet.
    static constexpr std::uint64_t silenceLimitNs = 6'000'000'000;
    // A newcomer becomes a watcher only when the controller was heard at most this long ago.
    static constexpr std::uint64_t controllerHeardNs = 1'999'999'999;
    // Wrong PINs count towards a lock-out for this long.
    static constexpr std::uint64_t failureWindowNs = 60'000'000'000;
    static constexpr std::size_t failuresToLock = 5;
    static constexpr std::uint64_t firstLockoutSeconds = 30;
    static constexpr std::uint64_t maxLockoutSeconds = 3600;
    // Sessions that have done a handshake but were not admitted (half-open), kept for the sign-in
    // time a session gets (the silence limit from its handshake). One source (a viewer's address,
    // or a relayed viewer's nonce) holds at most maxHalfOpenPerSource of them, and beyond it loses
    // its own oldest; beyond maxHalfOpen in all, the source holding the most loses one, and there
    // a session whose viewer proved it heard the reply (a sealed packet that opened) goes after
    // those that did not, then the oldest first. So a flood of hellos from one address never
    // pushes out another's handshake.
    static constexpr std::size_t maxHalfOpen = 32;
    static constexpr std::size_t maxHalfOpenPerSource = 4;
    // New handshakes one source may start: a burst of handshakeBurst, then one each
    // handshakeIntervalNs. A hello beyond that is dropped unanswered before any key is made, so a
    // flood from one address costs the host little more than reading it. Repeated hellos (the
    // same key on the same path) are answered from the session and never counted.
    static constexpr std::uint64_t handshakeBurst = 16;
    static constexpr std::uint64_t handshakeIntervalNs = 125'000'000;
    static constexpr int byeRepeats = 3;
    static constexpr std::uint64_t expiryIntervalNs = 1'000'000'000;
    static constexpr std::uint64_t transferTickNs = 20'000'000;

    using Clock = std::function<std::uint64_t()>;

    // Makes the queue and the transport on the socket; a UDP rendezvous backend becomes the
    // transport's rendezvous server. Starts nothing. clock is OVClock::nowNs unless a test
    // passes its own.
    static std::shared_ptr<HostService> make(std::shared_ptr<UDPSocket> socket, HostIdentity identity,
                                             std::optional<SignalBackend> backend, std::string pin,
                                             Clock clock = {});
    ~HostService();
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    // Socket reading and the repeating timers (expiry every 1 s, transfers every 20 ms). Once.
    void start();
    // Ends the timers and the queue; nothing of the service runs after it returns. Not from a
    // callback. The destructor does it too.
    void stop();

    // Asynchronous on the queue.
    void setPin(std::string pin);
    // Ends the controller's and the watchers' sessions, each told three times with a sealed bye
    // (ByeReason). Nothing when there is no controller.
    void disconnect(std::uint8_t reason);
    void onQueue(std::function<void()> action);

    // True while a viewer controls; any thread.
    bool active() const;

    // What the host sends, from any thread, in call order on the queue. A frame goes to the
    // controller and every watcher that signed in, each sealing its own copy, and is kept for
    // resends (FrameFanout); with no controller it is neither sent nor kept, and completion (with
    // the sealed bytes handed to the paths, on the queue) is not called.
    void sendFrame(std::uint32_t frameId, std::vector<VideoFragmentPacket> packets,
                   std::function<void(std::int64_t bytes)> completion);
    // To the controller alone (host information, display and window lists, lock state).
    void sendToClient(Packet packet);
    // To the controller and every watcher (sound).
    void sendToAll(Packet packet);
    // Fragments resent since the last call; waits for the queue, so never call it on the queue.
    std::int64_t takeRetransmitted();

    // The router mapping's external endpoint, offered first to viewers that connect through the
    // signaling service; nothing when the mapping is lost. Asynchronous on the queue.
    void setMappedEndpoint(std::optional<Endpoint> endpoint);
    // How the service stays reachable through its backend; null without one. Its time seams and
    // TURN host are set before start.
    HostSignaling* signaling() { return signaling_.get(); }

    SerialQueue& queue() { return *queue_; }
    Transport& transport() { return *transport_; }
    // On the queue only. Made on first use; it sends to the controller alone.
    TransferEngine& transfers();

    // Datagram intake, on the queue: what the transport delivers. Public for tests and fuzzing.
    void receive(Bytes datagram, const PeerPath& path);
    // Expiry, on the queue: what the 1 s timer runs.
    void expire();

    // The state, for tests, on the queue.
    std::size_t sessionCount() const { return sessions_.size(); }
    std::size_t halfOpenCount() const;
    const std::optional<PeerPath>& activePath() const { return activePath_; }
    const std::vector<PeerPath>& watchers() const { return watchers_; }
    const FrameFanout& fanout() const { return fanout_; }

    // Set by the owner before start, or later on the queue.
    std::int64_t maxWatchers = 0;
    bool onlyLocalNetwork = false;
    std::shared_ptr<AccessList> access;

    // Every log line; standard output when not set.
    std::function<void(const std::string&)> log;
    std::function<void()> onKnock;
    // Signed in with the signaling service (its host name) or registered with the rendezvous
    // server (its address and port); false with the reason when the signaling connection closes.
    std::function<void(bool online, const std::string& detail)> onOnline;
    std::function<void(std::uint8_t codecs)> onActivated;
    std::function<void()> onDeactivated;
    // The controlling session ended: timed out, replaced or ended by the host. Raised before
    // onActivated or onDeactivated, so that the owner releases keys and buttons still held
    // (InputInjector::releaseAll) before anybody else takes control.
    std::function<void()> onControlEnded;
    std::function<void(std::int64_t count)> onWatchersChanged;
    std::function<void()> onKeyframeRequest;
    std::function<void(const InputEvent&)> onInput;
    // The controller's requests to the desktop, raised on the queue. Held weakly: the service never
    // keeps its owner alive, and a request that comes after the owner went is dropped.
    std::weak_ptr<HostRequests> requests;

private:
    // How a session was admitted: only the PIN lets a device be remembered.
    enum class Admission { none, pin, guestCode, trustedDevice };

    struct Session {
        PeerPath path;
        Bytes clientEphemeral;
        Bytes reply; // the hostHello that answered it, sent again for a repeated clientHello
        std::shared_ptr<SecureChannel> channel;
        bool authed = false;
        Admission admission = Admission::none;
        std::uint64_t lastSeenNs = 0;
        // The capability mask of the session's last auth; 0 before one.
        std::uint8_t codecs = 0;
        std::uint64_t order = 0; // when made, to break ties in eviction
        // A sealed packet of this session opened: its viewer heard the reply at its address.
        bool proven = false;
    };
    // Who started a handshake, for the half-open and rate bounds: the address of a direct or
    // TURN peer, or the nonce of a relayed viewer.
    using Source = std::pair<int, std::uint64_t>;
    static Source sourceOf(const PeerPath& path);
    bool halfOpen(const Session& session) const;

    HostService(std::shared_ptr<UDPSocket> socket, HostIdentity identity, std::optional<SignalBackend> backend,
                std::string pin, Clock clock);

    std::uint64_t now() const { return clock_(); }
    void logLine(const std::string& line);
    void every(std::uint64_t intervalNs, std::function<void(HostService&)> action);

    void handshake(const Bytes& ephemeral, const PeerPath& path);
    // False when the source has used its handshakes for now; else counts one.
    bool takeHandshake(const Source& source, std::uint64_t nowNs);
    void evictHalfOpen(const Source& newcomer);
    void sealed(const Bytes& datagram, const PeerPath& path);
    void authenticate(Session& session, const Packet::Auth& auth, std::uint64_t nowNs);
    void deviceSignIn(Session& session, const Packet::DeviceAuth& device, std::uint64_t nowNs);
    void fromController(Session& session, const Packet& packet);
    void fromWatcher(Session& session, const Packet& packet);
    bool allowedPath(const PeerPath& path);
    void grant(Session& session, Admission admission, std::uint64_t nowNs);
    void endDisconnect(std::uint8_t reason);

    bool send(Session& session, const Packet& packet);
    // The controller, then the watchers, those whose sessions signed in.
    std::vector<FrameFanout::Target> targets();
    void resend(Session& session, const Packet::Nack& nack);
    void replyAuth(Session& session, bool ok, std::uint16_t retryAfterSeconds);
    void setActive(std::optional<PeerPath> path);
    void removeWatcher(const PeerPath& path);
    void resetTransfers();

    const HostIdentity identity_;
    std::shared_ptr<UDPSocket> socket_;
    const Clock clock_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<HostSignaling> signaling_;
    std::optional<SignalBackend> backend_;
    std::string pin_;
    std::unique_ptr<TransferEngine> transfers_;
    FrameFanout fanout_;
    std::vector<Timer> timers_;
    bool started_ = false;

    std::unordered_map<PeerPath, Session> sessions_;
    PacketOpener opener_; // for every session's datagrams, on the queue
    std::uint64_t nextOrder_ = 0;
    // Per source, the time at which its handshake budget is full again; entries in the past are
    // dropped by expiry.
    std::map<Source, std::uint64_t> handshakeBudget_;
    std::vector<PeerPath> watchers_; // oldest first
    std::optional<PeerPath> activePath_;

    mutable std::mutex flagLock_; // guards active_, read by the owner's threads
    bool active_ = false;

    std::vector<std::uint64_t> failures_; // clock times of recent wrong PINs
    std::uint64_t lockedUntilNs_ = 0;
    std::uint64_t lockoutSeconds_ = firstLockoutSeconds;
};

} // namespace ov
