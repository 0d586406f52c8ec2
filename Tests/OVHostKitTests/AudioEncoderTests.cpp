#include "OVHostKit/AudioEncoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include <opus.h>

#include "OVCore/OVError.hpp"

using namespace ov;

namespace {

constexpr std::int64_t startNs = 5'000'000'000;

struct Packet {
    Bytes bytes;
    std::uint64_t captureNs;
};

struct Fixture {
    AudioEncoder encoder{96000};
    std::vector<Packet> packets;
    Fixture() {
        encoder.onPacket = [this](ByteView p, std::uint64_t ns) { packets.push_back({Bytes(p.begin(), p.end()), ns}); };
    }
};

// A buffer of `frames` frames; channel c of frame i is wave(c, i).
template <class Wave>
AudioSampleBuffer makeBuffer(std::int64_t frames, int channels, bool nonInterleaved, std::int64_t ptsNs, Wave wave) {
    AudioSampleBuffer b;
    b.channels = channels;
    b.nonInterleaved = nonInterleaved;
    b.frames = frames;
    b.ptsNs = ptsNs;
    auto put = [](Bytes& bytes, std::size_t index, float v) { std::memcpy(bytes.data() + index * sizeof(float), &v, sizeof v); };
    if (nonInterleaved) {
        for (int c = 0; c < channels; ++c) {
            Bytes bytes(static_cast<std::size_t>(frames) * sizeof(float));
            for (std::int64_t i = 0; i < frames; ++i) put(bytes, static_cast<std::size_t>(i), wave(c, i));
            b.buffers.push_back(std::move(bytes));
        }
    } else {
        Bytes bytes(static_cast<std::size_t>(frames * channels) * sizeof(float));
        for (std::int64_t i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) put(bytes, static_cast<std::size_t>(i * channels + c), wave(c, i));
        }
        b.buffers.push_back(std::move(bytes));
    }
    return b;
}

float tone(double hz, std::int64_t i, double amplitude = 0.5) {
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 48000.0));
}

// Decodes packets back to interleaved stereo.
std::vector<float> decodeAll(const std::vector<Packet>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<float> pcm;
    std::vector<float> frame(1920 * 2);
    for (const auto& p : packets) {
        int n = opus_decode_float(decoder, p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), frame.data(), 1920, 0);
        if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + n * 2);
    }
    opus_decoder_destroy(decoder);
    return pcm;
}

double rms(const std::vector<float>& pcm, int channel, std::size_t skipFrames) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skipFrames; i < pcm.size() / 2; ++i, ++n) sum += double(pcm[2 * i + channel]) * pcm[2 * i + channel];
    return n ? std::sqrt(sum / double(n)) : 0;
}

} // namespace

TEST(AudioEncoder, EmitsOnePacketPer960FramesTimedAtItsFirstFrame) {
    Fixture f;
    auto wave = [](int, std::int64_t i) { return tone(1000, i); };
    f.encoder.add(makeBuffer(1024, 2, false, startNs, wave));
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].captureNs, std::uint64_t(startNs));
    // 64 frames wait; the next packet starts at frame 960 of the first buffer.
    f.encoder.add(makeBuffer(896, 2, false, startNs + 1024 * 1'000'000'000LL / 48000, wave));
    ASSERT_EQ(f.packets.size(), 2u);
    EXPECT_EQ(f.packets[1].captureNs, std::uint64_t(startNs + 20'000'000));
}

TEST(AudioEncoder, TwoHalfPacketBuffersMakeOnePacketAtTheFirstBuffersTime) {
    Fixture f;
    auto wave = [](int, std::int64_t i) { return tone(440, i); };
    f.encoder.add(makeBuffer(480, 2, true, startNs, wave));
    EXPECT_TRUE(f.packets.empty());
    f.encoder.add(makeBuffer(480, 2, true, startNs + 10'000'000, wave));
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].captureNs, std::uint64_t(startNs));
}

TEST(AudioEncoder, IgnoresOtherRatesAndSampleFormats) {
    Fixture f;
    auto wave = [](int, std::int64_t i) { return tone(1000, i); };
    auto slow = makeBuffer(4800, 2, false, startNs, wave);
    slow.sampleRate = 44100;
    auto integers = makeBuffer(4800, 2, false, startNs, wave);
    integers.format = AudioSampleBuffer::SampleFormat::int16;
    f.encoder.add(slow);
    f.encoder.add(integers);
    EXPECT_TRUE(f.packets.empty());
}

TEST(AudioEncoder, MonoIsCarriedOnBothChannels) {
    Fixture f;
    f.encoder.add(makeBuffer(960 * 25, 1, false, startNs, [](int, std::int64_t i) { return tone(1000, i); }));
    ASSERT_EQ(f.packets.size(), 25u);
    auto pcm = decodeAll(f.packets);
    double left = rms(pcm, 0, 960), right = rms(pcm, 1, 960);
    EXPECT_GT(left, 0.25);
    EXPECT_NEAR(right, left, left * 0.05);
}

TEST(AudioEncoder, KeepsTheChannelsApart) {
    // Left carries a tone, right is silent; in both layouts.
    for (bool nonInterleaved : {false, true}) {
        Fixture f;
        f.encoder.add(makeBuffer(960 * 25, 2, nonInterleaved, startNs, [](int c, std::int64_t i) { return c == 0 ? tone(1000, i) : 0.0f; }));
        ASSERT_EQ(f.packets.size(), 25u);
        auto pcm = decodeAll(f.packets);
        EXPECT_GT(rms(pcm, 0, 960), 0.25) << nonInterleaved;
        EXPECT_LT(rms(pcm, 1, 960), 0.05) << nonInterleaved;
    }
}

TEST(AudioEncoder, PacketsStayWithinTheSizeAndRate) {
    Fixture f;
    f.encoder.add(makeBuffer(48000, 2, false, startNs, [](int c, std::int64_t i) { return tone(c ? 700 : 1000, i) + tone(5300, i, 0.1); }));
    ASSERT_EQ(f.packets.size(), 50u);
    std::size_t total = 0;
    for (const auto& p : f.packets) {
        EXPECT_LE(p.bytes.size(), 1500u);
        total += p.bytes.size();
    }
    // 96000 bit/s is 240 bytes per 20 ms on average.
    EXPECT_NEAR(double(total) / 50.0, 240.0, 40.0);
}

TEST(AudioEncoder, NegativeCaptureTimeCountsAsZero) {
    Fixture f;
    f.encoder.add(makeBuffer(960, 2, false, -7, [](int, std::int64_t) { return 0.0f; }));
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].captureNs, 0u);
}

TEST(AudioEncoder, RefusesABitRateOpusCannotTake) {
    for (std::int64_t bitrate : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
        try {
            AudioEncoder encoder(bitrate);
            ADD_FAILURE() << bitrate;
        } catch (const OVError& e) {
            EXPECT_STREQ(e.what(), "invalid(\"no Opus encoder\")");
        }
    }
}
