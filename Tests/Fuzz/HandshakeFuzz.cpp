// A genuine handshake with its messages tampered on the way: the client's ephemeral key before the
// host answers, and the host's ephemeral key, static key and signature before the client finishes,
// each left alone, flipped, cut, grown or replaced; the client expects no ID, the host's, or
// another text. Checked: finish succeeds exactly when nothing was changed and the ID matches, and
// then both channels carry datagrams both ways; otherwise it fails with the first error of its
// order (badKey for a changed static key that is not 32 bytes or is a point of small order,
// badSignature for any other change, idMismatch naming both IDs).
#include <cstdlib>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "OVCore/Crypto.hpp"
#include "OVCore/Handshake.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The host's long-term key is fixed; every handshake still makes fresh ephemeral keys.
const HostIdentity& host() {
    static const HostIdentity identity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42)));
    return identity;
}

// Changes `field` as the input says; true when its bytes differ afterwards.
bool tamper(FuzzedDataProvider& in, Bytes& field) {
    const Bytes original = field;
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: break;
    case 1:
        if (!field.empty())
            field[in.ConsumeIntegralInRange<std::size_t>(0, field.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
    case 2: field.resize(in.ConsumeIntegralInRange<std::size_t>(0, field.size())); break;
    case 3: {
        Bytes more = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 40));
        field.insert(field.end(), more.begin(), more.end());
        break;
    }
    default: field = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 70)); break;
    }
    return field != original;
}

void checkChannels(SecureChannel& client, SecureChannel& host, FuzzedDataProvider& in) {
    check(!client.transcript().empty() && client.transcript() == host.transcript());
    for (int i = 0; i < 3; ++i) {
        Bytes up = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
        Bytes down = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
        Bytes toHost = client.seal(up);
        check(!client.open(toHost)); // each direction has its own key
        check(host.open(toHost) == up);
        check(client.open(host.seal(down)) == down);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Handshake::Initiator initiator;
    Bytes clientEphemeral = std::get<Wire::ClientHello>(initiator.hello().message).ephemeral;
    const bool clientChanged = tamper(in, clientEphemeral);

    std::optional<Handshake::Response> response;
    try {
        response = Handshake::respond(host(), clientEphemeral);
    } catch (const HandshakeError& e) {
        check(e.kind() == HandshakeError::Kind::badKey && clientEphemeral.size() != 32);
        return 0;
    } catch (const CryptoError&) {
        check(clientChanged); // a low-order point: no agreement
        return 0;
    }
    check(clientEphemeral.size() == 32);

    auto hello = std::get<Wire::HostHello>(response->reply.message);
    check(hello.staticKey == host().publicKey());
    const bool hostChanged = tamper(in, hello.ephemeral);
    const bool staticChanged = tamper(in, hello.staticKey);
    const bool signatureChanged = tamper(in, hello.signature);
    std::optional<std::string> expected;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: break;
    case 1: expected = host().id(); break;
    case 2: expected = HostIdentity::format(host().id()); break; // callers pass the bare ID
    default: expected = in.ConsumeRandomLengthString(12); break;
    }
    const bool unchanged = !clientChanged && !hostChanged && !staticChanged && !signatureChanged;

    try {
        auto finished = initiator.finish(hello.ephemeral, hello.staticKey, hello.signature, expected);
        check(unchanged && (!expected || *expected == host().id()));
        check(finished.hostID == host().id());
        checkChannels(*finished.channel, *response->channel, in);
    } catch (const HandshakeError& e) {
        switch (e.kind()) {
        case HandshakeError::Kind::badKey:
            check(staticChanged && (hello.staticKey.size() != 32 || crypto::isSmallOrderEd25519(hello.staticKey)));
            break;
        case HandshakeError::Kind::badSignature: check(hello.staticKey.size() == 32 && !unchanged); break;
        case HandshakeError::Kind::idMismatch:
            check(unchanged && expected && *expected != host().id() && e.expected() == *expected &&
                  e.got() == host().id());
            break;
        }
    }
    return 0;
}
