// Any datagram through the STUN decoder and the integrity walk: both either answer or throw
// OVError, and what decodes encodes back to a message that decodes the same.
#include <cstdint>
#include <cstdlib>

#include "OVCore/OVError.hpp"
#include "OVCore/StunMessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ov::ByteView input(data, size);
    static const ov::Bytes key = ov::StunMessage::longTermKey("u", "realm", "p");
    (void)ov::StunMessage::verifyIntegrity(input, key);
    try {
        auto message = ov::StunMessage::decode(input);
        (void)message.errorCode();
        (void)message.xorAddress(ov::StunMessage::Attr::xorMappedAddress);
        (void)message.string(ov::StunMessage::Attr::realm);
        bool fits = true;
        for (const auto& a : message.attributes) fits = fits && a.value.size() < 65536;
        if (fits) {
            auto again = ov::StunMessage::decode(message.encode());
            if (!(again == message)) std::abort();
        }
    } catch (const ov::OVError&) {
    }
    return 0;
}
