#include "OVHostKit/AudioEncoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <opus.h>

#include "OVCore/OVError.hpp"

namespace ov {

namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;

// Sample `frame` of channel `channel`, or silence where the buffer holds none.
float sampleAt(const AudioSampleBuffer& b, std::int64_t frame, int channel) {
    std::size_t bufferIndex = b.nonInterleaved ? static_cast<std::size_t>(channel) : 0;
    if (bufferIndex >= b.buffers.size()) return 0.0f;
    std::int64_t index = b.nonInterleaved ? frame : frame * b.channels + channel;
    const Bytes& bytes = b.buffers[bufferIndex];
    if (index < 0 || static_cast<std::uint64_t>(index) >= bytes.size() / sizeof(float)) return 0.0f;
    float value;
    std::memcpy(&value, bytes.data() + static_cast<std::size_t>(index) * sizeof(float), sizeof value);
    return value;
}

} // namespace

void AudioEncoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

AudioEncoder::AudioEncoder(std::int64_t bitrate)
    : fifo_(static_cast<std::size_t>(framesPerPacket) * channels), packet_(maxPacketBytes) {
    int error = OPUS_OK;
    // Restricted low delay: the codec's own look-ahead shrinks to 2.5 ms; system sound needs no
    // speech mode.
    encoder_.reset(opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (!encoder_ || error != OPUS_OK) throw OVError::invalid("no Opus encoder");
    if (bitrate < 1 || bitrate > std::numeric_limits<opus_int32>::max() ||
        opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))) != OPUS_OK) {
        throw OVError::invalid("no Opus encoder");
    }
}

AudioEncoder::~AudioEncoder() = default;

void AudioEncoder::add(const AudioSampleBuffer& buffer) {
    if (buffer.sampleRate != sampleRate || buffer.format != AudioSampleBuffer::SampleFormat::float32) return;
    if (buffer.channels < 1 || buffer.frames < 1) return;
    std::uint64_t runningNs = buffer.ptsNs < 1 ? 0 : static_cast<std::uint64_t>(buffer.ptsNs);
    int rightChannel = buffer.channels >= 2 ? 1 : 0; // mono is duplicated
    std::int64_t taken = 0;
    while (taken < buffer.frames) {
        if (fifoFrames_ == 0) fifoNs_ = runningNs;
        int n = static_cast<int>(std::min<std::int64_t>(buffer.frames - taken, framesPerPacket - fifoFrames_));
        float* out = fifo_.data() + static_cast<std::ptrdiff_t>(fifoFrames_) * channels;
        for (int i = 0; i < n; ++i) {
            out[2 * i] = sampleAt(buffer, taken + i, 0);
            out[2 * i + 1] = sampleAt(buffer, taken + i, rightChannel);
        }
        fifoFrames_ += n;
        taken += n;
        runningNs += static_cast<std::uint64_t>(n) * nsPerSecond / sampleRate;
        if (fifoFrames_ == framesPerPacket) encodeFifo();
    }
}

void AudioEncoder::encodeFifo() {
    opus_int32 size = opus_encode_float(encoder_.get(), fifo_.data(), framesPerPacket, packet_.data(), maxPacketBytes);
    std::uint64_t captureNs = fifoNs_;
    fifoFrames_ = 0;
    if (size <= 0) return; // these 20 ms are lost
    if (onPacket) onPacket(ByteView(packet_.data(), static_cast<std::size_t>(size)), captureNs);
}

} // namespace ov
