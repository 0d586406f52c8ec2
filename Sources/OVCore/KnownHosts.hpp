#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/UserDefaults.hpp"

namespace ov {

// The hosts this program has reached, remembered for Wake-on-LAN in its user defaults under
// "orvane.knownHosts":
//   { "ABCDE-FGHJK": { "mac": "00:1a:2b:3c:4d:5e", "broadcasts": [3232236031, ...] }, ... }
// keyed by the formatted host ID; "broadcasts" holds each IPv4 broadcast address as one number in
// host byte order, in the order the host sent them. Entries are never aged; a newer save for the
// same ID replaces its entry.
namespace KnownHosts {

inline constexpr const char* defaultsKey = "orvane.knownHosts";

struct WakeInfo {
    Bytes mac;
    std::vector<std::uint32_t> broadcasts;
    friend bool operator==(const WakeInfo&, const WakeInfo&) = default;
};

// Records the host's MAC and broadcast addresses; false when the defaults could not be written.
bool save(std::string_view hostID, ByteView mac, const std::vector<std::uint32_t>& broadcasts,
          UserDefaults& defaults = UserDefaults::standard());

// What save stored for the ID: nothing when the entry is missing or its "mac" does not parse; a
// missing or malformed "broadcasts" gives an empty list (the packet then goes to 255.255.255.255).
std::optional<WakeInfo> wakeInfo(std::string_view hostID, const UserDefaults& defaults = UserDefaults::standard());

} // namespace KnownHosts
} // namespace ov
