#include "OVCore/VideoFragmentHeader.hpp"

namespace ov {

void VideoFragmentHeader::encode(ByteWriter& w) const {
    w.u32(frameId);
    w.u16(fragIndex);
    w.u16(fragCount);
    w.u8(raw(codec));
    w.u8(isKeyframe ? 1 : 0);
    w.u8(fecGroup);
    w.u64(captureNs);
    w.u64(encodedNs);
    w.u64(sentNs);
}

Bytes VideoFragmentHeader::encode() const {
    ByteWriter w(size);
    encode(w);
    return std::move(w).data();
}

VideoFragmentHeader VideoFragmentHeader::decode(ByteReader& r) {
    VideoFragmentHeader h;
    h.frameId = r.u32();
    h.fragIndex = r.u16();
    h.fragCount = r.u16();
    const std::uint8_t codecByte = r.u8();
    h.isKeyframe = r.u8() != 0;
    h.fecGroup = r.u8();
    h.captureNs = r.u64();
    h.encodedNs = r.u64();
    h.sentNs = r.u64();

    auto codec = videoCodec(codecByte);
    if (!codec) throw OVError::invalid("codec");
    h.codec = *codec;
    if (h.fragCount == 0 || int{h.fragIndex} >= int{h.fragCount} + h.parityCount()) {
        throw OVError::invalid("fragment index");
    }
    return h;
}

VideoFragmentHeader VideoFragmentHeader::decode(ByteView bytes) {
    ByteReader r(bytes);
    return decode(r);
}

} // namespace ov
