#include "OVHostKit/VideoEncoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "OVCore/OVError.hpp"
#include "Fixtures/TestPictures.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;

namespace {

constexpr int testWidth = 256;
constexpr int testHeight = 144;

std::unique_ptr<VideoEncoder> makeEncoder(VideoCodec codec, bool chroma444 = false) {
    return std::make_unique<VideoEncoder>(testWidth, testHeight, codec, 30, 4.0, true, chroma444);
}

// H.264 NAL type is the low five bits of the header byte; HEVC's six bits after the first.
int nalType(VideoCodec codec, std::uint8_t header) { return codec == VideoCodec::h264 ? (header & 0x1F) : ((header >> 1) & 0x3F); }

// The NAL units of a length-prefixed sample; empty when the framing is broken.
std::vector<ByteView> lengthPrefixedUnits(const Bytes& sample) {
    std::vector<ByteView> units;
    std::size_t at = 0;
    while (at < sample.size()) {
        if (sample.size() - at < 4) return {};
        std::size_t n = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) | (std::size_t{sample[at + 2]} << 8) |
                        sample[at + 3];
        at += 4;
        if (n == 0 || n > sample.size() - at) return {};
        units.push_back(ByteView(sample).subspan(at, n));
        at += n;
    }
    return units;
}

} // namespace

struct ParameterSetCase {
    VideoCodec codec;
    bool chroma444;
    std::vector<int> setTypes; // in the order the decoder wants them
};
const ParameterSetCase parameterSetCases[] = {
    {VideoCodec::h264, false, {7, 8}},
    {VideoCodec::hevc, false, {32, 33, 34}},
    {VideoCodec::hevc, true, {32, 33, 34}},
};

TEST(VideoEncoder, KeyframesCarryTheParameterSetsApartAndSamplesAreLengthPrefixed) {
    for (const auto& c : parameterSetCases) {
        SCOPED_TRACE(std::string(description(c.codec)) + (c.chroma444 ? " 4:4:4" : ""));
        auto encoder = makeEncoder(c.codec, c.chroma444);
        Recorder<VideoEncoder::Output> collector;
        encoder->onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        PixelFormat format = c.chroma444 ? PixelFormat::nv24 : PixelFormat::nv12;
        std::vector<PixelBufferRef> pictures;
        for (int i = 0; i < 4; ++i) pictures.push_back(makePicture(format, testWidth, testHeight, i));
        auto outputs = encodeInTurn(*encoder, collector, pictures);
        ASSERT_EQ(outputs.size(), 4u);

        EXPECT_TRUE(outputs[0].isKeyframe);
        ASSERT_EQ(outputs[0].frame.parameterSets.size(), c.setTypes.size());
        for (std::size_t i = 0; i < c.setTypes.size(); ++i) {
            EXPECT_EQ(nalType(c.codec, outputs[0].frame.parameterSets[i].at(0)), c.setTypes[i]) << i;
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            auto units = lengthPrefixedUnits(outputs[i].frame.sample);
            ASSERT_FALSE(units.empty()) << "frame " << i;
            for (ByteView unit : units) {
                int type = nalType(c.codec, unit[0]);
                // No parameter set and no start code inside the sample.
                EXPECT_TRUE(std::find(c.setTypes.begin(), c.setTypes.end(), type) == c.setTypes.end()) << "frame " << i;
                EXPECT_FALSE(unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1);
            }
            EXPECT_EQ(outputs[i].captureNs, 1000 + i) << "capture time survives the encoder";
            EXPECT_GE(outputs[i].encodedNs, 1u);
        }
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            EXPECT_FALSE(outputs[i].isKeyframe) << i;
            EXPECT_TRUE(outputs[i].frame.parameterSets.empty()) << i;
        }
        EXPECT_EQ(encoder->chroma444(), c.chroma444);
        EXPECT_TRUE(encoder->lowLatencyRC());
    }
}

struct EncoderChoiceCase {
    VideoCodec codec;
    bool ask444;
    bool gets444;
    const char* software;
};
const EncoderChoiceCase encoderChoiceCases[] = {
    {VideoCodec::h264, false, false, "libx264"},
    {VideoCodec::h264, true, false, "libx264"}, // 4:4:4 only with HEVC
    {VideoCodec::hevc, false, false, "libx265"},
    {VideoCodec::hevc, true, true, "libx265"},
};

TEST(VideoEncoder, TakesFourFourFourOnlyWithHEVC) {
    for (const auto& c : encoderChoiceCases) {
        auto encoder = makeEncoder(c.codec, c.ask444);
        EXPECT_EQ(encoder->chroma444(), c.gets444) << description(c.codec) << " " << c.ask444;
        // Without a render node (as on this machine) the software encoder runs.
        if (encoder->encoderName().find("vaapi") == std::string::npos) {
            EXPECT_EQ(encoder->encoderName(), c.software);
        }
    }
}

TEST(VideoEncoder, ForcedKeyframeIsAKeyframeWithParameterSets) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        auto encoder = makeEncoder(codec);
        Recorder<VideoEncoder::Output> collector;
        encoder->onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        std::vector<PixelBufferRef> pictures;
        for (int i = 0; i < 3; ++i) pictures.push_back(makePicture(PixelFormat::nv12, testWidth, testHeight, i));
        auto before = encodeInTurn(*encoder, collector, pictures);
        ASSERT_EQ(before.size(), 3u);
        EXPECT_FALSE(before[2].isKeyframe);

        encoder->setForceKeyframe();
        auto forced = encodeInTurn(*encoder, collector, {makePicture(PixelFormat::nv12, testWidth, testHeight, 3)});
        ASSERT_EQ(forced.size(), 1u);
        EXPECT_TRUE(forced[0].isKeyframe) << description(codec);
        EXPECT_FALSE(forced[0].frame.parameterSets.empty());

        auto after = encodeInTurn(*encoder, collector, {makePicture(PixelFormat::nv12, testWidth, testHeight, 4)});
        ASSERT_EQ(after.size(), 1u);
        EXPECT_FALSE(after[0].isKeyframe) << "the request is used up";
    }
}

// The encoder's thread is held inside onOutput of the first frame: that frame has left the
// encoder, so one more picture fits and the one after it does not.
class HeldEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        encoder = makeEncoder(VideoCodec::h264);
        encoder->onOutput = [this](const VideoEncoder::Output& o) {
            bool hold = collector.size() == 0;
            collector.add(o);
            if (hold) released.wait();
        };
        encoder->encode(picture(0), 1);
        ASSERT_TRUE(collector.waitForCount(1, std::chrono::seconds(30)));
    }
    void TearDown() override { release(); }
    void release() {
        if (!releasedOnce) releaser.set_value();
        releasedOnce = true;
    }
    static PixelBufferRef picture(int frame) { return makePicture(PixelFormat::nv12, testWidth, testHeight, frame); }

    std::unique_ptr<VideoEncoder> encoder;
    Recorder<VideoEncoder::Output> collector;
    std::promise<void> releaser;
    std::shared_future<void> released = releaser.get_future().share();
    bool releasedOnce = false;
};

TEST_F(HeldEncoder, SecondPictureBeforeTheFirstOutputIsDroppedAndCounted) {
    encoder->encode(picture(1), 2);
    EXPECT_EQ(encoder->inFlight(), 1);
    EXPECT_FALSE(encoder->hasRoom());
    encoder->encode(picture(2), 3);
    EXPECT_EQ(encoder->takeDroppedBusy(), 1);
    EXPECT_EQ(encoder->takeDroppedBusy(), 0) << "taking zeroes the count";
    release();
    ASSERT_TRUE(collector.waitForCount(2, std::chrono::seconds(30)));
    auto outputs = collector.values();
    EXPECT_EQ(outputs[1].captureNs, 2u) << "the accepted picture came out, not the dropped one";
    encoder.reset(); // waits for the encoder's thread
    EXPECT_EQ(collector.size(), 2u);
}

TEST_F(HeldEncoder, DroppedPictureDoesNotUseUpAForcedKeyframe) {
    encoder->encode(picture(1), 2); // accepted, not forced
    encoder->setForceKeyframe();
    encoder->encode(picture(2), 3); // dropped
    release();
    ASSERT_TRUE(collector.waitForCount(2, std::chrono::seconds(30)));
    EXPECT_FALSE(collector.values()[1].isKeyframe);
    encoder->encode(picture(3), 4);
    ASSERT_TRUE(collector.waitForCount(3, std::chrono::seconds(30)));
    EXPECT_TRUE(collector.values()[2].isKeyframe);
    EXPECT_EQ(collector.values()[2].captureNs, 4u);
}

// The thread is held, so the pass still waits for it when the captured picture arrives: the
// picture takes its place, and the forced keyframe the pass had taken goes with the picture.
TEST_F(HeldEncoder, ACapturedPictureTakesThePlaceOfAWaitingRefinementPass) {
    encoder->setForceKeyframe();
    EXPECT_TRUE(encoder->refine(picture(0), 1));
    EXPECT_EQ(encoder->inFlight(), 1);
    encoder->encode(picture(1), 2);
    EXPECT_EQ(encoder->takeDroppedBusy(), 0);
    EXPECT_EQ(encoder->inFlight(), 1);
    release();
    ASSERT_TRUE(collector.waitForCount(2, std::chrono::seconds(30)));
    encoder.reset(); // waits for the encoder's thread
    auto outputs = collector.values();
    ASSERT_EQ(outputs.size(), 2u) << "the pass never ran";
    EXPECT_EQ(outputs[1].captureNs, 2u);
    EXPECT_FALSE(outputs[1].refinement);
    EXPECT_TRUE(outputs[1].isKeyframe);
}

TEST_F(HeldEncoder, ARefinementPassRunsOnlyOnAnIdleEncoder) {
    encoder->encode(picture(1), 2);
    EXPECT_FALSE(encoder->refine(picture(1), 2));
    EXPECT_EQ(encoder->takeDroppedBusy(), 0) << "a pass not taken is no dropped picture";
    release();
    ASSERT_TRUE(collector.waitForCount(2, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return encoder->inFlight() == 0; }));
    EXPECT_TRUE(encoder->refine(picture(1), 2));
    ASSERT_TRUE(collector.waitForCount(3, std::chrono::seconds(30)));
    auto outputs = collector.values();
    EXPECT_TRUE(outputs[2].refinement);
    EXPECT_EQ(outputs[2].captureNs, 2u) << "a pass carries the capture time of the picture it shows";
}

// Submitted together, the pass is either still waiting (and replaced) or being compressed (and
// the picture goes in right after it): the picture is never dropped for it.
TEST(VideoEncoder, ACapturedPictureIsNeverDroppedForARefinementPass) {
    auto encoder = std::make_unique<VideoEncoder>(1280, 720, VideoCodec::h264, 60, 20.0, true, false);
    Recorder<VideoEncoder::Output> collector;
    encoder->onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
    encodeInTurn(*encoder, collector, {makePicture(PixelFormat::nv12, 1280, 720, 0)}, 1);
    for (std::uint64_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(waitUntil([&] { return encoder->inFlight() == 0; }));
        EXPECT_TRUE(encoder->refine(makePicture(PixelFormat::nv12, 1280, 720, static_cast<int>(i) - 1), i));
        encoder->encode(makePicture(PixelFormat::nv12, 1280, 720, static_cast<int>(i)), i + 1);
        ASSERT_TRUE(collector.waitForLatest([&](const VideoEncoder::Output& o) { return o.captureNs == i + 1; }))
            << "pass " << i;
        EXPECT_FALSE(collector.values().back().refinement);
    }
    EXPECT_EQ(encoder->takeDroppedBusy(), 0);
}

TEST(VideoEncoder, LargerInFlightLimitTakesMorePictures) {
    auto encoder = makeEncoder(VideoCodec::h264);
    encoder->setMaxInFlight(3);
    std::promise<void> releaser;
    std::shared_future<void> released = releaser.get_future().share();
    Recorder<VideoEncoder::Output> collector;
    encoder->onOutput = [&](const VideoEncoder::Output& o) {
        bool hold = collector.size() == 0;
        collector.add(o);
        if (hold) released.wait();
    };
    encoder->encode(makePicture(PixelFormat::nv12, testWidth, testHeight, 0), 1);
    ASSERT_TRUE(collector.waitForCount(1, std::chrono::seconds(30)));
    for (int i = 1; i <= 5; ++i) encoder->encode(makePicture(PixelFormat::nv12, testWidth, testHeight, i), 1 + i);
    EXPECT_EQ(encoder->inFlight(), 3);
    EXPECT_EQ(encoder->takeDroppedBusy(), 2);
    releaser.set_value();
    ASSERT_TRUE(collector.waitForCount(4, std::chrono::seconds(30)));
    auto outputs = collector.values();
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].captureNs, 1 + i);
}

TEST(VideoEncoder, WarmUpDeliversNothingAndTheFirstFrameIsStillAKeyframe) {
    auto encoder = makeEncoder(VideoCodec::hevc);
    Recorder<VideoEncoder::Output> collector;
    encoder->onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
    encoder->warmUp();
    EXPECT_EQ(collector.size(), 0u);
    EXPECT_EQ(encoder->inFlight(), 0);
    auto outputs = encodeInTurn(*encoder, collector, {makePicture(PixelFormat::nv12, testWidth, testHeight, 0)}, 77);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(outputs[0].isKeyframe);
    EXPECT_EQ(outputs[0].captureNs, 77u);
    EXPECT_EQ(outputs[0].frame.parameterSets.size(), 3u);
}

TEST(VideoEncoder, ScalesAndConvertsPicturesOfAnotherSizeOrLayout) {
    struct Case {
        PixelFormat format;
        int width, height;
    };
    const Case cases[] = {{PixelFormat::bgra, testWidth, testHeight}, {PixelFormat::nv24, testWidth, testHeight}, {PixelFormat::nv12, 320, 240}};
    for (const auto& c : cases) {
        auto encoder = makeEncoder(VideoCodec::hevc);
        Recorder<VideoEncoder::Output> collector;
        encoder->onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        auto outputs = encodeInTurn(*encoder, collector, {makePicture(c.format, c.width, c.height, 0)});
        ASSERT_EQ(outputs.size(), 1u) << c.width;
        EXPECT_TRUE(outputs[0].isKeyframe);
    }
}

struct BadArgumentCase {
    std::int64_t width, height, fps;
    double bitrateMbps;
    const char* error;
};
const BadArgumentCase badArgumentCases[] = {
    {0, 144, 30, 4, "invalid(\"video size\")"},
    {256, -2, 30, 4, "invalid(\"video size\")"},
    {std::int64_t{1} << 31, 144, 30, 4, "invalid(\"video size\")"},
    {256, 144, 0, 4, "invalid(\"frame rate\")"},
    {256, 144, std::numeric_limits<std::int64_t>::max(), 4, "invalid(\"frame rate\")"},
    {256, 144, 30, std::nan(""), "invalid(\"bit rate\")"},
    {256, 144, 30, std::numeric_limits<double>::infinity(), "invalid(\"bit rate\")"},
    {256, 144, 30, -1, "invalid(\"bit rate\")"},
    {256, 144, 30, 1e13, "invalid(\"bit rate\")"},
};

TEST(VideoEncoder, RefusesArgumentsNoEncoderTakes) {
    for (const auto& c : badArgumentCases) {
        try {
            VideoEncoder encoder(c.width, c.height, VideoCodec::h264, c.fps, c.bitrateMbps, true, false);
            ADD_FAILURE() << "accepted " << c.width << "x" << c.height << "@" << c.fps << " " << c.bitrateMbps;
        } catch (const OVError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(VideoEncoder, ReleasedFromItsOwnOutputEndsCleanly) {
    auto encoder = std::make_shared<VideoEncoder>(testWidth, testHeight, VideoCodec::h264, 30, 4.0, true, false);
    std::weak_ptr<VideoEncoder> weak = encoder;
    std::promise<void> delivered;
    std::shared_ptr<VideoEncoder>* owner = &encoder;
    std::mutex ownerLock;
    encoder->onOutput = [&, owner](const VideoEncoder::Output&) {
        {
            std::lock_guard guard(ownerLock);
            owner->reset(); // the last reference goes on the encoder's own thread
        }
        // Outside the guard: once the value is set the test may return, and the lock goes with it.
        delivered.set_value();
    };
    {
        std::lock_guard guard(ownerLock);
        encoder->encode(makePicture(PixelFormat::nv12, testWidth, testHeight, 0), 1);
    }
    delivered.get_future().wait();
    EXPECT_TRUE(weak.expired());
}
