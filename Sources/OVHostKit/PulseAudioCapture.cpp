#include "OVHostKit/PulseAudioCapture.hpp"

#include <algorithm>
#include <cstring>

#include <pulse/pulseaudio.h>

#include "OVCore/OVClock.hpp"
#include "OVHostKit/ScreenSource.hpp"

namespace ov {

namespace {

constexpr std::size_t bytesPerFrame = PulseAudioCapture::channels * sizeof(float);
constexpr std::uint64_t resyncNs = 20'000'000;

// Waits on the locked loop until the operation has ended.
void await(pa_threaded_mainloop* loop, pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
}

struct Lookup {
    pa_threaded_mainloop* loop;
    std::string sink;
    std::string monitor;
};

} // namespace

void PulseAudioCapture::Free::operator()(pa_threaded_mainloop* p) const { pa_threaded_mainloop_free(p); }
void PulseAudioCapture::Free::operator()(pa_context* p) const { pa_context_unref(p); }
void PulseAudioCapture::Free::operator()(pa_stream* p) const { pa_stream_unref(p); }

PulseAudioCapture::PulseAudioCapture(std::string server) : server_(std::move(server)) {}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

void PulseAudioCapture::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioCapture*>(self)->loop_.get(), 0);
}

void PulseAudioCapture::onStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioCapture*>(self)->loop_.get(), 0);
}

// Hands each recorded run on as it is. Capture times follow the sample count from the first run
// on, which was recorded its length and the source's latency before now (OVClock); they are set
// from the clock again whenever the count has drifted more than resyncNs from it, and never go back.
// A hole in the recording is dropped.
void PulseAudioCapture::onRead(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
        std::size_t frames = size / bytesPerFrame;
        if (data && frames > 0 && capture->handler_) {
            pa_usec_t latencyUs = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latencyUs, &negative) < 0 || negative) latencyUs = 0;
            std::uint64_t durationNs = static_cast<std::uint64_t>(frames) * 1'000'000'000ULL / sampleRate;
            std::uint64_t spanNs = durationNs + latencyUs * 1000ULL;
            std::uint64_t nowNs = OVClock::nowNs();
            std::uint64_t clockNs = nowNs > spanNs ? nowNs - spanNs : 0;
            std::uint64_t ptsNs = capture->nextNs_;
            bool drifted = capture->nextNs_ == 0 || clockNs > capture->nextNs_ + resyncNs || clockNs + resyncNs < capture->nextNs_;
            if (drifted) ptsNs = std::max(clockNs, capture->lastNs_);
            capture->lastNs_ = ptsNs;
            capture->nextNs_ = ptsNs + durationNs;
            AudioSampleBuffer buffer;
            buffer.sampleRate = sampleRate;
            buffer.format = AudioSampleBuffer::SampleFormat::float32;
            buffer.channels = channels;
            buffer.nonInterleaved = false;
            buffer.frames = static_cast<std::int64_t>(frames);
            buffer.ptsNs = static_cast<std::int64_t>(ptsNs);
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            buffer.buffers.emplace_back(bytes, bytes + frames * bytesPerFrame);
            capture->handler_(buffer);
        }
        pa_stream_drop(stream);
    }
}

std::string PulseAudioCapture::failure(const std::string& what) const {
    std::string reason = context_ ? pa_strerror(pa_context_errno(context_.get())) : "out of memory";
    return "sound capture: " + what + ": " + reason;
}

void PulseAudioCapture::start(Handler handler) {
    if (running_) return;
    handler_ = std::move(handler);
    nextNs_ = lastNs_ = 0;
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) throw CaptureError("sound capture: no PulseAudio loop");
    pa_threaded_mainloop_set_name(loop_.get(), "capture.audio");
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "Orvane Remote"));
    if (!context_) {
        stop();
        throw CaptureError(failure("no context"));
    }
    pa_context_set_state_callback(context_.get(), onContextState, this);
    if (pa_context_connect(context_.get(), server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        auto why = failure("cannot reach the sound server");
        stop();
        throw CaptureError(why);
    }
    if (pa_threaded_mainloop_start(loop_.get()) < 0) {
        stop();
        throw CaptureError("sound capture: the PulseAudio loop does not start");
    }
    running_ = true;

    std::string error;
    pa_threaded_mainloop_lock(loop_.get());
    pa_context_state_t contextState;
    while ((contextState = pa_context_get_state(context_.get())) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(contextState))
        pa_threaded_mainloop_wait(loop_.get());
    if (contextState != PA_CONTEXT_READY) error = failure("cannot reach the sound server");

    // The default sink, then its monitor source.
    Lookup lookup{loop_.get(), {}, {}};
    if (error.empty()) {
        await(loop_.get(), pa_context_get_server_info(
                               context_.get(),
                               [](pa_context*, const pa_server_info* info, void* user) {
                                   auto* l = static_cast<Lookup*>(user);
                                   if (info && info->default_sink_name) l->sink = info->default_sink_name;
                                   pa_threaded_mainloop_signal(l->loop, 0);
                               },
                               &lookup));
        if (lookup.sink.empty()) error = "sound capture: the sound server has no default sink";
    }
    if (error.empty()) {
        await(loop_.get(), pa_context_get_sink_info_by_name(
                               context_.get(), lookup.sink.c_str(),
                               [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                                   auto* l = static_cast<Lookup*>(user);
                                   if (eol == 0 && info && info->monitor_source_name) l->monitor = info->monitor_source_name;
                                   pa_threaded_mainloop_signal(l->loop, 0);
                               },
                               &lookup));
        if (lookup.monitor.empty()) error = "sound capture: the default sink \"" + lookup.sink + "\" has no monitor";
    }
    if (error.empty()) {
        sourceName_ = lookup.monitor;
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, sampleRate, channels};
        stream_.reset(pa_stream_new(context_.get(), "Orvane Remote capture", &format, nullptr));
        if (!stream_) error = failure("no stream");
    }
    if (error.empty()) {
        pa_stream_set_state_callback(stream_.get(), onStreamState, this);
        pa_stream_set_read_callback(stream_.get(), onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(sampleRate / 1000 * fragmentMs * bytesPerFrame);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(stream_.get(), sourceName_.c_str(), &attr, flags) < 0)
            error = failure("cannot record " + sourceName_);
    }
    if (error.empty()) {
        pa_stream_state_t streamState;
        while ((streamState = pa_stream_get_state(stream_.get())) != PA_STREAM_READY && PA_STREAM_IS_GOOD(streamState))
            pa_threaded_mainloop_wait(loop_.get());
        if (streamState != PA_STREAM_READY) error = failure("cannot record " + sourceName_);
    }
    pa_threaded_mainloop_unlock(loop_.get());
    if (!error.empty()) {
        stop();
        throw CaptureError(error);
    }
}

void PulseAudioCapture::stop() {
    if (loop_ && running_) {
        pa_threaded_mainloop_lock(loop_.get());
        if (stream_) {
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            pa_stream_disconnect(stream_.get());
        }
        if (context_) {
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
        pa_threaded_mainloop_unlock(loop_.get());
        pa_threaded_mainloop_stop(loop_.get());
    }
    running_ = false;
    stream_.reset();
    context_.reset();
    loop_.reset();
    handler_ = nullptr;
}

} // namespace ov
