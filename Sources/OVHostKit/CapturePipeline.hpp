#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Series.hpp"
#include "OVCore/VideoCodec.hpp"
#include "OVHostKit/FrameSource.hpp"
#include "OVHostKit/HostConfig.hpp"
#include "OVHostKit/HostService.hpp"
#include "OVHostKit/InputInjector.hpp"
#include "OVHostKit/VideoEncoder.hpp"

namespace ov {

class AudioEncoder;

// The host's capture pipelines: a warm source and encoder made ahead of a session, the codec,
// 4:4:4 and sound chosen for each viewer, capture starts guarded by a generation number, the send
// path from the encoder to the service with its statistics, sound, and the refinement of a still
// picture. The slow parts (an X connection, an encoder opening) run as tasks on threads of their
// own.
//
// The host controller holds it and gives it, in setSelf, a weak pointer that keeps the controller
// alive while work of the pipeline runs: the encoders' callbacks, the refine queue's work and the
// service's queue work it posts hold that pointer weakly. A task and the capture's picture callback
// hold the pipeline by address only: stopTasks waits for every task, and end lets go of the source
// (which waits for a picture it is handing over) before the pipeline goes.
//
// Threads: calls come from the service's queue ("host.net"), the front end's thread, the tasks and
// the refine queue ("host.refine"); pictures from the source's capture thread, encoded frames and
// sound from the encoders' threads. lock_ guards the fields those threads share; it is held only
// for short reads and writes, never across a call into the service, a source, an Owner function or
// an encode (but refineIfStill queues a pass under it), and it may be held while the service's
// flag lock or an encoder's lock is taken, never the other way round.
class CapturePipeline {
public:
    // What the pipeline needs of its owner, set once when it is made.
    struct Owner {
        std::function<void(const std::string&)> log;
        // A capture start failed: the status that says why (reason as the status shows it).
        std::function<void(const std::string& reason)> captureFailed;
        // What the session lacks, such as "sound unavailable: ..." (on the service's queue).
        std::function<void(const std::string& note)> sessionNote;
        // The window the capture shows, none for the whole display.
        std::function<std::optional<std::uint32_t>()> sharedWindow;
        // The source in place of the one the config names; null: the config's.
        std::function<std::shared_ptr<FrameSource>()> makeSource;
        // Whether a hardware HEVC encoder opens here.
        std::function<bool()> hardwareHEVC;
    };

    // Capability bits of a viewer's authentication byte.
    static constexpr std::uint8_t canH264 = 1, canHEVC = 2, can444 = 4, canSound = 8;
    struct StreamChoice {
        VideoCodec codec = VideoCodec::hevc;
        bool chroma444 = false;
        bool audio = false;
        bool fellBackToH264 = false; // HEVC was chosen, but without a hardware encoder H.264 streams
        friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
    };
    static constexpr std::uint64_t refineFirstNs = 100'000'000;

    // What a viewer with these capability bits is streamed. hardwareHEVC: whether an HEVC encoder
    // of the graphics hardware opens here; without one, a viewer that also takes H.264 gets H.264,
    // because software HEVC cannot keep up with the frame rate.
    static StreamChoice chooseStream(const HostConfig& config, std::uint8_t codecs, bool hardwareHEVC);
    // Whether a hardware HEVC encoder opens on this machine: tried once per process.
    static bool probeHardwareHEVC();
    // The refine timer's period: 1000 / fps ms in integer division (fps below 1 counts as 1), and
    // never below 1 ms, so that a frame rate above 1000 does not make a timer that never rests.
    static std::uint64_t refinePeriodMs(std::int64_t fps);

    // config: its capture, encoding and sending fields, which never change.
    CapturePipeline(HostConfig config, Owner owner, const std::shared_ptr<HostService>& service, InputInjector* injector);
    ~CapturePipeline();
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // Once, before any other call: what the pipeline's work holds weakly.
    void setSelf(std::weak_ptr<CapturePipeline> self) { self_ = std::move(self); }
    // The refine timer, when the config refines at all. Once, on the front end's thread.
    void startRefining();
    bool hasRefineTimer() const { return refineTimer_.active(); }
    void stopRefining() { refineTimer_.cancel(); }
    // Marks the pipeline stopping and waits for every task: a capture start or warm-up under way
    // finishes without installing or reporting anything. First thing when the owner ends.
    void stopTasks();
    // Whether stopTasks ran: nothing is installed, logged or reported after it; any thread.
    bool stopping() const;
    // Whether this thread runs one of the pipeline's tasks.
    bool onTask() const { return runningTask_ == this; }
    // Ends the refine queue, after the work it runs now, then lets go of the running source.
    void end();

    // A warm pipeline for the next viewer, unless one is there (onKnock: a viewer knocked, also
    // when capture is not known to be allowed).
    void prepare(bool onKnock);
    // A controller was admitted (on the service's queue): the session's counters start afresh,
    // then startStreaming with its capability bits.
    void sessionStarted();
    void startStreaming(std::uint8_t codecs);
    void stopCapture();
    // A viewer was admitted or asked for a keyframe: the next frame is one, and the last captured
    // picture is encoded again at once, so that a still screen does not keep the viewer waiting.
    // Tried again each frame interval until a keyframe has gone out.
    void keyframeNow(int triesLeft = keyframeTries);
    static constexpr int keyframeTries = 30;
    // One firing of the refine timer: re-encodes a picture that has stayed unchanged, so that it
    // sharpens.
    void refineIfStill();

    // The display the viewer sees: the chosen one, else the one the running capture shows, else
    // the main display.
    std::uint32_t shownDisplay(std::uint32_t mainID) const;
    // Makes the display the chosen one unless it is the one shown: true when the choice changed.
    bool chooseDisplay(std::uint32_t displayID, std::uint32_t mainID);
    void forgetDisplay(); // the main display is chosen again
    // A new capture start of what is chosen now, in place of the running one.
    void restartCapture();

    // The statistics of one period, each taken and reset.
    struct Sent {
        std::int64_t bytes = 0;
        std::int64_t frames = 0;
        std::shared_ptr<VideoEncoder> encoder; // the running one, null when none runs
    };
    Sent takeSent();
    Summary takeEncodeMs() { return encodeMs_.summary(true); }
    std::int64_t takeRefines();
    // What the send path hands to the network.
    void countSent(std::int64_t bytes, std::int64_t frames);

private:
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

    void log(const std::string& line) const { owner_.log(line); }
    bool hardwareHEVC() const { return owner_.hardwareHEVC(); }
    // The slow parts run as tasks. A task never holds the controller: the owner's end calls
    // stopTasks, which marks the pipeline stopping and waits for every task, so none is under way,
    // or calls back, once the front end has let go.
    void runTask(std::function<void()> work);
    std::shared_ptr<Pipeline> makePipeline(const PipelineKey& key, bool warm);
    void startCapture(std::int64_t generation);
    bool install(std::int64_t generation, std::shared_ptr<FrameSource> source, std::shared_ptr<VideoEncoder> encoder,
                 std::shared_ptr<AudioEncoder> audioEncoder);
    void captureFailed(const std::string& cause, bool permission);
    // Under lock_.
    std::uint32_t shownDisplayLocked(std::uint32_t mainID) const;
    // producer: the encoder whose output it is; an encoder that is no longer installed sends
    // nothing, so that the end of a stream is never sent as the start of the next one.
    void send(const VideoEncoder::Output& output, const VideoEncoder* producer);
    void sendSound(ByteView packet, std::uint64_t captureNs);

    const HostConfig config_;                     // read by every thread, never changed
    const Owner owner_;                           // called from every thread, never changed
    HostService& service_; // the owner's, which outlives this; its operations hop onto its queue
    InputInjector* const injector_;               // the owner's, used on the service's queue only
    std::weak_ptr<CapturePipeline> self_;         // set once before start, then only read

    mutable std::mutex lock_; // guards the fields below it (see the class comment)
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
        std::uint64_t at = 0;        // when it reached the pipeline
        std::uint64_t captureNs = 0; // its capture time, which its refinement passes carry too
        bool encoded = false;        // the encoder took it (it was not dropped as busy)
    };
    std::optional<LastFrame> lastFrame_;
    std::int64_t refinePassesDone_ = 0;
    bool keyframeOwed_ = false;  // a keyframe was asked for and none has gone out since
    bool soundReported_ = false; // this session's sound failure was reported
    bool stopping_ = false;      // set once, by stopTasks: nothing is installed, logged or reported after it
    std::int64_t refines_ = 0;
    std::int64_t bytesSent_ = 0;
    std::int64_t framesSent_ = 0;
    Series encodeMs_; // its own lock

    // The tasks under way, each with the flag it sets as its last step. tasksLock_ is taken by the
    // threads that start tasks (the front end's, the service's queue, the tasks) and by stopTasks.
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    static inline thread_local const CapturePipeline* runningTask_ = nullptr; // the task's pipeline
    std::mutex tasksLock_;
    std::vector<Task> tasks_;   // under tasksLock_
    bool tasksStopped_ = false; // under tasksLock_
    // Last, so that its timer ends before the state above goes.
    SerialQueue refineQueue_{"host.refine"};
    Timer refineTimer_; // set in startRefining, on the front end's thread
};

} // namespace ov
