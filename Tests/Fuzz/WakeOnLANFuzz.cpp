// MAC address texts come from the known-hosts file and from what users type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OVCore/WakeOnLAN.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto mac = ov::WakeOnLAN::parse(text)) {
        if (mac->size() != ov::WakeOnLAN::macLength) __builtin_trap();
        // What format writes, parse reads back unchanged.
        if (ov::WakeOnLAN::parse(ov::WakeOnLAN::format(*mac)) != mac) __builtin_trap();
        if (ov::WakeOnLAN::magicPacket(*mac).size() != ov::WakeOnLAN::packetLength) __builtin_trap();
    }
    return 0;
}
