#pragma once

#include <cstdint>
#include <vector>

#include "Fixtures/Recorder.hpp"
#include "OVHostKit/FrameSource.hpp"
#include "OVHostKit/VideoEncoder.hpp"

namespace ov::test {

// A screen-like picture: a grey ramp with a field of dark strokes, a white bar that moves 12
// pixels per frame, and colour. In nv24 the right half carries colour that changes from one pixel
// to the next (what 4:2:0 cannot keep); elsewhere colour changes smoothly.
PixelBufferRef makePicture(PixelFormat format, int width, int height, int frame);

// Encodes the pictures one after the other, each once the previous one came out (the encoder's
// onOutput adds to outputs); what came out for them.
std::vector<VideoEncoder::Output> encodeInTurn(VideoEncoder& encoder, Recorder<VideoEncoder::Output>& outputs,
                                               const std::vector<PixelBufferRef>& pictures, std::uint64_t firstNs = 1000);

} // namespace ov::test
