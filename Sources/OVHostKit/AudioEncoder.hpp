#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVHostKit/FrameSource.hpp"

struct OpusEncoder;

namespace ov {

// Turns captured sound (48 kHz float samples in buffers of any length, mono or stereo) into Opus
// packets of 20 ms: 960 frames of two channels each, at most 1500 bytes. Buffers of another rate
// or sample format are ignored.
//
// Not thread-safe: add() and with it onPacket run on the sound capture queue.
class AudioEncoder {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int framesPerPacket = 960; // 20 ms
    static constexpr int maxPacketBytes = 1500;

    // Bits per second (the host streams at 96000). Throws OVError::invalid("no Opus encoder").
    explicit AudioEncoder(std::int64_t bitrate);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Appends the buffer's frames and emits a packet for every 960 collected.
    void add(const AudioSampleBuffer& buffer);

    // Each packet with the capture time of its first sample (OVClock nanoseconds).
    std::function<void(ByteView packet, std::uint64_t captureNs)> onPacket;

private:
    struct Free {
        void operator()(OpusEncoder* e) const;
    };
    void encodeFifo();

    std::unique_ptr<OpusEncoder, Free> encoder_;
    std::vector<float> fifo_;   // interleaved L R, room for one packet's frames
    int fifoFrames_ = 0;
    std::uint64_t fifoNs_ = 0;  // capture time of the first frame in fifo_
    Bytes packet_;              // the compressed packet, reused
};

} // namespace ov
