#include "OVCore/EncodedFrame.hpp"

#include <gtest/gtest.h>

using namespace ov;

struct LayoutCase {
    const char* name;
    EncodedFrame frame;
    Bytes bytes;
};

TEST(EncodedFrame, WritesCountSetsAndSample) {
    const LayoutCase cases[] = {
        {"nothing", {{}, {}}, {0x00}},
        {"sample only", {{}, {0x00, 0x00, 0x00, 0x01, 0x65}}, {0x00, 0x00, 0x00, 0x00, 0x01, 0x65}},
        {"sets and sample", {{{0x40, 0x01}, {}, {0x42}}, {0xAB}},
         {0x03, 0x00, 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0x01, 0x42, 0xAB}},
        {"sets without sample", {{{0x67}}, {}}, {0x01, 0x00, 0x01, 0x67}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.encode(), c.bytes) << c.name;
        EXPECT_EQ(EncodedFrame::decode(c.bytes), c.frame) << c.name;
    }
}

TEST(EncodedFrame, RoundTripsUpToTheMostSetsTheCountHolds) {
    for (std::size_t count : {0u, 1u, 3u, 255u}) {
        EncodedFrame frame;
        for (std::size_t i = 0; i < count; ++i) frame.parameterSets.push_back(Bytes(i % 7, static_cast<std::uint8_t>(i)));
        frame.sample = Bytes(1000, 0x5A);
        EXPECT_EQ(EncodedFrame::decode(frame.encode()), frame) << count;
    }
    EncodedFrame largest{{Bytes(EncodedFrame::maxParameterSetBytes, 1)}, {2}};
    EXPECT_EQ(EncodedFrame::decode(largest.encode()), largest);
}

TEST(EncodedFrame, TruncatedSetsFailToDecode) {
    const Bytes cases[] = {
        {},                       // no count
        {0x01},                   // a set announced, no length
        {0x01, 0x00},             // half a length
        {0x01, 0x00, 0x05, 0xAA}, // 5 bytes announced, 1 there
        {0x02, 0x00, 0x00},       // the second set missing
    };
    for (const auto& bytes : cases) {
        try {
            EncodedFrame::decode(bytes);
            ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
        } catch (const OVError& e) {
            EXPECT_EQ(e, OVError::truncated());
        }
    }
}

TEST(EncodedFrame, RefusesWhatTheLayoutCannotHold) {
    EncodedFrame tooMany;
    tooMany.parameterSets.resize(256);
    EncodedFrame tooLong{{Bytes(EncodedFrame::maxParameterSetBytes + 1, 0)}, {}};
    struct Case { const char* name; const EncodedFrame& frame; OVError error; };
    const Case cases[] = {
        {"256 sets", tooMany, OVError::invalid("parameter sets")},
        {"a set of 65536 bytes", tooLong, OVError::invalid("parameter set")},
    };
    for (const auto& c : cases) {
        try {
            c.frame.encode();
            ADD_FAILURE() << c.name << " encoded";
        } catch (const OVError& e) {
            EXPECT_EQ(e, c.error) << c.name;
        }
    }
}
