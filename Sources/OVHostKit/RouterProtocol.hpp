#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"

// The messages the port mapper exchanges with a home router, written and read without sockets:
// NAT-PMP datagrams, the SSDP search and its answers, the UPnP device description, and the SOAP
// control requests and answers. Everything read here comes from the local network and is treated
// as hostile: readers never throw, they give nothing.
namespace ov {

// True for an IPv4 address (host order) that the internet can reach: every address except
// 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10 (carrier-grade NAT), 127.0.0.0/8, 169.254.0.0/16,
// 172.16.0.0/12 and 192.168.0.0/16. A router whose own address is one of these sits behind
// another NAT, and a mapping on it helps no viewer.
bool isPublicIPv4(std::uint32_t ip);

// A dotted IPv4 address ("192.168.1.1", four decimal pieces, nothing else) in host order.
std::optional<std::uint32_t> parseIPv4(std::string_view text);

// The default route's gateway in the kernel's routing table as /proc/net/route prints it
// (a header line, then one tab-separated line per route with addresses in hex, network order):
// the route to 0.0.0.0/0 that is up and has a non-zero gateway; of several, the lowest metric.
std::optional<std::uint32_t> readDefaultGateway(std::string_view routeTable);

// NAT-PMP (RFC 6886), spoken to the gateway's UDP port 5351; all integers big-endian.
//
//   external address request    0       1
//                               +-------+-------+
//                               | ver 0 | op 0  |
//                               +-------+-------+
//   external address response   0       1       2        4                8           12
//                               +-------+-------+--------+----------------+-----------+
//                               |  ver  |op 128 | result | seconds (u32)  | IPv4 addr |
//                               +-------+-------+--------+----------------+-----------+
//   mapping request (UDP)       0       1       2          4          6           8              12
//                               +-------+-------+----------+----------+-----------+--------------+
//                               | ver 0 | op 1  | reserved | internal | suggested | lifetime (s) |
//                               +-------+-------+----------+----------+-----------+--------------+
//   mapping response            0       1       2        4           8          10         12             16
//                               +-------+-------+--------+-----------+----------+----------+--------------+
//                               |  ver  |op 129 | result |  seconds  | internal | external | lifetime (s) |
//                               +-------+-------+--------+-----------+----------+----------+--------------+
//   A lifetime of 0 deletes the mapping; the suggested port is then 0 as well.
namespace NatPmp {

constexpr std::uint16_t serverPort = 5351;
constexpr std::uint8_t protocolVersion = 0;
constexpr std::uint8_t externalAddressOpcode = 0;
constexpr std::uint8_t mapUdpOpcode = 1;
constexpr std::uint8_t answerOpcodeBit = 128;
constexpr std::size_t externalAddressAnswerBytes = 12;
constexpr std::size_t mappingAnswerBytes = 16;
// Answers longer than this are not read further.
constexpr std::size_t maxAnswerBytes = 64;

Bytes externalAddressRequest();
Bytes mappingRequest(std::uint16_t internalPort, std::uint16_t suggestedExternalPort, std::uint32_t lifetimeSeconds);

// What an answer to a request means: not an answer to it (too short, another version or opcode), a success,
// or a refusal (non-zero result code), after which the request is not tried again.
enum class Verdict { notAnswer, accepted, refused };
Verdict judge(ByteView answer, std::uint8_t expectedOpcode, std::size_t minimumBytes);

// From an accepted answer of at least the named length: the external address (host order) of an
// external address response, and the internal port it is for and the mapped external port of a
// mapping response.
std::uint32_t externalAddress(ByteView answer);
std::uint16_t mappedInternalPort(ByteView answer);
std::uint16_t mappedExternalPort(ByteView answer);

} // namespace NatPmp

// UPnP Internet Gateway Device port mapping: SSDP discovery, device description, SOAP control.
namespace Upnp {

constexpr const char* searchAddress = "239.255.255.250";
constexpr std::uint16_t searchPort = 1900;
constexpr std::size_t maxSearchAnswerBytes = 2048;

// The connection services that can map a port, in the order they are looked for.
constexpr std::array<std::string_view, 3> serviceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// The M-SEARCH datagram for an Internet Gateway Device.
std::string searchRequest();

// Appends to locations each "LOCATION:" header of an SSDP answer (header name in any case) that
// is not in the list yet and is an http:// URL whose host is the gateway's own address: nothing
// on the network but the gateway is ever asked for a description. The answer is read as UTF-8
// with invalid bytes replaced.
void readLocations(ByteView answer, std::uint32_t gateway, std::vector<std::string>& locations);

// True when url is an absolute http:// URL whose host is the gateway's dotted address (any port).
bool isGatewayURL(std::string_view url, std::uint32_t gateway);

struct Control {
    std::string url;         // absolute, on the gateway
    std::string serviceType; // one of serviceTypes
    friend bool operator==(const Control&, const Control&) = default;
};

// The control endpoint of the first connection service (in the order of serviceTypes) that the
// description lists with a control URL: that URL resolved against the description's "URLBase"
// when it has a valid one, else against the location it came from. Element names match with or
// without a namespace prefix. Nothing when the text is not XML, no service matches, or the control
// URL does not lead to the gateway.
std::optional<Control> readDescription(std::string_view description, std::string_view location, std::uint32_t gateway);

// The text of the first element named tag (with or without a namespace prefix) in an XML
// document, trimmed of white space; nothing when the text is not XML or has no such element.
std::optional<std::string> xmlValue(std::string_view document, std::string_view tag);

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The SOAP 1.1 body of an action, on one line; argument values are escaped as XML text.
std::string soapBody(std::string_view action, std::string_view serviceType, const Arguments& arguments);
// The SOAPAction header's value: "\"" + service type + "#" + action + "\"".
std::string soapActionHeader(std::string_view action, std::string_view serviceType);
// Text with &, <, >, " and ' written as XML entities.
std::string escapeXml(std::string_view text);

} // namespace Upnp
} // namespace ov
