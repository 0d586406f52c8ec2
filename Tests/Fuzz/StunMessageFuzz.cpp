// Any datagram through the STUN decoder and the integrity check.
//   - Both either answer or throw OVError, and what decodes encodes back to a message that decodes
//     the same.
//   - A message that passes the integrity check under the key fails it under another key, fails
//     it with any header byte it covers changed, and still passes with bytes appended after it.
//     (The seeds carry genuine integrity under the key, so mutations reach the check's end.)
//   - Whatever decodes, sealed again under the key (with and without FINGERPRINT), passes under
//     that key only, and fails with any one byte of it changed but the length field.
#include <cstdint>
#include <cstdlib>

#include "OVCore/OVError.hpp"
#include "OVCore/StunMessage.hpp"

using namespace ov;
using Attr = StunMessage::Attr;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const Bytes& key() {
    static const Bytes k = StunMessage::longTermKey("u", "realm", "p");
    return k;
}
const Bytes& otherKey() {
    static const Bytes k = StunMessage::longTermKey("u", "realm", "q");
    return k;
}

void checkVerified(ByteView input, std::size_t salt) {
    check(!StunMessage::verifyIntegrity(input, otherKey()));
    Bytes changed(input.begin(), input.end());
    constexpr std::size_t covered[] = {0, 1, 4, 5, 6, 7, 8, 12, 19};
    changed[covered[salt % std::size(covered)]] ^= 0x01;
    check(!StunMessage::verifyIntegrity(changed, key()));
    Bytes longer(input.begin(), input.end());
    longer.insert(longer.end(), {0x80, 0x22, 0x00, 0x00});
    check(StunMessage::verifyIntegrity(longer, key()));
}

void checkResealed(StunMessage message, std::size_t salt) {
    message.remove(Attr::messageIntegrity);
    message.remove(Attr::fingerprint);
    for (bool fingerprint : {false, true}) {
        Bytes sealed = message.encode(ByteView(key()), fingerprint);
        check(StunMessage::verifyIntegrity(sealed, key()) && !StunMessage::verifyIntegrity(sealed, otherKey()));
        auto back = StunMessage::decode(sealed);
        check(back.attribute(Attr::messageIntegrity).has_value() && back.attribute(Attr::fingerprint).has_value() == fingerprint);
        // Every byte up to the end of MESSAGE-INTEGRITY counts, but the length (set anew by the check).
        const std::size_t end = sealed.size() - (fingerprint ? 8 : 0);
        std::size_t at = salt % end;
        if (at == 2 || at == 3) at = 0;
        sealed[at] ^= 0x40;
        check(!StunMessage::verifyIntegrity(sealed, key()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    std::size_t salt = 0;
    for (std::size_t i = 0; i < size; ++i) salt = salt * 31 + data[i];
    if (StunMessage::verifyIntegrity(input, key())) checkVerified(input, salt);
    try {
        auto message = StunMessage::decode(input);
        (void)message.errorCode();
        (void)message.xorAddress(StunMessage::Attr::xorMappedAddress);
        (void)message.string(StunMessage::Attr::realm);
        bool fits = true;
        std::size_t total = 0;
        for (const auto& a : message.attributes) {
            fits = fits && a.value.size() < 65536;
            total += 4 + (a.value.size() + 3) / 4 * 4;
        }
        if (fits) {
            auto again = StunMessage::decode(message.encode());
            if (!(again == message)) std::abort();
            if (total + 32 < 65536) checkResealed(message, salt);
        }
    } catch (const OVError&) {
    }
    return 0;
}
