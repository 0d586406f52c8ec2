#include "Fixtures/TestXClient.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include "OVPlatform/X11Connection.hpp"

namespace ov::test {

struct TestXClient::Connection {
    X11Connection x;
    Display* display;
    Window window = 0;
    std::vector<Event> events;

    explicit Connection(const std::string& name) : x(name), display(x.get()) {
        if (!x) throw std::runtime_error("TestXClient: cannot open " + name);
    }

    void record(const XEvent& e) {
        switch (e.type) {
        case MotionNotify: {
            Event event;
            event.kind = Event::Kind::motion;
            event.x = e.xmotion.x_root, event.y = e.xmotion.y_root, event.state = e.xmotion.state;
            event.window = static_cast<std::uint32_t>(e.xmotion.window);
            event.windowX = e.xmotion.x, event.windowY = e.xmotion.y;
            events.push_back(event);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            Event event;
            event.kind = e.type == ButtonPress ? Event::Kind::press : Event::Kind::release;
            event.x = e.xbutton.x_root, event.y = e.xbutton.y_root, event.state = e.xbutton.state;
            event.button = e.xbutton.button;
            event.window = static_cast<std::uint32_t>(e.xbutton.window);
            event.windowX = e.xbutton.x, event.windowY = e.xbutton.y;
            events.push_back(event);
            break;
        }
        case KeyPress:
        case KeyRelease: {
            XKeyEvent key = e.xkey;
            KeySym keysym = NoSymbol;
            char latin1[32];
            XLookupString(&key, latin1, sizeof latin1, &keysym, nullptr);
            Event event;
            event.kind = e.type == KeyPress ? Event::Kind::keyPress : Event::Kind::keyRelease;
            event.x = key.x_root, event.y = key.y_root, event.state = key.state;
            event.keycode = key.keycode;
            event.keysym = keysym;
            char utf8[8] = {};
            if (e.type == KeyPress && xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) > 1)
                event.text = utf8;
            events.push_back(event);
            break;
        }
        case MappingNotify: {
            XMappingEvent mapping = e.xmapping;
            XRefreshKeyboardMapping(&mapping);
            break;
        }
        default:
            break;
        }
    }

    // Reads what has arrived, waiting at most timeoutMs for the first event.
    void read(int timeoutMs) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            ::poll(&p, 1, timeoutMs);
        }
        while (XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            record(e);
        }
    }

    Window makeWindow(int x, int y, int width, int height, long mask) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = mask | StructureNotifyMask;
        a.background_pixel = BlackPixel(display, DefaultScreen(display));
        Window w = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
        XMapRaised(display, w);
        XEvent e;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (XCheckTypedWindowEvent(display, w, MapNotify, &e)) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("TestXClient: window not mapped");
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return w;
    }
};

TestXClient::TestXClient(const std::string& display) : connection_(std::make_unique<Connection>(display)) {
    auto& c = *connection_;
    Screen* screen = DefaultScreenOfDisplay(c.display);
    c.window = c.makeWindow(0, 0, WidthOfScreen(screen), HeightOfScreen(screen),
                            PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XSetInputFocus(c.display, c.window, RevertToPointerRoot, CurrentTime);
    XSync(c.display, False);
}

TestXClient::~TestXClient() = default;

bool TestXClient::waitFor(const std::function<bool(const std::vector<Event>&)>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        connection_->read(20);
        if (done(connection_->events)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

bool TestXClient::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        connection_->read(20);
    }
}

const std::vector<TestXClient::Event>& TestXClient::events() const { return connection_->events; }

void TestXClient::clear() { connection_->events.clear(); }

std::string TestXClient::typed() const {
    std::string text;
    for (const auto& e : connection_->events)
        if (e.kind == Event::Kind::keyPress) text += e.text;
    return text;
}

std::uint32_t TestXClient::window() const { return static_cast<std::uint32_t>(connection_->window); }

std::uint32_t TestXClient::createWindow(int x, int y, int width, int height, bool recordsPointer) {
    const long mask = recordsPointer ? PointerMotionMask | ButtonPressMask | ButtonReleaseMask : 0;
    return static_cast<std::uint32_t>(connection_->makeWindow(x, y, width, height, mask));
}

void TestXClient::destroyWindow(std::uint32_t window) {
    XDestroyWindow(connection_->display, window);
    XSync(connection_->display, False);
}

std::pair<int, int> TestXClient::pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask = 0;
    XQueryPointer(connection_->display, DefaultRootWindow(connection_->display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

unsigned TestXClient::buttonMask() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(connection_->display, DefaultRootWindow(connection_->display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

std::vector<unsigned> TestXClient::keysDown() {
    char keys[32] = {};
    XQueryKeymap(connection_->display, keys);
    std::vector<unsigned> down;
    for (unsigned code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
}

bool TestXClient::capsLocked() {
    XkbStateRec state;
    XkbGetState(connection_->display, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
}

unsigned long TestXClient::keysymOf(unsigned keycode) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(connection_->display, static_cast<KeyCode>(keycode), 1, &per);
    unsigned long keysym = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return keysym;
}

} // namespace ov::test
