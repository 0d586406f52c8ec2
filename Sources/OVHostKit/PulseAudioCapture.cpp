#include "OVHostKit/PulseAudioCapture.hpp"

#include <algorithm>
#include <cstring>

#include "OVCore/OVClock.hpp"
#include "OVPlatform/PulseAudioConnection.hpp"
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

PulseAudioCapture::PulseAudioCapture(std::string server) : server_(std::move(server)) {}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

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
    pa_context* context = connection_ ? connection_->context() : nullptr;
    std::string reason = context ? pa_strerror(pa_context_errno(context)) : "out of memory";
    return "sound capture: " + what + ": " + reason;
}

void PulseAudioCapture::start(Handler handler) {
    if (connection_) return;
    handler_ = std::move(handler);
    nextNs_ = lastNs_ = 0;
    connection_ = std::make_unique<PulseAudioConnection>();
    std::string error;
    switch (connection_->open(server_, "capture.audio")) {
    case PulseAudioConnection::Outcome::ready: break;
    case PulseAudioConnection::Outcome::noLoop: error = "sound capture: no PulseAudio loop"; break;
    case PulseAudioConnection::Outcome::noContext: error = failure("no context"); break;
    case PulseAudioConnection::Outcome::unreachable: error = failure("cannot reach the sound server"); break;
    case PulseAudioConnection::Outcome::loopDoesNotStart: error = "sound capture: the PulseAudio loop does not start"; break;
    }
    if (error.empty()) {
        PulseAudioConnection::Lock lock(*connection_);
        pa_threaded_mainloop* loop = connection_->loop();
        pa_context* context = connection_->context();

        // The default sink, then its monitor source.
        Lookup lookup{loop, {}, {}};
        await(loop, pa_context_get_server_info(
                        context,
                        [](pa_context*, const pa_server_info* info, void* user) {
                            auto* l = static_cast<Lookup*>(user);
                            if (info && info->default_sink_name) l->sink = info->default_sink_name;
                            pa_threaded_mainloop_signal(l->loop, 0);
                        },
                        &lookup));
        if (lookup.sink.empty()) error = "sound capture: the sound server has no default sink";
        if (error.empty()) {
            await(loop, pa_context_get_sink_info_by_name(
                            context, lookup.sink.c_str(),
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
            if (!connection_->adopt(pa_stream_new(context, "Orvane Remote capture", &format, nullptr)))
                error = failure("no stream");
        }
        if (error.empty()) {
            pa_stream* stream = connection_->stream();
            pa_stream_set_read_callback(stream, onRead, this);
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(sampleRate / 1000 * fragmentMs * bytesPerFrame);
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                        PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
            if (pa_stream_connect_record(stream, sourceName_.c_str(), &attr, flags) < 0 || !connection_->awaitStream())
                error = failure("cannot record " + sourceName_);
        }
    }
    if (!error.empty()) {
        stop();
        throw CaptureError(error);
    }
}

void PulseAudioCapture::stop() {
    connection_.reset();
    handler_ = nullptr;
}

} // namespace ov
