#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "OVCore/Bytes.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

// Why a handshake did not complete. Text forms: idMismatch("ABCDEFGHJK", "CSM7NBFRCA"),
// badKey, badSignature.
class HandshakeError : public std::exception {
public:
    enum class Kind { idMismatch, badKey, badSignature };

    static HandshakeError idMismatch(std::string expected, std::string got) {
        return {Kind::idMismatch, std::move(expected), std::move(got)};
    }
    static HandshakeError badKey() { return {Kind::badKey, {}, {}}; }
    static HandshakeError badSignature() { return {Kind::badSignature, {}, {}}; }

    Kind kind() const { return kind_; }
    // The IDs of idMismatch; empty for the other cases.
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const HandshakeError& a, const HandshakeError& b) {
        return a.kind_ == b.kind_ && a.expected_ == b.expected_ && a.got_ == b.got_;
    }

private:
    HandshakeError(Kind kind, std::string expected, std::string got);

    Kind kind_;
    std::string expected_;
    std::string got_;
    std::string description_;
};

// One round trip over UDP that gives both sides a SecureChannel:
//   client -> host   clientHello(client ephemeral X25519 key)
//   host -> client   hostHello(host ephemeral, host static Ed25519 key, signature over T)
//   T   = SHA-256(transcript label | client ephemeral | host ephemeral | host static)
//   c2h = HKDF-SHA256(X25519 secret, salt T, info client-to-host label), 32 bytes
//   h2c = the same with the host-to-client label
// Only the host is authenticated here; the client proves itself inside the channel.
namespace Handshake {

struct Keys {
    crypto::Key32 c2h; // what the client sends
    crypto::Key32 h2c; // what the host sends
};

Bytes transcript(ByteView clientEphemeral, ByteView hostEphemeral, ByteView hostStatic);
// Throws HandshakeError::badKey for a peer key that is not a raw X25519 key, CryptoError when
// the agreement itself fails (a low-order peer key).
Keys keys(const crypto::X25519Key& own, ByteView peerEphemeral, ByteView transcript);

struct Response {
    Wire reply; // a Wire::HostHello
    std::shared_ptr<SecureChannel> channel;
};
// The host's side. Every call makes a new ephemeral key: a host that hears the same
// clientHello again resends its first reply rather than call this again.
Response respond(const HostIdentity& identity, ByteView clientEphemeral);

// The client's side of one handshake; its ephemeral key is fixed for its life.
class Initiator {
public:
    Initiator();
    Initiator(const Initiator&) = delete;
    Initiator& operator=(const Initiator&) = delete;

    // The same clientHello on every call.
    Wire hello() const;

    struct Finished {
        std::shared_ptr<SecureChannel> channel;
        std::string hostID; // the ten characters of the host's static key
    };
    // Checks in order: host static key form (badKey), signature over T (badSignature), the
    // expected ID when given (idMismatch; pass the normalised ID), the host ephemeral key (badKey).
    Finished finish(ByteView hostEphemeral, ByteView hostStatic, ByteView signature,
                    const std::optional<std::string>& expectedID = std::nullopt) const;

private:
    const crypto::X25519Key eph_;
};

} // namespace Handshake
} // namespace ov
