#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <netinet/in.h>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov {

// The rendezvous server's UDP port when a server is given without one.
constexpr std::uint16_t defaultRendezvousPort = 21116;
// The host's UDP port unless configured otherwise, and the port of a host address typed without one.
constexpr std::uint16_t defaultHostPort = 9000;
// The STUN/TURN port when a TURN server is given without one.
constexpr std::uint16_t defaultTurnPort = 3478;

// Straight to the peer's address (after hole punching, or on the local network).
struct DirectPath {
    Endpoint peer;
    friend bool operator==(const DirectPath&, const DirectPath&) = default;
};
// Through the rendezvous server, which pairs the two sides by the nonce of the client's connect.
struct RelayPath {
    Endpoint server;
    std::uint64_t nonce = 0;
    friend bool operator==(const RelayPath&, const RelayPath&) = default;
};
// Through our TURN allocation: datagrams go to and come from the TURN server; peer is the other
// side's address as the TURN server sees it.
struct TurnPath {
    Endpoint peer;
    friend bool operator==(const TurnPath&, const TurnPath&) = default;
};

// How a peer is reached: the key of the host's sessions and of the viewer's path probes, and the
// address of every datagram sent (Transport does the wrapping).
class PeerPath : public std::variant<DirectPath, RelayPath, TurnPath> {
public:
    using variant::variant;

    static PeerPath direct(Endpoint peer) { return DirectPath{peer}; }
    static PeerPath relay(Endpoint server, std::uint64_t nonce) { return RelayPath{server, nonce}; }
    static PeerPath turn(Endpoint peer) { return TurnPath{peer}; }

    // "direct 192.168.1.20:9000", "relay via 198.51.100.7:21116" (the nonce is not shown),
    // "TURN relay → 203.0.113.5:50000".
    std::string description() const;
    // Through either relay; a relayed path's round trip is weighed against direct ones.
    bool isRelay() const { return !std::holds_alternative<DirectPath>(*this); }

    const std::variant<DirectPath, RelayPath, TurnPath>& cases() const { return *this; }
    friend bool operator==(const PeerPath& a, const PeerPath& b) { return a.cases() == b.cases(); }
};

// A received datagram as (payload, path): a relay datagram that comes from the configured
// rendezvous server is unwrapped to its inner datagram on a relay path; anything else (also a
// relay datagram from any other sender, or one that does not decode) is the datagram itself on a
// direct path from its sender. Never fails.
std::pair<Bytes, PeerPath> classify(Bytes datagram, const sockaddr_in& sender, const std::optional<Endpoint>& rendezvous);

// A host address as a user types it: a name or dotted address, optionally ":" and a port (a port
// that does not parse gives defaultPort). Blocks while a name is looked up. Throws
// SocketError::resolve with the host text (empty when the text names no host).
Endpoint resolveEndpoint(std::string_view text, std::uint16_t defaultPort);

// Every local IPv4 address (localIPv4Addresses, in its order) with the given port.
std::vector<Endpoint> localCandidates(std::uint16_t port);

} // namespace ov

template <>
struct std::hash<ov::PeerPath> {
    std::size_t operator()(const ov::PeerPath& path) const noexcept {
        std::size_t h = std::hash<std::size_t>{}(path.index());
        auto mix = [&h](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
        std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, ov::RelayPath>) {
                    mix(std::hash<ov::Endpoint>{}(p.server));
                    mix(std::hash<std::uint64_t>{}(p.nonce));
                } else {
                    mix(std::hash<ov::Endpoint>{}(p.peer));
                }
            },
            path.cases());
        return h;
    }
};
