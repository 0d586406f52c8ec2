#include "Fixtures/WindowManager.hpp"

#include <chrono>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ov::test {

namespace {

// Whether a window manager has announced itself on display's root window.
bool managed(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                          1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                       items == 1;
    if (data) XFree(data);
    XCloseDisplay(x);
    return found;
}

} // namespace

WindowManager::WindowManager(const std::string& display) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"}, home_ / "openbox.log",
        std::vector<std::string>{"DISPLAY=" + display, "HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                 "XDG_CACHE_HOME=" + (home_ / "cache").string(), "DBUS_SESSION_BUS_ADDRESS"},
        true);
    process_->waitUntilAnswering([&] { return managed(display); }, "openbox", std::chrono::seconds(20));
}

WindowManager::~WindowManager() = default;

} // namespace ov::test
