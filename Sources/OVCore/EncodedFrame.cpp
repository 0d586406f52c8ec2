#include "OVCore/EncodedFrame.hpp"

#include <algorithm>

namespace ov {

namespace {
constexpr std::size_t encodeSlack = 128; // room for the count and the sets in front of the sample
}

Bytes EncodedFrame::encode() const {
    if (parameterSets.size() > maxParameterSets) throw OVError::invalid("parameter sets");
    std::size_t setBytes = 0;
    for (const auto& set : parameterSets) {
        if (set.size() > maxParameterSetBytes) throw OVError::invalid("parameter set");
        setBytes += 2 + set.size();
    }
    ByteWriter w(sample.size() + std::max(encodeSlack, 1 + setBytes));
    w.u8(static_cast<std::uint8_t>(parameterSets.size()));
    for (const auto& set : parameterSets) {
        w.u16(static_cast<std::uint16_t>(set.size()));
        w.bytes(set);
    }
    w.bytes(sample);
    return std::move(w).data();
}

EncodedFrame EncodedFrame::decode(ByteView bytes) {
    ByteReader r(bytes);
    EncodedFrame frame;
    std::size_t count = r.u8();
    frame.parameterSets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = r.u16();
        frame.parameterSets.push_back(r.bytes(static_cast<std::ptrdiff_t>(length)));
    }
    frame.sample = r.rest();
    return frame;
}

} // namespace ov
