// VideoDecoder::decode on arbitrary frames: the first byte picks the codec (low bit: 0 H.264,
// 1 HEVC), the rest is an EncodedFrame's byte form. Whatever arrives, the decoder refuses it or
// decodes it; it never crashes, and the completion runs only for an accepted frame, once.
#include <cstdlib>

#include "OVClientKit/VideoDecoder.hpp"
#include "OVCore/OVError.hpp"

using namespace ov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static VideoDecoder* decoder = [] {
        auto* d = new VideoDecoder;
        d->setMaxPixels(1920 * 1088); // keeps the fuzzer's memory bounded
        return d;
    }();
    if (size < 1) return 0;
    VideoCodec codec = (data[0] & 1) ? VideoCodec::hevc : VideoCodec::h264;
    EncodedFrame frame;
    try {
        frame = EncodedFrame::decode(ByteView(data + 1, size - 1));
    } catch (const OVError&) {
        return 0;
    }
    int calls = 0;
    bool accepted = decoder->decode(frame, codec, 1, [&](std::shared_ptr<const DecodedImage> image) {
        ++calls;
        if (image && (image->width() < 1 || image->height() < 1)) std::abort();
    });
    if (calls != (accepted ? 1 : 0)) std::abort();
    return 0;
}
