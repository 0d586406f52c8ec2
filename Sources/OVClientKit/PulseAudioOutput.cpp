#include "OVClientKit/PulseAudioOutput.hpp"

#include <algorithm>
#include <cstring>

#include <pulse/pulseaudio.h>

namespace ov {

namespace {

constexpr int sampleRate = 48000;
constexpr int channels = 2;
constexpr std::size_t bytesPerFrame = channels * sizeof(float);

std::uint32_t bytesFor(int ms) { return static_cast<std::uint32_t>(sampleRate / 1000 * ms * bytesPerFrame); }

} // namespace

void PulseAudioOutput::Free::operator()(pa_threaded_mainloop* p) const { pa_threaded_mainloop_free(p); }
void PulseAudioOutput::Free::operator()(pa_context* p) const { pa_context_unref(p); }
void PulseAudioOutput::Free::operator()(pa_stream* p) const { pa_stream_unref(p); }

PulseAudioOutput::PulseAudioOutput(std::string server) : server_(std::move(server)) {}

PulseAudioOutput::~PulseAudioOutput() { stop(); }

void PulseAudioOutput::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->loop_.get(), 0);
}

void PulseAudioOutput::onStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->loop_.get(), 0);
}

// The server asks for more: hand it what the queue has and silence for the rest, so that the
// stream keeps its pace and a packet that arrives later waits at most one short request.
void PulseAudioOutput::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* output = static_cast<PulseAudioOutput*>(self);
    while (bytes >= bytesPerFrame) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) return;
        std::size_t frames = std::min(size, bytes) / bytesPerFrame;
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        auto* samples = static_cast<float*>(buffer);
        std::size_t sound = output->pull_ ? std::min(output->pull_(samples, frames), frames) : 0;
        std::memset(samples + sound * channels, 0, (frames - sound) * bytesPerFrame);
        if (pa_stream_write(stream, buffer, frames * bytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= frames * bytesPerFrame;
    }
}

bool PulseAudioOutput::start(Pull pull) {
    if (running_) return true;
    pull_ = std::move(pull);
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return false;
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "Orvane Remote"));
    if (!context_) {
        stop();
        return false;
    }
    pa_context_set_state_callback(context_.get(), onContextState, this);
    if (pa_context_connect(context_.get(), server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_.get()) < 0) {
        stop();
        return false;
    }
    running_ = true;

    pa_threaded_mainloop_lock(loop_.get());
    pa_context_state_t contextState;
    while ((contextState = pa_context_get_state(context_.get())) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(contextState)) {
        pa_threaded_mainloop_wait(loop_.get());
    }
    bool ok = contextState == PA_CONTEXT_READY;
    if (ok) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, channels};
        stream_.reset(pa_stream_new(context_.get(), "Orvane Remote", &spec, nullptr));
        ok = stream_ != nullptr;
    }
    if (ok) {
        pa_stream_set_state_callback(stream_.get(), onStreamState, this);
        pa_stream_set_write_callback(stream_.get(), onWrite, this);
        // A short server buffer asked for in small steps: the latency is ours to bound.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = bytesFor(targetLatencyMs);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = bytesFor(requestMs);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        ok = pa_stream_connect_playback(stream_.get(), nullptr, &attr, flags, nullptr, nullptr) == 0;
    }
    if (ok) {
        pa_stream_state_t streamState;
        while ((streamState = pa_stream_get_state(stream_.get())) != PA_STREAM_READY && PA_STREAM_IS_GOOD(streamState)) {
            pa_threaded_mainloop_wait(loop_.get());
        }
        ok = streamState == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop_.get());
    if (!ok) stop();
    return ok;
}

void PulseAudioOutput::stop() {
    if (loop_ && running_) {
        pa_threaded_mainloop_lock(loop_.get());
        if (stream_) {
            pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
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
}

} // namespace ov
