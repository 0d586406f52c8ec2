#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "OVClientKit/AudioOutput.hpp"
#include "OVCore/Bytes.hpp"

struct OpusDecoder;

namespace ov {

// Plays the host's sound: each packet is one Opus packet of 20 ms (48 kHz stereo), decoded and
// queued for the output. At most maxQueuedMs of sound wait in the queue: a packet that arrives
// while more than that waits is dropped and counted, so sound never lags behind by more than the
// bound (plus the output's own short buffer). Packets play back to back in arrival order.
class AudioPlayer {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int maxPacketFrames = 1920; // 40 ms

    // Plays through PulseAudio. Throws OVError::invalid("no Opus decoder").
    AudioPlayer();
    explicit AudioPlayer(std::unique_ptr<AudioOutput> output);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Decodes one packet and queues it, or drops it when the queue is full. Never fails; a packet
    // that does not decode is skipped without counting. Called on the session's queue.
    void play(ByteView packet);
    // Stops the output; later packets are decoded and queued but not heard.
    void stop();

    double maxQueuedMs = 80;
    std::int64_t dropped = 0; // packets dropped because the queue was full (session's queue)
    std::int64_t decoded = 0; // packets decoded and queued (session's queue)

    // Frames queued and not yet handed to the output.
    std::int64_t queuedFrames() const;

private:
    struct Free {
        void operator()(OpusDecoder* d) const;
    };
    std::size_t pull(float* interleaved, std::size_t frames);

    std::unique_ptr<OpusDecoder, Free> decoder_;
    std::vector<float> pcm_; // one decoded packet, reused
    std::unique_ptr<AudioOutput> output_;
    bool started_ = false;

    // Guards queue_ and queuedFrames_; taken by play() and by the output's thread.
    mutable std::mutex lock_;
    std::deque<float> queue_; // interleaved L R
    std::int64_t queuedFrames_ = 0;
};

} // namespace ov
