// The main window of the real Orvane program, under an X server of the test's own with a home of
// its own, inside a network namespace that the test makes (nothing the app advertises or sends
// leaves it; ORVANE_SERVER is empty). The window is driven from the keyboard as a user would: it
// opens with the focus in the partner ID field, and Tab goes on through the PIN field and the
// "Remember" switch to this computer's side (copy ID, QR code, new PIN, then the switches).

#include "AppRun.hpp"

namespace {

constexpr int windowWidth = 820, windowHeight = 640;
// This computer's panel is the left half of the window, less the divider.
constexpr int thisComputerWidth = 400;
// The status row is no taller than its Disconnect button.
constexpr int statusRowHeight = 40;
// Tab presses from the partner ID field to each control of this computer's side.
constexpr int tabsToQR = 4;
constexpr int tabsToAllowControl = 6;
constexpr int tabsToTrustedDevices = 12;
constexpr int tabsToLidClosedAwake = 14;

// The app with the PIN given, on a desk of its own (prepare, when given, fills its home first),
// and the test's view of its screen.
struct MainWindowRun {
    explicit MainWindowRun(const std::string& hostPin, std::vector<std::string> environment = {},
                           const std::function<void(const ScratchDir&)>& prepare = {}) {
        if (prepare) prepare(desk.home);
        environment.push_back("ORVANE_PIN=" + hostPin);
        app.emplace(desk, environment);
    }
    // Waits until the main window is up with the keyboard focus in it.
    bool waitForWindow() {
        return waitUntil(
            [&] { return screen.window("Orvane Remote", windowWidth, windowHeight) && screen.focusTitle() == "Orvane Remote"; },
            20s);
    }

    Desk desk;
    std::optional<App> app;
    Desktop screen{desk.x.display()};
};

// What zbarimg reads from the picture at path, one symbol a line.
std::string decodeQR(const std::filesystem::path& path, const ScratchDir& scratch) {
    ChildProcess zbar({"/usr/bin/zbarimg", "--raw", "-q", path.string()}, scratch / "zbarimg.log", {"PATH=/usr/bin:/bin"});
    zbar.wait(20s);
    return fileText(zbar.log());
}

// Says, of the pictures given it one after another, when they have stayed the same for a second:
// the window is drawn.
class Settling {
public:
    bool operator()(QImage now) {
        const auto at = std::chrono::steady_clock::now();
        if (now.isNull() || now != last_) {
            last_ = std::move(now);
            since_ = at;
            return false;
        }
        return at - since_ >= 1s;
    }
    const QImage& picture() const { return last_; }

private:
    QImage last_;
    std::chrono::steady_clock::time_point since_;
};

void keepArtifact(const std::filesystem::path& picture, const std::string& name) {
    std::filesystem::create_directories(OV_ARTIFACTS_DIR);
    std::filesystem::copy_file(picture, std::filesystem::path(OV_ARTIFACTS_DIR) / name,
                               std::filesystem::copy_options::overwrite_existing);
}

} // namespace

// The snapshot at the usual size and at the smallest the window can be made: both panels, their
// texts drawn whole (the app names any it would cut), and at a size below the minimum the check
// does find cut texts.
TEST(MainWindow, TheSnapshotShowsBothPanelsAtTheWindowsSize) {
    struct Case {
        const char* name;
        int width, height;
        bool whole;
    };
    for (const Case& c : {Case{"main-window.png", windowWidth, windowHeight, true},
                          Case{"main-window-minimum.png", 780, 620, true},
                          Case{"main-window-too-small.png", 560, 620, false}}) {
        SCOPED_TRACE(c.name);
        ScratchDir shots;
        const auto path = shots / c.name;
        MainWindowRun run("424242", {"ORVANE_SNAPSHOT=" + path.string(),
                                     "ORVANE_SNAPSHOT_SIZE=" + std::to_string(c.width) + "x" + std::to_string(c.height)});
        App& app = *run.app;
        ASSERT_TRUE(app.waitForOutput("snapshot → " + path.string() + "\n")) << app.output();
        ASSERT_TRUE(std::filesystem::exists(path));
        keepArtifact(path, c.name);
        const QImage picture(QString::fromStdString(path.string()));
        ASSERT_EQ(picture.width(), c.width);
        ASSERT_EQ(picture.height(), c.height);
        EXPECT_EQ(app.output().find("snapshot: cut off: ") == std::string::npos, c.whole) << app.output();
        if (!c.whole) continue;
        // This computer's panel has the control background, the connect panel the window's; the
        // divider between them is in the middle third.
        const QRgb left = picture.pixel(8, c.height / 2), right = picture.pixel(c.width - 8, c.height / 2);
        EXPECT_NE(left, right);
        int divider = -1;
        for (int x = c.width / 3; x < 2 * c.width / 3 && divider < 0; ++x)
            if (picture.pixel(x, c.height - 4) != left && picture.pixel(x + 2, c.height - 4) == right) divider = x;
        EXPECT_GE(divider, 0);
        // Both panels have text: dark pixels in the headings' rows at the left of each panel.
        const auto darkIn = [&](int x0, int x1, int y0, int y1) {
            int dark = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) dark += qGray(picture.pixel(x, y)) < 100;
            return dark;
        };
        EXPECT_GT(darkIn(20, 200, 20, 60), 100) << "this computer's heading";
        EXPECT_GT(darkIn(std::max(divider, 0) + 20, std::max(divider, 0) + 200, 20, 60), 100) << "the connect heading";
        EXPECT_GT(std::filesystem::file_size(path), 10'000u);
    }
}

// When a viewer's session starts, the status row says so and shows Disconnect, and nothing else of
// this computer's panel changes: the rows below the status row stay where they were.
TEST(MainWindow, NothingMovesWhenASessionStarts) {
    MainWindowRun run("424242");
    App& app = *run.app;
    ASSERT_TRUE(run.waitForWindow()) << app.output();
    const auto window = run.screen.window("Orvane Remote", windowWidth, windowHeight);
    ASSERT_TRUE(window);
    const Desktop::Rect panel{window->x, window->y, thisComputerWidth, window->height};
    Settling alone;
    ASSERT_TRUE(waitUntil([&] { return alone(run.screen.picture(panel)); }, 20s)) << app.output();
    const QImage before = alone.picture();

    auto viewer = app.viewer();
    ASSERT_TRUE(signIn(*viewer)) << app.output();
    ASSERT_TRUE(keepAliveUntil(*viewer, [&] { return run.screen.banner().has_value(); })) << app.output();
    Settling inSession;
    ASSERT_TRUE(keepAliveUntil(*viewer, [&] {
        const QImage now = run.screen.picture(panel);
        return inSession(now) && now != before;
    })) << app.output();
    const QImage after = inSession.picture();
    std::filesystem::create_directories(OV_ARTIFACTS_DIR);
    before.save(QString(OV_ARTIFACTS_DIR) + "/main-window-panel-alone.png", "PNG");
    after.save(QString(OV_ARTIFACTS_DIR) + "/main-window-panel-session.png", "PNG");

    // The band of pixel rows that changed.
    int first = -1, last = -1;
    for (int y = 0; y < panel.height; ++y) {
        bool changed = false;
        for (int x = 0; x < panel.width && !changed; ++x) changed = before.pixel(x, y) != after.pixel(x, y);
        if (!changed) continue;
        if (first < 0) first = y;
        last = y;
    }
    ASSERT_GE(first, 0) << "the status row shows no session";
    EXPECT_LT(last - first, statusRowHeight) << "rows " << first << " to " << last << " changed";
}

TEST(MainWindow, TheQRCodeHoldsTheConnectLinkWithThisIDAndPIN) {
    struct Case {
        const char* pin;
        const char* encoded;
        const char* artifact;
    };
    const Case cases[] = {
        {"424242", "424242", "qr-code.png"},
        {"12&34 5", "12%2634%205", "qr-code-odd-pin.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        MainWindowRun run(c.pin);
        App& app = *run.app;
        ASSERT_TRUE(run.waitForWindow()) << app.output();
        run.screen.type(XK_Tab, tabsToQR);
        run.screen.type(XK_space);
        std::optional<Desktop::Rect> popover;
        ASSERT_TRUE(waitUntil([&] { return (popover = run.screen.window("QR code")).has_value(); }, 20s)) << app.output();
        const auto picture = run.desk.home / "qr.png";
        std::string read;
        // The popover may take a moment to be drawn once mapped.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!run.screen.savePicture(*popover, picture)) return false;
                read = decodeQR(picture, run.desk.home);
                return !read.empty();
            },
            20s))
            << app.output();
        keepArtifact(picture, c.artifact);
        EXPECT_EQ(read, "orvane://connect?id=" + *app.hostID() + "&pin=" + c.encoded + "\n");
    }
}

TEST(MainWindow, TheSwitchesChangeTheStoredSettings) {
    MainWindowRun run("424242");
    App& app = *run.app;
    ASSERT_TRUE(run.waitForWindow()) << app.output();
    struct Step {
        const char* key;
        bool stored;
    };
    // In the order Tab reaches them, each from its default.
    const Step steps[] = {{"allowControl", false},
                          {"keepAwake", false},
                          {"onlyLocalNetwork", true},
                          {"lockWhenSessionEnds", true},
                          {"allowWatchers", true}};
    run.screen.type(XK_Tab, tabsToAllowControl);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        run.screen.type(XK_space);
        EXPECT_TRUE(waitUntil([&] {
            const auto settings = run.desk.settings();
            return settings.contains(step.key) && settings[step.key] == step.stored;
        })) << fileText(run.desk.settingsFile());
        run.screen.type(XK_Tab);
    }
}

TEST(MainWindow, ADeviceRemovedFromTheTrustedListLeavesTheFile) {
    // Two 32-byte keys in Base64.
    const std::string keyA = std::string(42, 'A') + "E=", keyB = std::string(42, 'B') + "A=";
    const nlohmann::json devices = nlohmann::json::array({
        {{"publicKey", keyA}, {"name", "Laptop"}, {"added", 800000000.0}},
        {{"publicKey", keyB}, {"name", "Phone"}, {"added", 800000001.0}},
    });
    MainWindowRun run("424242", {}, [&](const ScratchDir& home) {
        std::filesystem::create_directories(home / "data/Orvane");
        std::ofstream(home / "data/Orvane/trusted-devices.json") << devices.dump();
    });
    App& app = *run.app;
    const auto file = run.desk.home / "data/Orvane/trusted-devices.json";
    ASSERT_TRUE(run.waitForWindow()) << app.output();
    run.screen.type(XK_Tab, tabsToTrustedDevices);
    const int before = run.screen.mappedWindows();
    run.screen.type(XK_space); // opens "Trusted devices (2)"
    ASSERT_TRUE(waitUntil([&] { return run.screen.mappedWindows() > before; })) << app.output();
    run.screen.type(XK_Down);
    run.screen.type(XK_Return);
    nlohmann::json left;
    ASSERT_TRUE(waitUntil([&] {
        left = nlohmann::json::parse(fileText(file), nullptr, false);
        return left.is_array() && left.size() == 1;
    })) << fileText(file) << app.output();
    const std::string kept = left[0].value("name", "");
    EXPECT_TRUE(kept == "Laptop" || kept == "Phone") << left.dump();
}

// What the window, its tooltips, the notifications and the viewer windows say is true on this
// system: no text names the Mac, macOS or its settings (the stored setting keys are no texts).
TEST(MainWindow, NoTextNamesTheMacOrItsSettings) {
    const std::regex literal(R"("(?:[^"\\\n]|\\.)*")");
    const std::regex macWording(R"(\bMac\b|\bMac's\b|macOS|System Settings|Privacy & Security|Screen Recording|Accessibility|Automation\))");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(OV_SOURCE_DIR) / "Sources" / "Orvane")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string text = fileText(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
            const std::string quoted = it->str();
            if (quoted.find("ThisMac") != std::string::npos) continue; // a stored setting's key
            if (std::regex_search(quoted, macWording)) found.push_back(entry.path().filename().string() + ": " + quoted);
        }
    }
    std::string list;
    for (const auto& f : found) list += f + "\n";
    EXPECT_TRUE(found.empty()) << list;
}

// The test's system bus has no logind: "Stay awake with the lid closed" cannot take, and says why
// under its row instead of only unticking itself.
TEST(MainWindow, AFailedStayAwakeWithTheLidClosedSaysWhy) {
    MainWindowRun run("424242");
    App& app = *run.app;
    ASSERT_TRUE(run.waitForWindow()) << app.output();
    run.screen.type(XK_Tab, tabsToLidClosedAwake);
    run.screen.type(XK_space);
    EXPECT_TRUE(app.waitForOutput("Stay awake with the lid closed: logind refused to keep this computer awake with the "
                                  "lid closed (no inhibitor lock; is logind running?)\n"))
        << app.output();
    std::this_thread::sleep_for(500ms); // drawn
    if (auto window = run.screen.window("Orvane Remote", windowWidth, windowHeight)) {
        EXPECT_TRUE(run.screen.savePicture(*window, std::filesystem::path(OV_ARTIFACTS_DIR) / "main-window-lid-refused.png"));
    }
}
