#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OVClientKit/AudioPlayer.hpp"
#include "OVClientKit/ClientSignaling.hpp"
#include "OVClientKit/ClientState.hpp"
#include "OVClientKit/DecodeStage.hpp"
#include "OVClientKit/PictureWatch.hpp"
#include "OVClientKit/VideoDecoder.hpp"
#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/FrameAssembler.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/PacketOpener.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Series.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

// The capability mask a viewer signs in with: H.264, HEVC, HEVC 4:4:4 and Opus sound (15), 4:4:4
// withheld when withhold444 (11), the sound bit cleared when the viewer cannot play sound.
std::uint8_t codecMask(bool withhold444, bool sound);
// codecMask for this process: 4:4:4 is withheld when ORVANE_NO_444 is set, whatever its value.
// Read once, on first use.
std::uint8_t clientCodecMask();

// One viewer-side connection to one host, on its own "client.net" queue:
//
//   handshaking     clientHello every 0.3 s           -> hostHello (host key checked)
//   authenticating  sealed auth(PIN, mask) every 0.5 s (+ deviceAuth with an empty PIN)
//                                                     -> authResult
//   streaming       ping every 0.25 s, hello every 1 s, nack / keyframeRequest as needed
//                                                     <- video, audio, pong, bye, ...
//
// After the first sign-in a link that falls silent for 3 s reconnects for up to
// reconnectWindowSeconds (a retry after 1, 2, 4, then 5 s for each failure inside the window);
// every other failure before that, and a refusal, identity failure or goodbye at any time, is
// final and raised once through onFatal. After onFatal, and after stop(), no callback is raised
// and nothing is sent again.
//
// All session state lives on the queue and takes no lock; state(), path() and hostLocked() are
// copies kept under readLock_ for other threads. Every callback runs on the queue. Video is decoded
// off it, on a DecodeStage of its own, whose pictures and keyframe requests come back to the queue.
// A host found by its ID is looked for by a ClientSignaling on the same queue, which reports its
// candidates, the path it picked or its failure back to the session.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    // A host at a known address; with expectedID the handshake must prove that the host owns it
    // (the ten characters, unformatted).
    struct Direct {
        Endpoint endpoint;
        std::optional<std::string> expectedID;
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    // A host found through a signaling backend by its ten-character ID.
    struct ByID {
        SignalBackend backend;
        std::string id;
        friend bool operator==(const ByID&, const ByID&) = default;
    };
    class Target : public std::variant<Direct, ByID> {
    public:
        using variant::variant;
        static Target direct(Endpoint endpoint, std::optional<std::string> expectedID = std::nullopt) {
            return Direct{endpoint, std::move(expectedID)};
        }
        static Target byID(SignalBackend backend, std::string id) { return ByID{std::move(backend), std::move(id)}; }
        const std::variant<Direct, ByID>& cases() const { return *this; }
    };

    // Its moves are listed in ClientState.hpp.
    using State = ClientState;

    // Latency samples in milliseconds.
    struct Stats {
        Series encode, network, decode, e2e, rtt;
    };

    using Clock = std::function<std::uint64_t()>;
    // Called by the front end with the OVClock time at which the frame reached the screen.
    using Displayed = std::function<void(std::uint64_t displayNs)>;

    static constexpr std::uint64_t tickIntervalNs = 40'000'000;
    static constexpr std::uint64_t pollIntervalNs = 4'000'000;
    static constexpr std::uint64_t transferTickNs = 20'000'000;
    static constexpr std::uint64_t reportIntervalNs = 1'000'000'000;
    static constexpr std::uint64_t signalingTimeoutNs = 10'000'000'000;
    static constexpr std::uint64_t handshakeTimeoutNs = 6'000'000'000;
    static constexpr std::uint64_t authTimeoutNs = 6'000'000'000;
    static constexpr std::uint64_t linkLossNs = 3'000'000'000;
    static constexpr std::uint64_t helloRepeatNs = 300'000'000;
    static constexpr std::uint64_t authRepeatNs = 500'000'000;
    static constexpr std::uint64_t pingIntervalNs = 250'000'000;
    static constexpr std::uint64_t keepAliveHelloNs = 1'000'000'000;
    // The start of each streaming phase is left out of the summary.
    static constexpr std::uint64_t totalWarmUpNs = 1'500'000'000;
    static constexpr std::uint64_t minKeyframeIntervalNs = 150'000'000;
    static constexpr std::uint64_t initialSrttNs = 20'000'000;
    static constexpr std::uint64_t maxRetryDelaySeconds = 5;
    // The host never confirms a "remember" request, so it goes out this many times, one with each
    // keep-alive hello after the sign-in: a lost datagram does not leave the device untrusted.
    static constexpr int rememberSends = 5;
    // A host's one-time guest code is this many decimal digits; its PIN is never resent after a
    // reconnect, since the host has spent it.
    static constexpr std::size_t guestCodeDigits = 8;

    // Binds the session's UDP socket on a port the system chooses; throws SocketError. The device
    // key is loaded or created at HostIdentity::defaultDeviceURL(); a key that cannot be had leaves
    // `device` empty. lossPercent of the incoming video datagrams are dropped on arrival (a loss
    // simulation). clock is OVClock::nowNs unless a test passes its own.
    static std::shared_ptr<ClientSession> make(Target target, std::string pin, bool forceRelay, double lossPercent,
                                               Clock clock = {});
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Once, after the settings and callbacks are set.
    void start();
    // Ends the session for good, asynchronously on the queue: no callback is raised once stop()
    // has returned, nothing is sent to the host and no timer or retry opens anything again.
    void stop();

    // Any thread; may be stale when used.
    State state() const;
    std::optional<PeerPath> path() const;
    bool hostLocked() const;

    // Requests to the host, from any thread, in call order on the queue. Each is sent only while
    // streaming and dropped otherwise (not kept for later); sendFile registers its transfer in
    // any state, and its first packets are repeated once streaming begins.
    void sendInput(InputEvent event);
    void sendPower(PowerCommand command);
    // The host types the password on its lock screen.
    void unlock(std::string password);
    // A virtual screen of this size, each side clamped to 0 ... 65535; 0 x 0 removes it.
    void requestScreen(int width, int height);
    // The host answers with its window list (onWindows).
    void requestWindows();
    // Window 0 goes back to the whole display.
    void selectWindow(std::uint32_t id);
    void selectDisplay(std::uint32_t id);
    // Nothing for empty text, text over 1 MiB or the text last sent or received.
    void sendClipboardText(std::string text);
    void sendFile(std::filesystem::path file);

    // Any thread: the size, in pixels, at which the front end paints the picture (0 x 0: the
    // stream's own). Pictures are scaled to it while they are decoded, so the window paints them
    // 1:1; a picture of another size (the window changed meanwhile) is scaled as it is painted.
    void setPictureSize(int width, int height) { decodeStage_->setOutputSize(width, height); }

    // The end-of-run summary, seven lines. Waits for the queue: never from a session callback.
    std::string summaryReport();

    // Settings, before start.
    double reconnectWindowSeconds = 60;
    std::optional<HostIdentity> device;
    bool rememberDevice = false;
    std::string deviceName;
    bool playAudio = true;
    // Drops this share of the incoming sound packets on arrival, as lossPercent does with video
    // (for tests and benchmarks of the player's concealment).
    double soundLossPercent = 0;
    // Where files from the host are stored (under a unique name, the folder made when missing);
    // without one every file the host offers is refused.
    std::optional<std::filesystem::path> downloadsDirectory;
    // A file from the host larger than this is refused, with the reason through onStatus.
    std::uint64_t maxIncomingFileBytes = std::uint64_t{4} << 30;
    // What the host may store in the downloads over this session's life (reconnections included):
    // files accepted and their announced bytes; an offer beyond either is refused, with the reason.
    std::size_t maxSessionFiles = 256;
    std::uint64_t maxSessionBytes = std::uint64_t{4} << 30;
    // The STUN/TURN server of the web-socket signaling service, "host[:port]" (port 3478 unless
    // given). Its name is looked up off the queue. This and measuredRoundTrip go to the signaling
    // at the first attempt.
    std::string turnHost = cloudflareTurnHost();
    // Where the host's wake data is kept (KnownHosts); UserDefaults::standard() when not set.
    std::shared_ptr<UserDefaults> knownHostsDefaults;
    // What each probe's measured round trip counts as, for tests on a network that cannot delay one
    // path and not another; unset, the round trip as measured.
    std::function<std::uint64_t(const PeerPath& path, std::uint64_t rttNs)> measuredRoundTrip;
    // For measurements and tests: runs on the decoding thread before each frame is decoded (the
    // bench's model of a slower decoder).
    std::function<void()> beforeDecode;

    // Callbacks, before start; each runs on the queue.
    std::function<void(std::shared_ptr<const DecodedImage> image, Displayed displayed)> onFrame;
    std::function<void(const std::string& line)> onStats;
    std::function<void(const std::string& status)> onStatus;
    std::function<void(const std::string& reason)> onFatal;
    std::function<void(const PeerPath& path)> onConnected;
    std::function<void(bool reconnecting)> onReconnecting;
    std::function<void(const std::vector<DisplayInfo>& displays, std::uint32_t current)> onDisplays;
    std::function<void(bool locked)> onHostLocked;
    std::function<void(const std::vector<WindowInfo>& windows)> onWindows;
    // Clipboard text from the host; without this callback the host's text is not taken.
    std::function<void(const std::string& text)> onClipboardText;
    std::function<void(const std::filesystem::path& file)> onFileReceived;
    std::function<void(const TransferEngine::Progress& progress)> onTransferProgress;

    // The queue, for tests that look at the session's state there.
    SerialQueue& queue() { return *queue_; }
    // Counters, on the queue.
    std::int64_t keyRequests() const { return keyRequests_; }
    std::int64_t simulatedDrops() const { return simulatedDrops_; }
    const FrameAssembler& assembler() const { return assembler_; }
    std::int64_t offsetNs() const { return offsetNs_; }
    std::uint64_t srttNs() const { return srttNs_; }
    // Any thread.
    const DecodeStage& decodeStage() const { return *decodeStage_; }

private:
    friend struct ClientSessionTestAccess; // the fuzz target's way in to the steps below
    ClientSession(Target target, std::string pin, bool forceRelay, double lossPercent, Clock clock);

    std::uint64_t now() const { return clock_(); }
    // One draw of the loss simulation: true (and counted) when this packet is to be dropped.
    bool simulatedLoss(double rate);
    void every(std::uint64_t intervalNs, void (ClientSession::*action)());
    bool live() const { return !ended_->load(); }
    template <class F, class... A>
    void raise(const F& callback, A&&... args) {
        if (callback && live()) callback(std::forward<A>(args)...);
    }
    void status(const std::string& text) { raise(onStatus, text); }

    // Lifecycle.
    void connect();
    void choose(const PeerPath& path);
    // The only writer of state_: a move that is not in the table of ClientState.hpp is logged
    // (and stops a debug build), then made as asked.
    void enter(State next);
    void tick();
    void finish();

    // Handshake, sign-in and reconnection.
    void handshakingStep(std::uint64_t nowNs, std::uint64_t inStateNs);
    void authenticatingStep(std::uint64_t nowNs, std::uint64_t inStateNs);
    void streamingStep(std::uint64_t nowNs);
    void hostHello(const Wire::HostHello& hello);
    void authResult(const Packet::AuthResult& result);
    void sendSignIn();
    void sendDeviceAuth(bool remember);
    bool signsInByDevice() const;
    std::uint8_t signInMask() const;
    void fail(const std::string& message);
    void fatal(const std::string& message);
    void linkLost();
    void restart();

    // Stream.
    void receive(Bytes payload, const PeerPath& arrival);
    bool accepted(const PeerPath& arrival) const;
    void handle(const Packet& packet, std::uint64_t nowNs);
    void pong(const Packet::Pong& pong, std::uint64_t nowNs);
    void bye(std::uint8_t reason);
    void pollAssembler();
    void decoded(DecodeStage::Decoded decoded);
    void requestKeyframe();
    void reportWindow();
    void addSample(Series Stats::*series, double ms);
    void sendPacket(const Packet& packet);
    void transferTick();
    // Finding the host by its ID.
    ClientSignaling& signaling(const ByID& byID, std::string id);
    void signalingStep(std::uint64_t nowNs);
    void closeSignal();
    // Requests.
    void request(Packet packet);
    TransferEngine& transfers();
    std::optional<std::filesystem::path> incomingFile(const std::string& name, std::uint64_t size);
    void hostInfo(const Packet::HostInfo& info);
    void cutTransfers();
    void setPath(std::optional<PeerPath> path);

    const Clock clock_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<UDPSocket> socket_;
    std::shared_ptr<Transport> transport_;
    const Target target_;
    const std::string pin_;
    const bool forceRelay_; // for the signaling: relayed paths only
    const double lossRate_;

    // Finds a host by its ID and the path to it; made on the queue at the first attempt, none for
    // a host at a known address. Declared after the transport and the queue it uses, so that it
    // goes before them.
    std::unique_ptr<ClientSignaling> signaling_;

    State state_ = State::signaling;
    std::optional<PeerPath> path_;
    std::uint64_t stateSinceNs_ = 0;
    std::unique_ptr<Handshake::Initiator> initiator_;
    std::shared_ptr<SecureChannel> channel_;
    PacketOpener opener_;
    std::optional<std::string> hostID_;

    FrameAssembler assembler_;
    PictureWatch pictures_; // says when no frame completes for 2 s, and when one does again
    std::shared_ptr<DecodeStage> decodeStage_;
    std::vector<Timer> timers_;
    std::uint64_t lastKeyRequestNs_ = 0;
    std::int64_t offsetNs_ = 0;
    std::uint64_t bestRttNs_ = UINT64_MAX;
    std::uint64_t srttNs_ = initialSrttNs;
    std::optional<std::uint64_t> lastCaptureNs_; // of the last frame decoded
    std::unique_ptr<Stats> window_ = std::make_unique<Stats>();
    std::unique_ptr<Stats> total_ = std::make_unique<Stats>();
    std::int64_t bytes_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t keyRequests_ = 0;
    std::int64_t simulatedDrops_ = 0;
    std::unique_ptr<TransferEngine> transfers_;
    std::size_t acceptedFiles_ = 0;     // offers from the host accepted in this session
    std::uint64_t acceptedBytes_ = 0;   // and their announced sizes
    std::unique_ptr<AudioPlayer> audio_;
    std::int64_t audioPackets_ = 0;
    bool soundFailureSaid_ = false; // "no sound output" said once
    bool hostLocked_ = false;
    std::uint64_t lastRecvNs_ = 0;
    std::optional<std::uint64_t> reconnectUntilNs_;
    bool everConnected_ = false;
    bool retryPending_ = false;
    std::uint64_t retryAtNs_ = 0; // when the pending retry restarts, on clock_
    int retries_ = 0;
    std::uint64_t lastSendNs_ = 0;
    std::uint64_t lastHelloNs_ = 0;
    std::uint64_t streamStartNs_ = INT64_MAX;
    int rememberLeft_ = 0;          // "remember" requests still to send in this streaming phase
    bool trustAsked_ = false;       // the host was asked to trust the device after a PIN sign-in
    bool trustRefused_ = false;     // and then did not know it at a sign-in
    std::uint64_t randomState_ = 0; // the loss simulation's generator

    // Set by fatal() and stop(); read by every timer, completion and callback, from any thread.
    // Shared with the queue's handlers, which look at it before they take hold of the session:
    // once stopped, nothing of the queue holds the session, so the owner's release ends it.
    const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);

    // Copies of state_, path_ and hostLocked_ for readers on other threads.
    mutable std::mutex readLock_;
    State stateCopy_ = State::signaling;
    std::optional<PeerPath> pathCopy_;
    bool hostLockedCopy_ = false;
};

} // namespace ov
