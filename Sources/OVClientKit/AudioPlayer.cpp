#include "OVClientKit/AudioPlayer.hpp"

#include <algorithm>
#include <limits>

#include <opus.h>

#include "OVClientKit/PulseAudioOutput.hpp"
#include "OVCore/OVError.hpp"

namespace ov {

void AudioPlayer::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

AudioPlayer::AudioPlayer() : AudioPlayer(std::make_unique<PulseAudioOutput>()) {}

AudioPlayer::AudioPlayer(std::unique_ptr<AudioOutput> output)
    : output_(std::move(output)), pcm_(static_cast<std::size_t>(maxPacketFrames) * channels) {
    int error = OPUS_OK;
    decoder_.reset(opus_decoder_create(sampleRate, channels, &error));
    if (!decoder_ || error != OPUS_OK || !output_) throw OVError::invalid("no Opus decoder");
}

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::stop() {
    if (output_) output_->stop();
}

AudioPlayer::Counts AudioPlayer::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

std::int64_t AudioPlayer::queuedFrames() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(queue_.size() / channels);
}

void AudioPlayer::play(std::uint32_t seq, ByteView packet) {
    if (!outputFailure_.empty()) return;
    bool decoded = false;
    {
        std::lock_guard guard(lock_);
        // An empty packet would ask the decoder to conceal; one whose first byte says nothing
        // sensible never decodes.
        const int packetSamples =
            packet.empty() ? -1 : opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), sampleRate);
        if (packetSamples <= 0 || packetSamples > maxPacketFrames) {
            ++counts_.undecodable;
            return;
        }
        if (!nextSeq_) restartAt(seq);
        const auto ahead = static_cast<std::int32_t>(seq - *nextSeq_);
        if (ahead < 0 && ahead > -restartBehind) {
            ++counts_.late;
            return;
        }
        const std::int64_t queued = static_cast<std::int64_t>(queue_.size() / channels);
        if (static_cast<double>(queued) / framesPerMs > maxQueuedMs) {
            ++counts_.overflow;
            nextSeq_ = seq + 1;
            concealedOfNext_ = 0;
            return;
        }
        if (ahead < 0 || ahead > maxConcealedPackets) {
            restartAt(seq);
        } else {
            // The missing packets' sound, the last from this packet's redundancy where it has any
            // (the decoder falls back to concealment where it has none).
            for (std::int32_t k = 0; k < ahead; ++k) {
                const int frames = packetFrames - (k == 0 ? concealedOfNext_ : 0);
                conceal(frames, k + 1 == ahead ? packet : ByteView());
                ++counts_.concealed;
            }
        }
        const int frames = opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                             pcm_.data(), maxPacketFrames, 0);
        if (frames <= 0) {
            ++counts_.undecodable;
            nextSeq_ = seq; // its time is made up like a lost packet's
            concealedOfNext_ = 0;
            return;
        }
        queue_.insert(queue_.end(), pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
        ++counts_.decoded;
        nextSeq_ = seq + 1;
        concealedOfNext_ = 0;
        concealedInARow_ = 0;
        decoded = true;
    }
    if (decoded && !started_) {
        // Outside the lock: the output may pull while it starts.
        started_ = true;
        if (!output_->start([this](float* out, std::size_t n) { return pull(out, n); })) {
            outputFailure_ = output_->failure();
            if (outputFailure_.empty()) outputFailure_ = "the sound output does not start";
            std::lock_guard guard(lock_);
            queue_.clear();
        }
    }
}

void AudioPlayer::restartAt(std::uint32_t seq) {
    nextSeq_ = seq;
    concealedOfNext_ = 0;
    concealedInARow_ = 0;
}

void AudioPlayer::conceal(int frames, ByteView redundancy) {
    if (frames <= 0) return;
    const int made = redundancy.empty()
                         ? opus_decode_float(decoder_.get(), nullptr, 0, pcm_.data(), frames, 0)
                         : opus_decode_float(decoder_.get(), redundancy.data(), static_cast<opus_int32>(redundancy.size()),
                                             pcm_.data(), frames, 1);
    // Should the decoder make nothing, silence keeps the time.
    const int kept = made > 0 ? made : frames;
    if (made <= 0) std::fill(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(kept) * channels, 0.0f);
    queue_.insert(queue_.end(), pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(kept) * channels);
}

bool AudioPlayer::concealAtOutput() {
    if (!nextSeq_ || concealedInARow_ >= maxConcealedPackets * packetFrames) {
        // Nothing more to make up: wait until enough sound is queued again.
        playing_ = false;
        nextSeq_.reset();
        return false;
    }
    const int frames = std::min(concealStepFrames, packetFrames - concealedOfNext_);
    conceal(frames, {});
    concealedOfNext_ += frames;
    concealedInARow_ += frames;
    if (concealedOfNext_ >= packetFrames) {
        ++counts_.concealed;
        nextSeq_ = *nextSeq_ + 1;
        concealedOfNext_ = 0;
    }
    return true;
}

std::size_t AudioPlayer::take(float* interleaved, std::size_t frames) {
    const std::size_t n = std::min(frames, queue_.size() / channels);
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n * channels);
    std::copy(queue_.begin(), end, interleaved);
    queue_.erase(queue_.begin(), end);
    return n;
}

// The low point of the queue over a window of playing; at the window's end, sound the queue
// never needed is cut: the frames before the cut fade into those after it.
void AudioPlayer::watchLevel(std::size_t pulled) {
    const auto queued = static_cast<std::int64_t>(queue_.size() / channels);
    windowLow_ = std::min(windowLow_, queued);
    windowFrames_ += static_cast<std::int64_t>(pulled);
    if (windowFrames_ < framesOfMs(levelWindowMs)) return;
    const std::int64_t target = framesOfMs(targetQueuedMs);
    if (windowLow_ > target + framesOfMs(levelSlackMs)) {
        const std::int64_t cut = std::min(windowLow_ - target, queued - crossFadeFrames);
        if (cut > 0) {
            for (int i = 0; i < crossFadeFrames; ++i) {
                const float in = static_cast<float>(i + 1) / (crossFadeFrames + 1);
                for (int c = 0; c < channels; ++c) {
                    float& after = queue_[static_cast<std::size_t>((cut + i) * channels + c)];
                    after = after * in + queue_[static_cast<std::size_t>(i * channels + c)] * (1 - in);
                }
            }
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(cut * channels));
            counts_.trimmedFrames += cut;
        }
    }
    windowFrames_ = 0;
    windowLow_ = std::numeric_limits<std::int64_t>::max();
}

std::size_t AudioPlayer::pull(float* interleaved, std::size_t frames) {
    std::lock_guard guard(lock_);
    if (!playing_) {
        if (!nextSeq_ || static_cast<std::int64_t>(queue_.size() / channels) < std::max<std::int64_t>(framesOfMs(targetQueuedMs), 1))
            return 0;
        playing_ = true;
        windowFrames_ = 0;
        windowLow_ = std::numeric_limits<std::int64_t>::max();
    }
    std::size_t given = take(interleaved, frames);
    while (given < frames && concealAtOutput()) given += take(interleaved + given * channels, frames - given);
    if (playing_) watchLevel(given);
    return given;
}

} // namespace ov
