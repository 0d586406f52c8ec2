#include "OVHostKit/RGBToYUV.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ov {

namespace {

// BT.709 (Kr 0.2126, Kb 0.0722) from full-range RGB into video range (Y 16...235, Cb Cr
// 16...240), in 14-bit fixed point:
//   Y  = 16  + 219/255 * (Kr R + Kg G + Kb B)
//   Cb = 128 + 224/255 * (B - Y') / (2 (1 - Kb))
//   Cr = 128 + 224/255 * (R - Y') / (2 (1 - Kr))
// The green weights are what makes the sums exact: white is 235, and every grey has Cb = Cr = 128.
constexpr int shift = 14;
constexpr double kr = 0.2126, kb = 0.0722; // Kg = 1 - Kr - Kb, by way of the green weights below
constexpr double lumaScale = 219.0 / 255.0, chromaScale = 224.0 / 255.0;
constexpr std::int32_t fixed(double v) { return static_cast<std::int32_t>(v * (1 << shift) + (v < 0 ? -0.5 : 0.5)); }
constexpr std::int32_t yR = fixed(lumaScale * kr), yB = fixed(lumaScale * kb);
constexpr std::int32_t yG = fixed(lumaScale) - yR - yB;
constexpr std::int32_t uR = fixed(-chromaScale * kr / (2 * (1 - kb))), uB = fixed(chromaScale * 0.5);
constexpr std::int32_t uG = -uR - uB;
constexpr std::int32_t vR = fixed(chromaScale * 0.5), vB = fixed(-chromaScale * kb / (2 * (1 - kr)));
constexpr std::int32_t vG = -vR - vB;
static_assert(yG > 0 && yG < 32768 && uB < 32768 && vR < 32768, "weights fit 16-bit multiplies");
constexpr std::int32_t lumaBias = (16 << shift) + (1 << (shift - 1));
// Chroma takes the sum of four pixels: two more bits.
constexpr std::int32_t chromaBias = (128 << (shift + 2)) + (1 << (shift + 1));

std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

std::uint8_t lumaOf(const std::uint8_t* px) { return clamp8((yR * px[2] + yG * px[1] + yB * px[0] + lumaBias) >> shift); }

void lumaRow(const std::uint8_t* in, std::uint8_t* out, int from, int width) {
    for (int x = from; x < width; ++x) out[x] = lumaOf(in + 4 * x);
}

// Blocks [from, count) of two rows: b g r sums of each 2 x 2 block, then Cb Cr.
void chromaRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int from, int count) {
    for (int i = from; i < count; ++i) {
        const std::uint8_t* a = top + 8 * i;
        const std::uint8_t* c = bottom + 8 * i;
        const std::int32_t b = a[0] + a[4] + c[0] + c[4], g = a[1] + a[5] + c[1] + c[5], r = a[2] + a[6] + c[2] + c[6];
        out[2 * i] = clamp8((uR * r + uG * g + uB * b + chromaBias) >> (shift + 2));
        out[2 * i + 1] = clamp8((vR * r + vG * g + vB * b + chromaBias) >> (shift + 2));
    }
}

#if defined(__SSE2__)
// Weights for _mm_madd_epi16 over pixels widened to 16 bits (b g r x b g r x): each pixel gives
// the pair (b wB + g wG, r wR), which pairSums adds.
__m128i weights(std::int32_t b, std::int32_t g, std::int32_t r) {
    return _mm_set_epi16(0, static_cast<short>(r), static_cast<short>(g), static_cast<short>(b), 0,
                         static_cast<short>(r), static_cast<short>(g), static_cast<short>(b));
}

// (p0a p0b p1a p1b), (p2a p2b p3a p3b) -> (p0 p1 p2 p3), each the sum of its pair.
__m128i pairSums(__m128i first, __m128i second) {
    __m128 f = _mm_castsi128_ps(first), s = _mm_castsi128_ps(second);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(f, s, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(f, s, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Four pixels of luma as 32-bit values.
__m128i luma4(__m128i pixels, __m128i w, __m128i bias) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = pairSums(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), w), _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), w));
    return _mm_srai_epi32(_mm_add_epi32(sums, bias), shift);
}

// 16 pixels a step from x on; what is left goes through the plain code. Returns where that starts.
int lumaRowSSE2(const std::uint8_t* in, std::uint8_t* out, int width, int x = 0) {
    const __m128i w = weights(yB, yG, yR), bias = _mm_set1_epi32(lumaBias);
    for (; x + 16 <= width; x += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(in + 4 * x);
        __m128i a = luma4(_mm_loadu_si128(p), w, bias), b = luma4(_mm_loadu_si128(p + 1), w, bias);
        __m128i c = luma4(_mm_loadu_si128(p + 2), w, bias), d = luma4(_mm_loadu_si128(p + 3), w, bias);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
    return x;
}

#if defined(__x86_64__)
// Luma 32 pixels a step where the processor has AVX2: the SSE2 steps on
// 256-bit registers, each 128-bit half holding four of every eight pixels in order.
__attribute__((target("avx2"))) int lumaRowAVX2(const std::uint8_t* in, std::uint8_t* out, int width) {
    const __m256i w = _mm256_set_epi16(0, yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB);
    const __m256i bias = _mm256_set1_epi32(lumaBias), zero = _mm256_setzero_si256();
    // Of the bytes packed below, the 4-byte groups in pixel order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto luma8 = [&](const std::uint8_t* p) __attribute__((target("avx2"))) {
        __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256 lo = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), w));
        __m256 hi = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), w));
        __m256i sums = _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                        _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
        return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), shift); // pixels 0-3 | 4-7
    };
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* p = in + 4 * x;
        __m256i a = luma8(p), b = luma8(p + 32), c = luma8(p + 64), d = luma8(p + 96);
        __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return x;
}

// Chroma likewise: 16 blocks (32 pixels of two rows) a step from block 0; returns the first left.
__attribute__((target("avx2"))) int chromaRowAVX2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                                                  int count) {
    const __m256i wu = _mm256_set_epi16(0, uR, uG, uB, 0, uR, uG, uB, 0, uR, uG, uB, 0, uR, uG, uB);
    const __m256i wv = _mm256_set_epi16(0, vR, vG, vB, 0, vR, vG, vB, 0, vR, vG, vB, 0, vR, vG, vB);
    const __m256i bias = _mm256_set1_epi32(chromaBias);
    const __m256i zero = _mm256_setzero_si256(), order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Eight pixels of two rows: the sums of blocks 0, 1 | 2, 3.
    auto blockSums = [&](const std::uint8_t* t, const std::uint8_t* b) __attribute__((target("avx2"))) {
        __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
        __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        __m256i left = _mm256_add_epi16(_mm256_unpacklo_epi8(upper, zero), _mm256_unpacklo_epi8(lower, zero));
        __m256i right = _mm256_add_epi16(_mm256_unpackhi_epi8(upper, zero), _mm256_unpackhi_epi8(lower, zero));
        left = _mm256_add_epi16(left, _mm256_srli_si256(left, 8));
        right = _mm256_add_epi16(right, _mm256_srli_si256(right, 8));
        return _mm256_unpacklo_epi64(left, right);
    };
    auto channel = [&](__m256i w, __m256i x, __m256i y) __attribute__((target("avx2"))) {
        __m256 f = _mm256_castsi256_ps(_mm256_madd_epi16(x, w)), g = _mm256_castsi256_ps(_mm256_madd_epi16(y, w));
        __m256i sums = _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(f, g, _MM_SHUFFLE(2, 0, 2, 0))),
                                        _mm256_castps_si256(_mm256_shuffle_ps(f, g, _MM_SHUFFLE(3, 1, 3, 1))));
        return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), shift + 2);
    };
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const std::uint8_t* t = top + 8 * i;
        const std::uint8_t* b = bottom + 8 * i;
        __m256i s0 = blockSums(t, b), s1 = blockSums(t + 32, b + 32), s2 = blockSums(t + 64, b + 64),
                s3 = blockSums(t + 96, b + 96);
        __m256i u0 = channel(wu, s0, s1), v0 = channel(wv, s0, s1); // blocks 0 1 4 5 | 2 3 6 7
        __m256i u1 = channel(wu, s2, s3), v1 = channel(wv, s2, s3); // blocks 8 9 12 13 | 10 11 14 15
        __m256i first = _mm256_packs_epi32(_mm256_unpacklo_epi32(u0, v0), _mm256_unpackhi_epi32(u0, v0));
        __m256i second = _mm256_packs_epi32(_mm256_unpacklo_epi32(u1, v1), _mm256_unpackhi_epi32(u1, v1));
        __m256i bytes = _mm256_packus_epi16(first, second);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return i;
}

const bool hasAVX2 = __builtin_cpu_supports("avx2");
#endif

// The b g r x sums of the two 2 x 2 blocks of four pixels of two rows, as 16-bit lanes.
__m128i blockSums(__m128i top, __m128i bottom) {
    const __m128i zero = _mm_setzero_si128();
    __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    left = _mm_add_epi16(left, _mm_srli_si128(left, 8));
    right = _mm_add_epi16(right, _mm_srli_si128(right, 8));
    return _mm_unpacklo_epi64(left, right);
}

// Eight blocks (16 pixels of two rows) a step, written as Cb Cr pairs. Returns the first block
// left for the plain code.
int chromaRowSSE2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int count, int i = 0) {
    const __m128i wu = weights(uB, uG, uR), wv = weights(vB, vG, vR), bias = _mm_set1_epi32(chromaBias);
    for (; i + 8 <= count; i += 8) {
        const auto* t = reinterpret_cast<const __m128i*>(top + 8 * i);
        const auto* b = reinterpret_cast<const __m128i*>(bottom + 8 * i);
        __m128i s0 = blockSums(_mm_loadu_si128(t), _mm_loadu_si128(b));         // blocks 0, 1
        __m128i s1 = blockSums(_mm_loadu_si128(t + 1), _mm_loadu_si128(b + 1)); // blocks 2, 3
        __m128i s2 = blockSums(_mm_loadu_si128(t + 2), _mm_loadu_si128(b + 2));
        __m128i s3 = blockSums(_mm_loadu_si128(t + 3), _mm_loadu_si128(b + 3));
        auto channel = [&](__m128i w, __m128i x, __m128i y) {
            return _mm_srai_epi32(_mm_add_epi32(pairSums(_mm_madd_epi16(x, w), _mm_madd_epi16(y, w)), bias), shift + 2);
        };
        __m128i u0 = channel(wu, s0, s1), v0 = channel(wv, s0, s1); // blocks 0-3
        __m128i u1 = channel(wu, s2, s3), v1 = channel(wv, s2, s3); // blocks 4-7
        __m128i first = _mm_packs_epi32(_mm_unpacklo_epi32(u0, v0), _mm_unpackhi_epi32(u0, v0));
        __m128i second = _mm_packs_epi32(_mm_unpacklo_epi32(u1, v1), _mm_unpackhi_epi32(u1, v1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packus_epi16(first, second));
    }
    return i;
}
#endif

} // namespace

void bgrxToNV12(const std::uint8_t* bgrx, std::size_t bgrxStride, PixelBuffer& picture, int left, int top, int right,
                int bottom) {
    auto evenBelow = [](int v, int limit) { return std::clamp(v, 0, limit) / 2 * 2; };
    auto evenAbove = [](int v, int limit) {
        v = std::clamp(v, 0, limit);
        return std::min(limit, v + v % 2);
    };
    left = evenBelow(left, picture.width()), right = evenAbove(right, picture.width());
    top = evenBelow(top, picture.height()), bottom = evenAbove(bottom, picture.height());
    const int width = right - left;
    if (width <= 0) return;
    for (int y = top; y < bottom; y += 2) {
        const std::uint8_t* in = bgrx + static_cast<std::size_t>(y) * bgrxStride + 4 * static_cast<std::size_t>(left);
        const std::uint8_t* below = y + 1 < picture.height() ? in + bgrxStride : in;
        std::uint8_t* luma = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0) + left;
        std::uint8_t* chroma = picture.plane(1) + static_cast<std::ptrdiff_t>(y / 2) * picture.stride(1) + left;
        int lumaFrom = 0, chromaFrom = 0;
#if defined(__SSE2__)
        auto fastLuma = [&](const std::uint8_t* row, std::uint8_t* to) {
            int from = 0;
#if defined(__x86_64__)
            if (hasAVX2) from = lumaRowAVX2(row, to, width);
#endif
            return lumaRowSSE2(row, to, width, from);
        };
        lumaFrom = fastLuma(in, luma);
        if (y + 1 < bottom) fastLuma(below, luma + picture.stride(0));
        int blocksFrom = 0;
#if defined(__x86_64__)
        if (hasAVX2) blocksFrom = chromaRowAVX2(in, below, chroma, width / 2);
#endif
        chromaFrom = chromaRowSSE2(in, below, chroma, width / 2, blocksFrom);
#endif
        lumaRow(in, luma, lumaFrom, width);
        if (y + 1 < bottom) lumaRow(below, luma + picture.stride(0), lumaFrom, width);
        chromaRow(in, below, chroma, chromaFrom, width / 2);
    }
}

} // namespace ov
