#include "OVCore/StunMessage.hpp"

#include <gtest/gtest.h>

#include "OVCore/Crypto.hpp"
#include "OVCore/OVError.hpp"
#include "Fixtures/Hex.hpp"

using namespace ov;
using test::bytes;
using test::hex;
using Attr = StunMessage::Attr;

namespace {

// RFC 5769, 2.1: a Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY (short-term key) and FINGERPRINT; padding is spaces.
const Bytes sampleRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
// RFC 5769, 2.2: the IPv4 Binding success response, mapped address 192.0.2.1:32853.
const Bytes sampleIPv4Response = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
// RFC 5769, 2.4: a request with long-term credentials (zero padding, no FINGERPRINT).
const Bytes sampleLongTermRequest = hex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
const Bytes shortTermKey = bytes("VOkJxbRl1RmTxUk/WvJxBt");
const StunMessage::TransactionID sampleID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

std::uint32_t fingerprintOf(const Bytes& message) {
    ByteReader r(ByteView(message).last(4));
    return r.u32();
}

} // namespace

TEST(StunMessage, DecodesTheSampleRequestByteForByte) {
    auto m = StunMessage::decode(sampleRequest);
    EXPECT_EQ(m.method, StunMessage::Method::binding);
    EXPECT_EQ(m.cls, StunMessage::Class::request);
    EXPECT_EQ(m.transactionID, sampleID);
    std::vector<StunMessage::Attribute> expected = {
        {0x8022, bytes("STUN test client")},
        {0x0024, hex("6e0001ff")},
        {0x8029, hex("932ff9b151263b36")},
        {0x0006, bytes("evtj:h6vY")},
        {0x0008, hex("9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2")},
        {0x8028, hex("e57a3bcf")},
    };
    EXPECT_EQ(m.attributes, expected);
    EXPECT_EQ(m.string(Attr::username), "evtj:h6vY");
    EXPECT_TRUE(StunMessage::verifyIntegrity(sampleRequest, shortTermKey));
    EXPECT_FALSE(StunMessage::verifyIntegrity(sampleRequest, bytes("VOkJxbRl1RmTxUk/WvJxBu")));
    // FINGERPRINT: CRC-32 of everything before it, the length counting it, XOR 0x5354554E.
    Bytes before(sampleRequest.begin(), sampleRequest.end() - 8);
    EXPECT_EQ(fingerprintOf(sampleRequest), crypto::crc32(before) ^ StunMessage::fingerprintXor);
}

TEST(StunMessage, DecodesTheSampleIPv4Response) {
    auto m = StunMessage::decode(sampleIPv4Response);
    EXPECT_EQ(m.method, StunMessage::Method::binding);
    EXPECT_EQ(m.cls, StunMessage::Class::success);
    EXPECT_EQ(m.transactionID, sampleID);
    EXPECT_EQ(m.string(Attr::software), "test vector");
    EXPECT_EQ(m.xorAddress(Attr::xorMappedAddress), Endpoint(0xC0000201, 32853));
    EXPECT_EQ(m.attribute(Attr::messageIntegrity), hex("2b91f599fd9e90c38c7489f92af9ba53f06be7d7"));
    EXPECT_TRUE(StunMessage::verifyIntegrity(sampleIPv4Response, shortTermKey));
    Bytes before(sampleIPv4Response.begin(), sampleIPv4Response.end() - 8);
    EXPECT_EQ(fingerprintOf(sampleIPv4Response), crypto::crc32(before) ^ StunMessage::fingerprintXor);
}

TEST(StunMessage, EncodesTheLongTermSampleExactly) {
    auto m = StunMessage::decode(sampleLongTermRequest);
    const std::string username = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
    EXPECT_EQ(m.string(Attr::username), username);
    EXPECT_EQ(m.string(Attr::nonce), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(m.string(Attr::realm), "example.org");
    auto key = StunMessage::longTermKey(username, "example.org", "TheMatrIX");
    EXPECT_TRUE(StunMessage::verifyIntegrity(sampleLongTermRequest, key));

    StunMessage built(StunMessage::Method::binding, StunMessage::Class::request, m.transactionID);
    built.add(Attr::username, username);
    built.add(Attr::nonce, std::string_view("f//499k954d6OL34oL9FSTvy64sA"));
    built.add(Attr::realm, std::string_view("example.org"));
    EXPECT_EQ(built.encode(ByteView(key), false), sampleLongTermRequest);
}

TEST(StunMessage, EmptyBindingRequestIsTwentyBytes) {
    StunMessage m(StunMessage::Method::binding, StunMessage::Class::request, sampleID);
    EXPECT_EQ(m.encode(), hex("0001 0000 2112a442 b7e7a701bc34d686fa87dfae"));
}

TEST(StunMessage, ValuesArePaddedButTheirLengthIsNot) {
    StunMessage m(StunMessage::Method::allocate, StunMessage::Class::request, sampleID);
    m.add(Attr::software, Bytes{1, 2, 3, 4, 5});
    auto wire = m.encode();
    EXPECT_EQ(wire, hex("0003 000c 2112a442 b7e7a701bc34d686fa87dfae 8022 0005 0102030405 000000"));
    EXPECT_EQ(StunMessage::decode(wire), m);
}

TEST(StunMessage, IntegrityAndFingerprintComeLastAndCoverTheMessage) {
    StunMessage m(StunMessage::Method::refresh, StunMessage::Class::request, StunMessage::newTransactionID());
    m.add(Attr::lifetime, Bytes{0, 0, 2, 0x58});
    m.add(Attr::realm, std::string_view("realm"));
    Bytes key = StunMessage::longTermKey("u", "realm", "p");
    auto wire = m.encode(ByteView(key), true);
    ASSERT_EQ(wire.size(), 20u + 8 + 12 + 24 + 8);
    EXPECT_EQ(Bytes(wire.end() - 32, wire.end() - 28), hex("0008 0014"));
    EXPECT_EQ(Bytes(wire.end() - 8, wire.end() - 4), hex("8028 0004"));
    EXPECT_EQ((wire[2] << 8 | wire[3]), static_cast<int>(wire.size() - 20));
    EXPECT_TRUE(StunMessage::verifyIntegrity(wire, key));
    EXPECT_FALSE(StunMessage::verifyIntegrity(wire, StunMessage::longTermKey("u", "realm", "q")));
    Bytes before(wire.begin(), wire.end() - 8);
    EXPECT_EQ(fingerprintOf(wire), crypto::crc32(before) ^ StunMessage::fingerprintXor);
    for (std::size_t i = 0; i < wire.size() - 32; ++i) {
        if (i == 2 || i == 3) continue; // the length field is rewritten before checking
        Bytes flipped = wire;
        flipped[i] ^= 0x01;
        EXPECT_FALSE(StunMessage::verifyIntegrity(flipped, key)) << "byte " << i;
    }
    auto decoded = StunMessage::decode(wire);
    ASSERT_EQ(decoded.attributes.size(), 4u);
    EXPECT_EQ(decoded.attributes[2].type, 0x0008);
    EXPECT_EQ(decoded.attributes[3].type, 0x8028);
}

TEST(StunMessage, Crc32IsTheUsualOne) {
    EXPECT_EQ(crypto::crc32(bytes("123456789")), 0xCBF43926u);
}

struct DecodeFailure {
    const char* name;
    Bytes datagram;
    OVError expected;
};

TEST(StunMessage, DecodeRejectsWithTheRightWords) {
    const Bytes header = hex("2112a442 b7e7a701bc34d686fa87dfae");
    auto with = [&](const char* type, const char* length, const char* rest = "") {
        Bytes d = hex(std::string(type) + length);
        d.insert(d.end(), header.begin(), header.end());
        Bytes tail = hex(rest);
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    };
    const DecodeFailure cases[] = {
        {"first byte 0x40", with("4001", "0000"), OVError::invalid("not STUN")},
        {"first byte 0x80", with("8001", "0000"), OVError::invalid("not STUN")},
        {"short", Bytes(sampleRequest.begin(), sampleRequest.begin() + 19), OVError::invalid("not STUN")},
        {"no cookie", hex("0001 0000 2112a443 b7e7a701bc34d686fa87dfae"), OVError::invalid("not STUN")},
        {"method 2", with("0002", "0000"), OVError::invalid("STUN type 2")},
        {"method 2 success", with("0102", "0000"), OVError::invalid("STUN type 258")},
        {"length 6", with("0001", "0006", "000000000000"), OVError::truncated()},
        {"8 announced, 4 there", with("0001", "0008", "80220004"), OVError::truncated()},
        {"value past the end", with("0001", "0004", "80220004"), OVError::truncated()},
    };
    for (const auto& c : cases) {
        try {
            StunMessage::decode(c.datagram);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const OVError& e) {
            EXPECT_EQ(e, c.expected) << c.name << ": " << e.what();
        }
    }
}

TEST(StunMessage, DecodeKeepsUnknownAttributesAndIgnoresWhatFollowsTheLength) {
    Bytes d = hex("0117 0008 2112a442 b7e7a701bc34d686fa87dfae 8023 0003 616263 00 ffffffff");
    auto m = StunMessage::decode(d);
    EXPECT_EQ(m.method, StunMessage::Method::data);
    EXPECT_EQ(m.cls, StunMessage::Class::error);
    ASSERT_EQ(m.attributes.size(), 1u);
    EXPECT_EQ(m.attributes[0], (StunMessage::Attribute{0x8023, bytes("abc")}));
}

TEST(StunMessage, EveryMethodAndClassSurvivesTheWire) {
    using M = StunMessage::Method;
    using C = StunMessage::Class;
    for (auto method : {M::binding, M::allocate, M::refresh, M::send, M::data, M::createPermission, M::channelBind}) {
        for (auto cls : {C::request, C::indication, C::success, C::error}) {
            StunMessage m(method, cls, StunMessage::newTransactionID());
            auto back = StunMessage::decode(m.encode());
            EXPECT_EQ(back.method, method);
            EXPECT_EQ(back.cls, cls);
        }
    }
    // The types as RFC 5766 lists them.
    EXPECT_EQ(StunMessage(M::channelBind, C::error, {}).encode()[1], 0x19);
    EXPECT_EQ(StunMessage(M::data, C::indication, {}).encode()[1], 0x17);
    EXPECT_EQ(StunMessage(M::allocate, C::success, {}).encode()[0], 0x01);
}

struct ErrorCodeCase { Bytes value; std::optional<int> expected; };

TEST(StunMessage, ErrorCodeReadsClassAndNumber) {
    const ErrorCodeCase cases[] = {
        {hex("00000401"), 401}, {hex("00000426"), 438}, {hex("00000425"), 437},
        {hex("0000040 1 556e617574686f72697a6564"), 401}, {hex("000004"), std::nullopt},
        {hex("ffffff01"), 701}, // only the low three bits of the class byte count
    };
    for (const auto& c : cases) {
        StunMessage m(StunMessage::Method::allocate, StunMessage::Class::error, {});
        m.add(Attr::errorCode, c.value);
        EXPECT_EQ(m.errorCode(), c.expected);
    }
    EXPECT_EQ(StunMessage().errorCode(), std::nullopt);
}

TEST(StunMessage, XorAddress) {
    Endpoint e(0xC0000201, 32853);
    EXPECT_EQ(StunMessage::xorAddress(e), hex("0001a147e112a643"));
    EXPECT_EQ(StunMessage::parseXorAddress(hex("0001a147e112a643")), e);
    EXPECT_EQ(StunMessage::parseXorAddress(hex("ff01a147e112a643 99")), e);
    EXPECT_EQ(StunMessage::parseXorAddress(hex("0002a147e112a643")), std::nullopt);
    EXPECT_EQ(StunMessage::parseXorAddress(hex("0001a147e112a6")), std::nullopt);
}

TEST(StunMessage, VerifyIntegrityRefusesWhatItCannotWalk) {
    Bytes key = bytes("k");
    EXPECT_FALSE(StunMessage::verifyIntegrity(Bytes(43), key));
    // An attribute that claims more than is there ends the walk.
    EXPECT_FALSE(StunMessage::verifyIntegrity(test::join(hex("0001 0020 2112a442 b7e7a701bc34d686fa87dfae 8022 ffff"), Bytes(24)), key));
    // A MESSAGE-INTEGRITY cut short.
    Bytes cut = test::join(hex("0001 0018 2112a442 b7e7a701bc34d686fa87dfae 0008 0014"), Bytes(19));
    EXPECT_FALSE(StunMessage::verifyIntegrity(cut, key));
}

TEST(StunMessage, TransactionIDsAreFresh) {
    EXPECT_NE(StunMessage::newTransactionID(), StunMessage::newTransactionID());
}
