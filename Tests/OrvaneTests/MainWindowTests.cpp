// The main window of the real Orvane program, under an X server of the test's own with a home of
// its own, inside a network namespace that the test makes (nothing the app advertises or sends
// leaves it; ORVANE_SERVER is empty). The window is driven from the keyboard as a user would: it
// opens with the focus in the partner ID field, and Tab goes on through the PIN field and the
// "Remember" switch to this computer's side (copy ID, QR code, new PIN, then the switches).

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <regex>

#include <sys/stat.h>

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "Fixtures/AvahiDaemon.hpp"
#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/SessionBus.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr int windowWidth = 820, windowHeight = 640;
// Tab presses from the partner ID field to each control of this computer's side.
constexpr int tabsToQR = 4;
constexpr int tabsToAllowControl = 6;
constexpr int tabsToTrustedDevices = 12;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// One run of the app in its own home, namespace, X server and session bus; ended with SIGTERM.
class MainWindowRun {
public:
    explicit MainWindowRun(const std::string& pin, const std::vector<std::string>& extra = {},
                           const std::function<void(const ScratchDir&)>& prepare = {}) {
        if (prepare) prepare(home_);
        const auto runtime = home_ / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::vector<std::string> variables{
            "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "DISPLAY=" + x_.display(), "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
            "ORVANE_SERVER=", "ORVANE_PIN=" + pin, "ORVANE_TURN_HOST=127.0.0.1"};
        variables.insert(variables.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", avahi_.network().name(), OV_ORVANE_PATH}, home_ / "orvane.log",
            variables);
        process_->waitUntilAnswering([&] { return hostID().has_value(); }, "the app's host", 30s);
        XSetErrorHandler(ignoreXError);
        display_ = XOpenDisplay(x_.display().c_str());
        if (!display_) throw std::runtime_error("cannot open " + x_.display());
    }
    ~MainWindowRun() {
        XCloseDisplay(display_);
        process_->stop(SIGTERM);
        const std::string text = output();
        EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    }
    MainWindowRun(const MainWindowRun&) = delete;
    MainWindowRun& operator=(const MainWindowRun&) = delete;

    const ScratchDir& home() const { return home_; }
    std::string output() const { return fileText(process_->log()); }
    std::optional<std::string> hostID() const {
        std::smatch match;
        const std::string text = output();
        if (!std::regex_search(text, match, std::regex("Orvane 0\\.5\\.0 host ID ([0-9A-Z]{5}-[0-9A-Z]{5})\n")))
            return std::nullopt;
        return match[1];
    }
    bool waitForOutput(const std::string& text) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, 20s);
    }
    std::filesystem::path settingsFile() const { return home_ / "config/Orvane/Orvane.json"; }
    nlohmann::json settings() const {
        auto json = nlohmann::json::parse(fileText(settingsFile()), nullptr, false);
        return json.is_object() ? json : nlohmann::json::object();
    }

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // The mapped top-level window titled title (of the given size when one is given).
    std::optional<Rect> window(const std::string& title, int width = 0, int height = 0) {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        std::optional<Rect> found;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (width && (attributes.width != width || attributes.height != height)) continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name) found = Rect{attributes.x, attributes.y, attributes.width, attributes.height};
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    // How many top-level windows are mapped (a menu that opens is one more).
    int mappedWindows() {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        int mapped = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable) ++mapped;
        }
        if (children) XFree(children);
        return mapped;
    }
    // Waits until the main window is up with the keyboard focus in it.
    bool waitForWindow() {
        return waitUntil(
            [&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display_, &focus, &revert);
                return focus > PointerRoot && window("Orvane Remote", windowWidth, windowHeight).has_value();
            },
            20s);
    }
    void type(KeySym symbol, int times = 1) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        for (int i = 0; i < times; ++i) {
            XTestFakeKeyEvent(display_, code, True, 0);
            XTestFakeKeyEvent(display_, code, False, 0);
        }
        XFlush(display_);
    }
    // The pixels of rect as a PNG file.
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
    ScratchDir home_;
    AvahiDaemon avahi_;
    Xvfb x_{1280, 800};
    SessionBus bus_;
    std::unique_ptr<ChildProcess> process_;
    Display* display_ = nullptr;
};

// What zbarimg reads from the picture at path, one symbol a line.
std::string decodeQR(const std::filesystem::path& path, const ScratchDir& scratch) {
    ChildProcess zbar({"/usr/bin/zbarimg", "--raw", "-q", path.string()}, scratch / "zbarimg.log", {"PATH=/usr/bin:/bin"});
    zbar.wait(20s);
    return fileText(zbar.log());
}

void keepArtifact(const std::filesystem::path& picture, const std::string& name) {
    std::filesystem::create_directories(OV_ARTIFACTS_DIR);
    std::filesystem::copy_file(picture, std::filesystem::path(OV_ARTIFACTS_DIR) / name,
                               std::filesystem::copy_options::overwrite_existing);
}

} // namespace

TEST(MainWindow, TheSnapshotShowsBothPanelsAtTheWindowsSize) {
    ScratchDir shots;
    const auto path = shots / "main-window.png";
    MainWindowRun app("424242", {"ORVANE_SNAPSHOT=" + path.string()});
    ASSERT_TRUE(app.waitForOutput("snapshot → " + path.string() + "\n")) << app.output();
    ASSERT_TRUE(std::filesystem::exists(path));
    keepArtifact(path, "main-window.png");
    const QImage picture(QString::fromStdString(path.string()));
    ASSERT_EQ(picture.width(), windowWidth);
    ASSERT_EQ(picture.height(), windowHeight);
    // This computer's panel has the control background, the connect panel the window's.
    EXPECT_NE(picture.pixel(8, windowHeight / 2), picture.pixel(windowWidth - 8, windowHeight / 2));
    EXPECT_GT(std::filesystem::file_size(path), 10'000u);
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
        MainWindowRun app(c.pin);
        ASSERT_TRUE(app.waitForWindow()) << app.output();
        app.type(XK_Tab, tabsToQR);
        app.type(XK_space);
        std::optional<MainWindowRun::Rect> popover;
        ASSERT_TRUE(waitUntil([&] { return (popover = app.window("QR code")).has_value(); }, 20s)) << app.output();
        const auto picture = app.home() / "qr.png";
        std::string read;
        // The popover may take a moment to be drawn once mapped.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!app.savePicture(*popover, picture)) return false;
                read = decodeQR(picture, app.home());
                return !read.empty();
            },
            20s))
            << app.output();
        keepArtifact(picture, c.artifact);
        EXPECT_EQ(read, "orvane://connect?id=" + *app.hostID() + "&pin=" + c.encoded + "\n");
    }
}

TEST(MainWindow, TheSwitchesChangeTheStoredSettings) {
    MainWindowRun app("424242");
    ASSERT_TRUE(app.waitForWindow()) << app.output();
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
    app.type(XK_Tab, tabsToAllowControl);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        app.type(XK_space);
        EXPECT_TRUE(waitUntil([&] {
            const auto settings = app.settings();
            return settings.contains(step.key) && settings[step.key] == step.stored;
        })) << fileText(app.settingsFile());
        app.type(XK_Tab);
    }
}

TEST(MainWindow, ADeviceRemovedFromTheTrustedListLeavesTheFile) {
    // Two 32-byte keys in Base64.
    const std::string keyA = std::string(42, 'A') + "E=", keyB = std::string(42, 'B') + "A=";
    const nlohmann::json devices = nlohmann::json::array({
        {{"publicKey", keyA}, {"name", "Laptop"}, {"added", 800000000.0}},
        {{"publicKey", keyB}, {"name", "Phone"}, {"added", 800000001.0}},
    });
    MainWindowRun app("424242", {}, [&](const ScratchDir& home) {
        std::filesystem::create_directories(home / "data/Orvane");
        std::ofstream(home / "data/Orvane/trusted-devices.json") << devices.dump();
    });
    const auto file = app.home() / "data/Orvane/trusted-devices.json";
    ASSERT_TRUE(app.waitForWindow()) << app.output();
    app.type(XK_Tab, tabsToTrustedDevices);
    const int before = app.mappedWindows();
    app.type(XK_space); // opens "Trusted devices (2)"
    ASSERT_TRUE(waitUntil([&] { return app.mappedWindows() > before; })) << app.output();
    app.type(XK_Down);
    app.type(XK_Return);
    nlohmann::json left;
    ASSERT_TRUE(waitUntil([&] {
        left = nlohmann::json::parse(fileText(file), nullptr, false);
        return left.is_array() && left.size() == 1;
    })) << fileText(file) << app.output();
    const std::string kept = left[0].value("name", "");
    EXPECT_TRUE(kept == "Laptop" || kept == "Phone") << left.dump();
}
