#include "Fixtures/TestXUser.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "OVPlatform/X11Connection.hpp"

namespace ov::test {

struct TestXUser::Connection {
    X11Connection x;
    Display* display;

    explicit Connection(const std::string& name) : x(name), display(x.get()) {
        if (!x) throw std::runtime_error("TestXUser: cannot open " + name);
        int event, error, major, minor;
        if (!XTestQueryExtension(display, &event, &error, &major, &minor))
            throw std::runtime_error("TestXUser: no XTest on " + name);
    }

    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    std::optional<std::string> property(Window window, Atom name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                               &data) != Success ||
            actual == None) {
            if (data) XFree(data);
            return std::nullopt;
        }
        std::string text(reinterpret_cast<char*>(data), count);
        XFree(data);
        return text;
    }
};

TestXUser::TestXUser(const std::string& display) : connection_(std::make_unique<Connection>(display)) {}

TestXUser::~TestXUser() {
    try {
        releaseAll();
    } catch (...) {
    }
}

void TestXUser::moveTo(int x, int y) {
    XTestFakeMotionEvent(connection_->display, -1, x, y, CurrentTime);
    XSync(connection_->display, False);
}

void TestXUser::button(unsigned button, bool down) {
    XTestFakeButtonEvent(connection_->display, button, down ? True : False, CurrentTime);
    XSync(connection_->display, False);
    if (down) buttonsDown_.push_back(button);
    else buttonsDown_.erase(std::remove(buttonsDown_.begin(), buttonsDown_.end(), button), buttonsDown_.end());
}

void TestXUser::click(unsigned b) {
    button(b, true);
    button(b, false);
}

void TestXUser::key(unsigned long keysym, bool down) {
    KeyCode code = XKeysymToKeycode(connection_->display, keysym);
    if (code == 0) throw std::runtime_error("TestXUser: no key for keysym " + std::to_string(keysym));
    XTestFakeKeyEvent(connection_->display, code, down ? True : False, CurrentTime);
    XSync(connection_->display, False);
    if (down) keycodesDown_.push_back(code);
    else keycodesDown_.erase(std::remove(keycodesDown_.begin(), keycodesDown_.end(), code), keycodesDown_.end());
}

void TestXUser::tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
}

bool TestXUser::hasKey(unsigned long keysym) {
    KeyCode code = XKeysymToKeycode(connection_->display, keysym);
    if (code == 0) return false;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(connection_->display, code, 1, &per);
    bool plain = syms && per > 0 && syms[0] == keysym;
    if (syms) XFree(syms);
    return plain;
}

void TestXUser::releaseAll() {
    for (unsigned code : std::exchange(keycodesDown_, {}))
        XTestFakeKeyEvent(connection_->display, code, False, CurrentTime);
    for (unsigned b : std::exchange(buttonsDown_, {})) XTestFakeButtonEvent(connection_->display, b, False, CurrentTime);
    XSync(connection_->display, False);
}

void TestXUser::close(std::uint32_t window) {
    auto& c = *connection_;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = c.atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(c.atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(c.display, window, False, NoEventMask, &e);
    XSync(c.display, False);
}

void TestXUser::focus(std::uint32_t window) {
    XSetInputFocus(connection_->display, window ? window : None, RevertToNone, CurrentTime);
    XSync(connection_->display, False);
}

std::vector<std::uint32_t> TestXUser::windows() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<std::uint32_t> out;
    if (!XQueryTree(connection_->display, DefaultRootWindow(connection_->display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(connection_->display, children[i], &a) && a.map_state == IsViewable)
            out.push_back(static_cast<std::uint32_t>(children[i]));
    }
    if (children) XFree(children);
    return out;
}

std::optional<std::string> TestXUser::title(std::uint32_t window) {
    auto& c = *connection_;
    if (auto name = c.property(window, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"))) return name;
    return c.property(window, XA_WM_NAME, AnyPropertyType);
}

std::uint32_t TestXUser::windowTitled(const std::string& wanted) {
    for (auto w : windows())
        if (title(w) == wanted) return w;
    return 0;
}

std::uint32_t TestXUser::windowTitledFrom(const std::string& prefix) {
    for (auto w : windows())
        if (auto t = title(w); t && t->starts_with(prefix)) return w;
    return 0;
}

TestXUser::Geometry TestXUser::geometry(std::uint32_t window) {
    auto* d = connection_->display;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, window, &a)) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

TestXUser::Colour TestXUser::pixel(int x, int y) {
    auto* d = connection_->display;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("TestXUser: cannot read the screen");
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
}

} // namespace ov::test
