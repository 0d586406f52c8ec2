#include "OVHostKit/RouterProtocol.hpp"

#include <gtest/gtest.h>

#include "OVCore/Text.hpp"

using namespace ov;

namespace {

constexpr std::uint32_t gateway = 0xC0A84D01; // 192.168.77.1

ByteView bytesOf(std::string_view text) { return Text::bytes(text); }

} // namespace

struct AddressCase { const char* text; bool isPublic; };
constexpr AddressCase addressCases[] = {
    {"0.1.2.3", false},       {"1.0.0.1", true},          {"9.255.255.255", true},  {"10.0.0.1", false},
    {"11.0.0.1", true},       {"100.63.255.255", true},   {"100.64.1.2", false},    {"100.127.255.255", false},
    {"100.128.0.0", true},    {"127.0.0.1", false},       {"169.254.9.9", false},   {"169.255.0.1", true},
    {"172.15.255.255", true}, {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.0", true},
    {"192.167.255.255", true}, {"192.168.1.1", false},    {"192.169.0.1", true},    {"203.0.113.7", true},
};

TEST(RouterAddress, OnlyAddressesOutsideThePrivateAndSharedBlocksArePublic) {
    for (const auto& c : addressCases) {
        auto ip = parseIPv4(c.text);
        ASSERT_TRUE(ip) << c.text;
        EXPECT_EQ(isPublicIPv4(*ip), c.isPublic) << c.text;
    }
}

TEST(RouterAddress, ParsesOnlyDottedAddresses) {
    EXPECT_EQ(parseIPv4("192.168.77.1"), gateway);
    for (const char* text : {"", "router", "192.168.77", "192.168.77.1 ", " 192.168.77.1", "256.1.1.1", "1.2.3.4.5",
                             "192.168.77.1:5351", "::1"}) {
        EXPECT_FALSE(parseIPv4(text)) << text;
    }
}

struct RouteCase { const char* name; const char* table; std::optional<std::uint32_t> gateway; };
const RouteCase routeCases[] = {
    {"default route",
     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
     "eth0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
     "eth0\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
     gateway},
    {"only a link route",
     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
     "eth0\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
     std::nullopt},
    {"default route without a gateway",
     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
     "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
     std::nullopt},
    {"route that is down",
     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
     "eth0\t00000000\t014DA8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
     std::nullopt},
    {"lowest metric wins",
     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
     "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
     "eth0\t00000000\t014DA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     gateway},
    {"damaged lines", "Iface\nnonsense\neth0\t0000000g\t014DA8C0\t0003\t0\t0\t0\t00000000\n", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(RouterAddress, FindsTheDefaultGatewayInTheRoutingTable) {
    for (const auto& c : routeCases) EXPECT_EQ(readDefaultGateway(c.table), c.gateway) << c.name;
}

TEST(NatPmpMessages, RequestsAreWrittenByteForByte) {
    EXPECT_EQ(NatPmp::externalAddressRequest(), (Bytes{0, 0}));
    EXPECT_EQ(NatPmp::mappingRequest(40000, 40000, 3600), (Bytes{0, 1, 0, 0, 0x9C, 0x40, 0x9C, 0x40, 0, 0, 0x0E, 0x10}));
    EXPECT_EQ(NatPmp::mappingRequest(40000, 0, 0), (Bytes{0, 1, 0, 0, 0x9C, 0x40, 0, 0, 0, 0, 0, 0}));
}

struct VerdictCase { const char* name; Bytes answer; std::uint8_t opcode; std::size_t minimum; NatPmp::Verdict verdict; };
const VerdictCase verdictCases[] = {
    {"address answer", {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7}, 128, 12, NatPmp::Verdict::accepted},
    {"longer answer", {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7, 1, 2}, 128, 12, NatPmp::Verdict::accepted},
    {"short answer", {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113}, 128, 12, NatPmp::Verdict::notAnswer},
    {"other opcode", {0, 129, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7}, 128, 12, NatPmp::Verdict::notAnswer},
    {"refused", {0, 128, 0, 3, 0, 0, 0, 9, 0, 0, 0, 0}, 128, 12, NatPmp::Verdict::refused},
    {"refused, high byte", {0, 129, 1, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 129, 16, NatPmp::Verdict::refused},
    {"empty", {}, 128, 12, NatPmp::Verdict::notAnswer},
    {"version 1", {1, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7}, 128, 12, NatPmp::Verdict::notAnswer},
    {"version 2", {2, 129, 0, 0, 0, 0, 0, 9, 0x9C, 0x40, 0x9C, 0x40, 0, 0, 0x0E, 0x10}, 129, 16, NatPmp::Verdict::notAnswer},
    {"version 2 refusal", {2, 128, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0}, 128, 12, NatPmp::Verdict::notAnswer},
    {"version 255", {255, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7}, 128, 12, NatPmp::Verdict::notAnswer},
};

TEST(NatPmpMessages, AnswersCountOnlyWithTheirVersionOpcodeAndLength) {
    for (const auto& c : verdictCases) EXPECT_EQ(NatPmp::judge(c.answer, c.opcode, c.minimum), c.verdict) << c.name;
}

TEST(NatPmpMessages, ReadsTheExternalAddressAndMappedPort) {
    Bytes address{0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7};
    Bytes mapping{0, 129, 0, 0, 0, 0, 0, 9, 0x9C, 0x40, 0x9C, 0x41, 0, 0, 0x0E, 0x10};
    EXPECT_EQ(NatPmp::externalAddress(address), *parseIPv4("203.0.113.7"));
    EXPECT_EQ(NatPmp::mappedInternalPort(mapping), 40000);
    EXPECT_EQ(NatPmp::mappedExternalPort(mapping), 40001);
}

TEST(UpnpMessages, TheSearchIsWrittenLineForLine) {
    EXPECT_EQ(Upnp::searchRequest(), "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                                     "MX: 1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(UpnpMessages, LocationsAreTakenInAnyCaseOnceAndOnlyOnTheGateway) {
    std::vector<std::string> locations;
    Upnp::readLocations(bytesOf("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                                "LOCATION: http://192.168.77.1:5000/rootDesc.xml\r\n\r\n"),
                        gateway, locations);
    Upnp::readLocations(bytesOf("HTTP/1.1 200 OK\r\nLocation:   http://192.168.77.1:5000/rootDesc.xml  \r\n"
                                "location:http://192.168.77.1/igd.xml\r\n"),
                        gateway, locations);
    Upnp::readLocations(bytesOf("HTTP/1.1 200 OK\r\nLoCaTiOn: http://192.168.77.9:5000/evil.xml\r\n"
                                "LOCATION: https://192.168.77.1/tls.xml\r\n"
                                "LOCATION: http://router.local/named.xml\r\n"
                                "LOCATION: http://192.168.77.1.example/x.xml\r\n"
                                "LOCATION: file:///etc/passwd\r\n"
                                "LOCATION: not a url\r\n"
                                "X-LOCATION: http://192.168.77.1/other.xml\r\n"
                                "\xff\xfe LOCATION: http://192.168.77.1/odd.xml\r\n"),
                        gateway, locations);
    EXPECT_EQ(locations, (std::vector<std::string>{"http://192.168.77.1:5000/rootDesc.xml", "http://192.168.77.1/igd.xml"}));
}

namespace {

std::string describe(const std::string& services, const std::string& urlBase = "") {
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
           "<device><deviceList><device><serviceList>" + services + "</serviceList></device></deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control, const std::string& prefix = "") {
    return "<" + prefix + "service>\n  <" + prefix + "serviceType>" + type + "</" + prefix + "serviceType>\n  <" + prefix +
           "controlURL> " + control + " </" + prefix + "controlURL>\n</" + prefix + "service>";
}

constexpr const char* ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr const char* location = "http://192.168.77.1:40965/rootDesc.xml";

} // namespace

struct DescriptionCase { const char* name; std::string description; std::optional<Upnp::Control> control; };
const DescriptionCase descriptionCases[] = {
    {"relative to the location", describe(service(ip1, "/ctl/IPConn")),
     Upnp::Control{"http://192.168.77.1:40965/ctl/IPConn", ip1}},
    {"version 2 first even when listed second", describe(service(ip1, "/ctl/v1") + service(ip2, "/ctl/v2")),
     Upnp::Control{"http://192.168.77.1:40965/ctl/v2", ip2}},
    {"IP before PPP", describe(service(ppp, "/ppp") + service(ip1, "/ip")),
     Upnp::Control{"http://192.168.77.1:40965/ip", ip1}},
    {"PPP alone", describe(service(ppp, "ctl/ppp")), Upnp::Control{"http://192.168.77.1:40965/ctl/ppp", ppp}},
    {"URLBase", describe(service(ip1, "ctl"), "<URLBase>http://192.168.77.1:5000/base/</URLBase>"),
     Upnp::Control{"http://192.168.77.1:5000/base/ctl", ip1}},
    {"URLBase that is not a URL", describe(service(ip1, "/ctl"), "<URLBase>::</URLBase>"),
     Upnp::Control{"http://192.168.77.1:40965/ctl", ip1}},
    {"absolute control URL", describe(service(ip1, "http://192.168.77.1:6000/c")),
     Upnp::Control{"http://192.168.77.1:6000/c", ip1}},
    {"prefixed element names", describe(service(ip1, "/ctl", "d:")), Upnp::Control{"http://192.168.77.1:40965/ctl", ip1}},
    {"entities decoded", describe(service(ip1, "/ctl?a=1&amp;b=2")),
     Upnp::Control{"http://192.168.77.1:40965/ctl?a=1&b=2", ip1}},
    {"control URL on another host", describe(service(ip1, "http://192.168.77.9/ctl")), std::nullopt},
    {"URLBase on another host", describe(service(ip1, "/ctl"), "<URLBase>http://10.9.9.9/</URLBase>"), std::nullopt},
    {"control URL over https", describe(service(ip1, "https://192.168.77.1/ctl")), std::nullopt},
    {"service type with spaces", describe(service(std::string(" ") + ip1, "/ctl")), std::nullopt},
    {"other services only", describe(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f")), std::nullopt},
    {"no control URL", describe("<service><serviceType>" + std::string(ip1) + "</serviceType></service>"), std::nullopt},
    {"not XML", "<root><serviceType>" + std::string(ip1) + "</serviceType><controlURL>/c</controlURL>", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(UpnpMessages, TheDescriptionGivesTheFirstConnectionServiceOnTheGateway) {
    for (const auto& c : descriptionCases) {
        EXPECT_EQ(Upnp::readDescription(c.description, location, gateway), c.control) << c.name;
    }
}

TEST(UpnpMessages, SoapBodiesAreWrittenPieceForPiece) {
    EXPECT_EQ(Upnp::soapBody("DeletePortMapping", ip1, {{"NewRemoteHost", ""}, {"NewExternalPort", "40000"}, {"NewProtocol", "UDP"}}),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
              "</u:DeletePortMapping></s:Body></s:Envelope>");
    EXPECT_EQ(Upnp::soapBody("GetExternalIPAddress", ip2, {}),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
              "</u:GetExternalIPAddress></s:Body></s:Envelope>");
    EXPECT_EQ(Upnp::soapActionHeader("AddPortMapping", ip1), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
}

TEST(UpnpMessages, SoapValuesAreEscapedAndReadBackUnchanged) {
    const std::string value = "Orvane <Remote> & \"friends\" 'n' </NewPortMappingDescription><x>";
    auto body = Upnp::soapBody("AddPortMapping", ip1, {{"NewPortMappingDescription", value}});
    EXPECT_NE(body.find("<NewPortMappingDescription>Orvane &lt;Remote&gt; &amp; &quot;friends&quot; &apos;n&apos; "),
              std::string::npos);
    EXPECT_EQ(Upnp::xmlValue(body, "NewPortMappingDescription"), value);
    EXPECT_FALSE(Upnp::xmlValue(body, "x"));
}

struct ValueCase { const char* name; const char* document; std::optional<std::string> value; };
const ValueCase valueCases[] = {
    {"plain", "<r><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress></r>", "203.0.113.7"},
    {"prefixed and spaced",
     "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
     "<u:GetExternalIPAddressResponse xmlns:u=\"urn:x\"><u:NewExternalIPAddress>\n  203.0.113.7\r\n"
     "</u:NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
     "203.0.113.7"},
    {"empty element", "<r><NewExternalIPAddress/></r>", ""},
    {"first of two", "<r><NewExternalIPAddress>1.1.1.1</NewExternalIPAddress><NewExternalIPAddress>2.2.2.2</NewExternalIPAddress></r>",
     "1.1.1.1"},
    {"other element", "<r><NewExternalIPAddressX>1.1.1.1</NewExternalIPAddressX></r>", std::nullopt},
    {"not XML", "<r><NewExternalIPAddress>1.1.1.1</r>", std::nullopt},
    {"not a document", "NewExternalIPAddress>1.1.1.1</", std::nullopt},
};

TEST(UpnpMessages, ReadsAnElementWithOrWithoutAPrefix) {
    for (const auto& c : valueCases) EXPECT_EQ(Upnp::xmlValue(c.document, "NewExternalIPAddress"), c.value) << c.name;
}
