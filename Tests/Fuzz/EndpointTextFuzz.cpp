// Endpoint text as peers and users write it ("a.b.c.d:port" in signaling candidates and options):
// whatever parses gives an endpoint whose own text form parses back to it, and every endpoint's
// text form parses back to that endpoint.
#include <cstdlib>
#include <string_view>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Endpoint.hpp"

using namespace ov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto endpoint = Endpoint::parse(text)) {
        std::string canonical = endpoint->description();
        if (canonical.size() > 21 || Endpoint::parse(canonical) != endpoint) std::abort();
    }
    if (size >= 6) {
        ByteReader reader({data, 6});
        Endpoint endpoint = Endpoint::read(reader);
        if (Endpoint::parse(endpoint.description()) != endpoint) std::abort();
        if (Endpoint::parse(endpoint.ipString()).has_value()) std::abort(); // a port is required
    }
    return 0;
}
