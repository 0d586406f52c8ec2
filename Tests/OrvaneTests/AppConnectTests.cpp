// The desktop app's connections and its life as a program: the real Orvane program under an X
// server of the test's own, in a network namespace with the hosts it connects to (an ovhost, the
// test signaling service), a temporary home and a session bus of its own.

#include "AppRun.hpp"

#include "Fixtures/RouterGateway.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/WindowManager.hpp"
#include "OVCore/HostIdentity.hpp"

namespace {

// An ovhost inside the app's namespace, on loopback there.
std::unique_ptr<Ovhost> hostBeside(const Desk& desk, const ScratchDir& home) {
    return std::make_unique<Ovhost>(home, std::vector<std::string>{}, std::vector<std::string>{},
                                    std::vector<std::string>{"ip", "netns", "exec", desk.avahi.network().name()});
}

// Whether title tells a streaming session: the one-second statistics line.
bool streams(Desktop& screen, const std::string& name) {
    for (const auto& title : screen.titles())
        if (title.starts_with(name) && title.find(" fps ") != std::string::npos) return true;
    return false;
}

} // namespace

TEST(AppConnect, ConnectsByAddressAtLaunchAndRemembersThePartner) {
    Desk desk;
    ScratchDir hostHome;
    auto host = hostBeside(desk, hostHome);
    // Typed with spaces around it: they are dropped.
    App app(desk, {"ORVANE_TEST_CONNECT=  " + host->address + "\t", std::string("ORVANE_TEST_PIN=") + Ovhost::pin});
    Desktop screen(desk.x.display());
    EXPECT_TRUE(waitUntil([&] { return streams(screen, host->address); }, 30s))
        << testing::PrintToString(screen.titles()) << app.output() << host->output();
    EXPECT_EQ(desk.settings().value("lastPartner", ""), host->address);
    // The title is the partner and the status, nothing after them.
    for (const auto& title : screen.titles()) {
        if (title.starts_with(host->address)) {
            EXPECT_EQ(title.find("Orvane Remote"), std::string::npos) << title;
        }
    }
}

// "Remember this computer": after the PIN sign-in the host keeps this device as trusted.
TEST(AppConnect, TheHostTrustsThisComputerWhenAskedToRememberIt) {
    for (const bool remember : {true, false}) {
        SCOPED_TRACE(remember);
        Desk desk;
        desk.storeSettings({{"rememberThisMac", remember}});
        ScratchDir hostHome;
        auto host = hostBeside(desk, hostHome);
        App app(desk, {"ORVANE_TEST_CONNECT=" + host->address, std::string("ORVANE_TEST_PIN=") + Ovhost::pin});
        Desktop screen(desk.x.display());
        ASSERT_TRUE(waitUntil([&] { return streams(screen, host->address); }, 30s)) << app.output() << host->output();
        const auto file = host->home() / "data/Orvane/trusted-devices.json";
        const auto devices = nlohmann::json::parse(fileText(file), nullptr, false);
        EXPECT_EQ(devices.is_array() ? devices.size() : 0, remember ? 1u : 0u) << fileText(file);
    }
}

TEST(AppConnect, ConnectsStraightToAHostOnTheLocalNetworkByItsID) {
    Desk desk;
    ScratchDir hostHome;
    auto host = hostBeside(desk, hostHome);
    const std::string port = host->address.substr(host->address.find(':') + 1);
    desk.avahi.publish({"-s", "Studio Host", "_orvane._udp", port, "id=" + host->id});
    // Typed in lower case with a space for the dash; there is no signaling service, so only the
    // host found on the network can be the one.
    std::string typed = host->id;
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    App app(desk, {"ORVANE_TEST_CONNECT=" + typed, std::string("ORVANE_TEST_PIN=") + Ovhost::pin});
    Desktop screen(desk.x.display());
    EXPECT_TRUE(waitUntil([&] { return streams(screen, "Studio Host"); }, 30s))
        << testing::PrintToString(screen.titles()) << app.output() << host->output();
    EXPECT_EQ(desk.settings().value("lastPartner", ""), typed);
}

TEST(AppConnect, TellsWhyAPartnerCannotBeReached) {
    struct Case {
        const char* partner;
        const char* alert;
    };
    const Case cases[] = {
        {"nohost.invalid", "alert: Cannot resolve nohost.invalid\n"},
        {" abcd ", "alert: An ID has 10 characters, like ABCDE-FGHJK. An address works too, like 192.168.1.20 or "
                   "192.168.1.20:9000.\n"},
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
    struct Case {
        std::vector<std::string> environment;
        bool connects;
    };
    const Case cases[] = {
        {{"ORVANE_TEST_CONNECT=nohost.invalid"}, false},
        {{"ORVANE_TEST_PIN=123456"}, false},
        // Both: the attempt is made (and fails on the name), so the hook's 2 s have passed.
        {{"ORVANE_TEST_CONNECT=nohost.invalid", "ORVANE_TEST_PIN=123456"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.environment));
        Desk desk;
        desk.storeSettings({{"lastPartner", "earlier"}});
        App app(desk, c.environment);
        Desktop screen(desk.x.display());
        ASSERT_TRUE(waitUntil([&] { return screen.mainWindowShown(); }, 20s)) << app.output();
        // Past the 2 s after launch at which the connection would be made.
        const bool alerted = app.waitForOutput("alert: Cannot resolve nohost.invalid\n", c.connects ? 20s : 4s);
        EXPECT_EQ(alerted, c.connects) << app.output();
        if (!c.connects) {
            EXPECT_EQ(app.output().find("alert: "), std::string::npos) << app.output();
        }
        EXPECT_TRUE(app.process().running()) << app.output();
        EXPECT_TRUE(screen.mainWindowShown()) << testing::PrintToString(screen.titles());
        EXPECT_EQ(desk.settings().value("lastPartner", ""), "earlier");
    }
}

TEST(AppConnect, ConnectsByIDThroughTheSignalingService) {
    Desk desk;
    // On 10.203.0.1, in the app's namespace.
    auto servicePlace = desk.avahi.network().inside([] { return std::make_unique<TestSignalService>(nullptr, 0x0ACB0001); });
    TestSignalService& service = *servicePlace;
    ScratchDir hostHome;
    ChildProcess host({"ip", "netns", "exec", desk.avahi.network().name(), OV_OVHOST_PATH, "--server", service.url(),
                       "--no-portmap", "--source", "synthetic", "--size", "320x240", "--pin", "135790"},
                      hostHome / "ovhost.log", homeEnvironment(hostHome.path()), true);
    std::string id;
    host.waitUntilAnswering(
        [&] {
            const std::string text = fileText(host.log());
            std::smatch match;
            if (!std::regex_search(text, match, std::regex("│  ID   ([0-9A-Z]{5}-[0-9A-Z]{5})"))) return false;
            id = match[1];
            return service.hostOnline(HostIdentity::normalize(id));
        },
        "ovhost signed in at the service", 30s);
    App app(desk, {"ORVANE_SERVER=" + service.url(), "ORVANE_TEST_CONNECT=" + id, "ORVANE_TEST_PIN=135790"});
    Desktop screen(desk.x.display());
    EXPECT_TRUE(waitUntil([&] { return streams(screen, id); }, 40s))
        << testing::PrintToString(screen.titles()) << app.output() << fileText(host.log());
    EXPECT_EQ(desk.settings().value("lastPartner", ""), id);
}

// Tab presses from the partner ID field, where the window opens with the focus, to "Invite a guest…".
constexpr int tabsToInvite = 11;

TEST(AppConnect, AGuestCodeAdmitsOneViewerOnce) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    ASSERT_TRUE(waitUntil([&] { return screen.mainWindowShown(); }, 20s)) << testing::PrintToString(screen.titles());
    ASSERT_TRUE(waitUntil([&] { return screen.focusTitle() == "Orvane Remote"; }, 20s)) << screen.focusTitle();
    for (int i = 0; i < tabsToInvite; ++i) screen.type(XK_Tab);
    screen.type(XK_space);
    ASSERT_TRUE(app.waitForOutput("alert: Guest invitation (copied to the clipboard):\n")) << app.output();
    std::smatch match;
    const std::string text = app.output();
    ASSERT_TRUE(std::regex_search(
        text, match,
        std::regex(R"(\nCode (\d{8})\n\nIt works once, until [^\n]+\. The guest gets control only if "Allow mouse and keyboard control" is on\.\n)")))
        << text;
    const std::string code = match[1];
    EXPECT_NE(text.find("\nID " + *app.hostID() + "\n"), std::string::npos) << text;

    auto guest = app.viewer();
    ASSERT_TRUE(guest->handshake(10s));
    auto first = guest->signIn(code, 15, 10s);
    ASSERT_TRUE(first) << app.output();
    EXPECT_TRUE(first->ok) << app.output();
    guest.reset();

    auto again = app.viewer();
    ASSERT_TRUE(again->handshake(10s));
    auto second = again->signIn(code, 15, 10s);
    ASSERT_TRUE(second) << app.output();
    EXPECT_FALSE(second->ok) << app.output();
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

// Xvfb has no tray: the tray's Quit calls the same quit as the app's Quit on the bus. Behind a
// router of the test's own, which forwards the host's port while the app runs (a host maps its
// port only when it has a signaling service: here a rendezvous address in the home network that
// nothing answers).
TEST(AppConnect, QuitOnTheBusSendsTheGoodbyeRemovesThePortMappingAndEndsTheApp) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startMiniupnpd(/*natPmp=*/true);
    Desk desk;
    App app(desk, {std::string("ORVANE_SERVER=udp://") + RouterGateway::otherAddress + ":21116"}, &network.host());
    const auto forwarded = [&] { return network.forwardRules().find(std::to_string(hostPort)) != std::string::npos; };
    ASSERT_TRUE(waitUntil(forwarded, 30s)) << network.forwardRules() << app.output();
    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();

    app.callOnBus("Quit");
    auto bye = viewer->receiveOf<Packet::Bye>(15s);
    ASSERT_TRUE(bye) << app.output();
    EXPECT_EQ(bye->reason, ByeReason::byUser);
    EXPECT_EQ(app.process().wait(20s), 0) << app.output();
    EXPECT_FALSE(forwarded()) << network.forwardRules();
}

// Under a window manager, an alert is wide enough for its title in the title bar and its text; it
// does not repeat the app's name as a heading (the picture in the artifacts shows it).
TEST(AppConnect, AnAlertIsWideEnoughForItsTitleAndText) {
    Desk desk;
    WindowManager manager(desk.x.display());
    App app(desk, {"ORVANE_TEST_CONNECT=nohost.invalid", "ORVANE_TEST_PIN=123456"});
    Desktop screen(desk.x.display());
    ASSERT_TRUE(app.waitForOutput("alert: Cannot resolve nohost.invalid\n")) << app.output();
    Window alert = 0;
    Desktop::Rect place;
    ASSERT_TRUE(waitUntil([&] {
        alert = screen.client("Orvane Remote");
        if (!alert) return false;
        place = screen.placeOf(alert);
        return place.height < 400; // not the main window
    })) << testing::PrintToString(screen.titles());
    EXPECT_GE(place.width, 460);
    std::this_thread::sleep_for(500ms); // drawn
    EXPECT_TRUE(screen.savePicture({place.x, place.y - 24, place.width, place.height + 24},
                                   std::filesystem::path(OV_ARTIFACTS_DIR) / "app-alert.png"));
}

// The invitation is on the clipboard at once, and the app's own host never hands it to a viewer:
// not while the clipboard changes to it, and not when a session starts with it there.
TEST(AppConnect, TheGuestInvitationIsCopiedAndNeverSentToAViewer) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    ASSERT_TRUE(waitUntil([&] { return screen.mainWindowShown(); }, 20s)) << testing::PrintToString(screen.titles());
    ASSERT_TRUE(waitUntil([&] { return screen.focusTitle() == "Orvane Remote"; }, 20s)) << screen.focusTitle();
    for (int i = 0; i < tabsToInvite; ++i) screen.type(XK_Tab);
    screen.type(XK_space);
    ASSERT_TRUE(app.waitForOutput("alert: Guest invitation (copied to the clipboard):\n")) << app.output();
    std::smatch match;
    const std::string text = app.output();
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(\nCode (\d{8})\n)"))) << text;
    const std::string code = match[1];
    std::optional<std::string> copied;
    ASSERT_TRUE(waitUntil([&] {
        copied = commandOutput("DISPLAY=" + desk.x.display() + " timeout 5 xclip -o -selection clipboard 2>/dev/null");
        return copied->find(code) != std::string::npos;
    })) << copied.value_or("");
    EXPECT_EQ(*copied, "Orvane Remote — ID " + *app.hostID() + ", code " + code + "\norvane://connect?id=" + *app.hostID() +
                           "&pin=" + code);

    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    int clipboards = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        viewer->send(Packet::Hello{});
        for (const auto& packet : viewer->collect(500ms))
            if (const auto* start = packet.as<Packet::TransferStart>(); start && start->kind == TransferKind::clipboardText)
                ++clipboards;
    }
    EXPECT_EQ(clipboards, 0) << app.output();
}
