#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "OVCore/ByteCodec.hpp"

namespace ov {

// An IPv4 address and UDP port; ip in host order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
// On the wire: ip 4 bytes, port 2 bytes, big-endian.
struct Endpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;

    Endpoint() = default;
    Endpoint(std::uint32_t ip, std::uint16_t port) : ip(ip), port(port) {}
    explicit Endpoint(const sockaddr_in& address);

    // "a.b.c.d:port" only; host names are not resolved here.
    static std::optional<Endpoint> parse(std::string_view text);
    static Endpoint read(ByteReader& reader);
    void write(ByteWriter& writer) const;

    std::string ipString() const;
    std::string description() const; // "192.168.1.20:9000", the text form everywhere
    sockaddr_in sockaddr() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// Every IPv4 address of an interface that is up and not loopback, in the order listed, without
// duplicates; empty when the interfaces cannot be read.
std::vector<std::uint32_t> localIPv4Addresses();

} // namespace ov

template <>
struct std::hash<ov::Endpoint> {
    std::size_t operator()(const ov::Endpoint& e) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{e.ip} << 16) | e.port);
    }
};
