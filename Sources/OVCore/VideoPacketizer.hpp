#pragma once

#include <cstdint>
#include <vector>

#include "OVCore/Packet.hpp"

namespace ov {

// One video packet of a frame and its fragment index.
struct VideoFragmentPacket {
    std::uint16_t index = 0;
    Bytes packet; // a whole encoded Packet::Video
    friend bool operator==(const VideoFragmentPacket&, const VideoFragmentPacket&) = default;
};

// Parity fragment payload, after the fragment header:
//   +------------+-------------------------------------------------------------+
//   | length XOR | chunkSize bytes: XOR of the group's data fragments          |
//   +------------+-------------------------------------------------------------+
//   length XOR: 2 bytes, XOR of the payload lengths of the group's data fragments; each
//   fragment is zero-extended to chunkSize. Group k covers data fragments k*g ... k*g + g - 1
//   (the last group may be shorter) and has index fragCount + k.
//
// Cuts a frame's bytes (EncodedFrame::encode) into data fragments of at most chunkSize bytes,
// with one XOR parity fragment per group of fecGroup of them (fecGroup <= 0: no parity; above
// 255: 255). The list is in sending order: data fragments by index, each parity fragment right
// after the last data fragment of its group. An empty payload still makes one empty fragment.
//
// Throws OVError::invalid("chunk size") for chunkSize < 1 and invalid("fragment count") when
// the frame needs more than 65535 fragments without parity or 32767 with it.
std::vector<VideoFragmentPacket> packetizeVideoFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe,
                                                     int fecGroup, std::uint64_t captureNs, std::uint64_t encodedNs,
                                                     std::uint64_t sentNs, ByteView payload,
                                                     int chunkSize = maxVideoChunk);

} // namespace ov
