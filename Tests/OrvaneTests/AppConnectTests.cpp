// The desktop app's connections and its life as a program: the real Orvane program under an X
// server of the test's own, in a network namespace with the hosts it connects to (an ovhost, the
// test signaling service), a temporary home and a session bus of its own.

#include "AppRun.hpp"

TEST(AppConnect, TellsWhyAPartnerCannotBeReached) {
    struct Case {
        const char* partner;
        const char* alert;
    };
    const Case cases[] = {
        {"nohost.invalid", "alert: Cannot resolve nohost.invalid\n"},
        {" abcd ", "alert: An ID has 10 characters, like ABCDE-FGHJK.\n"},
        // No signaling service (ORVANE_SERVER is empty) and no host on the network with this ID.
        {"abcde fghjk", "alert: No signaling server configured.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partner);
        Desk desk;
        App app(desk, {std::string("ORVANE_TEST_CONNECT=") + c.partner, "ORVANE_TEST_PIN=123456"});
        EXPECT_TRUE(app.waitForOutput(c.alert)) << app.output();
    }
}

TEST(AppConnect, ConnectsOnlyWhenBothTestVariablesAreSet) {
    Desk desk;
    desk.storeSettings({{"lastPartner", "earlier"}});
    App app(desk, {"ORVANE_TEST_CONNECT=nohost.invalid"});
    // Past the 2 s after launch at which the connection would be made.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(app.output().find("alert: "), std::string::npos) << app.output();
    EXPECT_EQ(desk.settings().value("lastPartner", ""), "earlier");
}

TEST(AppConnect, ClosingTheWindowKeepsTheHostAndALaunchShowsItAgain) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    ASSERT_TRUE(waitUntil([&] { return screen.mainWindowShown(); }, 20s)) << testing::PrintToString(screen.titles());
    ASSERT_TRUE(screen.closeWindow("Orvane Remote"));
    ASSERT_TRUE(waitUntil([&] { return !screen.mainWindowShown(); }, 20s)) << testing::PrintToString(screen.titles());

    auto viewer = app.viewer();
    EXPECT_TRUE(signIn(*viewer)) << app.output();
    EXPECT_TRUE(app.process().running());

    const auto [status, output] = app.launchAgain();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Orvane is already running: showing its window\n"), std::string::npos) << output;
    EXPECT_TRUE(waitUntil([&] { return screen.mainWindowShown(); }, 20s)) << testing::PrintToString(screen.titles());
}

// Xvfb has no tray: the tray's Quit calls the same quit as the app's Quit on the bus.
TEST(AppConnect, QuitOnTheBusEndsTheSessionWithTheGoodbyeAndEndsTheApp) {
    Desk desk;
    App app(desk);
    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    app.callOnBus("Quit");
    auto bye = viewer->receiveOf<Packet::Bye>(15s);
    ASSERT_TRUE(bye) << app.output();
    EXPECT_EQ(bye->reason, ByeReason::byUser);
    EXPECT_EQ(app.process().wait(20s), 0) << app.output();
}
