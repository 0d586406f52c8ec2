#pragma once

// The desktop app run as a user would, for the app's tests: its home, X server, session bus and
// network namespace (Desk), one run of the program (App), a viewer's sign-in, and the test's own
// view of the X server (Desktop). The test program names the programs' paths (OV_ORVANE_PATH,
// OV_OVHOST_PATH, OV_OVCLIENT_PATH).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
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
#include "Fixtures/ProgramRuns.hpp"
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
// The banner's title is its text.
constexpr const char* controlledBanner = "Your screen is being controlled remotely";
constexpr const char* viewedBanner = "Your screen is being viewed remotely";
inline bool isBannerTitle(const std::string& title) { return title == controlledBanner || title == viewedBanner; }
constexpr std::uint16_t macKeyQ = 12;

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
    // network: the namespace it runs in, when not the desk's own (the avahi-daemon's).
    explicit App(Desk& desk, const std::vector<std::string>& environment = {}, const NetworkNamespace* network = nullptr)
        : desk_(desk), network_(network ? network : &desk.avahi.network()) {
        const auto runtime = desk.home / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::vector<std::string> variables{
            "HOME=" + desk.home.path().string(), "XDG_CONFIG_HOME=" + (desk.home / "config").string(),
            "XDG_DATA_HOME=" + (desk.home / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "DISPLAY=" + desk.x.display(), "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + desk.bus.address(),
            "ORVANE_SERVER=", std::string("ORVANE_PIN=") + pin, "ORVANE_TURN_HOST=127.0.0.1",
            "ORVANE_SNAPSHOT", "ORVANE_SNAPSHOT_SIZE", "ORVANE_TEST_CONNECT", "ORVANE_TEST_PIN"};
        for (const auto& change : environment) {
            const auto name = change.substr(0, change.find('='));
            std::erase_if(variables, [&](const std::string& v) { return v.substr(0, v.find('=')) == name; });
            variables.push_back(change);
        }
        variables_ = variables;
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", network_->name(), OV_ORVANE_PATH},
            desk.home / ("orvane-" + std::to_string(++runs_) + ".log"), variables);
        process_->waitUntilAnswering([&] { return hostID().has_value(); }, "the app's host", 30s);
    }

    // Ends the app; a sanitizer's report in its output fails the test.
    ~App() {
        process_->stop(SIGTERM);
        const std::string text = output();
        EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
        EXPECT_EQ(text.find("WARNING: ThreadSanitizer"), std::string::npos) << text;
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
    ChildProcess& process() { return *process_; }

    // Launches the program once more with the same environment, as from the desktop's launcher;
    // its exit status (none when it still runs after limit) and its output.
    std::pair<std::optional<int>, std::string> launchAgain(std::chrono::milliseconds limit = 20s) const {
        const auto log = desk_.home / ("orvane-again-" + std::to_string(++runs_) + ".log");
        ChildProcess again({"ip", "netns", "exec", network_->name(), OV_ORVANE_PATH}, log, variables_);
        const auto status = again.wait(limit);
        return {status, fileText(log)};
    }
    // Calls a method of the running app on its session bus ("Activate", "Quit").
    void callOnBus(const std::string& method) const {
        runCommand("DBUS_SESSION_BUS_ADDRESS='" + desk_.bus.address() +
                   "' dbus-send --session --type=method_call --dest=org.orvane.Remote /org/orvane/Remote "
                   "org.orvane.Remote." + method);
    }

    // A viewer inside the app's network namespace.
    std::unique_ptr<TestViewer> viewer(std::uint16_t port = hostPort) const {
        return network_->inside([port] { return std::make_unique<TestViewer>(Endpoint(0x7F000001, port)); });
    }

private:
    static inline int runs_ = 0;
    Desk& desk_;
    const NetworkNamespace* network_;
    std::vector<std::string> variables_;
    std::unique_ptr<ChildProcess> process_;
};

// Signs in with the PIN and keeps the session alive (a hello every 500 ms, as a viewer does) while
// waiting for done.
inline bool signIn(TestViewer& viewer) {
    if (!viewer.handshake(10s)) return false;
    auto result = viewer.signIn(pin, 15, 10s);
    return result && result->ok;
}
inline bool keepAliveUntil(TestViewer& viewer, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        viewer.send(Packet::Hello{});
        // Reading what streams in meanwhile: a full socket buffer would drop what the test waits
        // for next (the goodbye after a busy screen).
        const auto hello = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < hello && !done()) viewer.collect(50ms);
    }
    return done();
}

inline int ignoreXError(Display*, XErrorEvent*) { return 0; }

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

    // The mapped top-level window titled title (whose size is width x height, when given).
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
    std::optional<Rect> banner() {
        if (auto found = window(controlledBanner, bannerWidth, bannerHeight)) return found;
        return window(viewedBanner, bannerWidth, bannerHeight);
    }

    // The window titled title at any depth below the root (under a window manager, clients sit in
    // its frames), mapped; 0 when there is none.
    Window client(const std::string& title) { return clientBelow(DefaultRootWindow(display_), title); }
    // What xprop prints for the named properties of window.
    std::string properties(Window window, const std::string& names) {
        return commandOutput("DISPLAY='" + std::string(DisplayString(display_)) + "' xprop -id " +
                             std::to_string(window) + " " + names);
    }
    // The window's title (_NET_WM_NAME, else WM_NAME).
    std::string title(Window window) { return titleOf(window).value_or(""); }
    // The window's size and its place on the screen.
    Rect placeOf(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y, attributes.width, attributes.height};
    }

    // The titles of the mapped top-level windows, bottom to top.
    std::vector<std::string> titles() {
        std::vector<std::string> list;
        forEachTopLevel([&](Window, const std::string& title) {
            list.push_back(title);
            return false;
        });
        return list;
    }
    // Whether a mapped top-level window's title starts with prefix.
    bool hasWindow(const std::string& prefix) {
        for (const auto& title : titles())
            if (title.starts_with(prefix)) return true;
        return false;
    }
    // Whether the app's main window is mapped: titled "Orvane Remote", and not the banner's size.
    bool mainWindowShown() {
        bool shown = false;
        forEachTopLevel([&](Window window, const std::string& title) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display_, window, &attributes);
            shown = title == "Orvane Remote" && !(attributes.width == bannerWidth && attributes.height == bannerHeight);
            return shown;
        });
        return shown;
    }
    // Asks the first mapped top-level window titled title to close, as a window manager's close
    // button does (WM_DELETE_WINDOW); false when there is none.
    bool closeWindow(const std::string& title) {
        Window found = 0;
        forEachTopLevel([&](Window window, const std::string& name) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display_, window, &attributes);
            if (name != title || (attributes.width == bannerWidth && attributes.height == bannerHeight)) return false;
            found = window;
            return true;
        });
        if (!found) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, found, False, NoEventMask, &event);
        XFlush(display_);
        return true;
    }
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
            top = XFetchName(display_, children[i], &name) && name && isBannerTitle(name) &&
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
    void type(KeySym symbol, int times = 1) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        for (int i = 0; i < times; ++i) {
            XTestFakeKeyEvent(display_, code, True, 0);
            XTestFakeKeyEvent(display_, code, False, 0);
        }
        XFlush(display_);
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

    // The pixels of rect on the screen (a null picture when they cannot be read).
    QImage picture(const Rect& rect) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, rect.width, rect.height, AllPlanes,
                                  ZPixmap);
        if (!image) return {};
        QImage picture(rect.width, rect.height, QImage::Format_RGB32);
        for (int y = 0; y < rect.height; ++y)
            for (int x = 0; x < rect.width; ++x) picture.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return picture;
    }
    // The pixels of rect, written as a PNG file.
    bool savePicture(const Rect& rect, const std::filesystem::path& path) {
        const QImage picture = this->picture(rect);
        if (picture.isNull()) return false;
        std::filesystem::create_directories(path.parent_path());
        return picture.save(QString::fromStdString(path.string()), "PNG");
    }

private:
    // Calls visit(window, title) for each mapped, titled top-level window, bottom to top, until
    // it returns true.
    void forEachTopLevel(const std::function<bool(Window, const std::string&)>& visit) {
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            const auto title = titleOf(children[i]);
            if (title && visit(children[i], *title)) break;
        }
        if (children) XFree(children);
    }

    // The window's _NET_WM_NAME (UTF-8), else its WM_NAME.
    std::optional<std::string> titleOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False, utf8,
                               &type, &format, &items, &after, &data) == Success &&
            data) {
            std::string title(reinterpret_cast<const char*>(data), items);
            XFree(data);
            if (type == utf8) return title;
        }
        char* name = nullptr;
        if (!XFetchName(display_, window, &name) || !name) return std::nullopt;
        std::string title = name;
        XFree(name);
        return title;
    }

    Window clientBelow(Window parent, const std::string& title) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
        Window found = 0;
        for (unsigned i = count; i-- > 0 && !found;) { // top to bottom
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (titleOf(children[i]) == title) found = children[i];
            else found = clientBelow(children[i], title);
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_ = nullptr;
};

} // namespace
