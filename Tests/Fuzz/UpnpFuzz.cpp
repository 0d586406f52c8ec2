// SSDP answers, device descriptions and SOAP answers come from the local network. Whatever they
// say, the mapper is only ever pointed at the gateway, and what it writes into a SOAP body reads
// back as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OVHostKit/RouterProtocol.hpp"

namespace {

constexpr std::uint32_t gateway = 0xC0A84D01; // 192.168.77.1
constexpr const char* location = "http://192.168.77.1:5000/rootDesc.xml";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> locations;
    ov::Upnp::readLocations(ov::ByteView(data, size), gateway, locations);
    for (std::size_t i = 0; i < locations.size(); ++i) {
        if (!ov::Upnp::isGatewayURL(locations[i], gateway)) __builtin_trap();
        if (std::find(locations.begin(), locations.begin() + i, locations[i]) != locations.begin() + i) __builtin_trap();
    }

    if (auto control = ov::Upnp::readDescription(text, location, gateway)) {
        if (!ov::Upnp::isGatewayURL(control->url, gateway)) __builtin_trap();
        auto& types = ov::Upnp::serviceTypes;
        if (std::find(types.begin(), types.end(), control->serviceType) == types.end()) __builtin_trap();
    }
    (void)ov::Upnp::xmlValue(text, "NewExternalIPAddress");

    // A value put into a body reads back unchanged (the reader trims white space, and XML has
    // no NUL and reads CR LF as LF, so those are left out of the value).
    std::string value;
    for (char c : text) {
        if (c != '\0' && c != '\r') value += c;
    }
    auto first = value.find_first_not_of(" \t\n");
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t\n") - first + 1);
    auto body = ov::Upnp::soapBody("AddPortMapping", ov::Upnp::serviceTypes[0], {{"NewPortMappingDescription", value}});
    if (ov::Upnp::xmlValue(body, "NewPortMappingDescription") != value) __builtin_trap();
    return 0;
}
