// Wire::decode on arbitrary datagrams: it either throws OVError or returns a value that, when
// encodable, decodes back to itself.
#include <cstdlib>

#include "OVCore/Wire.hpp"

using namespace ov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView datagram(data, size);
    auto peeked = Wire::peekType(datagram);
    Wire wire = Wire::Error{};
    try {
        wire = Wire::decode(datagram);
    } catch (const OVError&) {
        return 0;
    }
    if (!peeked || *peeked != static_cast<std::uint8_t>(wire.type())) std::abort();
    bool fitsWriter = std::visit(
        [](const auto& m) {
            if constexpr (requires { m.locals; }) return m.locals.size() <= Wire::maxLocalsWritten;
            return true;
        },
        wire.message);
    Bytes again;
    try {
        again = wire.encode();
    } catch (const OVError&) {
        return 0; // an ID that arrived as invalid UTF-8 is no longer 10 bytes
    }
    if (fitsWriter && !(Wire::decode(again) == wire)) std::abort();
    return 0;
}
