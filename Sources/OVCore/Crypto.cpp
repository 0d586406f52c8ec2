#include "OVCore/Crypto.hpp"

#include <algorithm>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace ov {

CryptoError::CryptoError(Kind kind, std::string operation)
    : kind_(kind), operation_(std::move(operation)) {
    switch (kind_) {
    case Kind::badKey: description_ = "badKey"; break;
    case Kind::failed: description_ = "failed(\"" + operation_ + "\")"; break;
    }
}

namespace crypto {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;

void check(bool ok, const char* operation) {
    if (!ok) throw CryptoError::failed(operation);
}

// libcrypto takes int lengths; nothing this system hands it comes near INT_MAX.
int intSize(std::size_t n) {
    check(n <= static_cast<std::size_t>(INT_MAX), "length");
    return static_cast<int>(n);
}

PKey privateKey(int type, const Key32& raw) {
    PKey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    check(key != nullptr, "EVP_PKEY_new_raw_private_key");
    return key;
}

PKey parsePublicKey(int type, ByteView raw) {
    PKey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
    if (!key) throw CryptoError::badKey();
    return key;
}

Key32 rawPublicKey(const PKey& key) {
    Key32 out{};
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) == 1 && length == out.size(),
          "EVP_PKEY_get_raw_public_key");
    return out;
}

Key32 toKey32(ByteView raw) {
    if (raw.size() != 32) throw CryptoError::badKey();
    Key32 key;
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

Key32 randomKey32() {
    Key32 key;
    randomBytes(key);
    return key;
}

// Fetched once per process; EVP_CIPHER objects are shareable between threads.
const EVP_CIPHER* chachaPoly() {
    static const Cipher cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    check(cipher != nullptr, "EVP_CIPHER_fetch");
    return cipher.get();
}

const EVP_KDF* hkdf() {
    static const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    check(kdf != nullptr, "EVP_KDF_fetch");
    return kdf.get();
}

} // namespace

void randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    check(RAND_bytes(out.data(), intSize(out.size())) == 1, "RAND_bytes");
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
}

std::string base64Encode(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (!data.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), intSize(data.size()));
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // EVP_DecodeBlock forgives white space and counts padding as zero bytes: check the form here.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    auto isAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!isAlphabet(text[i])) return std::nullopt;
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), intSize(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    // Canonical form only: the bits that padding leaves over must be zero.
    if (padding > 0 && base64Encode(out) != text) return std::nullopt;
    return out;
}

void wipe(std::span<std::uint8_t> out) {
    OPENSSL_cleanse(out.data(), out.size());
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest out;
    check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) == 1,
          "SHA-256");
    return out;
}

Md5Digest md5(ByteView data) {
    Md5Digest out;
    check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr) == 1,
          "MD5");
    return out;
}

Sha1Digest hmacSha1(ByteView key, ByteView data) {
    Sha1Digest out;
    std::size_t length = 0;
    // EVP_Q_mac wants a non-null key pointer even for an empty key.
    static const std::uint8_t none = 0;
    check(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.empty() ? &none : key.data(),
                    key.size(), data.data(), data.size(), out.data(), out.size(),
                    &length) != nullptr &&
              length == out.size(),
          "HMAC-SHA1");
    return out;
}

std::uint32_t crc32(ByteView data) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes uInt lengths; feed very long inputs in pieces.
    while (!data.empty()) {
        std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
        crc = ::crc32(crc, data.data(), static_cast<uInt>(piece));
        data = data.subspan(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    KdfContext context(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(hkdf())));
    check(context != nullptr, "EVP_KDF_CTX_new");
    char digest[] = "SHA256";
    static const std::uint8_t none = 0;
    auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &none : v.data()); };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(inputKey), inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    check(EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1, "HKDF");
    return out;
}

// X25519

X25519Key::X25519Key(const Key32& raw) : raw_(raw) {
    publicKey_ = rawPublicKey(privateKey(EVP_PKEY_X25519, raw_));
}

X25519Key X25519Key::generate() {
    Key32 raw = randomKey32();
    X25519Key key(raw);
    wipe(raw);
    return key;
}

X25519Key X25519Key::fromRaw(ByteView raw) {
    Key32 bytes = toKey32(raw);
    X25519Key key(bytes);
    wipe(bytes);
    return key;
}

Key32 X25519Key::sharedSecret(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != x25519KeySize) throw CryptoError::badKey();
    PKey own = privateKey(EVP_PKEY_X25519, raw_);
    PKey peer = parsePublicKey(EVP_PKEY_X25519, peerPublicKey);
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    check(context != nullptr, "X25519");
    Key32 secret{};
    std::size_t length = secret.size();
    check(EVP_PKEY_derive_init(context.get()) == 1 &&
              EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
              EVP_PKEY_derive(context.get(), secret.data(), &length) == 1 &&
              length == secret.size(),
          "X25519");
    return secret;
}

// Ed25519

Ed25519Key::Ed25519Key(const Key32& raw) : raw_(raw) {
    publicKey_ = rawPublicKey(privateKey(EVP_PKEY_ED25519, raw_));
}

Ed25519Key Ed25519Key::generate() {
    Key32 raw = randomKey32();
    Ed25519Key key(raw);
    wipe(raw);
    return key;
}

Ed25519Key Ed25519Key::fromRaw(ByteView raw) {
    Key32 bytes = toKey32(raw);
    Ed25519Key key(bytes);
    wipe(bytes);
    return key;
}

Signature Ed25519Key::sign(ByteView message) const {
    PKey key = privateKey(EVP_PKEY_ED25519, raw_);
    DigestContext context(EVP_MD_CTX_new());
    check(context != nullptr, "EVP_MD_CTX_new");
    Signature signature{};
    std::size_t length = signature.size();
    check(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(context.get(), signature.data(), &length, message.data(),
                             message.size()) == 1 &&
              length == signature.size(),
          "Ed25519");
    return signature;
}

namespace {

// The y coordinates (little-endian, sign bit clear) of the eight points of order 1, 2, 4 and 8,
// and the two non-canonical encodings y + p that also fit in 255 bits.
constexpr std::array<Key32, 7> smallOrderY = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0: order 4
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 1: the identity
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p - 1: order 2
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p = 0
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p + 1 = 1
}};

} // namespace

bool isSmallOrderEd25519(ByteView publicKey) {
    if (publicKey.size() != ed25519KeySize) return false;
    for (const Key32& y : smallOrderY) {
        bool same = (publicKey[31] & 0x7f) == y[31];
        for (std::size_t i = 0; same && i < 31; ++i) same = publicKey[i] == y[i];
        if (same) return true;
    }
    return false;
}

bool Ed25519Key::verify(ByteView publicKeyBytes, ByteView signature, ByteView message) {
    if (publicKeyBytes.size() != ed25519KeySize || signature.size() != ed25519SignatureSize)
        return false;
    if (isSmallOrderEd25519(publicKeyBytes)) return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKeyBytes.data(),
                                         publicKeyBytes.size()));
    if (!key) return false;
    DigestContext context(EVP_MD_CTX_new());
    if (!context) return false;
    return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// ChaCha20-Poly1305

// Two contexts keyed once: one for each direction of the AEAD. Re-initialising a keyed
// context with only a new nonce is cheap; keying it is not.
struct ChaCha20Poly1305::State {
    CipherContext encrypt{EVP_CIPHER_CTX_new()};
    CipherContext decrypt{EVP_CIPHER_CTX_new()};
};

ChaCha20Poly1305::ChaCha20Poly1305(ByteView key) : state_(std::make_unique<State>()) {
    if (key.size() != keySize) throw CryptoError::badKey();
    check(state_->encrypt && state_->decrypt, "EVP_CIPHER_CTX_new");
    check(EVP_EncryptInit_ex(state_->encrypt.get(), chachaPoly(), nullptr, key.data(), nullptr) == 1 &&
              EVP_DecryptInit_ex(state_->decrypt.get(), chachaPoly(), nullptr, key.data(), nullptr) == 1,
          "ChaCha20-Poly1305 key");
}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;

void ChaCha20Poly1305::seal(const Nonce& nonce, ByteView associatedData, ByteView plaintext,
                            std::span<std::uint8_t> out) {
    check(out.size() == plaintext.size() + tagSize, "seal");
    EVP_CIPHER_CTX* c = state_->encrypt.get();
    int length = 0;
    check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1, "seal");
    if (!associatedData.empty())
        check(EVP_EncryptUpdate(c, nullptr, &length, associatedData.data(),
                                intSize(associatedData.size())) == 1,
              "seal");
    int written = 0;
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(c, out.data(), &length, plaintext.data(),
                                intSize(plaintext.size())) == 1,
              "seal");
        written = length;
    }
    check(EVP_EncryptFinal_ex(c, out.data() + written, &length) == 1 &&
              static_cast<std::size_t>(written + length) == plaintext.size(),
          "seal");
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, tagSize,
                              out.data() + plaintext.size()) == 1,
          "seal");
}

bool ChaCha20Poly1305::open(const Nonce& nonce, ByteView associatedData, ByteView sealed,
                            std::span<std::uint8_t> out) {
    if (sealed.size() < tagSize || out.size() != sealed.size() - tagSize) return false;
    const std::size_t n = out.size();
    EVP_CIPHER_CTX* c = state_->decrypt.get();
    // The context takes its own copy of the tag before any plaintext is written, so `out` may
    // overlap `sealed` (in-place opening) without a copy here.
    int length = 0;
    bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, tagSize,
                                  const_cast<std::uint8_t*>(sealed.data() + n)) == 1;
    if (ok && !associatedData.empty())
        ok = EVP_DecryptUpdate(c, nullptr, &length, associatedData.data(),
                               intSize(associatedData.size())) == 1;
    int written = 0;
    if (ok && n > 0) {
        ok = EVP_DecryptUpdate(c, out.data(), &length, sealed.data(), intSize(n)) == 1;
        written = length;
    }
    ok = ok && EVP_DecryptFinal_ex(c, out.data() + written, &length) == 1;
    if (!ok) wipe(out);
    return ok;
}

} // namespace crypto
} // namespace ov
