#include <X11/Xlib.h>

#include "OVHostKit/XTestInjector.hpp"
#include "Orvane/Permissions.hpp"

namespace ov::Permissions {

bool screenCapture() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

bool accessibility() { return XTestInjector::checkPermission(); }

} // namespace ov::Permissions
