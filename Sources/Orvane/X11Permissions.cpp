#include "OVHostKit/HostController.hpp"
#include "Orvane/Permissions.hpp"

// After the controller's header: Xlib defines Status, a name the controller uses.
#include <X11/Xlib.h>

namespace ov::Permissions {

bool screenCapture() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

bool accessibility() { return HostController::inputPermission(); }

} // namespace ov::Permissions
