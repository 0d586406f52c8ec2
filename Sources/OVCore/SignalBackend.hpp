#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "OVCore/Endpoint.hpp"

namespace ov {

// The built-in signaling service and TURN server: names under the reserved "example" domain, so
// that nothing real is contacted unless a deployment names its own service. ORVANE_SERVER and
// ORVANE_TURN_HOST override them at run time.
inline constexpr std::string_view builtInSignalServer = "https://signal.orvane.example";
inline constexpr std::string_view builtInTurnHost = "turn.orvane.example";
constexpr std::uint16_t cloudflareTurnPort = 3478;

// The signaling server used when no option names one: ORVANE_SERVER when it is set (an empty
// value, which means no server, included), else the built-in service.
std::string defaultSignalServer();
// The STUN/TURN server's host name for the web-socket service: ORVANE_TURN_HOST when it is set
// and not empty, else the built-in one.
std::string cloudflareTurnHost();

// The URL of a resource under the signaling server's base, piece by piece:
// serviceURL("wss://h/base/", {"v1", "host", id}) is "wss://h/base/v1/host/ID". Dot segments
// and trailing slashes of the base go first; the query stays. (Boost.URL 1.81 corrupts a URL
// whose segments are appended to a path ending in "." or "..": never append to one directly.)
boost::urls::url serviceURL(const boost::urls::url& server, std::initializer_list<std::string_view> pieces);

// A UDP rendezvous server.
struct UdpBackend {
    Endpoint server;
    friend bool operator==(const UdpBackend&, const UdpBackend&) = default;
};
// A web-socket signaling service; the URL's scheme is "ws" or "wss".
struct CloudflareBackend {
    boost::urls::url url;
    friend bool operator==(const CloudflareBackend& a, const CloudflareBackend& b) { return a.url.buffer() == b.url.buffer(); }
};

// Which kind of signaling server one configuration text names.
class SignalBackend : public std::variant<UdpBackend, CloudflareBackend> {
public:
    using variant::variant;

    static SignalBackend udp(Endpoint server) { return UdpBackend{server}; }
    static SignalBackend cloudflare(boost::urls::url url) { return CloudflareBackend{std::move(url)}; }

    // "https://", "http://", "wss://" or "ws://" text: the web-socket service at that URL, the
    // scheme made "wss" (from https, wss) or "ws" (from http, ws) and a lone "/" path dropped;
    // throws OVError::invalid("bad server URL " + text) when it is not a URL.
    // "udp://host[:port]" (the text form below) or plain "host[:port]": the rendezvous server,
    // port 21116 unless given; throws SocketError::resolve when the host does not resolve.
    // resolve is resolveEndpoint unless a caller (a fuzz target) must not look names up.
    using Resolver = std::function<Endpoint(std::string_view text, std::uint16_t defaultPort)>;
    static SignalBackend parse(std::string_view text, const Resolver& resolve = {});

    // "udp://198.51.100.7:21116" or the URL as text; parse() of it gives the same backend.
    std::string description() const;

    const std::variant<UdpBackend, CloudflareBackend>& cases() const { return *this; }
    friend bool operator==(const SignalBackend& a, const SignalBackend& b) { return a.cases() == b.cases(); }
};

// Candidates one side offers at most; a peer's further ones are dropped.
constexpr std::size_t maxCandidates = 16;

// Address candidates as the signaling dialogue writes them: "192.168.1.20:9000", in order, the
// first maxCandidates.
std::vector<std::string> candidateStrings(const std::vector<Endpoint>& endpoints);
// The candidates of a message value: a list of texts gives the first maxCandidates texts that are
// a dotted address and port, in order; anything else (null for an absent key, not a list, a list
// holding anything but texts) gives none.
std::vector<Endpoint> parseCandidates(const nlohmann::json& value);

} // namespace ov
