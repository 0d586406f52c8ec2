#include "OVHostKit/RouterProtocol.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

namespace urls = boost::urls;

constexpr std::string_view whiteSpace = " \t\r\n";

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

constexpr bool inBlock(std::uint32_t ip, std::uint32_t block, int prefixBits) {
    std::uint32_t mask = prefixBits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixBits);
    return (ip & mask) == block;
}

// The part of an element's name after its namespace prefix: "u:controlURL" is "controlURL".
std::string_view localName(const char* name) {
    std::string_view text(name);
    auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

pugi::xml_node firstElement(const pugi::xml_node& root, std::string_view tag) {
    return root.find_node([tag](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && localName(node.name()) == tag;
    });
}

bool loadXml(pugi::xml_document& document, std::string_view text) {
    return document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
}

std::optional<std::uint32_t> hexWord(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        auto end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

} // namespace

bool isPublicIPv4(std::uint32_t ip) {
    return !(inBlock(ip, 0x00000000, 8) || inBlock(ip, 0x0A000000, 8) || inBlock(ip, 0x64400000, 10) ||
             inBlock(ip, 0x7F000000, 8) || inBlock(ip, 0xA9FE0000, 16) || inBlock(ip, 0xAC100000, 12) ||
             inBlock(ip, 0xC0A80000, 16));
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::string copy(text); // inet_pton wants a terminated string, and takes only a.b.c.d
    in_addr address{};
    if (copy.size() > 15 || ::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<std::uint32_t> readDefaultGateway(std::string_view routeTable) {
    // Iface  Destination  Gateway  Flags  RefCnt  Use  Metric  Mask  MTU  Window  IRTT
    constexpr std::uint32_t routeUp = 0x1, routeGateway = 0x2;
    std::optional<std::uint32_t> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    bool header = true;
    while (!routeTable.empty()) {
        auto end = std::min(routeTable.find('\n'), routeTable.size());
        auto line = routeTable.substr(0, end);
        routeTable.remove_prefix(std::min(end + 1, routeTable.size()));
        if (std::exchange(header, false)) continue;
        auto fields = splitFields(line);
        if (fields.size() < 8) continue;
        auto destination = hexWord(fields[1]), gateway = hexWord(fields[2]), flags = hexWord(fields[3]),
             mask = hexWord(fields[7]);
        std::uint32_t metric = 0;
        auto [_, error] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
        if (!destination || !gateway || !flags || !mask || error != std::errc{}) continue;
        if (*destination != 0 || *mask != 0 || *gateway == 0) continue;
        if ((*flags & (routeUp | routeGateway)) != (routeUp | routeGateway)) continue;
        if (!best || metric < bestMetric) {
            best = ntohl(*gateway); // printed as the in-memory word of a network-order address
            bestMetric = metric;
        }
    }
    return best;
}

namespace NatPmp {

Bytes externalAddressRequest() { return {protocolVersion, externalAddressOpcode}; }

Bytes mappingRequest(std::uint16_t internalPort, std::uint16_t suggestedExternalPort, std::uint32_t lifetimeSeconds) {
    ByteWriter writer(12);
    writer.u8(protocolVersion);
    writer.u8(mapUdpOpcode);
    writer.u16(0);
    writer.u16(internalPort);
    writer.u16(suggestedExternalPort);
    writer.u32(lifetimeSeconds);
    return std::move(writer).data();
}

Verdict judge(ByteView answer, std::uint8_t expectedOpcode, std::size_t minimumBytes) {
    if (answer.size() < std::max<std::size_t>(minimumBytes, 4)) return Verdict::notAnswer;
    if (answer[0] != protocolVersion || answer[1] != expectedOpcode) return Verdict::notAnswer;
    return answer[2] == 0 && answer[3] == 0 ? Verdict::accepted : Verdict::refused;
}

std::uint32_t externalAddress(ByteView answer) {
    ByteReader reader(answer.subspan(8, 4));
    return reader.u32();
}

std::uint16_t mappedInternalPort(ByteView answer) {
    ByteReader reader(answer.subspan(8, 2));
    return reader.u16();
}

std::uint16_t mappedExternalPort(ByteView answer) {
    ByteReader reader(answer.subspan(10, 2));
    return reader.u16();
}

} // namespace NatPmp

namespace Upnp {

std::string searchRequest() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "\r\n";
}

bool isGatewayURL(std::string_view url, std::uint32_t gateway) {
    auto parsed = urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != urls::scheme::http || parsed->host_type() != urls::host_type::ipv4 ||
        parsed->host_ipv4_address().to_uint() != gateway) {
        return false;
    }
    // Boost.URL 1.81 reads "http://192.168.1.1.example/" as the address 192.168.1.1 followed by a
    // path; a host name that begins like the gateway's address is another host.
    auto afterAuthority = std::string_view(parsed->buffer()).substr(parsed->scheme().size() + 3 + parsed->encoded_authority().size());
    return afterAuthority.empty() || afterAuthority.front() == '/' || afterAuthority.front() == '?' ||
           afterAuthority.front() == '#';
}

void readLocations(ByteView answer, std::uint32_t gateway, std::vector<std::string>& locations) {
    constexpr std::string_view header = "location:";
    std::string text = Text::decodeLenient(answer);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = std::min(rest.find("\r\n"), rest.size());
        auto line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 2, rest.size()));
        if (line.size() < header.size()) continue;
        bool named = std::equal(header.begin(), header.end(), line.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        });
        if (!named) continue;
        std::string location(trim(line.substr(header.size())));
        if (!isGatewayURL(location, gateway)) continue;
        if (std::find(locations.begin(), locations.end(), location) == locations.end()) locations.push_back(location);
    }
}

std::optional<Control> readDescription(std::string_view description, std::string_view location, std::uint32_t gateway) {
    pugi::xml_document document;
    if (!loadXml(document, description)) return std::nullopt;

    auto locationURL = urls::parse_uri(location);
    if (!locationURL) return std::nullopt;
    urls::url base = *locationURL;
    if (auto urlBase = firstElement(document, "URLBase")) {
        if (auto parsed = urls::parse_uri(trim(urlBase.child_value()))) base = *parsed;
    }

    for (auto type : serviceTypes) {
        auto service = document.find_node([type](const pugi::xml_node& node) {
            return node.type() == pugi::node_element && localName(node.name()) == "serviceType" &&
                   std::string_view(node.child_value()) == type;
        });
        if (!service) continue;
        pugi::xml_node control;
        for (auto sibling : service.parent().children()) {
            if (sibling.type() == pugi::node_element && localName(sibling.name()) == "controlURL") {
                control = sibling;
                break;
            }
        }
        auto reference = trim(control.child_value());
        if (reference.empty()) continue;
        auto parsedReference = urls::parse_uri_reference(reference);
        if (!parsedReference) continue;
        urls::url resolved;
        if (!urls::resolve(base, *parsedReference, resolved)) continue;
        std::string url(resolved.buffer());
        if (!isGatewayURL(url, gateway)) continue;
        return Control{std::move(url), std::string(type)};
    }
    return std::nullopt;
}

std::optional<std::string> xmlValue(std::string_view document, std::string_view tag) {
    pugi::xml_document parsed;
    if (!loadXml(parsed, document)) return std::nullopt;
    auto element = firstElement(parsed, tag);
    if (!element) return std::nullopt;
    return std::string(trim(element.child_value()));
}

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string soapBody(std::string_view action, std::string_view serviceType, const Arguments& arguments) {
    std::string body = "<?xml version=\"1.0\"?>"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                       "<s:Body>";
    body += "<u:" + std::string(action) + " xmlns:u=\"" + escapeXml(serviceType) + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + escapeXml(value) + "</" + name + ">";
    body += "</u:" + std::string(action) + ">";
    body += "</s:Body></s:Envelope>";
    return body;
}

std::string soapActionHeader(std::string_view action, std::string_view serviceType) {
    return "\"" + std::string(serviceType) + "#" + std::string(action) + "\"";
}

} // namespace Upnp
} // namespace ov
