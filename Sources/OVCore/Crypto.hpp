#pragma once

// The system's one door to libcrypto: hashes, MACs, key derivation, X25519, Ed25519 and the
// ChaCha20-Poly1305 AEAD, as small RAII value types over OpenSSL's EVP interface. No other file
// includes an OpenSSL header; none of its handles leave Crypto.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "OVCore/Bytes.hpp"

namespace ov {

// A primitive refused its input or failed. badKey: a raw key of the wrong length or form;
// failed("operation"): libcrypto reported an error in that operation.
class CryptoError : public std::exception {
public:
    enum class Kind { badKey, failed };

    static CryptoError badKey() { return {Kind::badKey, {}}; }
    static CryptoError failed(std::string operation) { return {Kind::failed, std::move(operation)}; }

    Kind kind() const { return kind_; }
    const std::string& operation() const { return operation_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CryptoError(Kind kind, std::string operation);

    Kind kind_;
    std::string operation_;
    std::string description_;
};

namespace crypto {

constexpr std::size_t sha256Size = 32;
constexpr std::size_t sha1Size = 20;
constexpr std::size_t md5Size = 16;
constexpr std::size_t x25519KeySize = 32;
constexpr std::size_t ed25519KeySize = 32;
constexpr std::size_t ed25519SignatureSize = 64;

using Sha256Digest = std::array<std::uint8_t, sha256Size>;
using Sha1Digest = std::array<std::uint8_t, sha1Size>;
using Md5Digest = std::array<std::uint8_t, md5Size>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, ed25519SignatureSize>;

// Bytes from the operating system's cryptographic generator (RAND_bytes).
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

Sha256Digest sha256(ByteView data);
Md5Digest md5(ByteView data);
Sha1Digest hmacSha1(ByteView key, ByteView data);
// CRC-32 of ISO 3309 / ITU-T V.42 (zlib's), as STUN's FINGERPRINT uses it.
std::uint32_t crc32(ByteView data);

// HKDF with SHA-256 (RFC 5869), extract and expand; length at most 255 * 32.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// Standard Base64 (RFC 4648, "+/" alphabet) with padding and without line breaks.
std::string base64Encode(ByteView data);
// The bytes of canonical standard Base64 with padding; nothing for anything else (white space,
// missing padding, other alphabets, stray bits in the last character).
std::optional<Bytes> base64Decode(std::string_view text);

// Fills `out` with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> out);

// An X25519 private key (RFC 7748) as its raw 32 bytes; public keys are raw 32 bytes too.
class X25519Key {
public:
    static X25519Key generate();
    // Any 32 bytes are a private key (they are clamped when used); other lengths throw badKey.
    static X25519Key fromRaw(ByteView raw);

    X25519Key(const X25519Key&) = default;
    X25519Key& operator=(const X25519Key&) = default;
    ~X25519Key() { wipe(raw_); }

    const Key32& raw() const { return raw_; }
    const Key32& publicKey() const { return publicKey_; }
    // The shared secret with a peer's raw public key: badKey for a key that is not 32 bytes,
    // failed("X25519") when the agreement fails (a low-order point gives an all-zero secret).
    Key32 sharedSecret(ByteView peerPublicKey) const;

private:
    explicit X25519Key(const Key32& raw);
    Key32 raw_;
    Key32 publicKey_;
};

// An Ed25519 signing key (RFC 8032) as its raw 32-byte private key.
class Ed25519Key {
public:
    static Ed25519Key generate();
    // Exactly 32 bytes, else badKey.
    static Ed25519Key fromRaw(ByteView raw);

    Ed25519Key(const Ed25519Key&) = default;
    Ed25519Key& operator=(const Ed25519Key&) = default;
    ~Ed25519Key() { wipe(raw_); }

    const Key32& raw() const { return raw_; }
    const Key32& publicKey() const { return publicKey_; }
    Signature sign(ByteView message) const;

    // True only for a 32-byte public key that is not of small order, a 64-byte signature and a
    // signature that verifies.
    static bool verify(ByteView publicKey, ByteView signature, ByteView message);

private:
    explicit Ed25519Key(const Key32& raw);
    Key32 raw_;
    Key32 publicKey_;
};

// True for a raw Ed25519 public key whose point lies in the curve's eight-element torsion
// subgroup, in any of its encodings (either sign bit, y given as y + p where that fits): such a
// key has no secret behind it, and libcrypto's verify accepts forged signatures under it (the
// all-zero key with the all-zero signature, for about one message in four). Keys taken from
// outside are refused when this holds.
bool isSmallOrderEd25519(ByteView publicKey);

// ChaCha20-Poly1305 (RFC 8439) under one 256-bit key. The cipher context is made once and
// reused for every message, so sealing and opening allocate nothing; one object serves one
// thread at a time (a channel keeps one per direction).
class ChaCha20Poly1305 {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    using Nonce = std::array<std::uint8_t, nonceSize>;

    // Exactly 32 bytes, else badKey.
    explicit ChaCha20Poly1305(ByteView key);
    ~ChaCha20Poly1305();
    ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
    ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;

    // Writes ciphertext then tag to `out`, which holds exactly plaintext.size() + tagSize bytes
    // and may begin at the plaintext itself (in-place). Throws failed("seal") only when
    // libcrypto fails.
    void seal(const Nonce& nonce, ByteView associatedData, ByteView plaintext,
              std::span<std::uint8_t> out);
    // `sealed` is ciphertext then tag; writes the plaintext to `out` (sealed.size() - tagSize
    // bytes). False, with `out` wiped, when the input is too short or does not authenticate.
    bool open(const Nonce& nonce, ByteView associatedData, ByteView sealed,
              std::span<std::uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace crypto
} // namespace ov
