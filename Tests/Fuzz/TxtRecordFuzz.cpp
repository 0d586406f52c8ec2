// TXT records come from any host on the local network.
#include <cstddef>
#include <cstdint>

#include "OVCore/OVError.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/TxtRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto entries = ov::TxtRecord::decode({data, size});
        std::vector<std::pair<std::string, std::string>> again;
        for (const auto& [key, value] : entries) again.emplace_back(key, ov::Text::decodeLenient(value));
        // What we write from what we read must read back to the same keys.
        auto reread = ov::TxtRecord::decode(ov::TxtRecord::encode(again));
        for (const auto& [key, value] : entries) {
            if (!reread.contains(key)) __builtin_trap();
        }
    } catch (const ov::OVError&) {
    }
    return 0;
}
