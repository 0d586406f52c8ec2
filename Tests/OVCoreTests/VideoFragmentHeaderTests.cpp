#include "OVCore/VideoFragmentHeader.hpp"

#include <gtest/gtest.h>

using namespace ov;

TEST(VideoFragmentHeader, WritesThirtyFiveBytesInFieldOrder) {
    VideoFragmentHeader h{0xA1A2A3A4, 0xB1B2, 0xC1C2, VideoCodec::h264, true, 0xD1, 0x0101010101010101,
                          0x0202020202020202, 0x0303030303030303};
    Bytes bytes = h.encode();
    const Bytes expected = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xC1, 0xC2, 0x01, 0x01, 0xD1,
                            1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), VideoFragmentHeader::size);
}

struct ParityCase {
    std::uint16_t fragIndex, fragCount;
    std::uint8_t fecGroup;
    int parityCount;
    bool isParity;
};

constexpr ParityCase parityCases[] = {
    {0, 10, 0, 0, false}, {9, 10, 4, 3, false}, {10, 10, 4, 3, true}, {12, 10, 4, 3, true},
    {0, 1, 255, 1, false}, {0, 8, 4, 2, false},  {0, 9, 4, 3, false},  {0, 65535, 1, 65535, false},
};

TEST(VideoFragmentHeader, CountsOneParityFragmentPerStartedGroup) {
    for (const auto& c : parityCases) {
        VideoFragmentHeader h;
        h.fragIndex = c.fragIndex;
        h.fragCount = c.fragCount;
        h.fecGroup = c.fecGroup;
        EXPECT_EQ(h.parityCount(), c.parityCount) << c.fragCount << "/" << int{c.fecGroup};
        EXPECT_EQ(h.isParity(), c.isParity) << c.fragIndex << "/" << c.fragCount;
    }
}

TEST(VideoFragmentHeader, DecodesWhatItEncodes) {
    VideoFragmentHeader h{7, 11, 10, VideoCodec::hevc, false, 4, 1, 2, 3};
    Bytes bytes = h.encode();
    EXPECT_EQ(VideoFragmentHeader::decode(bytes), h);
    bytes.pop_back();
    EXPECT_THROW(VideoFragmentHeader::decode(bytes), OVError);
}
