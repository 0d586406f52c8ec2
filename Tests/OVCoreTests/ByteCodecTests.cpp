#include "OVCore/ByteCodec.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace ov;

TEST(ByteWriter, WritesBigEndianFields) {
    ByteWriter w;
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708);
    w.f32(1.0f);
    w.bytes(Bytes{9, 8});
    EXPECT_EQ(w.data(), (Bytes{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,
                               0x3F, 0x80, 0x00, 0x00, 9, 8}));
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
    constexpr std::uint64_t values[] = {0, 1, 0xFF, 0x100, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~0ull};
    for (auto v : values) {
        ByteWriter w;
        w.u64(v);
        ByteReader r(w.data());
        EXPECT_EQ(r.u64(), v);
        EXPECT_EQ(r.remaining(), 0);
    }
}

TEST(ByteReader, KeepsTheBitPatternOfANaN) {
    const float nan = std::bit_cast<float>(0x7FC01234u);
    ByteWriter w;
    w.f32(nan);
    ByteReader r(w.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), 0x7FC01234u);
}

TEST(ByteReader, EmptyBufferHasNothingButEmptyReads) {
    ByteReader r(ByteView{});
    EXPECT_EQ(r.remaining(), 0);
    EXPECT_THROW(r.u8(), OVError);
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_TRUE(r.rest().empty());
}

TEST(ByteReader, StaysInsideASubRange) {
    Bytes big{1, 2, 3, 4, 5, 6};
    ByteReader r(ByteView(big).subspan(2, 2));
    EXPECT_EQ(r.u8(), 3);
    EXPECT_EQ(r.rest(), (Bytes{4}));
    EXPECT_THROW(r.u8(), OVError);
}

TEST(ByteReader, ShortReadsThrowTruncated) {
    Bytes one{0x12};
    ByteReader r(one);
    try {
        r.u16();
        FAIL() << "u16 of one byte succeeded";
    } catch (const OVError& e) {
        EXPECT_EQ(e, OVError::truncated());
    }
    Bytes three{1, 2, 3};
    ByteReader r2(three);
    EXPECT_THROW(r2.bytes(-1), OVError);
    EXPECT_EQ(r2.remaining(), 3);
    EXPECT_THROW(r2.bytes(4), OVError);
    EXPECT_EQ(r2.bytes(3), three);
    EXPECT_EQ(r2.remaining(), 0);
}

TEST(OVError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(OVError::invalid("codec"), OVError::invalid("codec"));
    EXPECT_NE(OVError::invalid("codec"), OVError::invalid("power command"));
    EXPECT_NE(OVError::invalid("codec"), OVError::truncated());
    EXPECT_NE(OVError::badVersion(2), OVError::unknownType(2));
}

TEST(OVError, PrintsCaseNameAndPayload) {
    EXPECT_STREQ(OVError::invalid("bad server URL").what(), "invalid(\"bad server URL\")");
    EXPECT_STREQ(OVError::badVersion(2).what(), "badVersion(2)");
    EXPECT_STREQ(OVError::unknownType(200).what(), "unknownType(200)");
    EXPECT_STREQ(OVError::truncated().what(), "truncated");
    EXPECT_STREQ(OVError::badMagic().what(), "badMagic");
}
