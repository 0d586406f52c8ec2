#include "OVPlatform/X11Connection.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "Fixtures/Xvfb.hpp"

using namespace ov;

namespace {

TEST(X11Connection, AProtocolErrorIsCountedInsteadOfEndingTheProcess) {
    test::Xvfb xvfb;
    X11Connection x(xvfb.display());
    ASSERT_TRUE(x);
    XWindowAttributes attributes;
    EXPECT_FALSE(XGetWindowAttributes(x.get(), 0x7fffffff, &attributes)); // no such window
    EXPECT_EQ(x.errorCount(), 1u);
    EXPECT_EQ(x.lastError(), BadWindow);
    EXPECT_TRUE(x);
}

TEST(X11Connection, ALostServerMarksTheConnectionLostInsteadOfEndingTheProcess) {
    test::Xvfb xvfb;
    X11Connection x(xvfb.display()), other(xvfb.display());
    ASSERT_TRUE(x);
    xvfb.stop();
    XSync(x.get(), False);
    EXPECT_TRUE(x.lost());
    EXPECT_FALSE(x);
    XSync(x.get(), False); // returns at once
    EXPECT_FALSE(other.lost()) << "only the connection that found out is marked";
}

TEST(X11Connection, ADisplayThatDoesNotOpenIsFalse) {
    X11Connection x("/nonexistent/socket:0");
    EXPECT_FALSE(x);
    EXPECT_EQ(x.get(), nullptr);
}

} // namespace
