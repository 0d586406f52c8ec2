#include "OVCore/ChannelData.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Hex.hpp"

using namespace ov;
using test::hex;

TEST(ChannelData, WritesNoPaddingAndReadsPastIt) {
    auto frame = ChannelData::encode(0x4000, Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(frame, hex("4000 0005 0102030405"));
    auto decoded = ChannelData::decode(test::join(frame, Bytes{0, 0, 0}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, 0x4000);
    EXPECT_EQ(decoded->second, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(ChannelData::decode(ChannelData::encode(0x7FFE, {})), std::pair(std::uint16_t{0x7FFE}, Bytes{}));
}

TEST(ChannelData, DecodeRefusesShortFrames) {
    EXPECT_EQ(ChannelData::decode(hex("4000 00")), std::nullopt);
    EXPECT_EQ(ChannelData::decode(hex("4000 0005 01020304")), std::nullopt);
    // The channel number is not checked here.
    EXPECT_EQ(ChannelData::decode(hex("0001 0001 ff"))->first, 0x0001);
}

struct RecogniseCase { Bytes datagram; bool expected; };

TEST(ChannelData, IsRecognisedByItsFirstByte) {
    const RecogniseCase cases[] = {
        {hex("3f000000"), false}, {hex("40000000"), true}, {hex("7f000000"), true},
        {hex("80000000"), false}, {hex("400000"), false},  {hex("00010000"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ChannelData::isChannelData(c.datagram), c.expected) << int(c.datagram[0]);
}
