#include "OVCore/SignalBackend.hpp"

#include <cstdlib>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "OVCore/OVError.hpp"
#include "OVCore/PeerPath.hpp"

namespace ov {

namespace {

constexpr std::string_view udpPrefix = "udp://";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

boost::urls::url serviceURL(const boost::urls::url& server, std::initializer_list<std::string_view> pieces) {
    boost::urls::url url = server;
    url.normalize_path();
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (auto piece : pieces) {
        path += '/';
        path += boost::urls::encode(piece, boost::urls::pchars);
    }
    url.set_encoded_path(path);
    return url;
}

std::string defaultSignalServer() {
    if (const char* server = std::getenv("ORVANE_SERVER")) return server;
    return std::string(builtInSignalServer);
}

std::string cloudflareTurnHost() {
    const char* host = std::getenv("ORVANE_TURN_HOST");
    if (host && *host) return host;
    return std::string(builtInTurnHost);
}

SignalBackend SignalBackend::parse(std::string_view text, const Resolver& resolve) {
    struct WebScheme {
        std::string_view prefix;
        std::string_view scheme;
    };
    constexpr WebScheme webSchemes[] = {{"https://", "wss"}, {"http://", "ws"}, {"wss://", "wss"}, {"ws://", "ws"}};
    for (const auto& web : webSchemes) {
        if (!startsWith(text, web.prefix)) continue;
        auto parsed = boost::urls::parse_uri(text);
        if (!parsed) throw OVError::invalid("bad server URL " + std::string(text));
        boost::urls::url url(*parsed);
        url.set_scheme(web.scheme);
        // "wss://host/" and "wss://host" name the same service.
        if (url.encoded_path() == "/") url.set_encoded_path("");
        return cloudflare(std::move(url));
    }
    // The text form of a rendezvous server, so that a printed server text can be pasted back.
    if (startsWith(text, udpPrefix)) text.remove_prefix(udpPrefix.size());
    return udp(resolve ? resolve(text, defaultRendezvousPort) : resolveEndpoint(text, defaultRendezvousPort));
}

std::string SignalBackend::description() const {
    return std::visit(
        [](const auto& backend) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, UdpBackend>) {
                return std::string(udpPrefix) + backend.server.description();
            } else {
                return std::string(backend.url.buffer());
            }
        },
        cases());
}

std::vector<std::string> candidateStrings(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> texts;
    for (const auto& e : endpoints) {
        if (texts.size() == maxCandidates) break;
        texts.push_back(e.description());
    }
    return texts;
}

std::vector<Endpoint> parseCandidates(const nlohmann::json& value) {
    if (!value.is_array()) return {};
    std::vector<Endpoint> endpoints;
    for (const auto& item : value) {
        if (!item.is_string()) return {};
        if (endpoints.size() == maxCandidates) continue; // still checked: a non-text anywhere gives none
        if (auto e = Endpoint::parse(item.get_ref<const std::string&>())) endpoints.push_back(*e);
    }
    return endpoints;
}

} // namespace ov
