#include "OVClientKit/VideoDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "OVCore/FrameAssembler.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVHostKit/RGBToYUV.hpp"
#include "OVHostKit/VideoEncoder.hpp"
#include "Fixtures/TestPictures.hpp"

using namespace ov;
using namespace ov::test;

namespace {

constexpr int testWidth = 256;
constexpr int testHeight = 144;

// The source picture as full-range BGRA, converted the way a viewer shows video-range BT.601.
Bytes referenceBGRA(const PixelBuffer& picture) {
    AVPixelFormat format = picture.format() == PixelFormat::nv24 ? AV_PIX_FMT_NV24 : AV_PIX_FMT_NV12;
    int w = picture.width(), h = picture.height();
    SwsContext* sws = sws_getContext(w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, bt601, 0, bt601, 1, 0, 1 << 16, 1 << 16);
    Bytes out(static_cast<std::size_t>(w) * h * 4);
    const std::uint8_t* src[2] = {picture.plane(0), picture.plane(1)};
    int srcStride[2] = {picture.stride(0), picture.stride(1)};
    std::uint8_t* dst[1] = {out.data()};
    int dstStride[1] = {w * 4};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

// Peak signal-to-noise ratio over the B, G and R samples, in dB.
double psnr(const DecodedImage& image, const Bytes& reference) {
    double sum = 0;
    std::size_t n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.pixels() + static_cast<std::ptrdiff_t>(y) * image.stride();
        const std::uint8_t* ref = reference.data() + static_cast<std::ptrdiff_t>(y) * image.width() * 4;
        for (int x = 0; x < image.width() * 4; ++x) {
            if (x % 4 == 3) continue;
            double d = double(row[x]) - double(ref[x]);
            sum += d * d;
            ++n;
        }
    }
    double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Stream {
    std::vector<PixelBufferRef> pictures;
    std::vector<VideoEncoder::Output> outputs;
};

Stream encodeStream(VideoCodec codec, bool chroma444, PixelFormat format, int frames, int width = testWidth, int height = testHeight,
                    double mbps = 10.0) {
    VideoEncoder encoder(width, height, codec, 30, mbps, true, chroma444);
    Recorder<VideoEncoder::Output> collector;
    encoder.onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
    Stream s;
    for (int i = 0; i < frames; ++i) s.pictures.push_back(makePicture(format, width, height, i));
    s.outputs = encodeInTurn(encoder, collector, s.pictures);
    return s;
}

// Decodes one frame; the image, or nothing. `called` says whether the completion ran during the call.
struct Decoded {
    bool accepted = false;
    bool called = false;
    std::shared_ptr<const DecodedImage> image;
};
Decoded decodeOne(VideoDecoder& decoder, const EncodedFrame& frame, VideoCodec codec, std::uint64_t ptsNs) {
    Decoded d;
    d.accepted = decoder.decode(frame, codec, ptsNs, [&](std::shared_ptr<const DecodedImage> image) {
        d.called = true;
        d.image = std::move(image);
    });
    return d;
}

} // namespace

struct QualityCase {
    VideoCodec codec;
    bool chroma444;
    PixelFormat format;
    double minPsnr;
};
const QualityCase qualityCases[] = {
    {VideoCodec::h264, false, PixelFormat::nv12, 42},
    {VideoCodec::hevc, false, PixelFormat::nv12, 42},
    {VideoCodec::hevc, true, PixelFormat::nv24, 42},
};

TEST(VideoDecoder, DecodedPicturesStayCloseToTheSourceForEachCodecAndChroma) {
    for (const auto& c : qualityCases) {
        SCOPED_TRACE(std::string(description(c.codec)) + (c.chroma444 ? " 4:4:4" : " 4:2:0"));
        auto stream = encodeStream(c.codec, c.chroma444, c.format, 8);
        ASSERT_EQ(stream.outputs.size(), 8u);
        VideoDecoder decoder;
        for (std::size_t i = 0; i < stream.outputs.size(); ++i) {
            auto d = decodeOne(decoder, stream.outputs[i].frame, c.codec, stream.outputs[i].captureNs);
            ASSERT_TRUE(d.accepted) << i;
            ASSERT_TRUE(d.image) << i;
            EXPECT_EQ(d.image->width(), testWidth);
            EXPECT_EQ(d.image->height(), testHeight);
            double quality = psnr(*d.image, referenceBGRA(*stream.pictures[i]));
            EXPECT_GE(quality, c.minPsnr) << "frame " << i;
        }
        EXPECT_EQ(decoder.width(), testWidth);
        EXPECT_EQ(decoder.height(), testHeight);
    }
}

// Colours the host converts from the screen's RGB come out of the decoder as they went in, by
// every way the host converts: the capture's nv12 picture, and a BGRA picture the encoder converts
// itself, at the stream's size (libyuv) or another (libswscale). The decoder picks its matrix from
// what the stream says, so a stream that said another matrix than the host converted with would
// turn the pure colours (not the greys) several steps off.
TEST(VideoDecoder, ColoursTheHostConvertsComeOutAsTheyWentIn) {
    struct Colour {
        std::uint8_t r, g, b;
    };
    constexpr Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}, {64, 64, 64}, {128, 128, 128}, {192, 192, 192}, {255, 255, 255}};
    constexpr int columns = 4, rows = 2;
    enum class Path { captureNV12, encoderBGRA, encoderScaledBGRA };
    struct PathCase {
        Path path;
        VideoCodec codec;
        bool chroma444;
        const char* name;
    };
    const PathCase cases[] = {
        {Path::captureNV12, VideoCodec::h264, false, "capture nv12, H.264"},
        {Path::captureNV12, VideoCodec::hevc, false, "capture nv12, HEVC"},
        {Path::encoderBGRA, VideoCodec::h264, false, "BGRA, H.264"},
        {Path::encoderBGRA, VideoCodec::hevc, true, "BGRA, HEVC 4:4:4"},
        {Path::encoderScaledBGRA, VideoCodec::h264, false, "BGRA at twice the size, H.264"},
    };
    // A grid of flat patches, one a colour, as B G R X bytes.
    auto screen = [&](int w, int h) {
        auto picture = PixelBuffer::make(PixelFormat::bgra, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Colour& c = colours[(y * rows / h) * columns + x * columns / w];
                std::uint8_t* px = picture->plane(0) + std::ptrdiff_t(y) * picture->stride(0) + 4 * x;
                px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
            }
        return picture;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoder encoder(testWidth, testHeight, c.codec, 30, 10.0, true, c.chroma444);
        Recorder<VideoEncoder::Output> collector;
        encoder.onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        PixelBufferRef picture;
        if (c.path == Path::captureNV12) {
            auto bgrx = screen(testWidth, testHeight);
            auto nv12 = PixelBuffer::make(PixelFormat::nv12, testWidth, testHeight);
            bgrxToNV12(bgrx->plane(0), static_cast<std::size_t>(bgrx->stride(0)), *nv12, 0, 0, testWidth, testHeight);
            picture = nv12;
        } else if (c.path == Path::encoderBGRA) {
            picture = screen(testWidth, testHeight);
        } else {
            picture = screen(2 * testWidth, 2 * testHeight);
        }
        auto outputs = encodeInTurn(encoder, collector, {picture});
        ASSERT_EQ(outputs.size(), 1u);
        VideoDecoder decoder;
        auto d = decodeOne(decoder, outputs[0].frame, c.codec, 1);
        ASSERT_TRUE(d.image);
        for (int i = 0; i < columns * rows; ++i) {
            const Colour& want = colours[i];
            // The middle of the patch, away from the edges' ringing and chroma blocks.
            const int x = (2 * (i % columns) + 1) * testWidth / (2 * columns), y = (2 * (i / columns) + 1) * testHeight / (2 * rows);
            const std::uint8_t* px = d.image->pixels() + std::ptrdiff_t(y) * d.image->stride() + 4 * x;
            const std::string where = "colour " + std::to_string(want.r) + "," + std::to_string(want.g) + "," + std::to_string(want.b);
            EXPECT_NEAR(px[2], want.r, 6) << where;
            EXPECT_NEAR(px[1], want.g, 6) << where;
            EXPECT_NEAR(px[0], want.b, 6) << where;
        }
    }
}

TEST(VideoDecoder, PicturesComeOutAtTheSizeAskedForAndKnowTheStreamsSize) {
    auto stream = encodeStream(VideoCodec::h264, false, PixelFormat::nv12, 4);
    ASSERT_EQ(stream.outputs.size(), 4u);
    struct SizeCase {
        int width, height;    // asked for
        int outWidth, outHeight;
    };
    const SizeCase cases[] = {
        {128, 72, 128, 72}, {512, 288, 512, 288}, {0, 0, testWidth, testHeight}, {-5, 72, testWidth, testHeight},
    };
    VideoDecoder decoder;
    for (std::size_t i = 0; i < stream.outputs.size(); ++i) {
        const auto& c = cases[i % std::size(cases)];
        decoder.setOutputSize(c.width, c.height);
        auto d = decodeOne(decoder, stream.outputs[i].frame, VideoCodec::h264, 1);
        ASSERT_TRUE(d.image) << i;
        EXPECT_EQ(d.image->width(), c.outWidth) << i;
        EXPECT_EQ(d.image->height(), c.outHeight) << i;
        EXPECT_EQ(d.image->videoWidth(), testWidth) << i;
        EXPECT_EQ(d.image->videoHeight(), testHeight) << i;
        // The picture, scaled: the source scaled the same way is close to it.
        const Bytes full = referenceBGRA(*stream.pictures[i]);
        auto reference = std::make_shared<DecodedImage>(testWidth, testHeight);
        for (int y = 0; y < testHeight; ++y)
            std::memcpy(reference->pixels() + std::ptrdiff_t(y) * reference->stride(), full.data() + std::ptrdiff_t(y) * testWidth * 4,
                        std::size_t(testWidth) * 4);
        SwsContext* sws = sws_getContext(testWidth, testHeight, AV_PIX_FMT_BGRA, c.outWidth, c.outHeight, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        Bytes scaled(std::size_t(c.outWidth) * c.outHeight * 4);
        const std::uint8_t* src[1] = {reference->pixels()};
        int srcStride[1] = {reference->stride()};
        std::uint8_t* dst[1] = {scaled.data()};
        int dstStride[1] = {c.outWidth * 4};
        sws_scale(sws, src, srcStride, 0, testHeight, dst, dstStride);
        sws_freeContext(sws);
        EXPECT_GE(psnr(*d.image, scaled), 30) << i;
    }
}

// The scaled picture against the same decoder's 1:1 picture scaled in BGRA by libswscale's
// bicubic scaler: scaling in YUV before the conversion keeps the picture what scaling after it
// gives, for either chroma, smaller and larger.
TEST(VideoDecoder, ScaledPicturesMatchTheFullPictureScaledAfterConversion) {
    struct ScaleCase {
        VideoCodec codec;
        bool chroma444;
        PixelFormat format;
        int outWidth, outHeight;
        double minPsnr;
    };
    constexpr int w = 640, h = 360;
    const ScaleCase cases[] = {
        {VideoCodec::h264, false, PixelFormat::nv12, 426, 240, 32}, {VideoCodec::h264, false, PixelFormat::nv12, 854, 480, 34},
        {VideoCodec::hevc, true, PixelFormat::nv24, 426, 240, 29},  {VideoCodec::hevc, true, PixelFormat::nv24, 854, 480, 27},
        {VideoCodec::h264, false, PixelFormat::nv12, 320, 300, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(description(c.codec)) + (c.chroma444 ? " 4:4:4 " : " 4:2:0 ") + std::to_string(c.outWidth) + "x" +
                     std::to_string(c.outHeight));
        auto stream = encodeStream(c.codec, c.chroma444, c.format, 1, w, h, 20.0);
        ASSERT_EQ(stream.outputs.size(), 1u);
        VideoDecoder whole, scaled;
        scaled.setOutputSize(c.outWidth, c.outHeight);
        auto full = decodeOne(whole, stream.outputs[0].frame, c.codec, 1).image;
        auto small = decodeOne(scaled, stream.outputs[0].frame, c.codec, 1).image;
        ASSERT_TRUE(full && small);
        ASSERT_EQ(small->width(), c.outWidth);
        ASSERT_EQ(small->height(), c.outHeight);
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, c.outWidth, c.outHeight, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                         nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        Bytes reference(std::size_t(c.outWidth) * c.outHeight * 4);
        const std::uint8_t* src[1] = {full->pixels()};
        int srcStride[1] = {full->stride()};
        std::uint8_t* dst[1] = {reference.data()};
        int dstStride[1] = {c.outWidth * 4};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        sws_freeContext(sws);
        const double quality = psnr(*small, reference);
        std::printf("  scaled %s: %.1f dB\n", c.chroma444 ? "4:4:4" : "4:2:0", quality);
        EXPECT_GE(quality, c.minPsnr);
    }
}

TEST(VideoDecoder, FourFourFourKeepsColourDetailThatFourTwoZeroLoses) {
    auto full = encodeStream(VideoCodec::hevc, true, PixelFormat::nv24, 1);
    auto reduced = encodeStream(VideoCodec::hevc, false, PixelFormat::nv24, 1);
    ASSERT_EQ(full.outputs.size(), 1u);
    ASSERT_EQ(reduced.outputs.size(), 1u);
    VideoDecoder a, b;
    auto fullImage = decodeOne(a, full.outputs[0].frame, VideoCodec::hevc, 1).image;
    auto reducedImage = decodeOne(b, reduced.outputs[0].frame, VideoCodec::hevc, 1).image;
    ASSERT_TRUE(fullImage && reducedImage);
    Bytes reference = referenceBGRA(*full.pictures[0]);
    EXPECT_GE(psnr(*fullImage, reference), psnr(*reducedImage, reference) + 6);
}

TEST(VideoDecoder, FirstFrameOutIsTheFirstFrameIn) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(std::string(description(codec)));
        auto stream = encodeStream(codec, false, PixelFormat::nv12, 4);
        ASSERT_EQ(stream.outputs.size(), 4u);
        VideoDecoder decoder;
        for (std::size_t i = 0; i < 4; ++i) {
            auto d = decodeOne(decoder, stream.outputs[i].frame, codec, 500 + i);
            ASSERT_TRUE(d.accepted);
            ASSERT_TRUE(d.called) << "frame " << i << " came out during its own call";
            ASSERT_TRUE(d.image);
            EXPECT_EQ(d.image->ptsNs, 500 + i);
            // It is this frame's picture, not its neighbour's: the bar moves 12 pixels a frame.
            double own = psnr(*d.image, referenceBGRA(*stream.pictures[i]));
            double other = psnr(*d.image, referenceBGRA(*stream.pictures[i == 0 ? 1 : i - 1]));
            EXPECT_GT(own, other + 3) << "frame " << i;
        }
    }
}

TEST(VideoDecoder, ForcedKeyframeDecodesAlone) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(std::string(description(codec)));
        VideoEncoder encoder(testWidth, testHeight, codec, 30, 10.0, true, false);
        Recorder<VideoEncoder::Output> collector;
        encoder.onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        std::vector<PixelBufferRef> pictures;
        for (int i = 0; i < 4; ++i) pictures.push_back(makePicture(PixelFormat::nv12, testWidth, testHeight, i));
        auto before = encodeInTurn(encoder, collector, pictures);
        ASSERT_EQ(before.size(), 4u);
        encoder.setForceKeyframe();
        auto picture = makePicture(PixelFormat::nv12, testWidth, testHeight, 4);
        auto forced = encodeInTurn(encoder, collector, {picture});
        ASSERT_EQ(forced.size(), 1u);
        ASSERT_TRUE(forced[0].isKeyframe);

        VideoDecoder fresh;
        auto lone = decodeOne(fresh, before[3].frame, codec, 1);
        EXPECT_FALSE(lone.accepted) << "a frame that is not a keyframe needs the stream before it";
        EXPECT_FALSE(lone.called);
        auto d = decodeOne(fresh, forced[0].frame, codec, 2);
        ASSERT_TRUE(d.accepted);
        ASSERT_TRUE(d.image);
        EXPECT_GE(psnr(*d.image, referenceBGRA(*picture)), 30);
    }
}

TEST(VideoDecoder, ByteFormRoundTripsThroughThePacketizerAndTheAssembler) {
    auto stream = encodeStream(VideoCodec::hevc, false, PixelFormat::nv12, 5, 640, 360, 20.0);
    ASSERT_EQ(stream.outputs.size(), 5u);
    FrameAssembler assembler;
    VideoDecoder decoder;
    std::size_t decoded = 0;
    for (std::uint32_t id = 0; id < stream.outputs.size(); ++id) {
        const auto& out = stream.outputs[id];
        Bytes payload = out.frame.encode();
        auto fragments = packetizeVideoFrame(id, VideoCodec::hevc, out.isKeyframe, 8, out.captureNs, out.encodedNs, out.encodedNs + 1,
                                             payload, maxVideoChunk);
        std::vector<CompletedFrame> completed;
        bool droppedOne = false;
        for (const auto& f : fragments) {
            Packet packet = Packet::decode(f.packet);
            const auto* video = packet.as<Packet::Video>();
            ASSERT_TRUE(video);
            // Lose the first data fragment of every frame that has a parity fragment: parity rebuilds it.
            if (!droppedOne && fragments.size() > 1 && !video->header.isParity()) {
                droppedOne = true;
                continue;
            }
            for (auto& c : assembler.add(video->header, video->data, 1000 + id)) completed.push_back(std::move(c));
        }
        ASSERT_EQ(completed.size(), 1u) << "frame " << id;
        EncodedFrame again = EncodedFrame::decode(completed[0].payload);
        EXPECT_EQ(again, out.frame);
        EXPECT_EQ(completed[0].header.isKeyframe, out.isKeyframe);
        auto d = decodeOne(decoder, again, completed[0].header.codec, completed[0].header.captureNs);
        ASSERT_TRUE(d.image) << "frame " << id;
        EXPECT_GE(psnr(*d.image, referenceBGRA(*stream.pictures[id])), 36);
        ++decoded;
    }
    EXPECT_EQ(decoded, 5u);
    EXPECT_GE(assembler.recoveredByFEC(), 1);
}

TEST(VideoDecoder, RebuildsForANewCodecAndSize) {
    auto h264 = encodeStream(VideoCodec::h264, false, PixelFormat::nv12, 2);
    auto hevc = encodeStream(VideoCodec::hevc, false, PixelFormat::nv12, 2, 320, 180);
    ASSERT_EQ(h264.outputs.size(), 2u);
    ASSERT_EQ(hevc.outputs.size(), 2u);
    VideoDecoder decoder;
    for (const auto& o : h264.outputs) ASSERT_TRUE(decodeOne(decoder, o.frame, VideoCodec::h264, 1).image);
    EXPECT_EQ(decoder.width(), testWidth);
    auto first = decodeOne(decoder, hevc.outputs[0].frame, VideoCodec::hevc, 2);
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image->width(), 320);
    EXPECT_EQ(decoder.width(), 320);
    EXPECT_EQ(decoder.height(), 180);
    EXPECT_GE(psnr(*first.image, referenceBGRA(*hevc.pictures[0])), 30);
    ASSERT_TRUE(decodeOne(decoder, hevc.outputs[1].frame, VideoCodec::hevc, 3).image);
    // The old stream's frames do not fit the new decoder.
    EXPECT_FALSE(decodeOne(decoder, h264.outputs[1].frame, VideoCodec::h264, 4).accepted);
}

struct BadSetsCase {
    const char* name;
    std::function<void(std::vector<Bytes>&)> spoil;
};

TEST(VideoDecoder, CorruptParameterSetsAreReportedAndTheNextGoodKeyframeDecodes) {
    const BadSetsCase cases[] = {
        {"noise", [](std::vector<Bytes>& sets) { sets = {Bytes{0xFF, 0x13, 0x77}, Bytes{0x00}}; }},
        {"no picture set", [](std::vector<Bytes>& sets) { sets.pop_back(); }},
        {"cut sequence set", [](std::vector<Bytes>& sets) { sets[1].resize(3); }},
        {"empty set", [](std::vector<Bytes>& sets) { sets[0].clear(); }},
    };
    auto stream = encodeStream(VideoCodec::hevc, false, PixelFormat::nv12, 2);
    ASSERT_EQ(stream.outputs.size(), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoDecoder decoder;
        EncodedFrame bad = stream.outputs[0].frame;
        c.spoil(bad.parameterSets);
        testing::internal::CaptureStdout();
        auto refused = decodeOne(decoder, bad, VideoCodec::hevc, 1);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(refused.accepted);
        EXPECT_FALSE(refused.called);
        EXPECT_TRUE(printed.starts_with("decoder: bad parameter sets (")) << printed;
        EXPECT_FALSE(decodeOne(decoder, stream.outputs[1].frame, VideoCodec::hevc, 2).accepted) << "no decoder yet";
        auto good = decodeOne(decoder, stream.outputs[0].frame, VideoCodec::hevc, 3);
        EXPECT_TRUE(good.accepted);
        EXPECT_TRUE(good.image);
    }
}

TEST(VideoDecoder, RefusesWhatItCannotSubmit) {
    auto stream = encodeStream(VideoCodec::h264, false, PixelFormat::nv12, 2);
    ASSERT_EQ(stream.outputs.size(), 2u);
    VideoDecoder decoder;
    EXPECT_FALSE(decodeOne(decoder, stream.outputs[1].frame, VideoCodec::h264, 1).accepted) << "before any keyframe";
    ASSERT_TRUE(decodeOne(decoder, stream.outputs[0].frame, VideoCodec::h264, 2).accepted);

    struct SampleCase {
        const char* name;
        Bytes sample;
    };
    const SampleCase cases[] = {
        {"empty", {}},
        {"length past the end", {0, 0, 0, 9, 0x41, 0x9A}},
        {"short length field", {0, 0, 1}},
        {"zero length", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EncodedFrame frame{{}, c.sample};
        auto d = decodeOne(decoder, frame, VideoCodec::h264, 3);
        EXPECT_FALSE(d.accepted) << c.name;
        EXPECT_FALSE(d.called) << c.name;
    }
    EXPECT_TRUE(decodeOne(decoder, stream.outputs[1].frame, VideoCodec::h264, 4).image) << "the stream goes on";
}
