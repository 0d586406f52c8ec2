#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "OVCore/Bytes.hpp"

namespace ov {

// TURN ChannelData (RFC 5766, section 11): payload to or from a peer over a bound channel.
//
//   0           2           4
//   +-----------+-----------+------------------+
//   | channel   | length    | payload (length) |
//   +-----------+-----------+------------------+
//   channel 0x4000-0x7FFE, so the first byte is 0x40-0x7F (STUN's is below 0x40).
//   We write no padding after the payload and ignore whatever follows it when reading.
namespace ChannelData {

constexpr std::size_t headerSize = 4;

// At least a header and the first byte in 0x40-0x7F.
bool isChannelData(ByteView datagram);
// The frame for a payload of at most 65,535 bytes (the caller's limit).
Bytes encode(std::uint16_t channel, ByteView payload);
// (channel, payload), or nothing when the header or the stated payload is cut short. The channel
// number is not range-checked here.
std::optional<std::pair<std::uint16_t, Bytes>> decode(ByteView datagram);

} // namespace ChannelData
} // namespace ov
