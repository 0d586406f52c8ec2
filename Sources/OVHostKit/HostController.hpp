#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Series.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/VideoCodec.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/CapturePipeline.hpp"
#include "OVHostKit/HostConfig.hpp"
#include "OVHostKit/HostDesktop.hpp"
#include "OVHostKit/HostService.hpp"
#include "OVHostKit/InputInjector.hpp"
#include "OVHostKit/PortMapper.hpp"

namespace ov {

// The host engine: the one object a front end (the desktop app, ovhost) makes to turn this machine
// into a host. It owns the host's identity, its one UDP socket, the protocol layer (HostService),
// the input injector, the trusted devices and guest codes and the optional router port mapping,
// and it composes the capture pipelines (CapturePipeline) and the desktop (HostDesktop). The front
// end fills a Config, makes the controller, sets the callbacks it wants, calls start() and, when it
// quits, shutdown(). When the front end lets go of its last reference, the controller's work ends
// before that release returns: no callback comes after it (unless the release happens inside a
// callback, which then returns first).
//
// Threads: the service's callbacks arrive on "host.net"; the statistics line comes every 2 s from
// the controller's "host.stats" queue; the pipeline and the desktop have queues of their own.
// lock_ guards the fields that those threads and the front end's setters share; it is held only
// for short reads and writes, never across a call into the service, the pipeline, the desktop or
// a callback, and no other lock is taken under it.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    // What is captured, and the whole set-up (HostConfig).
    using Screen = HostConfig::Screen;
    using Synthetic = HostConfig::Synthetic;
    using Source = HostConfig::Source;
    using Config = HostConfig;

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
    static constexpr std::uint64_t refineFirstNs = CapturePipeline::refineFirstNs;
    static constexpr std::uint32_t portMappingLeaseSeconds = 3600;

    // Six decimal digits, a number drawn uniformly below 1,000,000 from the system's cryptographic
    // generator, leading zeros kept.
    static std::string randomPin() { return HostConfig::randomPin(); }
    // The user's download folder + "Orvane".
    static std::filesystem::path defaultDownloadsDirectory() { return HostConfig::defaultDownloadsDirectory(); }
    // The refine timer's period: 1000 / fps ms in integer division (fps below 1 counts as 1), and
    // never below 1 ms, so that a frame rate above 1000 does not make a timer that never rests.
    static std::uint64_t refinePeriodMs(std::int64_t fps) { return CapturePipeline::refinePeriodMs(fps); }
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
    // Whether input can be injected on the display named (empty: $DISPLAY), for the app's permission list.
    static bool inputPermission(const std::string& display = {});
    bool hasPortMapper() const;
    bool hasRefineTimer() const { return pipeline_->hasRefineTimer(); }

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
    void countSent(std::int64_t bytes, std::int64_t frames) { pipeline_->countSent(bytes, frames); }
    // One firing of the refine timer: re-encodes a picture that has stayed unchanged, so that it
    // sharpens (CapturePipeline).
    void refineIfStill() { pipeline_->refineIfStill(); }

    // The service's signaling state changed (on the service's queue): stored, and reported while
    // no session is active.
    void signalingChanged(bool online, const std::string& detail);
    // What the status says for the service's detail of a lost or failed signaling connection.
    std::string offlineReason(const std::string& detail) const;
    // A controller was admitted / the controlling session ended (on the service's queue): the
    // session's status, and the status between sessions.
    void sessionStarted(std::uint8_t codecs);
    void sessionEnded();

    // ---- The capture pipelines (CapturePipeline) ------------------------------------------------
    // Capability bits of a viewer's authentication byte.
    static constexpr std::uint8_t canH264 = CapturePipeline::canH264, canHEVC = CapturePipeline::canHEVC,
                                  can444 = CapturePipeline::can444, canSound = CapturePipeline::canSound;
    using StreamChoice = CapturePipeline::StreamChoice;
    // What a viewer with these capability bits is streamed. hardwareHEVC: whether an HEVC encoder
    // of the graphics hardware opens here; without one, a viewer that also takes H.264 gets H.264,
    // because software HEVC cannot keep up with the frame rate.
    static StreamChoice chooseStream(const Config& config, std::uint8_t codecs, bool hardwareHEVC) {
        return CapturePipeline::chooseStream(config, codecs, hardwareHEVC);
    }
    // Whether a hardware HEVC encoder opens on this machine: tried once per process.
    static bool probeHardwareHEVC() { return CapturePipeline::probeHardwareHEVC(); }
    // Set before start(): the answer chooseStream gets; probeHardwareHEVC when not set.
    std::function<bool()> hasHardwareHEVC;
    // Set before start(): makes the picture source in place of the one config.source names, for a
    // caller that hands in the pictures itself (tests). config.source's when not set.
    std::function<std::shared_ptr<FrameSource>()> makeSource;
    // ---- end of the capture pipelines ----------------------------------------------------------

private:
    explicit HostController(Config config, HostIdentity identity);

    // The front end let go (see make), or the controller goes: ends the tasks, the queues and the
    // capture, whose work calls back, each after what it runs now. Safe to call twice.
    void end();
    void log(const std::string& line) const;
    void report(const Status& status) const;
    // In make(): the service's callbacks, then the pipeline's and the desktop's wiring (what each
    // needs of the controller, and for the desktop the capture it steers).
    void wireService();
    void wirePipelines();
    void wireDesktop();

    Config config_; // pin, maxWatchers, onlyLocalNetwork, lockWhenSessionEnds change under lock_
    const HostIdentity identity_;
    std::shared_ptr<AccessList> access_;      // made in make(), then only read; its own lock
    std::shared_ptr<UDPSocket> socket_;       // made in make(), then only read
    std::shared_ptr<HostService> service_;    // made in make(); its operations hop onto its queue
    std::unique_ptr<InputInjector> injector_; // used on the service's queue only

    mutable std::mutex lock_; // guards the fields below it and the changing config fields
    bool allowInput_ = false;
    std::unique_ptr<PortMapper> portMapper_; // made in start(), let go in shutdown()

    // On the service's queue.
    bool online_ = false;
    std::optional<std::string> sessionPath_;

    bool started_ = false; // on the front end's thread
    // Last, so that their timers end before the state above goes.
    SerialQueue statsQueue_{"host.stats"};
    Timer statsTimer_; // set in start(), on the front end's thread
    // The capture, encoding and sending of the stream, with its tasks and the refine queue; and the
    // desktop's requests, clipboard and lock state, with their queues. Made in make(), after the
    // service, each holding the controller weakly (see their classes).
    std::unique_ptr<CapturePipeline> pipeline_;
    std::unique_ptr<HostDesktop> desktop_;
};

} // namespace ov
