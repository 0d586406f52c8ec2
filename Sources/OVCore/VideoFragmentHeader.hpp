#pragma once

#include <cstddef>
#include <cstdint>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/VideoCodec.hpp"

namespace ov {

// The header in front of every data and parity fragment of a video frame:
//   0         4           6           8       9     10         11          19          27       35
//   +---------+-----------+-----------+-------+-----+----------+-----------+-----------+--------+
//   | frameId | fragIndex | fragCount | codec | key | fecGroup | captureNs | encodedNs | sentNs |
//   +---------+-----------+-----------+-------+-----+----------+-----------+-----------+--------+
//   Data fragments have indices 0 ... fragCount-1, parity fragments fragCount ... fragCount +
//   parityCount - 1; fecGroup is the number of data fragments per parity group (0: no parity).
//   Times are the host's OVClock.
struct VideoFragmentHeader {
    static constexpr std::size_t size = 35;

    std::uint32_t frameId = 0;
    std::uint16_t fragIndex = 0;
    std::uint16_t fragCount = 0;
    VideoCodec codec = VideoCodec::hevc;
    bool isKeyframe = false;
    std::uint8_t fecGroup = 0;
    std::uint64_t captureNs = 0;
    std::uint64_t encodedNs = 0;
    std::uint64_t sentNs = 0;

    bool isParity() const { return fragIndex >= fragCount; }
    // ceil(fragCount / fecGroup), 0 without parity.
    int parityCount() const { return fecGroup == 0 ? 0 : (fragCount + fecGroup - 1) / fecGroup; }

    void encode(ByteWriter& writer) const;
    Bytes encode() const;
    // Reads the 35 bytes, then checks them: throws OVError truncated, invalid("codec"), or
    // invalid("fragment index") for fragCount 0 or an index past the frame's parity fragments.
    static VideoFragmentHeader decode(ByteReader& reader);
    static VideoFragmentHeader decode(ByteView bytes);

    friend bool operator==(const VideoFragmentHeader&, const VideoFragmentHeader&) = default;
};

} // namespace ov
