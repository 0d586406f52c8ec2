#include "OVHostKit/HostConfig.hpp"

#include <array>
#include <cstdio>

#include "OVCore/Crypto.hpp"
#include "OVCore/TransferEngine.hpp"

namespace ov {

std::string HostConfig::randomPin() {
    // Rejection sampling: of the 2^32 values of four random bytes, those from the largest multiple
    // of 1,000,000 upwards are drawn again, so that every PIN is equally likely.
    constexpr std::uint64_t range = 1'000'000;
    constexpr std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    std::uint64_t value = limit;
    while (value >= limit) {
        std::array<std::uint8_t, 4> bytes{};
        crypto::randomBytes(bytes);
        value = std::uint64_t{bytes[0]} << 24 | std::uint64_t{bytes[1]} << 16 | std::uint64_t{bytes[2]} << 8 | bytes[3];
    }
    char text[8];
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(value % range));
    return text;
}

std::filesystem::path HostConfig::defaultDownloadsDirectory() { return TransferEngine::downloadsFolder(); }

} // namespace ov
