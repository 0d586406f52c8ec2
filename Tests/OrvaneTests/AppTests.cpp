// The desktop app run as a user would: the real Orvane program under an X server of the test's own,
// with a home, a session bus and a system bus of its own, inside a network namespace that the
// test makes (the app advertises itself on the local network, and nothing it sends may leave the
// namespace). It never registers anywhere: ORVANE_SERVER is empty.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "Fixtures/AvahiDaemon.hpp"
#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/NotificationService.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/SessionBus.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/TestXClient.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/UDPSocket.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* pin = "424242";
constexpr std::uint16_t hostPort = 9000;
constexpr int screenWidth = 1280, screenHeight = 800;
constexpr int bannerWidth = 380, bannerHeight = 44;
constexpr std::uint16_t macKeyQ = 12;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What the app finds around it: its home, a network namespace with an avahi-daemon and a system
// bus (so that neither its advertisement nor its power inhibitors reach the machine's own), an X
// server and a session bus.
struct Desk {
    ScratchDir home;
    AvahiDaemon avahi;
    Xvfb x{screenWidth, screenHeight};
    SessionBus bus;

    std::filesystem::path settingsFile() const { return home / "config/Orvane/Orvane.json"; }
    nlohmann::json settings() const {
        auto json = nlohmann::json::parse(fileText(settingsFile()), nullptr, false);
        return json.is_object() ? json : nlohmann::json::object();
    }
    void storeSettings(const nlohmann::json& settings) const {
        std::filesystem::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile()) << settings.dump();
    }
};

// One run of the app, ended (SIGTERM, as at logout) when the object goes.
class App {
public:
    // environment: "NAME=value" entries that replace the run's own.
    explicit App(Desk& desk, const std::vector<std::string>& environment = {}) : desk_(desk) {
        const auto runtime = desk.home / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::vector<std::string> variables{
            "HOME=" + desk.home.path().string(), "XDG_CONFIG_HOME=" + (desk.home / "config").string(),
            "XDG_DATA_HOME=" + (desk.home / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "DISPLAY=" + desk.x.display(), "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + desk.bus.address(),
            "ORVANE_SERVER=", std::string("ORVANE_PIN=") + pin, "ORVANE_TURN_HOST=127.0.0.1",
            "ORVANE_SNAPSHOT", "ORVANE_TEST_CONNECT", "ORVANE_TEST_PIN"};
        for (const auto& change : environment) {
            const auto name = change.substr(0, change.find('='));
            std::erase_if(variables, [&](const std::string& v) { return v.substr(0, v.find('=')) == name; });
            variables.push_back(change);
        }
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", desk.avahi.network().name(), OV_ORVANE_PATH},
            desk.home / ("orvane-" + std::to_string(++runs_) + ".log"), variables);
        process_->waitUntilAnswering([&] { return hostID().has_value(); }, "the app's host", 30s);
    }

    // Ends the app; a sanitizer's report in its output fails the test.
    ~App() {
        process_->stop(SIGTERM);
        const std::string text = output();
        EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string output() const { return fileText(process_->log()); }
    // From the start-up line "Orvane 0.5.0 host ID ABCDE-FGHJK".
    std::optional<std::string> hostID() const {
        std::smatch match;
        const std::string text = output();
        if (!std::regex_search(text, match, std::regex("Orvane 0\\.5\\.0 host ID ([0-9A-Z]{5}-[0-9A-Z]{5})\n")))
            return std::nullopt;
        return match[1];
    }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    void quit() { process_->stop(SIGTERM); }

    // A viewer inside the app's network namespace.
    std::unique_ptr<TestViewer> viewer(std::uint16_t port = hostPort) const {
        return desk_.avahi.network().inside([port] { return std::make_unique<TestViewer>(Endpoint(0x7F000001, port)); });
    }

private:
    static inline int runs_ = 0;
    Desk& desk_;
    std::unique_ptr<ChildProcess> process_;
};

// Signs in with the PIN and keeps the session alive (a hello every 500 ms, as a viewer does) while
// waiting for done.
bool signIn(TestViewer& viewer) {
    if (!viewer.handshake(10s)) return false;
    auto result = viewer.signIn(pin, 15, 10s);
    return result && result->ok;
}
bool keepAliveUntil(TestViewer& viewer, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        viewer.send(Packet::Hello{});
        waitUntil(done, 500ms);
    }
    return done();
}

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The test's own view of the X server: the windows on it, the pointer and keys (XTest), pixels.
class Desktop {
public:
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    explicit Desktop(const std::string& display) {
        XSetErrorHandler(ignoreXError);
        display_ = XOpenDisplay(display.c_str());
        if (!display_) throw std::runtime_error("cannot open " + display);
    }
    ~Desktop() { XCloseDisplay(display_); }

    // The mapped top-level window titled title whose size is width x height.
    std::optional<Rect> window(const std::string& title, int width, int height) {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        std::optional<Rect> found;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (attributes.width != width || attributes.height != height) continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name) found = Rect{attributes.x, attributes.y, attributes.width, attributes.height};
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    std::optional<Rect> banner() { return window("Orvane Remote", bannerWidth, bannerHeight); }
    // Whether the banner is the topmost of the mapped top-level windows.
    bool bannerOnTop() {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        bool top = false;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return false;
        for (unsigned i = count; i-- > 0;) { // bottom to top
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            char* name = nullptr;
            top = XFetchName(display_, children[i], &name) && name && std::string(name) == "Orvane Remote" &&
                  attributes.width == bannerWidth && attributes.height == bannerHeight;
            if (name) XFree(name);
            break;
        }
        if (children) XFree(children);
        return top;
    }

    // The title of the window that has the keyboard focus, or of its top-level window.
    std::string focusTitle() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        while (focus > PointerRoot) {
            char* name = nullptr;
            if (XFetchName(display_, focus, &name) && name) {
                std::string title = name;
                XFree(name);
                return title;
            }
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, focus, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == root) break;
            focus = parent;
        }
        return {};
    }

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XFlush(display_);
    }
    void type(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XFlush(display_);
    }

    // The pixels of rect, written as a PNG file.
    bool savePicture(const Rect& rect, const std::filesystem::path& path) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, rect.width, rect.height, AllPlanes,
                                  ZPixmap);
        if (!image) return false;
        QImage picture(rect.width, rect.height, QImage::Format_RGB32);
        for (int y = 0; y < rect.height; ++y)
            for (int x = 0; x < rect.width; ++x) picture.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        std::filesystem::create_directories(path.parent_path());
        return picture.save(QString::fromStdString(path.string()), "PNG");
    }

private:
    Display* display_ = nullptr;
};

} // namespace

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
    EXPECT_EQ(posted.summary, "Someone is connected to this Mac");
    EXPECT_TRUE(std::regex_match(posted.body, std::regex("A Orvane Remote viewer is watching and can control this Mac "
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
    EXPECT_EQ(replaced.summary, "Someone is connected to this Mac");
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
        // The window opens with the keyboard on its first switch, "Allow mouse and keyboard control".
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
    // "Open at login" is the sixth switch.
    for (int i = 0; i < 5; ++i) screen.type(XK_Tab);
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
