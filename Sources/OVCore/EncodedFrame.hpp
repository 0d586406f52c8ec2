#pragma once

#include <cstddef>
#include <vector>

#include "OVCore/ByteCodec.hpp"

namespace ov {

// One compressed video frame as its fragments carry it:
//   +-------+---------------------------------------+--------------------+
//   | count | count x (length 2 | parameter set)    | sample to the end  |
//   +-------+---------------------------------------+--------------------+
//   count: 1 byte, 0 ... 255; length: big-endian, 0 ... 65535; the sample may be empty.
struct EncodedFrame {
    static constexpr std::size_t maxParameterSets = 0xFF;
    static constexpr std::size_t maxParameterSetBytes = 0xFFFF;

    std::vector<Bytes> parameterSets; // what the decoder needs before this frame; often none
    Bytes sample;                     // the encoder's length-prefixed NAL units, unchanged

    // Refuses what the layout cannot hold, rather than writing a frame the reader would take
    // apart differently: throws OVError::invalid("parameter sets") for more than 255 sets and
    // invalid("parameter set") for one longer than 65535 bytes.
    Bytes encode() const;
    // Throws OVError::truncated when a set runs past the end; everything after the sets is the
    // sample.
    static EncodedFrame decode(ByteView bytes);

    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

} // namespace ov
