#include "OVCore/KnownHosts.hpp"

#include <cmath>
#include <limits>

#include "OVCore/WakeOnLAN.hpp"

namespace ov::KnownHosts {

namespace {

// A JSON number as an unsigned 32-bit value, wrapping as a 32-bit conversion does; nothing for a
// value that is not a number.
std::optional<std::uint32_t> toUInt32(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 0x1p63) return std::nullopt;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
    }
    return std::nullopt;
}

} // namespace

bool save(std::string_view hostID, ByteView mac, const std::vector<std::uint32_t>& broadcasts, UserDefaults& defaults) {
    // One step under the store's lock: two sessions saving at once keep both hosts.
    return defaults.update(defaultsKey, [&](nlohmann::json hosts) {
        if (!hosts.is_object()) hosts = nlohmann::json::object();
        hosts[std::string(hostID)] = {{"mac", WakeOnLAN::format(mac)}, {"broadcasts", broadcasts}};
        return hosts;
    });
}

std::optional<WakeInfo> wakeInfo(std::string_view hostID, const UserDefaults& defaults) {
    auto hosts = defaults.value(defaultsKey);
    if (!hosts.is_object()) return std::nullopt;
    auto entry = hosts.find(hostID);
    if (entry == hosts.end() || !entry->is_object()) return std::nullopt;
    auto mac = entry->find("mac");
    if (mac == entry->end() || !mac->is_string()) return std::nullopt;
    auto bytes = WakeOnLAN::parse(mac->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;

    WakeInfo info{std::move(*bytes), {}};
    auto list = entry->find("broadcasts");
    if (list != entry->end() && list->is_array()) {
        std::vector<std::uint32_t> numbers;
        for (const auto& item : *list) {
            auto n = toUInt32(item);
            if (!n) { numbers.clear(); break; } // a list with a non-number is not a list of numbers
            numbers.push_back(*n);
        }
        info.broadcasts = std::move(numbers);
    }
    return info;
}

} // namespace ov::KnownHosts
