#include "OVCore/OVClock.hpp"

#include <gtest/gtest.h>

using namespace ov;

TEST(OVClock, NeverGoesBackwards) {
    auto last = OVClock::nowNs();
    for (int i = 0; i < 10000; ++i) {
        auto now = OVClock::nowNs();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(OVClock, MsConvertsNanoseconds) {
    EXPECT_DOUBLE_EQ(ms(1'500'000), 1.5);
    EXPECT_DOUBLE_EQ(ms(-2'000'000), -2.0);
    EXPECT_DOUBLE_EQ(ms(0), 0.0);
}
