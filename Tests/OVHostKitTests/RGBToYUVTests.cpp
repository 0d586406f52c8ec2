#include "OVHostKit/RGBToYUV.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

using namespace ov;

namespace {

constexpr double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;

// The BT.601 video-range value of full-range RGB, in floating point.
struct YCbCr {
    double y, cb, cr;
};
YCbCr reference(double r, double g, double b) {
    const double luma = kr * r + kg * g + kb * b;
    return {16 + 219.0 / 255.0 * luma, 128 + 224.0 / 255.0 * (b - luma) / (2 * (1 - kb)),
            128 + 224.0 / 255.0 * (r - luma) / (2 * (1 - kr))};
}

struct Bgrx {
    int width, height;
    std::vector<std::uint8_t> bytes;
    Bgrx(int w, int h) : width(w), height(h), bytes(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)) {}
    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
    std::uint8_t* at(int x, int y) { return bytes.data() + static_cast<std::size_t>(y) * stride() + 4 * static_cast<std::size_t>(x); }
};

Bgrx randomPicture(int width, int height, unsigned seed) {
    Bgrx picture(width, height);
    std::mt19937 random(seed);
    for (auto& b : picture.bytes) b = static_cast<std::uint8_t>(random());
    return picture;
}

} // namespace

// Every pixel of a noisy picture (whose width leaves a tail after the SIMD steps) is near the
// exact value: luma per pixel within one step, chroma per 2 x 2 block within two (libyuv takes the
// block's mean as rounded means of pairs, and weighs with 8-bit coefficients).
TEST(RGBToYUV, EveryValueIsNearTheExactOne) {
    for (int width : {64, 1938, 18, 2}) {
        SCOPED_TRACE(width);
        auto in = randomPicture(width, 6, static_cast<unsigned>(width));
        auto out = PixelBuffer::make(PixelFormat::nv12, width, 6);
        bgrxToNV12(in.bytes.data(), in.stride(), *out, 0, 0, width, 6);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* px = in.at(x, y);
                const double want = reference(px[2], px[1], px[0]).y;
                ASSERT_NEAR(out->plane(0)[y * out->stride(0) + x], want, 1.0) << x << "," << y;
            }
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width / 2; ++x) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const std::uint8_t* px = in.at(2 * x + dx, 2 * y + dy);
                        b += px[0] / 4.0, g += px[1] / 4.0, r += px[2] / 4.0;
                    }
                const auto want = reference(r, g, b);
                const std::uint8_t* chroma = out->plane(1) + y * out->stride(1) + 2 * x;
                ASSERT_NEAR(chroma[0], want.cb, 2.0) << x << "," << y;
                ASSERT_NEAR(chroma[1], want.cr, 2.0) << x << "," << y;
            }
    }
}

TEST(RGBToYUV, BlackWhiteAndGreysHitTheRangeEndsAndNeutralChroma) {
    struct GreyCase {
        std::uint8_t level;
        std::uint8_t y;
    };
    constexpr GreyCase cases[] = {{0, 16}, {255, 235}, {128, 126}, {64, 71}};
    for (const auto& c : cases) {
        Bgrx in(32, 2);
        for (std::size_t i = 0; i < in.bytes.size(); ++i) in.bytes[i] = i % 4 == 3 ? 0 : c.level;
        auto out = PixelBuffer::make(PixelFormat::nv12, 32, 2);
        bgrxToNV12(in.bytes.data(), in.stride(), *out, 0, 0, 32, 2);
        for (int x = 0; x < 32; ++x) EXPECT_EQ(out->plane(0)[x], c.y) << int{c.level};
        for (int x = 0; x < 32; ++x) EXPECT_EQ(out->plane(1)[x], 128) << int{c.level};
    }
}

// Converting a rectangle changes only that rectangle, widened to even edges; what it holds is
// what converting the whole gives there.
TEST(RGBToYUV, ARectangleIsConvertedAloneAndAlike) {
    auto in = randomPicture(96, 40, 7);
    auto whole = PixelBuffer::make(PixelFormat::nv12, 96, 40);
    bgrxToNV12(in.bytes.data(), in.stride(), *whole, 0, 0, 96, 40);
    auto part = PixelBuffer::make(PixelFormat::nv12, 96, 40);
    for (int p = 0; p < 2; ++p) std::fill_n(part->plane(p), part->stride(p) * part->rows(p), 7);
    bgrxToNV12(in.bytes.data(), in.stride(), *part, 11, 10, 49, 21); // becomes 10...50 x 10...22
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 96; ++x) {
            const bool inside = x >= 10 && x < 50 && y >= 10 && y < 22;
            const auto got = part->plane(0)[y * part->stride(0) + x];
            if (inside) ASSERT_EQ(got, whole->plane(0)[y * whole->stride(0) + x]) << x << "," << y;
            else ASSERT_EQ(got, 7) << x << "," << y;
        }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 96; ++x) { // Cb Cr pairs: byte x is of block x / 2
            const bool inside = x >= 10 && x < 50 && y >= 5 && y < 11;
            const auto got = part->plane(1)[y * part->stride(1) + x];
            if (inside) ASSERT_EQ(got, whole->plane(1)[y * whole->stride(1) + x]) << x << "," << y;
            else ASSERT_EQ(got, 7) << x << "," << y;
        }
    // Outside the picture: clipped, nothing written beyond it.
    bgrxToNV12(in.bytes.data(), in.stride(), *part, 90, 36, 500, 500);
    EXPECT_EQ(part->plane(0)[39 * part->stride(0) + 95], whole->plane(0)[39 * whole->stride(0) + 95]);
}

// The pictures agree with what libswscale makes of the capture (BT.601, video range) on a
// smooth picture, where the two ways of placing chroma samples cannot differ much.
TEST(RGBToYUV, ASmoothPictureMatchesLibswscale) {
    constexpr int width = 256, height = 64;
    Bgrx in(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = in.at(x, y);
            px[0] = static_cast<std::uint8_t>(x), px[1] = static_cast<std::uint8_t>(255 - x), px[2] = static_cast<std::uint8_t>(y * 4);
            px[3] = 0;
        }
    auto ours = PixelBuffer::make(PixelFormat::nv12, width, height);
    bgrxToNV12(in.bytes.data(), in.stride(), *ours, 0, 0, width, height);

    auto theirs = PixelBuffer::make(PixelFormat::nv12, width, height);
    SwsContext* c = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(c, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    const std::uint8_t* src[] = {in.bytes.data()};
    const int srcStride[] = {static_cast<int>(in.stride())};
    std::uint8_t* dst[] = {theirs->plane(0), theirs->plane(1)};
    const int dstStride[] = {theirs->stride(0), theirs->stride(1)};
    sws_scale(c, src, srcStride, 0, height, dst, dstStride);
    sws_freeContext(c);

    for (int p = 0; p < 2; ++p)
        for (int y = 1; y + 1 < ours->rows(p); ++y)
            for (int x = 2; x + 2 < width; ++x) {
                const int a = ours->plane(p)[y * ours->stride(p) + x], b = theirs->plane(p)[y * theirs->stride(p) + x];
                ASSERT_LE(std::abs(a - b), 2) << "plane " << p << " at " << x << "," << y;
            }
}
