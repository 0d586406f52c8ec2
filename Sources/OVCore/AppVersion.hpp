#pragma once

#include <string_view>

namespace ov {

// The version of every program of the system: update check, start-up lines, version output and
// banners of both tools, the LAN advertisement.
inline constexpr std::string_view ovAppVersion = "0.5.0";

} // namespace ov
