#include "OVCore/PeerPath.hpp"

#include <charconv>

#include "OVCore/UDPSocket.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

std::string PeerPath::description() const {
    struct Describe {
        std::string operator()(const DirectPath& p) const { return "direct " + p.peer.description(); }
        std::string operator()(const RelayPath& p) const { return "relay via " + p.server.description(); }
        std::string operator()(const TurnPath& p) const { return "TURN relay \u2192 " + p.peer.description(); }
    };
    return std::visit(Describe{}, cases());
}

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

} // namespace

std::pair<Bytes, PeerPath> classify(Bytes datagram, const sockaddr_in& sender, const std::optional<Endpoint>& rendezvous) {
    Endpoint from(sender);
    // Only the server we were told to use may speak for a peer: from anyone else a relay datagram
    // is what it looks like, a datagram from that sender.
    if (rendezvous && from == *rendezvous && Wire::peekType(datagram) == static_cast<std::uint8_t>(WireType::relay)) {
        try {
            auto wire = Wire::decode(datagram);
            if (auto* relay = std::get_if<Wire::Relay>(&wire.message)) {
                return {std::move(relay->inner), PeerPath::relay(from, relay->nonce)};
            }
        } catch (const OVError&) {
            // A relay datagram cut short is delivered as it came.
        }
    }
    return {std::move(datagram), PeerPath::direct(from)};
}

Endpoint resolveEndpoint(std::string_view text, std::uint16_t defaultPort) {
    // Split at the first colon that ends a piece, dropping empty pieces: "host:" is "host", ":7000"
    // and "::7000" are the one piece "7000", "::" is nothing, "host:7000:1" is "host" and "7000:1".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (pieces.empty()) {
        auto colon = text.find(':', start);
        if (colon == std::string_view::npos) break;
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));

    if (pieces.empty()) throw SocketError::resolve("");
    std::uint16_t port = defaultPort;
    if (pieces.size() > 1) port = parsePort(pieces[1]).value_or(defaultPort);
    return Endpoint(UDPSocket::resolve(std::string(pieces[0]), port));
}

std::vector<Endpoint> localCandidates(std::uint16_t port) {
    std::vector<Endpoint> candidates;
    for (auto ip : localIPv4Addresses()) candidates.emplace_back(ip, port);
    return candidates;
}

} // namespace ov
