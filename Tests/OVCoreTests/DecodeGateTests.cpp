#include "OVCore/DecodeGate.hpp"

#include <gtest/gtest.h>

using namespace ov;

struct GateStep { std::uint32_t id; bool key; DecodeGate::Decision decision; };

TEST(DecodeGate, LetsThroughKeyframesAndUnbrokenChains) {
    const GateStep steps[] = {
        {3, false, {false, true}}, // nothing decoded yet: wait for a keyframe
        {7, true, {true, false}},  {8, false, {true, false}},   {10, false, {false, true}},
        {11, false, {false, true}}, {12, true, {true, false}}, {13, false, {true, false}},
    };
    DecodeGate gate;
    for (const auto& s : steps) EXPECT_EQ(gate.check(s.id, s.key), s.decision) << s.id;
    gate.reset();
    EXPECT_EQ(gate.check(14, false), (DecodeGate::Decision{false, true}));
    EXPECT_EQ(gate.lastDecoded, 13u);
}

TEST(DecodeGate, FollowsTheChainAcrossTheIdWrap) {
    DecodeGate gate;
    EXPECT_TRUE(gate.check(0xFFFFFFFF, true).decode);
    EXPECT_TRUE(gate.check(0, false).decode);
}
