#include "OVHostKit/CapturePipeline.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "OVCore/OVClock.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVHostKit/AudioEncoder.hpp"
#include "OVHostKit/ScreenSource.hpp"
#include "OVHostKit/SyntheticSource.hpp"

namespace ov {

// Why a pipeline could not be made or started. permission: capture itself is not allowed here (the
// X server lacks what capture needs), which the status reports as the missing permission.
struct CapturePipeline::CaptureFailure : std::runtime_error {
    CaptureFailure(const std::string& cause, bool permission) : std::runtime_error(cause), permission(permission) {}
    bool permission;
};

namespace {

// A double in its shortest form that reads back exactly, with ".0" when that form is a whole
// number: 20 is "20.0", 12.5 is "12.5".
std::string shortestDouble(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return std::to_string(value);
    std::string s(text, end);
    if (s.find_first_of(".einfa") == std::string::npos) s += ".0";
    return s;
}

// The cause of a source's failure in words: the invalid field of an OVError ("no display",
// "window gone"), else the error's description.
std::string causeOf(const std::exception& error) {
    if (const auto* e = dynamic_cast<const OVError*>(&error); e && e->kind() == OVError::Kind::invalid) return e->text();
    return error.what();
}

} // namespace

// Choice ------------------------------------------------------------------------------------------------

CapturePipeline::StreamChoice CapturePipeline::chooseStream(const HostConfig& config, std::uint8_t codecs, bool hardwareHEVC) {
    StreamChoice choice;
    if (codecs == 0) {
        choice.codec = config.codec;
        return choice;
    }
    if (config.codec == VideoCodec::hevc) choice.codec = (codecs & canHEVC) ? VideoCodec::hevc : VideoCodec::h264;
    else choice.codec = (codecs & canH264) ? VideoCodec::h264 : VideoCodec::hevc;
    if (choice.codec == VideoCodec::hevc && !hardwareHEVC && (codecs & canH264)) {
        choice.codec = VideoCodec::h264;
        choice.fellBackToH264 = true;
    }
    choice.chroma444 = choice.codec == VideoCodec::hevc && config.allow444 && (codecs & can444);
    choice.audio = (codecs & canSound) && config.audio && std::holds_alternative<HostConfig::Screen>(config.source);
    return choice;
}

bool CapturePipeline::probeHardwareHEVC() {
    static const bool hardware = [] {
        try {
            VideoEncoder probe(256, 256, VideoCodec::hevc, 30, 2, true, false, false);
            return probe.encoderName() == "hevc_vaapi";
        } catch (const std::exception&) {
            return false;
        }
    }();
    return hardware;
}

std::uint64_t CapturePipeline::refinePeriodMs(std::int64_t fps) {
    return std::max<std::uint64_t>(1, 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(fps, 1)));
}

// Making and ending -----------------------------------------------------------------------------------

CapturePipeline::CapturePipeline(HostConfig config, Owner owner, const std::shared_ptr<HostService>& service,
                                 InputInjector* injector)
    : config_(std::move(config)), owner_(std::move(owner)), service_(*service), injector_(injector) {}

CapturePipeline::~CapturePipeline() {
    stopTasks();
    end();
}

void CapturePipeline::startRefining() {
    if (config_.refineAfterMs < 1) return;
    refineTimer_ = refineQueue_.every(
        refinePeriodMs(config_.fps) * 1'000'000,
        [weak = self_] {
            if (auto self = weak.lock()) self->refineIfStill();
        },
        refineFirstNs);
}

void CapturePipeline::end() {
    refineQueue_.stop();
    // Then the running capture, whose pictures reach the pipeline by address: letting go of the
    // source waits for a picture it is handing over.
    std::shared_ptr<FrameSource> source;
    {
        std::lock_guard guard(lock_);
        source = std::exchange(source_, nullptr);
    }
    if (source) source->stop();
}

// Tasks ----------------------------------------------------------------------------------------------------

void CapturePipeline::runTask(std::function<void()> work) {
    std::lock_guard guard(tasksLock_);
    if (tasksStopped_) return;
    // Those that have ended are joined here, so that the list stays as short as the tasks under way.
    std::erase_if(tasks_, [](Task& task) {
        if (!task.done->load()) return false;
        task.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([this, work = std::move(work), done] {
                          runningTask_ = this;
                          work();
                          done->store(true);
                      }),
                      done});
}

void CapturePipeline::stopTasks() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        ++captureGeneration_;
    }
    std::vector<Task> tasks;
    {
        std::lock_guard guard(tasksLock_);
        tasksStopped_ = true;
        tasks = std::move(tasks_);
    }
    for (auto& task : tasks) {
        // A task's own callback (a front end's onStatus) that let go of the last reference: that
        // task returns to nothing of ours and ends by itself.
        if (task.thread.get_id() == std::this_thread::get_id()) task.thread.detach();
        else task.thread.join();
    }
}

bool CapturePipeline::stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

// Warm pipeline ---------------------------------------------------------------------------------------------

void CapturePipeline::prepare(bool onKnock) {
    if (std::holds_alternative<HostConfig::Screen>(config_.source) && !onKnock && !ScreenSource::captureAllowed()) return;
    // Warmed for the usual viewer, which takes both codecs: without a hardware HEVC encoder that
    // viewer is streamed H.264.
    VideoCodec codec = config_.codec;
    if (codec == VideoCodec::hevc && !hardwareHEVC()) codec = VideoCodec::h264;

    std::lock_guard guard(lock_);
    if (encoder_ || prepared_) return;
    PipelineKey key{codec, codec == VideoCodec::hevc && lastWant444_, displayID_, std::nullopt};
    auto promise = std::make_shared<std::promise<std::shared_ptr<Pipeline>>>();
    prepared_ = Prepared{promise->get_future().share(), key};
    runTask([this, promise, key] {
        std::shared_ptr<Pipeline> pipeline;
        try {
            if (!stopping()) pipeline = makePipeline(key, true);
        } catch (const std::exception&) {
            // Made afresh, and any failure reported, when a session starts capture.
        }
        promise->set_value(std::move(pipeline));
    });
}

std::shared_ptr<CapturePipeline::Pipeline> CapturePipeline::makePipeline(const PipelineKey& key, bool warm) {
    const HostConfig& config = config_;
    auto pipeline = std::make_shared<Pipeline>();
    bool chroma444 = false;
    if (auto made = owner_.makeSource ? owner_.makeSource() : nullptr) {
        pipeline->source = std::move(made);
    } else if (const auto* synthetic = std::get_if<HostConfig::Synthetic>(&config.source)) {
        pipeline->source = std::make_shared<SyntheticSource>(static_cast<int>(synthetic->width),
                                                             static_cast<int>(synthetic->height), config.fps,
                                                             synthetic->still);
    } else {
        const auto& screen = std::get<HostConfig::Screen>(config.source);
        std::optional<int> maxWidth;
        if (screen.maxWidth) maxWidth = static_cast<int>(*screen.maxWidth);
        std::shared_ptr<ScreenSource> source;
        try {
            source = key.windowID ? ScreenSource::forWindow(config.fps, maxWidth, key.chroma444, *key.windowID)
                                  : ScreenSource::forDisplay(config.fps, maxWidth, key.chroma444, key.displayID);
        } catch (const CaptureError& e) {
            throw CaptureFailure(e.what(), true);
        } catch (const std::exception& e) {
            throw CaptureFailure("screen capture unavailable: " + causeOf(e), false);
        }
        source->onError = [weak = self_](const std::exception& error) {
            if (auto self = weak.lock()) self->log(std::string("capture stopped: ") + error.what());
        };
        chroma444 = key.chroma444;
        pipeline->source = std::move(source);
    }
    try {
        pipeline->encoder = std::make_shared<VideoEncoder>(pipeline->source->width(), pipeline->source->height(),
                                                           key.codec, config.fps, config.bitrateMbps,
                                                           config.lowLatencyRC, chroma444);
    } catch (const std::exception& e) {
        throw CaptureFailure(std::string("video encoder unavailable: ") + e.what(), false);
    }
    if (chroma444 && !pipeline->encoder->chroma444()) {
        log("HEVC 4:4:4 not available on this computer; capture is 4:4:4, stream 4:2:0");
    }
    if (warm) pipeline->encoder->warmUp();
    return pipeline;
}

// Capture start and stop ------------------------------------------------------------------------------------

void CapturePipeline::startStreaming(std::uint8_t codecs) {
    StreamChoice choice = chooseStream(config_, codecs, true);
    if (choice.codec == VideoCodec::hevc && (codecs & canH264) && !hardwareHEVC()) {
        choice = chooseStream(config_, codecs, false);
        log("HEVC hardware encoder not available on this machine; stream is H.264 4:2:0");
    }

    std::shared_ptr<VideoEncoder> encoder;
    bool fits = false;
    {
        std::lock_guard guard(lock_);
        activeAudio_ = choice.audio;
        lastWant444_ = choice.chroma444;
        encoder = encoder_;
        fits = encoder && activeCodec_ == choice.codec && active444_ == choice.chroma444 &&
               (audioEncoder_ != nullptr) == choice.audio;
    }
    if (fits) {
        // The new viewer joins the running stream at a keyframe of the current picture.
        keyframeNow();
        return;
    }
    if (encoder) stopCapture();

    std::int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        activeCodec_ = choice.codec;
        active444_ = choice.chroma444;
        generation = ++captureGeneration_;
    }
    runTask([this, generation] { startCapture(generation); });
}

// A task: it holds the pipeline by address only, which stopTasks keeps valid by waiting for it,
// and gives up at its next step once the pipeline is stopping.
void CapturePipeline::startCapture(std::int64_t generation) {
    const std::weak_ptr<CapturePipeline> weak = self_;
    const HostConfig& config = config_;
    PipelineKey key;
    bool audio = false;
    std::optional<Prepared> prepared;
    const std::optional<std::uint32_t> window = owner_.sharedWindow();
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        key = PipelineKey{activeCodec_, active444_, displayID_, window};
        audio = activeAudio_;
        prepared = std::exchange(prepared_, std::nullopt);
    }

    std::shared_ptr<Pipeline> pipeline;
    bool readyAhead = false;
    if (prepared && prepared->key == key) {
        std::shared_ptr<Pipeline> warm;
        try {
            warm = prepared->result.get();
        } catch (const std::future_error&) {
            // Its task never ran: the pipeline was stopping.
        }
        bool sizeHolds = warm != nullptr;
        if (warm && std::holds_alternative<HostConfig::Screen>(config.source)) {
            const auto& screen = std::get<HostConfig::Screen>(config.source);
            std::optional<int> maxWidth;
            if (screen.maxWidth) maxWidth = static_cast<int>(*screen.maxWidth);
            sizeHolds = ScreenSource::currentSize(maxWidth, key.displayID) ==
                        std::pair<int, int>(warm->source->width(), warm->source->height());
        }
        if (sizeHolds) {
            pipeline = std::move(warm);
            readyAhead = true;
        }
    }
    std::optional<CaptureFailure> failure;
    if (!pipeline) {
        if (stopping()) return;
        try {
            pipeline = makePipeline(key, false);
        } catch (const CaptureFailure& e) {
            failure = e;
        }
    }

    // A start that a newer one, a stop or the owner's end overtook leaves the session alone.
    auto current = [&] {
        std::lock_guard guard(lock_);
        return !stopping_ && generation == captureGeneration_;
    };
    if (failure) {
        if (current()) captureFailed(failure->what(), failure->permission);
        return;
    }
    if (stopping()) return;

    auto screen = std::dynamic_pointer_cast<ScreenSource>(pipeline->source);
    std::shared_ptr<AudioEncoder> audioEncoder;
    if (audio && screen) {
        try {
            audioEncoder = std::make_shared<AudioEncoder>(96000);
        } catch (const std::exception& e) {
            log(std::string("audio unavailable: ") + e.what());
        }
        if (audioEncoder) {
            audioEncoder->onPacket = [weak](ByteView packet, std::uint64_t captureNs) {
                if (auto self = weak.lock()) self->sendSound(packet, captureNs);
            };
            screen->onAudio = [weakAudio = std::weak_ptr<AudioEncoder>(audioEncoder)](const AudioSampleBuffer& buffer) {
                if (auto encoder = weakAudio.lock()) encoder->add(buffer);
            };
        }
    }

    auto& encoder = pipeline->encoder;
    encoder->setMaxInFlight(config.maxInFlight);
    encoder->onOutput = [weak, producer = encoder.get()](const VideoEncoder::Output& output) {
        if (auto self = weak.lock()) self->send(output, producer);
    };
    if (!install(generation, pipeline->source, encoder, audioEncoder)) return; // overtaken: nothing started

    // Input follows the streamed picture; injection runs on the service's queue.
    if (screen && injector_) {
        const std::uint32_t displayID = screen->displayID();
        std::optional<ScreenRect> area;
        if (auto window = screen->windowID()) area = ScreenSource::frame(*window);
        service_.onQueue([weak, displayID, area] {
            auto host = weak.lock();
            if (!host || !host->injector_) return;
            host->injector_->setDisplayID(displayID);
            host->injector_->setArea(area);
        });
    }

    try {
        // By address: the pipeline lets go of its source first thing when it ends, and letting
        // go of a source waits for the picture it is handing over. Holding the pipeline here
        // instead could make the capture queue the one that ends it.
        pipeline->source->start([this, weakEncoder = std::weak_ptr<VideoEncoder>(encoder)](PixelBufferRef picture,
                                                                                           std::uint64_t captureNs) {
            if (!service_.active()) return; // nobody watches: not encoded
            {
                std::lock_guard guard(lock_);
                lastFrame_ = LastFrame{picture, OVClock::nowNs(), captureNs};
                refinePassesDone_ = 0;
            }
            auto encoder = weakEncoder.lock();
            if (!encoder || !encoder->encode(picture, captureNs)) return;
            std::lock_guard guard(lock_);
            if (lastFrame_ && lastFrame_->picture == picture) lastFrame_->encoded = true;
        });
    } catch (const std::exception& e) {
        if (!current()) return;
        if (dynamic_cast<const CaptureError*>(&e)) captureFailed(e.what(), true);
        else captureFailed("screen capture unavailable: " + causeOf(e), false);
        return;
    }

    if (stopping()) return;
    // Where the sound comes from, or why there is none, when the viewer asked for it.
    std::string sound;
    std::optional<std::string> soundFailure;
    if (audio && screen) {
        if (!audioEncoder) soundFailure = "no Opus encoder";
        else if (auto error = screen->soundError()) soundFailure = *error;
        if (soundFailure) sound = ", no sound: " + *soundFailure;
        else sound = " + sound from " + screen->soundSource().value_or("?");
    }
    log("\u25B6\uFE0E streaming " + std::to_string(pipeline->source->width()) + "x" +
        std::to_string(pipeline->source->height()) + "@" + std::to_string(config.fps) + " " +
        (key.codec == VideoCodec::hevc ? "HEVC" : "H.264") + (encoder->chroma444() ? " 4:4:4" : "") + " " +
        shortestDouble(config.bitrateMbps) + " Mbps" + sound + (readyAhead ? " (encoder ready ahead)" : ""));
    if (soundFailure) {
        bool first = false;
        {
            std::lock_guard guard(lock_);
            first = !std::exchange(soundReported_, true);
        }
        // Once per session, also when capture starts again for another display or window. The
        // status is read on the service's queue, where the session's path lives.
        if (first) {
            log("\u2717 sound unavailable: " + *soundFailure + "; the session goes on without sound");
            service_.onQueue([weak, note = "sound unavailable: " + *soundFailure] {
                if (auto self = weak.lock()) self->owner_.sessionNote(note);
            });
        }
    }
}

void CapturePipeline::keyframeNow(int triesLeft) {
    std::shared_ptr<VideoEncoder> encoder;
    PixelBufferRef picture;
    std::uint64_t captureNs = 0; // the picture's own: the frame shows what was captured then
    {
        std::lock_guard guard(lock_);
        if (stopping_ || !encoder_) return;
        if (triesLeft == keyframeTries) keyframeOwed_ = true;
        else if (!keyframeOwed_) return; // one went out meanwhile
        encoder = encoder_;
        if (lastFrame_) picture = lastFrame_->picture, captureNs = lastFrame_->captureNs;
    }
    // A busy encoder would drop the picture: a later try finds it idle, and meanwhile the next
    // picture it takes is a keyframe. Without a picture yet, the first capture is on its way and
    // comes as a keyframe.
    const bool hasPicture = picture != nullptr;
    const bool room = hasPicture && encoder->hasRoom();
    if (room || triesLeft == keyframeTries) encoder->setForceKeyframe();
    if (room) encoder->encode(std::move(picture), captureNs);
    if (!hasPicture || triesLeft <= 1) return;
    refineQueue_.after(refinePeriodMs(config_.fps) * 1'000'000, [weak = self_, triesLeft] {
        if (auto self = weak.lock()) self->keyframeNow(triesLeft - 1);
    });
}

std::uint32_t CapturePipeline::shownDisplayLocked(std::uint32_t mainID) const {
    if (displayID_) return *displayID_;
    if (auto screen = std::dynamic_pointer_cast<ScreenSource>(source_); screen && !screen->windowID())
        return screen->displayID();
    return mainID;
}

std::uint32_t CapturePipeline::shownDisplay(std::uint32_t mainID) const {
    std::lock_guard guard(lock_);
    return shownDisplayLocked(mainID);
}

bool CapturePipeline::chooseDisplay(std::uint32_t displayID, std::uint32_t mainID) {
    std::lock_guard guard(lock_);
    if (shownDisplayLocked(mainID) == displayID) return false;
    displayID_ = displayID;
    return true;
}

void CapturePipeline::forgetDisplay() {
    std::lock_guard guard(lock_);
    displayID_.reset();
}

void CapturePipeline::restartCapture() {
    stopCapture();
    std::int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++captureGeneration_;
    }
    // Only the newest start installs its pipeline.
    runTask([this, generation] { startCapture(generation); });
}

void CapturePipeline::captureFailed(const std::string& cause, bool permission) {
    if (permission) {
        log("\u2717 screen capture unavailable: " + cause +
            ". Run the host on an X server that has it (Xorg and Xvfb do).");
        owner_.captureFailed("screen capture unavailable: " + cause);
    } else {
        log("\u2717 " + cause);
        owner_.captureFailed(cause);
    }
    service_.disconnect(1);
}

bool CapturePipeline::install(std::int64_t generation, std::shared_ptr<FrameSource> source,
                             std::shared_ptr<VideoEncoder> encoder, std::shared_ptr<AudioEncoder> audioEncoder) {
    std::lock_guard guard(lock_);
    if (generation != captureGeneration_) return false;
    source_ = std::move(source);
    encoder_ = std::move(encoder);
    audioEncoder_ = std::move(audioEncoder);
    return true;
}

void CapturePipeline::stopCapture() {
    std::shared_ptr<FrameSource> source;
    std::shared_ptr<VideoEncoder> encoder;
    std::shared_ptr<AudioEncoder> audioEncoder;
    {
        std::lock_guard guard(lock_);
        ++captureGeneration_;
        source = std::exchange(source_, nullptr);
        encoder = std::exchange(encoder_, nullptr);
        audioEncoder = std::exchange(audioEncoder_, nullptr);
        lastFrame_.reset();
    }
    if (source) source->stop();
}

// Session and statistics ----------------------------------------------------------------------------------

void CapturePipeline::sessionStarted() {
    std::lock_guard guard(lock_);
    activatedNs_ = OVClock::nowNs();
    soundReported_ = false;
    // The session's first statistics line counts this session's frames alone, also when the
    // last one ended less than a period ago.
    bytesSent_ = 0;
    framesSent_ = 0;
}

CapturePipeline::Sent CapturePipeline::takeSent() {
    std::lock_guard guard(lock_);
    return Sent{std::exchange(bytesSent_, 0), std::exchange(framesSent_, 0), encoder_};
}

std::int64_t CapturePipeline::takeRefines() {
    std::lock_guard guard(lock_);
    return std::exchange(refines_, 0);
}

void CapturePipeline::countSent(std::int64_t bytes, std::int64_t frames) {
    std::lock_guard guard(lock_);
    bytesSent_ += bytes;
    framesSent_ += frames;
}

// Send path ---------------------------------------------------------------------------------------------------

void CapturePipeline::send(const VideoEncoder::Output& output, const VideoEncoder* producer) {
    std::uint32_t frameId = 0;
    VideoCodec codec = VideoCodec::hevc;
    std::optional<std::uint64_t> activated;
    {
        std::lock_guard guard(lock_);
        // A picture still in a stopped encoder: its stream ended, and the codec read below may
        // already be the next stream's.
        if (encoder_.get() != producer) return;
        frameId = nextFrameId_++;
        codec = activeCodec_;
        if (output.isKeyframe) keyframeOwed_ = false;
        if (activatedNs_ && output.isKeyframe) activated = std::exchange(activatedNs_, std::nullopt);
    }
    auto msBetween = [](std::uint64_t later, std::uint64_t earlier) {
        return static_cast<double>(static_cast<std::int64_t>(later - earlier)) / 1'000'000.0;
    };
    if (activated) {
        char line[160];
        std::snprintf(line, sizeof line, "first keyframe %d KB, %.0f ms after the PIN check (capture\u2192encoded %.0f ms)",
                      static_cast<int>(output.frame.sample.size() / 1024), msBetween(output.encodedNs, *activated),
                      msBetween(output.encodedNs, output.captureNs));
        log(line);
    }
    const std::uint64_t sentNs = OVClock::nowNs();
    const Bytes payload = output.frame.encode();
    auto fragments = packetizeVideoFrame(frameId, codec, output.isKeyframe, static_cast<int>(config_.fecGroup),
                                         output.captureNs, output.encodedNs, sentNs, payload, maxVideoChunk);
    // A refinement pass carries the capture time of the picture it sharpens: not an encode time.
    if (!output.refinement) encodeMs_.add(msBetween(output.encodedNs, output.captureNs));
    service_.sendFrame(frameId, std::move(fragments), [weak = self_](std::int64_t bytes) {
        if (auto self = weak.lock()) self->countSent(bytes, 1);
    });
}

void CapturePipeline::sendSound(ByteView packet, std::uint64_t captureNs) {
    std::uint32_t seq = 0;
    {
        std::lock_guard guard(lock_);
        seq = audioSeq_++;
    }
    service_.sendToAll(Packet(Packet::Audio{seq, captureNs, Bytes(packet.begin(), packet.end())}));
}

// Refinement ------------------------------------------------------------------------------------------------------

// Only an idle encoder takes a pass, and a picture captured meanwhile goes before it (VideoEncoder),
// so sharpening never delays a change. The pass shows the last picture and carries its capture
// time, so that the viewer's end-to-end figures stay those of the pictures it shows.
void CapturePipeline::refineIfStill() {
    std::lock_guard guard(lock_);
    if (!lastFrame_ || !encoder_ || !service_.active()) return;
    // A picture dropped because the encoder was busy, and none after it (the screen stood still
    // since): it goes in now, as the captured picture it is, once the encoder has room.
    if (!lastFrame_->encoded) {
        if (encoder_->hasRoom() && encoder_->encode(lastFrame_->picture, lastFrame_->captureNs)) lastFrame_->encoded = true;
        return;
    }
    if (refinePassesDone_ >= config_.refinePasses) return;
    const std::uint64_t now = OVClock::nowNs();
    if (now - lastFrame_->at <= static_cast<std::uint64_t>(config_.refineAfterMs) * 1'000'000) return;
    // Under the lock, so that a picture captured now cannot be counted as refined: the encoder
    // only queues the pass.
    if (!encoder_->refine(lastFrame_->picture, lastFrame_->captureNs)) return;
    ++refinePassesDone_;
    ++refines_;
}

} // namespace ov
