#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Series.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/VideoCodec.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/HostDesktop.hpp"
#include "OVHostKit/HostService.hpp"
#include "OVHostKit/InputInjector.hpp"
#include "OVHostKit/PortMapper.hpp"
#include "OVHostKit/VideoEncoder.hpp"

namespace ov {

class AudioEncoder;

// The host engine: the one object a front end (the desktop app, ovhost) makes to turn this machine
// into a host. It owns the host's identity, its one UDP socket, the protocol layer (HostService),
// the input injector, the trusted devices and guest codes, the optional router port mapping and
// the capture and encode pipelines. The front end fills a Config, makes the controller, sets the
// callbacks it wants, calls start() and, when it quits, shutdown(). When the front end lets go of
// its last reference, the controller's work ends before that release returns: no callback comes
// after it (unless the release happens inside a callback, which then returns first).
//
// Threads: the service's callbacks arrive on "host.net"; the statistics line comes every 2 s from
// the controller's "host.stats" queue and the refine timer runs on "host.refine". lock_ guards the
// fields that those threads and the front end's setters share; it is held only for short reads and
// writes, never across a call into the service, a source, a callback or an encode, and it may be
// held while the service's flag lock or an encoder's lock is taken, never the other way round.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    // What is captured.
    struct Screen {
        std::optional<std::int64_t> maxWidth; // the display or window scaled down to at most this width
        friend bool operator==(const Screen&, const Screen&) = default;
    };
    struct Synthetic {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        bool still = false; // a new picture only every 2 s
        friend bool operator==(const Synthetic&, const Synthetic&) = default;
    };
    using Source = std::variant<Screen, Synthetic>;

    struct Config {
        Source source = Screen{};
        VideoCodec codec = VideoCodec::hevc; // preferred; the viewer's capability bits may switch it
        std::int64_t fps = 60;               // capture rate, encoder frame rate, refine timer rate
        double bitrateMbps = 20;             // average encoder bit rate
        std::int64_t fecGroup = 8;           // data fragments per parity fragment; 0 sends no parity
        std::int64_t maxInFlight = 1;        // frames the encoder may hold at once
        bool lowLatencyRC = true;            // a VBV of a few frames at the bit rate
        bool allow444 = true;                // HEVC 4:4:4 when the viewer can take it
        std::int64_t refineAfterMs = 150;    // unchanged this long before a re-encode; below 1: never
        std::int64_t refinePasses = 6;       // re-encodes of one unchanged picture
        bool mapPort = true;                 // ask the router for a port mapping (only with a backend)
        std::int64_t maxWatchers = 0;        // view-only viewers besides the controller
        bool onlyLocalNetwork = false;       // admit only viewers from private IPv4 ranges, directly
        bool lockWhenSessionEnds = false;
        bool audio = true;                   // stream the system sound when the viewer asks for it
        bool shareClipboard = true;          // clipboard text both ways (incoming text also needs control)
        std::filesystem::path downloadsDirectory = defaultDownloadsDirectory();
        std::uint16_t port = 9000;
        std::optional<SignalBackend> backend; // none: reachable only directly ("LAN only")
        std::string pin = randomPin();
        bool allowInput = false;             // the control setting's initial value
        std::filesystem::path identityURL = HostIdentity::defaultURL();
    };

    // What the controller reports through onStatus.
    struct Offline {
        std::string reason; // "LAN only", "reconnecting", "screen capture unavailable: ...", or the service's
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    struct InSession {
        InSession() = default;
        InSession(std::string path, std::string note = {}) : path(std::move(path)), note(std::move(note)) {}
        std::string path; // the controlling viewer's path as text, "?" when the service has none
        std::string note; // what the session lacks, such as "sound unavailable: ..."; empty when nothing
        friend bool operator==(const InSession&, const InSession&) = default;
    };
    struct Online {
        friend bool operator==(const Online&, const Online&) = default;
    };
    using Status = std::variant<Offline, InSession, Online>;

    static constexpr std::uint64_t statsIntervalNs = 2'000'000'000;
    static constexpr std::uint64_t refineFirstNs = 100'000'000;
    static constexpr std::uint32_t portMappingLeaseSeconds = 3600;

    // Six decimal digits, a number drawn uniformly below 1,000,000 from the system's cryptographic
    // generator, leading zeros kept.
    static std::string randomPin();
    // The user's download folder + "Orvane".
    static std::filesystem::path defaultDownloadsDirectory();
    // The refine timer's period: 1000 / fps ms in integer division (fps below 1 counts as 1), and
    // never below 1 ms, so that a frame rate above 1000 does not make a timer that never rests.
    static std::uint64_t refinePeriodMs(std::int64_t fps);
    // The statistics line of one 2-second period.
    static std::string statsLine(std::int64_t frames, std::int64_t bytes, const Summary& encodeMs,
                                 std::int64_t busyDrops, std::int64_t resent, std::int64_t refines);
    static std::string describe(const Status& status);

    // Loads or makes the host key, binds the socket (falling back to a port the system chooses
    // when config.port is taken) and wires the service. Nothing is sent or captured until start().
    // Throws what the key file or the socket threw.
    static std::shared_ptr<HostController> make(Config config);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Set after make() and before start(); see the class comment for the thread of each.
    std::function<void(const Status&)> onStatus;
    std::function<void(const std::string&)> onLog; // standard output when not set
    std::function<void(const std::string&)> onStats;
    std::function<void(const InputEvent&)> onInputEvent;
    std::function<void(std::int64_t count)> onWatchers;
    std::function<void(const std::filesystem::path&)> onFileReceived;

    // Brings the host up: the service, the port mapping (with a backend), "LAN only" (without
    // one), the statistics and refine timers. Once, on the front end's thread.
    void start();
    // Ends any session with the goodbye (ByeReason::byUser), waits until it was sent, then removes
    // the router mapping before it returns. Timers, capture and the socket stay until the end.
    void shutdown();
    // Ends the current session (controller and watchers); the host stays up.
    void disconnect();

    // Any thread.
    void setPin(std::string pin);
    std::string pin() const;
    bool inputAllowed() const;
    void setInputAllowed(bool allowed);
    std::int64_t maxWatchers() const;
    void setMaxWatchers(std::int64_t count);
    bool onlyLocalNetwork() const;
    void setOnlyLocalNetwork(bool only);
    bool lockWhenSessionEnds() const;
    void setLockWhenSessionEnds(bool lock);

    // The port the socket is bound to: config.port, or the system's choice after the fall-back.
    std::uint16_t port() const { return socket_->boundPort(); }
    const HostIdentity& identity() const { return identity_; }
    const std::shared_ptr<AccessList>& access() const { return access_; }
    // A copy taken under the lock.
    Config config() const;
    HostService& service() { return *service_; }
    // The injector of the X display, or null when the display did not open.
    InputInjector* injector() { return injector_.get(); }
    bool hasPortMapper() const;
    bool hasRefineTimer() const { return refineTimer_.active(); }

    // ---- The desktop (HostDesktop) ------------------------------------------------------------------
    // The displays a viewer may choose from, the main one first, at most 16.
    static std::vector<DisplayInfo> displays() { return HostDesktop::displays(); }
    // The queue that holds the controller's one X connection for the clipboard and the virtual
    // screen, and runs the power commands and the screen lock: work that must not wait behind the
    // network or capture.
    SerialQueue& mainQueue() { return desktop_->mainQueue(); }
    // Whether a virtual screen exists now; waits for the main queue, so never call it there.
    bool hasVirtualScreen() { return desktop_->hasVirtualScreen(); }
    // Text that a viewer of this program received from another host and is about to put on this
    // machine's clipboard (any thread; call it before setting the clipboard). The clipboard poll
    // does not send it on to this host's own viewer: the first change of the clipboard to this
    // text is taken as the received one, and a session that starts while the clipboard holds it
    // is not sent it either. Copied again by the user, it is sent as usual.
    void markReceivedText(std::string text) { desktop_->markReceivedText(std::move(text)); }
    // ---- end of the desktop ----------------------------------------------------------------------

    // One firing of the statistics timer: resets the period's counters and, while a controller is
    // active and an encoder runs, reports the line through onStats.
    void reportStats();
    // What the send path hands to the network, counted for the statistics line.
    void countSent(std::int64_t bytes, std::int64_t frames);
    // One firing of the refine timer: re-encodes a picture that has stayed unchanged, so that it
    // sharpens (HostControllerPipelines.cpp).
    void refineIfStill();

    // The service's signaling state changed (on the service's queue): stored, and reported while
    // no session is active.
    void signalingChanged(bool online, const std::string& detail);
    // What the status says for the service's detail of a lost or failed signaling connection.
    std::string offlineReason(const std::string& detail) const;
    // A controller was admitted / the controlling session ended (on the service's queue): the
    // session's status, and the status between sessions.
    void sessionStarted(std::uint8_t codecs);
    void sessionEnded();

    // ---- Capture pipelines and streaming (HostControllerPipelines.cpp) -----------------------
    // Capability bits of a viewer's authentication byte.
    static constexpr std::uint8_t canH264 = 1, canHEVC = 2, can444 = 4, canSound = 8;
    struct StreamChoice {
        VideoCodec codec = VideoCodec::hevc;
        bool chroma444 = false;
        bool audio = false;
        bool fellBackToH264 = false; // HEVC was chosen, but without a hardware encoder H.264 streams
        friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
    };
    // What a viewer with these capability bits is streamed. hardwareHEVC: whether an HEVC encoder
    // of the graphics hardware opens here; without one, a viewer that also takes H.264 gets H.264,
    // because software HEVC cannot keep up with the frame rate.
    static StreamChoice chooseStream(const Config& config, std::uint8_t codecs, bool hardwareHEVC);
    // Whether a hardware HEVC encoder opens on this machine: tried once per process.
    static bool probeHardwareHEVC();
    // Set before start(): the answer chooseStream gets; probeHardwareHEVC when not set.
    std::function<bool()> hasHardwareHEVC;
    // Set before start(): makes the picture source in place of the one config.source names, for a
    // caller that hands in the pictures itself (tests). config.source's when not set.
    std::function<std::shared_ptr<FrameSource>()> makeSource;
    // ---- end of capture pipelines --------------------------------------------------------------

private:
    explicit HostController(Config config, HostIdentity identity);
    // The desktop's wiring: what it needs of the controller and the capture it steers.
    void wireDesktop();

    // The front end let go (see make), or the controller goes: ends the tasks, the queues and the
    // capture, whose work calls back, each after what it runs now. Safe to call twice.
    void end();
    void log(const std::string& line) const;
    void report(const Status& status) const;
    void wireService();
    // ---- Capture pipelines and streaming (HostControllerPipelines.cpp) -----------------------
    struct PipelineKey {
        VideoCodec codec = VideoCodec::hevc;
        bool chroma444 = false;
        std::optional<std::uint32_t> displayID; // none: the main display
        std::optional<std::uint32_t> windowID;  // none: the whole display
        friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
    };
    // A source and an encoder made for one key, the source not started.
    struct Pipeline {
        std::shared_ptr<FrameSource> source;
        std::shared_ptr<VideoEncoder> encoder;
    };
    struct Prepared {
        std::shared_future<std::shared_ptr<Pipeline>> result; // null when making failed
        PipelineKey key;
    };
    // Where a capture start failed, for the log line and the status.
    struct CaptureFailure;

    void wirePipelines();
    bool hardwareHEVC() const;
    void prepare(bool onKnock);
    // The slow parts (an X connection, an encoder opening) run as tasks on threads of their own.
    // A task never holds the controller: end() marks the controller stopping and waits for every
    // task, so none is under way, or calls back, once the front end has let go.
    void runTask(std::function<void()> work);
    void stopTasks();
    bool stopping() const;
    std::shared_ptr<Pipeline> makePipeline(const Config& config, const PipelineKey& key, bool warm);
    void startStreaming(std::uint8_t codecs);
    void startCapture(const Config& config, std::int64_t generation);
    bool install(std::int64_t generation, std::shared_ptr<FrameSource> source, std::shared_ptr<VideoEncoder> encoder,
                 std::shared_ptr<AudioEncoder> audioEncoder);
    void stopCapture();
    void captureFailed(const std::string& cause, bool permission);
    // A viewer was admitted or asked for a keyframe: the next frame is one, and the last captured
    // picture is encoded again at once, so that a still screen does not keep the viewer waiting.
    // Tried again each frame interval until a keyframe has gone out.
    void keyframeNow(int triesLeft = keyframeTries);
    static constexpr int keyframeTries = 30;
    // The display the viewer sees: the chosen one, else the one the running capture shows, else
    // the main display (under lock_).
    std::uint32_t shownDisplayLocked(std::uint32_t mainID) const;
    std::uint32_t shownDisplay(std::uint32_t mainID) const;
    // The display choice of the desktop's requests: true when the chosen display changed.
    bool chooseDisplay(std::uint32_t displayID, std::uint32_t mainID);
    void forgetDisplay();
    // A new capture start of what is chosen now, in place of the running one.
    void restartCapture();
    void frameCaptured(PixelBufferRef picture, std::uint64_t captureNs);
    // producer: the encoder whose output it is; an encoder that is no longer installed sends
    // nothing, so that the end of a stream is never sent as the start of the next one.
    void send(const VideoEncoder::Output& output, const VideoEncoder* producer);
    void sendSound(ByteView packet, std::uint64_t captureNs);
    // ---- end of capture pipelines --------------------------------------------------------------

    Config config_; // pin, maxWatchers, onlyLocalNetwork, lockWhenSessionEnds change under lock_
    const HostIdentity identity_;
    std::shared_ptr<AccessList> access_;
    std::shared_ptr<UDPSocket> socket_;
    std::shared_ptr<HostService> service_;
    std::unique_ptr<InputInjector> injector_; // used on the service's queue only

    mutable std::mutex lock_; // guards the fields below it and the changing config fields
    bool allowInput_ = false;
    // ---- Capture pipelines and streaming (HostControllerPipelines.cpp) -----------------------
    std::optional<Prepared> prepared_;
    std::shared_ptr<FrameSource> source_;
    std::shared_ptr<VideoEncoder> encoder_;
    std::shared_ptr<AudioEncoder> audioEncoder_;
    VideoCodec activeCodec_ = VideoCodec::hevc;
    bool active444_ = false;
    bool activeAudio_ = false;
    std::optional<std::uint32_t> displayID_; // the chosen display; none: the main one
    std::int64_t captureGeneration_ = 0;
    bool lastWant444_ = false;
    std::optional<std::uint64_t> activatedNs_; // until the session's first keyframe
    std::uint32_t nextFrameId_ = 0;
    std::uint32_t audioSeq_ = 0;
    struct LastFrame {
        PixelBufferRef picture;
        std::uint64_t at = 0;        // when it reached the controller
        std::uint64_t captureNs = 0; // its capture time, which its refinement passes carry too
        bool encoded = false;        // the encoder took it (it was not dropped as busy)
    };
    std::optional<LastFrame> lastFrame_;
    std::int64_t refinePassesDone_ = 0;
    bool keyframeOwed_ = false;   // a keyframe was asked for and none has gone out since
    bool soundReported_ = false;  // this session's sound failure was reported
    bool stopping_ = false; // set once, by end(): nothing is installed, logged or reported after it
    // ---- end of capture pipelines --------------------------------------------------------------
    std::int64_t refines_ = 0;
    std::int64_t bytesSent_ = 0;
    std::int64_t framesSent_ = 0;
    std::unique_ptr<PortMapper> portMapper_;
    Series encodeMs_; // its own lock

    // On the service's queue.
    bool online_ = false;
    std::optional<std::string> sessionPath_;

    bool started_ = false;
    // The tasks under way, each with the flag it sets as its last step. tasksLock_ is taken by the
    // threads that start tasks (the front end's, the service's queue) and by end().
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    static inline thread_local const HostController* runningTask_ = nullptr; // the task's controller
    std::mutex tasksLock_;
    std::vector<Task> tasks_;
    bool tasksStopped_ = false; // under tasksLock_
    // Last, so that their timers end before the state above goes.
    SerialQueue statsQueue_{"host.stats"};
    SerialQueue refineQueue_{"host.refine"};
    Timer statsTimer_;
    Timer refineTimer_;
    // The desktop's requests, clipboard and lock state, with their queues; made in make(), after
    // the service, and holding the controller weakly (see HostDesktop).
    std::unique_ptr<HostDesktop> desktop_;
};

} // namespace ov
