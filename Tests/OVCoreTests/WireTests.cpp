#include "OVCore/Wire.hpp"

#include <gtest/gtest.h>

using namespace ov;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Endpoint> endpoints(int n) {
    std::vector<Endpoint> list;
    for (int i = 0; i < n; ++i) list.emplace_back(0x0A000001 + i, static_cast<std::uint16_t>(9000 + i));
    return list;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

} // namespace

// One value of every case, with the type byte it must carry.
struct RoundTripCase { const char* what; Wire wire; WireType type; };

TEST(Wire, EveryCaseSurvivesEncodeAndDecode) {
    const RoundTripCase cases[] = {
        {"register", Wire::Register{"ABCDEFGHJK", filled(32, 1), 1'700'000'000'000, filled(64, 2), endpoints(3)},
         WireType::register_},
        {"register without locals", Wire::Register{"0000000000", filled(32, 1), 0, filled(64, 2), {}},
         WireType::register_},
        {"registered", Wire::Registered{Endpoint(0xC0A80114, 21116)}, WireType::registered},
        {"connect", Wire::Connect{"CSM7NBFRCA", 0xFFFF'FFFF'FFFF'FFFF, endpoints(8)}, WireType::connect},
        {"peer to host", Wire::Peer{42, true, Endpoint(1, 2), endpoints(2)}, WireType::peer},
        {"peer to client", Wire::Peer{42, false, Endpoint(1, 2), {}}, WireType::peer},
        {"error offline", Wire::Error{RendezvousError::hostOffline}, WireType::error},
        {"error bad request", Wire::Error{RendezvousError::badRequest}, WireType::error},
        {"relay", Wire::Relay{7, Wire(Wire::Punch{1, false, 2}).encode()}, WireType::relay},
        {"empty relay", Wire::Relay{7, {}}, WireType::relay},
        {"punch", Wire::Punch{5, true, 7}, WireType::punch},
        {"client hello", Wire::ClientHello{filled(32, 9)}, WireType::clientHello},
        {"host hello", Wire::HostHello{filled(32, 3), filled(32, 4), filled(64, 5)}, WireType::hostHello},
    };
    for (const auto& c : cases) {
        Bytes d = c.wire.encode();
        ASSERT_GE(d.size(), 4u) << c.what;
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), (Bytes{0x4F, 0x56, 0x01})) << c.what;
        EXPECT_EQ(d[3], static_cast<std::uint8_t>(c.type)) << c.what;
        EXPECT_EQ(c.wire.type(), c.type) << c.what;
        EXPECT_EQ(Wire::peekType(d), static_cast<std::uint8_t>(c.type)) << c.what;
        EXPECT_EQ(Wire::decode(d), c.wire) << c.what;
        EXPECT_LE(d.size(), 167u) << c.what;
    }
}

TEST(Wire, PunchHasItsExactBytes) {
    Bytes expected{0x4F, 0x56, 0x01, 0x16, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(Wire(Wire::Punch{5, true, 7}).encode(), expected);
}

TEST(Wire, RegisterWithEightLocalsIs167Bytes) {
    Wire w = Wire::Register{"ABCDEFGHJK", filled(32, 1), 1, filled(64, 2), endpoints(8)};
    Bytes d = w.encode();
    EXPECT_EQ(d.size(), 167u);
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 14), (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'J', 'K'}));
    EXPECT_EQ(d[4 + 10 + 32 + 8 + 64], 8);
}

TEST(Wire, WritersCarryAtMostEightLocals) {
    const Wire cases[] = {
        Wire::Register{"ABCDEFGHJK", filled(32, 1), 1, filled(64, 2), endpoints(12)},
        Wire::Connect{"ABCDEFGHJK", 1, endpoints(12)},
        Wire::Peer{1, true, Endpoint(1, 1), endpoints(12)},
    };
    for (const auto& w : cases) {
        Wire back = Wire::decode(w.encode());
        std::visit(
            [](const auto& m) {
                if constexpr (requires { m.locals; }) {
                    EXPECT_EQ(m.locals, endpoints(8));
                }
            },
            back.message);
    }
}

TEST(Wire, ReadersAcceptUpTo255Locals) {
    ByteWriter w;
    w.bytes(Bytes{0x4F, 0x56, 0x01, 0x13});
    w.u64(9);
    w.u8(1);
    Endpoint(5, 6).write(w);
    w.u8(20);
    for (const auto& e : endpoints(20)) e.write(w);
    auto peer = std::get<Wire::Peer>(Wire::decode(w.data()).message);
    EXPECT_EQ(peer.locals, endpoints(20));
    EXPECT_FALSE(peer.isHost);
}

TEST(Wire, LocalsCountBeyondTheDatagramIsTruncated) {
    // A count of 255 with two entries present: refused, and nothing sized by the count.
    Bytes d = concat({{0x4F, 0x56, 0x01, 0x12}, Bytes(10, 'A'), Bytes(8, 0), {255}, Bytes(12, 1)});
    try {
        Wire::decode(d);
        FAIL() << "decoded";
    } catch (const OVError& e) {
        EXPECT_EQ(e, OVError::truncated());
    }
}

struct DecodeErrorCase { const char* what; Bytes datagram; OVError error; };

TEST(Wire, DecodeReportsTheFirstFault) {
    const DecodeErrorCase cases[] = {
        {"empty", {}, OVError::truncated()},
        {"one byte", {0x4F}, OVError::truncated()},
        {"bad magic", {0x4F, 0x58, 0x01, 0x16}, OVError::badMagic()},
        {"bad magic beats missing version", {0x4F, 0x58}, OVError::badMagic()},
        {"no version", {0x4F, 0x56}, OVError::truncated()},
        {"bad version", {0x4F, 0x56, 0x02, 0x16}, OVError::badVersion(2)},
        {"no type", {0x4F, 0x56, 0x01}, OVError::truncated()},
        {"unknown type", {0x4F, 0x56, 0x01, 0x17}, OVError::unknownType(0x17)},
        {"unknown type 0x0F", {0x4F, 0x56, 0x01, 0x0F}, OVError::unknownType(0x0F)},
        {"unknown type 0x23", {0x4F, 0x56, 0x01, 0x23}, OVError::unknownType(0x23)},
        {"punch with 7 body bytes", {0x4F, 0x56, 0x01, 0x16, 0, 0, 0, 0, 0, 0, 0}, OVError::truncated()},
        {"register without locals count",
         concat({{0x4F, 0x56, 0x01, 0x10}, Bytes(10 + 32 + 8 + 64, 0)}), OVError::truncated()},
        {"host hello one byte short", concat({{0x4F, 0x56, 0x01, 0x21}, Bytes(127, 0)}), OVError::truncated()},
        {"client hello 31 bytes", concat({{0x4F, 0x56, 0x01, 0x20}, Bytes(31, 0)}), OVError::truncated()},
        {"registered 5 bytes", {0x4F, 0x56, 0x01, 0x11, 1, 2, 3, 4, 5}, OVError::truncated()},
        {"error without code", {0x4F, 0x56, 0x01, 0x14}, OVError::truncated()},
        {"relay without nonce", {0x4F, 0x56, 0x01, 0x15, 0, 0}, OVError::truncated()},
    };
    for (const auto& c : cases) {
        try {
            Wire::decode(c.datagram);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const OVError& e) {
            EXPECT_EQ(e, c.error) << c.what << ": " << e.what();
        }
    }
}

TEST(Wire, LenientFieldRules) {
    auto error = std::get<Wire::Error>(Wire::decode(Bytes{0x4F, 0x56, 0x01, 0x14, 9}).message);
    EXPECT_EQ(error.code, RendezvousError::badRequest);

    Bytes peer = Wire(Wire::Peer{1, true, Endpoint(1, 1), {}}).encode();
    peer[12] = 7; // role byte
    EXPECT_FALSE(std::get<Wire::Peer>(Wire::decode(peer).message).isHost);

    Bytes punch = Wire(Wire::Punch{1, false, 1}).encode();
    punch[12] = 0x80; // any nonzero ack
    punch.push_back(0xEE); // and trailing bytes are ignored
    EXPECT_TRUE(std::get<Wire::Punch>(Wire::decode(punch).message).ack);

    Bytes connect = concat({{0x4F, 0x56, 0x01, 0x12}, Bytes{'A', 'B', 0xFF, 'D', 'E', 'F', 'G', 'H', 'J', 'K'},
                            Bytes(8, 0), {0}});
    EXPECT_EQ(std::get<Wire::Connect>(Wire::decode(connect).message).id, "AB\xEF\xBF\xBD" "DEFGHJK");
}

TEST(Wire, SealedPassesThroughWhole) {
    Bytes sealed = concat({{0x4F, 0x56, 0x01, 0x22}, Bytes(8, 3), Bytes(20, 4)});
    EXPECT_EQ(Wire(Wire::Sealed{sealed}).encode(), sealed);
    EXPECT_EQ(std::get<Wire::Sealed>(Wire::decode(sealed).message).datagram, sealed);
    EXPECT_EQ(Wire::peekType(sealed), 0x22);
}

struct PeekCase { const char* what; Bytes datagram; std::optional<std::uint8_t> type; };

TEST(Wire, PeekTypeLooksOnlyAtTheHeader) {
    const PeekCase cases[] = {
        {"3 bytes", {0x4F, 0x56, 0x01}, std::nullopt},
        {"unknown type still peeks", {0x4F, 0x56, 0x01, 0x99}, 0x99},
        {"bad magic", {0x4F, 0x57, 0x01, 0x22}, std::nullopt},
        {"bad version", {0x4F, 0x56, 0x00, 0x22}, std::nullopt},
        {"STUN binding request", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Wire::peekType(c.datagram), c.type) << c.what;
}

struct RefusedCase { const char* what; Wire wire; const char* field; };

TEST(Wire, EncodeRefusesFieldsThatWouldShiftTheLayout) {
    const RefusedCase cases[] = {
        {"9-byte ID", Wire::Connect{"ABCDEFGHJ", 1, {}}, "id"},
        {"11-byte ID", Wire::Connect{"ABCDEFGHJKX", 1, {}}, "id"},
        {"formatted ID", Wire::Register{"ABCDE-FGHJK", filled(32, 1), 1, filled(64, 2), {}}, "id"},
        {"ten characters, more bytes", Wire::Connect{"ÄBCDEFGHJK", 1, {}}, "id"},
        {"empty ID", Wire::Connect{"", 1, {}}, "id"},
        {"short public key", Wire::Register{"ABCDEFGHJK", filled(31, 1), 1, filled(64, 2), {}}, "publicKey"},
        {"long signature", Wire::Register{"ABCDEFGHJK", filled(32, 1), 1, filled(65, 2), {}}, "signature"},
        {"short client ephemeral", Wire::ClientHello{filled(16, 1)}, "ephemeral"},
        {"short host static key", Wire::HostHello{filled(32, 1), filled(31, 1), filled(64, 1)}, "staticKey"},
    };
    for (const auto& c : cases) {
        try {
            c.wire.encode();
            ADD_FAILURE() << c.what << ": encoded";
        } catch (const OVError& e) {
            EXPECT_EQ(e, OVError::invalid(c.field)) << c.what;
        }
    }
}
