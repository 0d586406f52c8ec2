#include "OVCore/Endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace ov {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

Endpoint::Endpoint(const sockaddr_in& address) : ip(ntohl(address.sin_addr.s_addr)), port(ntohs(address.sin_port)) {}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    auto pieces = split(text, ':');
    if (pieces.size() != 2) return std::nullopt;
    auto port = decimal<std::uint16_t>(pieces[1]);
    if (!port) return std::nullopt;
    std::vector<std::uint64_t> octets;
    for (auto piece : split(pieces[0], '.')) {
        if (auto n = decimal<std::uint64_t>(piece)) octets.push_back(*n);
    }
    if (octets.size() != 4 || std::ranges::any_of(octets, [](auto o) { return o > 255; })) return std::nullopt;
    return Endpoint(static_cast<std::uint32_t>(octets[0] << 24 | octets[1] << 16 | octets[2] << 8 | octets[3]), *port);
}

Endpoint Endpoint::read(ByteReader& reader) {
    if (reader.remaining() < 6) throw OVError::truncated();
    auto ip = reader.u32();
    return {ip, reader.u16()};
}

void Endpoint::write(ByteWriter& writer) const {
    writer.u32(ip);
    writer.u16(port);
}

std::string Endpoint::ipString() const {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string Endpoint::description() const { return ipString() + ":" + std::to_string(port); }

sockaddr_in Endpoint::sockaddr() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

std::vector<std::uint32_t> localIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<std::uint32_t> addresses;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (std::ranges::find(addresses, ip) == addresses.end()) addresses.push_back(ip);
    }
    return addresses;
}

} // namespace ov
