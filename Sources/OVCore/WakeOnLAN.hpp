#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVCore/Bytes.hpp"

namespace ov {

// Wakes a sleeping host on the local network with the standard magic packet:
//   0        6                                        102
//   +--------+----------------------------------------+
//   | FF x 6 | MAC address (6 bytes), 16 times over   |
//   +--------+----------------------------------------+
// sent as one UDP datagram to ports 9 and 7 of the limited broadcast address 255.255.255.255 and
// of every broadcast address the host reported.
namespace WakeOnLAN {

constexpr std::size_t macLength = 6;
constexpr std::size_t macRepeats = 16;
constexpr std::size_t packetLength = 6 + macLength * macRepeats;
constexpr std::uint32_t limitedBroadcast = 0xFFFFFFFF;
constexpr std::uint16_t ports[] = {9, 7}; // discard, then echo

// 6 x 0xFF, then the first (up to) six bytes of mac, 16 times.
Bytes magicPacket(ByteView mac);

// Sends the packet to each distinct destination (255.255.255.255 and the broadcasts, host byte
// order) on port 9 and then 7; returns how many datagrams went out whole. A MAC that is not six
// bytes, or is all zero, sends nothing and gives 0, as does a socket that cannot be opened.
int wake(ByteView mac, const std::vector<std::uint32_t>& broadcasts);

// Each byte as two lower-case hexadecimal digits, joined by ":" (any length).
std::string format(ByteView mac);

// The bytes of "00:1a:2b:3c:4d:5e": pieces between colons (empty ones dropped) read as
// hexadecimal 0...255, pieces that are not skipped; a result only when exactly six remain.
std::optional<Bytes> parse(std::string_view text);

} // namespace WakeOnLAN
} // namespace ov
