// The desktop app run as a user would: the real Orvane program under an X server of the test's own,
// with a home, a session bus and a system bus of its own, inside a network namespace that the
// test makes (the app advertises itself on the local network, and nothing it sends may leave the
// namespace). It never registers anywhere: ORVANE_SERVER is empty.

#include "AppRun.hpp"

#include "Fixtures/WindowManager.hpp"

TEST(App, HostsFromLaunchAndShowsTheBannerOnlyWhileAViewerIsConnected) {
    Desk desk;
    App app(desk);
    const std::string id = *app.hostID();
    Desktop screen(desk.x.display());

    // Advertised on the local network with its port and ID.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& line : desk.avahi.browseResolved("_orvane._udp"))
                if (line.find(";" + std::to_string(hostPort) + ";") != std::string::npos &&
                    line.find("\"id=" + id + "\"") != std::string::npos && line.find("\"v=0.5.0\"") != std::string::npos)
                    return true;
            return false;
        },
        30s))
        << app.output();
    EXPECT_FALSE(screen.banner());

    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    EXPECT_TRUE(viewer->receiveOf<Packet::Video>(15s)) << app.output();

    // At the top centre of the screen, 8 points below its top edge.
    std::optional<Desktop::Rect> banner;
    ASSERT_TRUE(keepAliveUntil(*viewer, [&] { return (banner = screen.banner()).has_value(); })) << app.output();
    EXPECT_EQ(banner->x, (screenWidth - bannerWidth) / 2);
    EXPECT_EQ(banner->y, 8);
    keepAliveUntil(*viewer, [] { return false; }, 1s); // drawn
    EXPECT_TRUE(screen.savePicture(*banner, std::filesystem::path(OV_ARTIFACTS_DIR) / "session-banner.png"));

    // The viewer goes silent: once the host ends the session, the banner goes.
    viewer.reset();
    EXPECT_TRUE(waitUntil([&] { return !screen.banner(); }, 30s)) << app.output();
}

TEST(App, DisconnectInTheBannerEndsTheSessionWithTheGoodbye) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    std::optional<Desktop::Rect> banner;
    ASSERT_TRUE(keepAliveUntil(*viewer, [&] { return (banner = screen.banner()).has_value(); })) << app.output();
    keepAliveUntil(*viewer, [] { return false; }, 1s);

    // The button sits at the right end of the banner, inset by 14.
    screen.click(banner->x + bannerWidth - 14 - 12, banner->y + bannerHeight / 2);
    auto bye = viewer->receiveOf<Packet::Bye>(15s);
    ASSERT_TRUE(bye) << app.output();
    EXPECT_EQ(bye->reason, ByeReason::byUser);
    EXPECT_TRUE(waitUntil([&] { return !screen.banner(); }, 20s)) << app.output();
}

TEST(App, PostsTheSessionNotificationAndReplacesItOnTheNextSession) {
    Desk desk;
    NotificationService notifications(desk.bus, OV_SOURCE_DIR);
    App app(desk);

    auto first = app.viewer();
    ASSERT_TRUE(signIn(*first)) << app.output();
    ASSERT_TRUE(keepAliveUntil(*first, [&] { return notifications.posted().size() == 1; })) << notifications.logTail();
    const auto posted = notifications.posted().front();
    EXPECT_EQ(posted.appName, "Orvane Remote");
    EXPECT_EQ(posted.replacesID, 0u);
    EXPECT_EQ(posted.summary, "Someone is connected to this computer");
    EXPECT_TRUE(std::regex_match(posted.body, std::regex("A Orvane Remote viewer is watching and can control this computer "
                                                         "\\(.*127\\.0\\.0\\.1:\\d+.*\\)\\. Use Disconnect in the "
                                                         "banner to end it\\.")))
        << posted.body;

    // A second viewer takes over: a new session report, the same notification replaced.
    auto second = app.viewer();
    ASSERT_TRUE(signIn(*second)) << app.output();
    ASSERT_TRUE(keepAliveUntil(*second, [&] { return notifications.posted().size() == 2; })) << notifications.logTail();
    const auto replaced = notifications.posted().back();
    EXPECT_EQ(replaced.replacesID, posted.id);
    EXPECT_EQ(replaced.id, posted.id);
    EXPECT_EQ(replaced.summary, "Someone is connected to this computer");
}

// Input from the viewer reaches a window on the host's screen, or not; the unlock request behind
// it tells that the host has dealt with the input.
void expectInputReplayed(App& app, Desk& desk, bool replayed) {
    TestXClient client(desk.x.display());
    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    viewer->send(Packet::Input{InputEvent{InputEvent::Key{macKeyQ, true, 0}}});
    viewer->send(Packet::Input{InputEvent{InputEvent::Key{macKeyQ, false, 0}}});
    viewer->send(Packet::Unlock{"not typed"});
    ASSERT_TRUE(app.waitForOutput(replayed ? "unlock ignored: the screen is not locked\n"
                                           : "✗ unlock refused: control is not allowed\n"))
        << app.output();
    const bool typed = client.waitFor(
        [](const auto& events) {
            for (const auto& event : events)
                if (event.kind == TestXClient::Event::Kind::keyPress) return true;
            return false;
        },
        replayed ? 10000 : 1000);
    EXPECT_EQ(typed, replayed) << app.output();
}

TEST(App, ReadsTheControlSettingAsStored) {
    struct Case {
        std::optional<nlohmann::json> stored;
        bool replayed;
    };
    const Case cases[] = {{std::nullopt, true}, {nlohmann::json("off"), true}, {nlohmann::json(false), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored->dump() : "absent");
        Desk desk;
        if (c.stored) desk.storeSettings({{"allowControl", *c.stored}});
        App app(desk);
        expectInputReplayed(app, desk, c.replayed);
    }
}

TEST(App, StoresTheControlSettingAndTheHostKeepsItAfterARestart) {
    Desk desk;
    {
        App app(desk);
        Desktop screen(desk.x.display());
        ASSERT_TRUE(waitUntil([&] { return screen.focusTitle() == "Orvane Remote"; }, 20s)) << app.output();
        // The window opens with the keyboard in the partner ID field; six Tabs on (the PIN field,
        // "Remember", copy ID, QR code, new PIN) is "Allow mouse and keyboard control".
        for (int i = 0; i < 6; ++i) screen.type(XK_Tab);
        screen.type(XK_space);
        ASSERT_TRUE(waitUntil([&] { return desk.settings().value("allowControl", true) == false; }))
            << fileText(desk.settingsFile());
        app.quit();
    }
    App app(desk);
    expectInputReplayed(app, desk, false);
}

TEST(App, QuitEndsTheSessionWithTheGoodbye) {
    Desk desk;
    App app(desk);
    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    app.quit();
    auto bye = viewer->receiveOf<Packet::Bye>(15s);
    ASSERT_TRUE(bye) << app.output();
    EXPECT_EQ(bye->reason, ByeReason::byUser);
}

TEST(App, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    const auto entry = desk.home / "config/autostart/orvane.desktop";
    ASSERT_TRUE(waitUntil([&] { return screen.focusTitle() == "Orvane Remote"; }, 20s)) << app.output();
    // "Open at login" is thirteen Tabs from the partner ID field: six to the first switch, then the
    // four further host switches, "Invite a guest…" and "Trusted devices".
    for (int i = 0; i < 13; ++i) screen.type(XK_Tab);
    screen.type(XK_space);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(entry); }));
    const std::string text = fileText(entry);
    EXPECT_EQ(text.find("[Desktop Entry]\n"), 0u) << text;
    EXPECT_NE(text.find("\nExec=\"" + std::filesystem::canonical(OV_ORVANE_PATH).string() + "\"\n"), std::string::npos) << text;
    screen.type(XK_space);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(entry); }));
}

TEST(App, AsksTheConfiguredServerForUpdates) {
    Desk desk;
    ScratchDir site;
    std::filesystem::create_directories(site / "v1");
    std::ofstream(site / "v1/update") << R"({"version": "9.9.9", "url": "https://example.org/release"})";
    const std::string port = "18181";
    ChildProcess server({"ip", "netns", "exec", desk.avahi.network().name(), "/usr/bin/python3", "-u", "-m", "http.server",
                         "--bind", "127.0.0.1", "--directory", site.path().string(), port},
                        site / "server.log");
    server.waitUntilAnswering([&] { return fileText(server.log()).find("Serving HTTP") != std::string::npos; }, "the web server");

    App app(desk, {"ORVANE_SERVER=http://127.0.0.1:" + port});
    EXPECT_TRUE(waitUntil([&] { return fileText(server.log()).find("\"GET /v1/update HTTP/1.1\" 200") != std::string::npos; }, 20s))
        << server.logTail();
}

TEST(App, TheBannerComesUpOnTopWithoutTakingTheFocus) {
    Desk desk;
    App app(desk);
    Desktop screen(desk.x.display());
    // Another application in front, with the keyboard.
    TestXClient other(desk.x.display());
    ASSERT_TRUE(waitUntil([&] { return screen.focusTitle() != "Orvane Remote"; }));
    const std::string before = screen.focusTitle();

    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    ASSERT_TRUE(keepAliveUntil(*viewer, [&] { return screen.banner().has_value(); })) << app.output();
    keepAliveUntil(*viewer, [] { return false; }, 1s);
    EXPECT_TRUE(screen.bannerOnTop());
    EXPECT_EQ(screen.focusTitle(), before);
}

TEST(App, AdvertisesThePortItBoundWhenTheUsualOneIsTaken) {
    Desk desk;
    auto taken = desk.avahi.network().inside([] { return std::make_unique<UDPSocket>(hostPort); });
    App app(desk);
    const std::string id = *app.hostID();
    std::uint16_t port = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& line : desk.avahi.browseResolved("_orvane._udp")) {
                std::smatch match;
                if (line.find("\"id=" + id + "\"") != std::string::npos &&
                    std::regex_search(line, match, std::regex(";(\\d+);\"")))
                    port = static_cast<std::uint16_t>(std::stoi(match[1]));
            }
            return port != 0;
        },
        30s))
        << app.output();
    EXPECT_NE(port, hostPort);
    auto viewer = app.viewer(port);
    EXPECT_TRUE(signIn(*viewer)) << app.output();
}

TEST(App, TheStoredWatcherSettingDecidesWhetherASecondViewerWatchesOrTakesOver) {
    for (const bool watchers : {false, true}) {
        SCOPED_TRACE(watchers ? "watchers allowed" : "watchers not allowed");
        Desk desk;
        if (watchers) desk.storeSettings({{"allowWatchers", true}});
        NotificationService notifications(desk.bus, OV_SOURCE_DIR);
        App app(desk);
        auto first = app.viewer();
        ASSERT_TRUE(signIn(*first)) << app.output();
        ASSERT_TRUE(keepAliveUntil(*first, [&] { return notifications.posted().size() == 1; })) << notifications.logTail();

        auto second = app.viewer();
        ASSERT_TRUE(signIn(*second)) << app.output();
        if (watchers) {
            // Watching: the first viewer stays in control, and the session goes on without a new report.
            EXPECT_TRUE(keepAliveUntil(*first, [&] { return app.output().find(" is watching (1 watcher") != std::string::npos; }))
                << app.output();
            EXPECT_EQ(notifications.posted().size(), 1u);
        } else {
            // Taking over: a new session, announced again.
            EXPECT_TRUE(keepAliveUntil(*second, [&] { return notifications.posted().size() == 2; })) << app.output();
            EXPECT_EQ(app.output().find(" is watching ("), std::string::npos) << app.output();
        }
    }
}

TEST(App, DrawsItsWindowIntoTheSnapshotFile) {
    struct Case {
        const char* file;
        bool written;
    };
    for (const Case& c : {Case{"window.png", true}, Case{"missing/window.png", false}}) {
        SCOPED_TRACE(c.file);
        Desk desk;
        const std::string path = (desk.home / c.file).string();
        App app(desk, {"ORVANE_SNAPSHOT=" + path});
        EXPECT_TRUE(app.waitForOutput("snapshot → " + path + "\n")) << app.output();
        EXPECT_EQ(std::filesystem::exists(path), c.written);
        if (c.written) {
            const QImage picture(QString::fromStdString(path));
            EXPECT_EQ(picture.width(), 820);
            EXPECT_EQ(picture.height(), 640);
        }
    }
}

#ifdef OV_OVCLIENT_PATH
TEST(App, TheViewerProgramStreamsFromTheApp) {
    Desk desk;
    App app(desk);
    ScratchDir viewerHome;
    ChildProcess viewer({"ip", "netns", "exec", desk.avahi.network().name(), OV_OVCLIENT_PATH, "--host",
                         "127.0.0.1:" + std::to_string(hostPort), "--pin", pin, "--headless", "--duration", "4"},
                        viewerHome / "ovclient.log",
                        {"HOME=" + viewerHome.path().string(), "XDG_CONFIG_HOME=" + (viewerHome / "config").string(),
                         "XDG_DATA_HOME=" + (viewerHome / "data").string(), "ORVANE_SERVER=", "DISPLAY"},
                        true);
    EXPECT_EQ(viewer.wait(40s), 0) << fileText(viewer.log()) << app.output();
    const std::string out = fileText(viewer.log());
    EXPECT_NE(out.find("· first frame decoded\n"), std::string::npos) << out;
    EXPECT_NE(out.find("── summary (direct 127.0.0.1:" + std::to_string(hostPort) + ") ──\n"), std::string::npos) << out;
}
#endif

// Runs that end before the app starts: --help, and no graphical session to show a window on.
TEST(App, PrintsItsUsageOrThatItNeedsAGraphicalSessionAndEnds) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string output; // the start of what it prints
        int status;
    };
    const std::string noSession = "Orvane needs a graphical session (no display to show its window on); ovhost "
                                  "serves this computer without one.\n";
    Desk desk;
    const Case cases[] = {
        {{"--help"}, {}, "Orvane — Orvane Remote, the desktop app\n\nUsage: Orvane [--help]\n", 0},
        {{"-h"}, {"DISPLAY"}, "Orvane — Orvane Remote, the desktop app\n", 0},
        {{}, {"DISPLAY"}, noSession, 1},
        {{}, {"DISPLAY=:59999"}, noSession, 1}, // no X server answers there
        {{}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, noSession, 1},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::vector<std::string> command{"ip", "netns", "exec", desk.avahi.network().name(), OV_ORVANE_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        std::vector<std::string> environment{"HOME=" + desk.home.path().string(),
                                             "XDG_CONFIG_HOME=" + (desk.home / "config").string(),
                                             "DISPLAY=" + desk.x.display(), "QT_QPA_PLATFORM=xcb",
                                             "DBUS_SESSION_BUS_ADDRESS=" + desk.bus.address(), "ORVANE_SERVER="};
        for (const auto& change : c.environment) {
            const auto name = change.substr(0, change.find('='));
            std::erase_if(environment, [&](const std::string& v) { return v.substr(0, v.find('=')) == name; });
            environment.push_back(change);
        }
        ChildProcess app(command, desk.home / ("orvane-ends-" + std::to_string(++run) + ".log"), environment, true);
        const std::string trace = testing::PrintToString(c.arguments) + testing::PrintToString(c.environment);
        EXPECT_EQ(app.wait(20s), c.status) << trace << fileText(app.log());
        const std::string out = fileText(app.log());
        EXPECT_TRUE(out.starts_with(c.output)) << trace << out;
        if (c.status == 1) {
            EXPECT_EQ(out, c.output) << trace;
        } else {
            for (const char* variable : {"ORVANE_SERVER", "ORVANE_PIN", "ORVANE_SNAPSHOT", "ORVANE_TEST_CONNECT", "ovhost"})
                EXPECT_NE(out.find(variable), std::string::npos) << variable << "\n" << out;
        }
    }
    Desktop screen(desk.x.display());
    EXPECT_TRUE(screen.titles().empty()) << testing::PrintToString(screen.titles());
}

// Without a session bus to name the running app on, a second launch still starts no second host,
// with or without a runtime folder for the lock.
TEST(App, ASecondLaunchWithoutASessionBusEndsAndLeavesTheFirstRunning) {
    for (const char* runtime : {"", "XDG_RUNTIME_DIR"}) {
        SCOPED_TRACE(*runtime ? "no runtime folder" : "a runtime folder");
        Desk desk;
        std::vector<std::string> environment{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (desk.home / "no-bus").string()};
        if (*runtime) environment.push_back(runtime);
        App app(desk, environment);
        const auto [status, output] = app.launchAgain();
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(output.ends_with("\nOrvane is already running (there is no session bus to ask it to show its window)\n") ||
                    output == "Orvane is already running (there is no session bus to ask it to show its window)\n")
            << output;
        EXPECT_TRUE(app.process().running());
        auto viewer = app.viewer();
        EXPECT_TRUE(signIn(*viewer)) << app.output();
    }
}

// Under a window manager: the banner asks to stay on every desktop and above the others (full-screen
// windows included), and says whether the viewer controls the screen or only views it; the main
// window's status row follows the same setting.
TEST(App, TheBannerStaysOnEveryDesktopAboveTheOthersAndSaysWhetherTheScreenIsControlled) {
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "control allowed" : "control off");
        Desk desk;
        WindowManager manager(desk.x.display());
        desk.storeSettings({{"allowControl", control}});
        App app(desk);
        Desktop screen(desk.x.display());
        auto viewer = app.viewer();
        ASSERT_TRUE(signIn(*viewer)) << app.output();
        const std::string text = control ? controlledBanner : viewedBanner;
        Window banner = 0;
        ASSERT_TRUE(keepAliveUntil(*viewer, [&] { return (banner = screen.client(text)) != 0; }))
            << commandOutput("DISPLAY=" + desk.x.display() + " xwininfo -root -tree") << app.output();
        // Openbox keeps a sticky window on the desktop "all" (0xFFFFFFFF) rather than in its state.
        std::string properties;
        EXPECT_TRUE(keepAliveUntil(*viewer, [&] {
            properties = screen.properties(banner, "_NET_WM_STATE _NET_WM_DESKTOP");
            return properties.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
                   properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
        }, 15s)) << properties;
        EXPECT_EQ(screen.client(control ? viewedBanner : controlledBanner), 0u);
        const auto place = screen.placeOf(banner);
        EXPECT_EQ(place.width, bannerWidth);
        EXPECT_EQ(place.height, bannerHeight);
        EXPECT_EQ(place.x, (screenWidth - bannerWidth) / 2);
        keepAliveUntil(*viewer, [] { return false; }, 1s); // drawn
        EXPECT_TRUE(screen.savePicture(place, std::filesystem::path(OV_ARTIFACTS_DIR) /
                                                  (control ? "session-banner-controlled.png" : "session-banner-viewed.png")));
    }
}
