#include "OVCore/Handshake.hpp"

#include <string_view>

#include "OVCore/Text.hpp"

namespace ov {

namespace {

// Fixed labels; every program of the system uses the same bytes.
constexpr std::string_view transcriptLabel = "Orvane handshake v1"; // 19 bytes
constexpr std::string_view clientToHostLabel = "Orvane c2h";        // 10 bytes
constexpr std::string_view hostToClientLabel = "Orvane h2c";        // 10 bytes
static_assert(transcriptLabel.size() == 19 && clientToHostLabel.size() == 10 &&
              hostToClientLabel.size() == 10);

crypto::Key32 derive(ByteView secret, ByteView transcript, std::string_view label) {
    Bytes okm = crypto::hkdfSha256(secret, transcript, Text::bytes(label), 32);
    crypto::Key32 key;
    std::copy(okm.begin(), okm.end(), key.begin());
    crypto::wipe(okm);
    return key;
}

Bytes bytes(const crypto::Key32& key) { return Bytes(key.begin(), key.end()); }

} // namespace

HandshakeError::HandshakeError(Kind kind, std::string expected, std::string got)
    : kind_(kind), expected_(std::move(expected)), got_(std::move(got)) {
    switch (kind_) {
    case Kind::idMismatch: description_ = "idMismatch(\"" + expected_ + "\", \"" + got_ + "\")"; break;
    case Kind::badKey: description_ = "badKey"; break;
    case Kind::badSignature: description_ = "badSignature"; break;
    }
}

namespace Handshake {

Bytes transcript(ByteView clientEphemeral, ByteView hostEphemeral, ByteView hostStatic) {
    ByteWriter w(transcriptLabel.size() + clientEphemeral.size() + hostEphemeral.size() + hostStatic.size());
    w.bytes(Text::bytes(transcriptLabel));
    w.bytes(clientEphemeral);
    w.bytes(hostEphemeral);
    w.bytes(hostStatic);
    auto digest = crypto::sha256(w.data());
    return Bytes(digest.begin(), digest.end());
}

Keys keys(const crypto::X25519Key& own, ByteView peerEphemeral, ByteView transcript) {
    if (peerEphemeral.size() != crypto::x25519KeySize) throw HandshakeError::badKey();
    crypto::Key32 secret = own.sharedSecret(peerEphemeral);
    Keys keys{derive(secret, transcript, clientToHostLabel), derive(secret, transcript, hostToClientLabel)};
    crypto::wipe(secret);
    return keys;
}

Response respond(const HostIdentity& identity, ByteView clientEphemeral) {
    // Checked before any work: a malformed hello costs the host nothing.
    if (clientEphemeral.size() != crypto::x25519KeySize) throw HandshakeError::badKey();
    auto eph = crypto::X25519Key::generate();
    Bytes hostEphemeral = bytes(eph.publicKey());
    Bytes hostStatic = identity.publicKey();
    Bytes t = transcript(clientEphemeral, hostEphemeral, hostStatic);
    Keys k = keys(eph, clientEphemeral, t);
    auto signature = identity.signingKey().sign(t);
    auto channel = std::make_shared<SecureChannel>(k.h2c, k.c2h, std::move(t));
    crypto::wipe(k.c2h);
    crypto::wipe(k.h2c);
    return {Wire::HostHello{std::move(hostEphemeral), std::move(hostStatic),
                            Bytes(signature.begin(), signature.end())},
            std::move(channel)};
}

Initiator::Initiator() : eph_(crypto::X25519Key::generate()) {}

Wire Initiator::hello() const { return Wire::ClientHello{bytes(eph_.publicKey())}; }

Initiator::Finished Initiator::finish(ByteView hostEphemeral, ByteView hostStatic, ByteView signature,
                                      const std::optional<std::string>& expectedID) const {
    Bytes t = transcript(bytes(eph_.publicKey()), hostEphemeral, hostStatic);
    if (hostStatic.size() != crypto::ed25519KeySize || crypto::isSmallOrderEd25519(hostStatic))
        throw HandshakeError::badKey();
    if (!crypto::Ed25519Key::verify(hostStatic, signature, t)) throw HandshakeError::badSignature();
    std::string hostID = HostIdentity::id(hostStatic);
    if (expectedID && *expectedID != hostID) throw HandshakeError::idMismatch(*expectedID, hostID);
    Keys k = keys(eph_, hostEphemeral, t);
    auto channel = std::make_shared<SecureChannel>(k.c2h, k.h2c, std::move(t));
    crypto::wipe(k.c2h);
    crypto::wipe(k.h2c);
    return {std::move(channel), std::move(hostID)};
}

} // namespace Handshake
} // namespace ov
