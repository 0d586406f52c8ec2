#include "Fixtures/TestXApp.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "OVPlatform/X11Connection.hpp"

namespace ov::test {

struct TestXApp::Connection {
    X11Connection x;
    Display* d;
    GC gc;
    std::vector<Cursor> cursors;

    explicit Connection(const std::string& name) : x(name), d(x.get()) {
        if (!x) throw std::runtime_error("TestXApp: cannot open " + name);
        gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    }
    ~Connection() {
        if (!x) return;
        for (Cursor c : cursors) XFreeCursor(d, c);
        XFreeGC(d, gc);
    }

    Atom atom(const char* name) { return XInternAtom(d, name, False); }
    static unsigned long pixel(Colour c) { return (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b; }

    // Waits until the server has told this client that the window is (un)mapped.
    void awaitMapState(Window w, bool mapped) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            XSync(d, False);
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, w, &a) && (a.map_state == IsViewable) == mapped) return;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("TestXApp: map state does not change");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TestXApp::TestXApp(const std::string& display) : connection_(std::make_unique<Connection>(display)) {}

TestXApp::~TestXApp() = default;

std::uint32_t TestXApp::createWindow(const AppWindow& look) {
    auto& c = *connection_;
    XSetWindowAttributes a{};
    a.override_redirect = look.overrideRedirect ? True : False;
    a.background_pixel = Connection::pixel(look.background);
    Window w = XCreateWindow(c.d, DefaultRootWindow(c.d), look.x, look.y, static_cast<unsigned>(look.width),
                             static_cast<unsigned>(look.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
    if (!look.appClass.empty()) {
        XClassHint hint{};
        std::string instance = look.appClass + "-instance";
        hint.res_name = instance.data();
        std::string cls = look.appClass;
        hint.res_class = cls.data();
        XSetClassHint(c.d, w, &hint);
    }
    if (!look.title.empty())
        XChangeProperty(c.d, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(look.title.data()), static_cast<int>(look.title.size()));
    if (!look.legacyTitle.empty())
        XChangeProperty(c.d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(look.legacyTitle.data()), static_cast<int>(look.legacyTitle.size()));
    if (!look.type.empty()) {
        Atom type = c.atom(("_NET_WM_WINDOW_TYPE_" + look.type).c_str());
        XChangeProperty(c.d, w, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (look.pid != 0)
        XChangeProperty(c.d, w, c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&look.pid), 1);
    if (look.mapped) {
        XMapRaised(c.d, w);
        c.awaitMapState(w, true);
    }
    XSync(c.d, False);
    return static_cast<std::uint32_t>(w);
}

void TestXApp::fill(std::uint32_t window, int x, int y, int width, int height, Colour colour) {
    auto& c = *connection_;
    XSetForeground(c.d, c.gc, Connection::pixel(colour));
    XFillRectangle(c.d, window, c.gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(c.d, False);
}

void TestXApp::resize(std::uint32_t window, int width, int height) {
    XResizeWindow(connection_->d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(connection_->d, False);
}

void TestXApp::move(std::uint32_t window, int x, int y) {
    XMoveWindow(connection_->d, window, x, y);
    XSync(connection_->d, False);
}

void TestXApp::map(std::uint32_t window) {
    XMapRaised(connection_->d, window);
    connection_->awaitMapState(window, true);
}

void TestXApp::unmap(std::uint32_t window) {
    XUnmapWindow(connection_->d, window);
    connection_->awaitMapState(window, false);
}

void TestXApp::destroy(std::uint32_t window) {
    XDestroyWindow(connection_->d, window);
    XSync(connection_->d, False);
}

void TestXApp::setPointer(std::uint32_t window, int size, Colour colour) {
    auto& c = *connection_;
    std::vector<char> bits(static_cast<std::size_t>((size + 7) / 8 * size), static_cast<char>(0xff));
    Pixmap shape = XCreateBitmapFromData(c.d, window, bits.data(), static_cast<unsigned>(size), static_cast<unsigned>(size));
    XColor fg{}, bg{};
    fg.red = static_cast<unsigned short>(colour.r * 257), fg.green = static_cast<unsigned short>(colour.g * 257);
    fg.blue = static_cast<unsigned short>(colour.b * 257);
    fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
    Cursor cursor = XCreatePixmapCursor(c.d, shape, shape, &fg, &bg, 0, 0);
    XFreePixmap(c.d, shape);
    XDefineCursor(c.d, window, cursor);
    c.cursors.push_back(cursor);
    XSync(c.d, False);
}

void TestXApp::warpPointer(int x, int y) {
    XWarpPointer(connection_->d, None, DefaultRootWindow(connection_->d), 0, 0, 0, 0, x, y);
    XSync(connection_->d, False);
}

std::uint32_t TestXApp::addMonitor(const std::string& name, int x, int y, int width, int height, bool primary) {
    auto& c = *connection_;
    XRRMonitorInfo* monitor = XRRAllocateMonitor(c.d, 0);
    if (!monitor) throw std::runtime_error("TestXApp: no monitor");
    monitor->name = c.atom(name.c_str());
    monitor->x = x, monitor->y = y, monitor->width = width, monitor->height = height;
    monitor->mwidth = width / 4, monitor->mheight = height / 4; // millimetres, about 100 dpi
    monitor->primary = primary ? True : False;
    XRRSetMonitor(c.d, DefaultRootWindow(c.d), monitor);
    auto id = static_cast<std::uint32_t>(monitor->name);
    XRRFreeMonitors(monitor);
    XSync(c.d, False);
    return id;
}

void TestXApp::removeMonitor(const std::string& name) {
    XRRDeleteMonitor(connection_->d, DefaultRootWindow(connection_->d), connection_->atom(name.c_str()));
    XSync(connection_->d, False);
}

void TestXApp::setClientList(const std::vector<std::uint32_t>& windows) {
    auto& c = *connection_;
    std::vector<long> list(windows.begin(), windows.end());
    XChangeProperty(c.d, DefaultRootWindow(c.d), c.atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    XSync(c.d, False);
}

} // namespace ov::test
