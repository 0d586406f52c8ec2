#include "OVCore/Crypto.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "Fixtures/Hex.hpp"

using namespace ov;
using namespace ov::crypto;
using test::hex;

namespace {

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

// RFC 8439 section 2.8.2.
const Bytes aeadKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const ChaCha20Poly1305::Nonce aeadNonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                           0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
const Bytes aeadAad = hex("50515253c0c1c2c3c4c5c6c7");
const Bytes aeadPlaintext = ascii(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.");
const Bytes aeadCiphertext = hex(
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116");
const Bytes aeadTag = hex("1ae10b594f09e26a7e902ecbd0600691");

} // namespace

TEST(Crypto, ChaChaPolySealsTheRfc8439Vector) {
    ChaCha20Poly1305 aead(aeadKey);
    Bytes out(aeadPlaintext.size() + ChaCha20Poly1305::tagSize);
    // Twice through the same context: the second seal must not depend on the first.
    for (int round = 0; round < 2; ++round) {
        aead.seal(aeadNonce, aeadAad, aeadPlaintext, out);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 16), aeadCiphertext) << round;
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), aeadTag) << round;
    }
}

TEST(Crypto, ChaChaPolyOpensTheRfc8439VectorAndRefusesAnyChange) {
    ChaCha20Poly1305 aead(aeadKey);
    Bytes sealed = aeadCiphertext;
    sealed.insert(sealed.end(), aeadTag.begin(), aeadTag.end());
    Bytes out(aeadPlaintext.size());
    ASSERT_TRUE(aead.open(aeadNonce, aeadAad, sealed, out));
    EXPECT_EQ(out, aeadPlaintext);

    struct Change { const char* what; std::size_t at; bool inAad; bool inNonce; };
    const Change changes[] = {
        {"first ciphertext byte", 0, false, false},
        {"last ciphertext byte", aeadCiphertext.size() - 1, false, false},
        {"first tag byte", aeadCiphertext.size(), false, false},
        {"last tag byte", sealed.size() - 1, false, false},
        {"associated data", 3, true, false},
        {"nonce", 11, false, true},
    };
    for (const auto& c : changes) {
        Bytes s = sealed, aad = aeadAad;
        auto nonce = aeadNonce;
        if (c.inAad) aad[c.at] ^= 1;
        else if (c.inNonce) nonce[c.at] ^= 1;
        else s[c.at] ^= 0x80;
        Bytes plain(aeadPlaintext.size(), 0xAA);
        EXPECT_FALSE(aead.open(nonce, aad, s, plain)) << c.what;
        EXPECT_EQ(plain, Bytes(plain.size(), 0)) << c.what << ": nothing of a forgery is kept";
    }
    // The context still opens genuine input after refusing forgeries.
    EXPECT_TRUE(aead.open(aeadNonce, aeadAad, sealed, out));
}

TEST(Crypto, ChaChaPolyHandlesEmptyPlaintextAndInPlaceUse) {
    ChaCha20Poly1305 aead(aeadKey);
    Bytes tagOnly(ChaCha20Poly1305::tagSize);
    aead.seal(aeadNonce, {}, {}, tagOnly);
    Bytes none;
    EXPECT_TRUE(aead.open(aeadNonce, {}, tagOnly, none));
    Bytes tooShort(ChaCha20Poly1305::tagSize - 1);
    EXPECT_FALSE(aead.open(aeadNonce, {}, tooShort, none));

    Bytes buffer = aeadPlaintext;
    buffer.resize(aeadPlaintext.size() + 16);
    aead.seal(aeadNonce, aeadAad, ByteView(buffer).first(aeadPlaintext.size()), buffer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 16), aeadCiphertext);
    ASSERT_TRUE(aead.open(aeadNonce, aeadAad, buffer,
                          std::span(buffer).first(aeadPlaintext.size())));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + aeadPlaintext.size()), aeadPlaintext);
}

TEST(Crypto, KeysOfTheWrongLengthAreRefused) {
    for (std::size_t n : {0u, 16u, 31u, 33u}) {
        Bytes key(n, 1);
        EXPECT_THROW(ChaCha20Poly1305{key}, CryptoError) << n;
        EXPECT_THROW(X25519Key::fromRaw(key), CryptoError) << n;
        EXPECT_THROW(Ed25519Key::fromRaw(key), CryptoError) << n;
        EXPECT_THROW(X25519Key::generate().sharedSecret(key), CryptoError) << n;
    }
    EXPECT_STREQ(CryptoError::badKey().what(), "badKey");
    EXPECT_STREQ(CryptoError::failed("X25519").what(), "failed(\"X25519\")");
}

TEST(Crypto, X25519MatchesRfc7748) {
    auto alice = X25519Key::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = X25519Key::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(bytes(alice.publicKey()), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bytes(bob.publicKey()), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(bytes(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(bytes(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(Crypto, X25519RefusesALowOrderPeerKey) {
    // The all-zero point gives an all-zero secret, which must never become a key.
    EXPECT_THROW(X25519Key::generate().sharedSecret(Bytes(32, 0)), CryptoError);
}

TEST(Crypto, GeneratedKeysDifferAndAgree) {
    auto a = X25519Key::generate(), b = X25519Key::generate();
    EXPECT_NE(a.raw(), b.raw());
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    auto s = Ed25519Key::generate(), t = Ed25519Key::generate();
    EXPECT_NE(s.publicKey(), t.publicKey());
    EXPECT_EQ(Ed25519Key::fromRaw(s.raw()).publicKey(), s.publicKey());
}

TEST(Crypto, Ed25519MatchesRfc8032Test1) {
    auto key = Ed25519Key::fromRaw(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    Bytes publicKey = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes signature = hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(bytes(key.publicKey()), publicKey);
    EXPECT_EQ(bytes(key.sign({})), signature);
    EXPECT_TRUE(Ed25519Key::verify(publicKey, signature, {}));
}

TEST(Crypto, Ed25519VerifyRefusesEveryBadInput) {
    auto key = Ed25519Key::generate();
    Bytes message = ascii("transcript");
    Bytes pub = bytes(key.publicKey());
    Bytes sig = bytes(key.sign(message));
    ASSERT_TRUE(Ed25519Key::verify(pub, sig, message));

    struct Case { const char* what; Bytes pub, sig, message; };
    Bytes flippedSig = sig; flippedSig[10] ^= 1;
    Bytes flippedPub = pub; flippedPub[0] ^= 1;
    Bytes otherMessage = message; otherMessage[0] ^= 1;
    const Case cases[] = {
        {"31-byte key", Bytes(pub.begin(), pub.end() - 1), sig, message},
        {"empty key", {}, sig, message},
        {"63-byte signature", pub, Bytes(sig.begin(), sig.end() - 1), message},
        {"flipped signature", pub, flippedSig, message},
        {"other key", flippedPub, sig, message},
        {"other message", pub, sig, otherMessage},
        {"another key's signature", bytes(Ed25519Key::generate().publicKey()), sig, message},
    };
    for (const auto& c : cases) EXPECT_FALSE(Ed25519Key::verify(c.pub, c.sig, c.message)) << c.what;
}

namespace {

// Every encoding of a point of small order: the seven y values of the torsion points (and their
// non-canonical forms), each with either sign bit.
std::vector<Bytes> smallOrderKeys() {
    const char* ys[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    std::vector<Bytes> keys;
    for (const char* y : ys) {
        Bytes key = hex(y);
        keys.push_back(key);
        key[31] |= 0x80;
        keys.push_back(key);
    }
    return keys;
}

} // namespace

TEST(Crypto, Ed25519RefusesSmallOrderKeysWhateverIsSigned) {
    const std::vector<Bytes> keys = smallOrderKeys();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Bytes& key = keys[k];
        EXPECT_TRUE(isSmallOrderEd25519(key)) << "key " << k;
        // Signatures that verify under such a key for some messages: R the key's point or zero,
        // S zero.
        Bytes zero(ed25519SignatureSize, 0);
        Bytes echo = key;
        echo.resize(ed25519SignatureSize, 0);
        for (int i = 0; i < 64; ++i) {
            const Bytes message{static_cast<std::uint8_t>(i), 't', 'r'};
            EXPECT_FALSE(Ed25519Key::verify(key, zero, message)) << "key " << k << " message " << i;
            EXPECT_FALSE(Ed25519Key::verify(key, echo, message)) << "key " << k << " message " << i;
        }
    }
    EXPECT_FALSE(isSmallOrderEd25519(bytes(Ed25519Key::generate().publicKey())));
    EXPECT_FALSE(isSmallOrderEd25519(Bytes(31, 0)));
}

TEST(Crypto, HkdfMatchesRfc5869Case1) {
    Bytes okm = hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                           hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

struct DigestCase { const char* what; Bytes actual; Bytes expected; };

TEST(Crypto, DigestsAndMacsMatchTheirStandards) {
    const DigestCase cases[] = {
        {"SHA-256 of abc (FIPS 180-2)", bytes(sha256(ascii("abc"))),
         hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
        {"SHA-256 of nothing", bytes(sha256({})),
         hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        {"MD5 of nothing (RFC 1321)", bytes(md5({})), hex("d41d8cd98f00b204e9800998ecf8427e")},
        {"MD5 of abc (RFC 1321)", bytes(md5(ascii("abc"))), hex("900150983cd24fb0d6963f7d28e17f72")},
        {"HMAC-SHA1 test 1 (RFC 2202)", bytes(hmacSha1(Bytes(20, 0x0b), ascii("Hi There"))),
         hex("b617318655057264e28bc0b6fb378c8ef146be00")},
        {"HMAC-SHA1 test 2 (RFC 2202)", bytes(hmacSha1(ascii("Jefe"), ascii("what do ya want for nothing?"))),
         hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(Crypto, Crc32IsZlibs) {
    EXPECT_EQ(crc32(ascii("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(Crypto, RandomBytesFillTheBuffer) {
    Bytes a = randomBytes(64), b = randomBytes(64);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());
}

struct Base64Case { std::string_view bytes; std::string_view text; };
const Base64Case base64Cases[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
};

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
    for (const auto& c : base64Cases) {
        Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64Encode(bytes), c.text) << c.text;
        EXPECT_EQ(base64Decode(c.text), bytes) << c.text;
    }
    EXPECT_EQ(base64Encode(Bytes(32, 0xAB)).size(), 44u);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9=v", "Zh==", "Zm9w====", "-_8=", "Z===", "Zm9v!A=="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}
