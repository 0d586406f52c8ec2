#include "OVClientKit/PulseAudioOutput.hpp"

#include <algorithm>
#include <cstring>

#include "OVPlatform/PulseAudioConnection.hpp"

namespace ov {

namespace {

constexpr int sampleRate = 48000;
constexpr int channels = 2;
constexpr std::size_t bytesPerFrame = channels * sizeof(float);

std::uint32_t bytesFor(int ms) { return static_cast<std::uint32_t>(sampleRate / 1000 * ms * bytesPerFrame); }

} // namespace

PulseAudioOutput::PulseAudioOutput(std::string server) : server_(std::move(server)) {}

PulseAudioOutput::~PulseAudioOutput() { stop(); }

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

std::string PulseAudioOutput::reason(const std::string& what) const {
    pa_context* context = connection_ ? connection_->context() : nullptr;
    return what + ": " + (context ? pa_strerror(pa_context_errno(context)) : "out of memory");
}

bool PulseAudioOutput::start(Pull pull) {
    if (connection_) return true;
    pull_ = std::move(pull);
    failure_.clear();
    connection_ = std::make_unique<PulseAudioConnection>();
    switch (connection_->open(server_)) {
    case PulseAudioConnection::Outcome::ready: break;
    case PulseAudioConnection::Outcome::noLoop: failure_ = "no PulseAudio loop"; break;
    case PulseAudioConnection::Outcome::noContext: failure_ = reason("no context"); break;
    case PulseAudioConnection::Outcome::unreachable: failure_ = reason("cannot reach the sound server"); break;
    case PulseAudioConnection::Outcome::loopDoesNotStart: failure_ = "the PulseAudio loop does not start"; break;
    }
    if (failure_.empty()) {
        PulseAudioConnection::Lock lock(*connection_);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, channels};
        if (!connection_->adopt(pa_stream_new(connection_->context(), "Orvane Remote", &spec, nullptr))) {
            failure_ = reason("no stream");
        } else {
            pa_stream* stream = connection_->stream();
            pa_stream_set_write_callback(stream, onWrite, this);
            // A short server buffer asked for in small steps: the latency is ours to bound.
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = bytesFor(targetLatencyMs);
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = bytesFor(requestMs);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) != 0 || !connection_->awaitStream())
                failure_ = reason("the sound server refuses the stream");
        }
    }
    if (failure_.empty()) return true;
    stop();
    return false;
}

void PulseAudioOutput::stop() { connection_.reset(); }

} // namespace ov
