#include "OVHostKit/RGBToYUV.hpp"

#include <algorithm>

#include <libyuv/convert_from_argb.h>

namespace ov {

void bgrxToNV12(const std::uint8_t* bgrx, std::size_t bgrxStride, PixelBuffer& picture, int left, int top, int right,
                int bottom) {
    auto evenBelow = [](int v, int limit) { return std::clamp(v, 0, limit) / 2 * 2; };
    auto evenAbove = [](int v, int limit) {
        v = std::clamp(v, 0, limit);
        return std::min(limit, v + v % 2);
    };
    left = evenBelow(left, picture.width()), right = evenAbove(right, picture.width());
    top = evenBelow(top, picture.height()), bottom = evenAbove(bottom, picture.height());
    if (right <= left || bottom <= top) return;
    // libyuv's "ARGB" is the 32-bit word A R G B, so B G R A in memory: the X screen's bytes.
    const std::uint8_t* in = bgrx + static_cast<std::size_t>(top) * bgrxStride + 4 * static_cast<std::size_t>(left);
    std::uint8_t* luma = picture.plane(0) + static_cast<std::ptrdiff_t>(top) * picture.stride(0) + left;
    std::uint8_t* chroma = picture.plane(1) + static_cast<std::ptrdiff_t>(top / 2) * picture.stride(1) + left;
    libyuv::ARGBToNV12(in, static_cast<int>(bgrxStride), luma, picture.stride(0), chroma, picture.stride(1), right - left,
                       bottom - top);
}

} // namespace ov
