#include "OVClientKit/AudioPlayer.hpp"

#include <algorithm>

#include <opus.h>

#include "OVClientKit/PulseAudioOutput.hpp"
#include "OVCore/OVError.hpp"

namespace ov {

void AudioPlayer::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

AudioPlayer::AudioPlayer() : AudioPlayer(std::make_unique<PulseAudioOutput>()) {}

AudioPlayer::AudioPlayer(std::unique_ptr<AudioOutput> output)
    : pcm_(static_cast<std::size_t>(maxPacketFrames) * channels), output_(std::move(output)) {
    int error = OPUS_OK;
    decoder_.reset(opus_decoder_create(sampleRate, channels, &error));
    if (!decoder_ || error != OPUS_OK || !output_) throw OVError::invalid("no Opus decoder");
}

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::stop() {
    if (output_) output_->stop();
}

std::int64_t AudioPlayer::queuedFrames() const {
    std::lock_guard guard(lock_);
    return queuedFrames_;
}

void AudioPlayer::play(ByteView packet) {
    {
        std::lock_guard guard(lock_);
        double queuedMs = double(queuedFrames_) / (sampleRate / 1000);
        if (queuedMs > maxQueuedMs) {
            ++dropped;
            return;
        }
    }
    // An empty packet would ask Opus to conceal a loss; there is nothing to play.
    if (packet.empty()) return;
    int frames = opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), pcm_.data(),
                                   maxPacketFrames, 0);
    if (frames <= 0) return;
    ++decoded;
    if (!started_) {
        started_ = true;
        if (!output_->start([this](float* out, std::size_t n) { return pull(out, n); })) return;
    }
    std::lock_guard guard(lock_);
    queue_.insert(queue_.end(), pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
    queuedFrames_ += frames;
}

std::size_t AudioPlayer::pull(float* interleaved, std::size_t frames) {
    std::lock_guard guard(lock_);
    std::size_t n = std::min(frames, static_cast<std::size_t>(queuedFrames_));
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n * channels);
    std::copy(queue_.begin(), end, interleaved);
    queue_.erase(queue_.begin(), end);
    queuedFrames_ -= static_cast<std::int64_t>(n);
    return n;
}

} // namespace ov
