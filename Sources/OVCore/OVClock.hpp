#pragma once

#include <cstdint>

namespace ov {

// The one clock of the system: nanoseconds of CLOCK_MONOTONIC, which counts from boot, does not
// advance while the machine is suspended and is never adjusted by time-of-day changes.
namespace OVClock {
std::uint64_t nowNs();
}

// Nanoseconds as floating-point milliseconds.
inline double ms(std::int64_t ns) { return static_cast<double>(ns) / 1'000'000.0; }

} // namespace ov
