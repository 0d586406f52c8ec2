#pragma once

#include <cstddef>
#include <cstdint>

#include "OVHostKit/FrameSource.hpp"

namespace ov {

// The colour conversion of the screen capture's usual case: full-range 8-bit RGB as B G R X bytes
// (what a 24-bit X screen gives on a little-endian machine) into BT.601 video-range nv12 of the
// same size, each chroma sample from the mean of its 2 x 2 block. libyuv does the work (its SIMD
// rows, about 0.6 ms for the whole of 1080p on one core); BT.601 is the one matrix it converts RGB
// with, so it is the matrix every conversion of the host uses and the one the stream signals.
//
// Converts columns [left, right) of rows [top, bottom) of bgrx (a picture of the same size, rows
// of bgrxStride bytes) into the same place of picture, which must be nv12. The rectangle is
// widened to even edges, so that it covers whole chroma blocks, and clipped to the picture.
// The picture's width and height are even (every PixelBuffer a source makes is).
void bgrxToNV12(const std::uint8_t* bgrx, std::size_t bgrxStride, PixelBuffer& picture, int left, int top, int right,
                int bottom);

} // namespace ov
