#include "OVVirtualDisplay/OVVirtualDisplay.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "OVPlatform/XFreed.hpp"

namespace ov {

namespace {

struct Monitor {
    Atom name;
    int x, y, width, height;
};

std::vector<Monitor> activeMonitors(Display* display, Window root) {
    std::vector<Monitor> out;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; i < count; ++i) out.push_back({info[i].name, info[i].x, info[i].y, info[i].width, info[i].height});
    if (info) XRRFreeMonitors(info);
    return out;
}

struct Size {
    std::uint32_t width = 0, height = 0;
};

// The framebuffer's size now (a round trip: Xlib's own copy is only updated by screen-change
// events, which nobody reads here).
Size framebuffer(Display* display, Window root) {
    Window r;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (!XGetGeometry(display, root, &r, &x, &y, &width, &height, &border, &depth)) return {};
    return {width, height};
}

bool hasMonitors(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor)) return false;
    return major > 1 || (major == 1 && minor >= 5);
}

// Right of every monitor but the one named skip.
int rightEdge(Display* display, Window root, Atom skip) {
    int edge = 0;
    for (const auto& m : activeMonitors(display, root))
        if (m.name != skip) edge = std::max(edge, m.x + m.width);
    return edge;
}

// A screen of 110 pixels per inch, as the virtual screen tells applications.
int millimetres(std::uint32_t pixels) { return static_cast<int>(std::lround(pixels * 25.4 / 110)); }
// The framebuffer's size in millimetres at a size in pixels: at the pixel density it had before
// (savedMM over savedPixels), or 96 pixels per inch, as X servers assume, when that is not known.
int framebufferMillimetres(std::uint32_t pixels, std::uint32_t savedPixels = 0, std::uint32_t savedMM = 0) {
    if (savedPixels && savedMM) return static_cast<int>(std::lround(double(pixels) * savedMM / savedPixels));
    return static_cast<int>(std::lround(pixels * 25.4 / 96));
}

bool setMonitor(Display* display, Window root, Atom name, int x, std::uint32_t width, std::uint32_t height) {
    const XFreed<XRRMonitorInfo> monitor(XRRAllocateMonitor(display, 0));
    XRRMonitorInfo* m = monitor.get();
    if (!m) return false;
    m->name = name;
    m->primary = False;
    m->automatic = False;
    m->x = x;
    m->y = 0;
    m->width = static_cast<int>(width);
    m->height = static_cast<int>(height);
    m->mwidth = millimetres(width);
    m->mheight = millimetres(height);
    XRRSetMonitor(display, root, m);
    XSync(display, False);
    for (const auto& listed : activeMonitors(display, root))
        if (listed.name == name)
            return listed.x == x && listed.width == static_cast<int>(width) && listed.height == static_cast<int>(height);
    return false;
}

} // namespace

std::unique_ptr<OVVirtualDisplay> OVVirtualDisplay::create(Display* display, const std::string& name, std::uint32_t width,
                                                           std::uint32_t height) {
    if (!display || !hasMonitors(display)) return nullptr;
    Window root = DefaultRootWindow(display);
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(display, root, &minW, &minH, &maxW, &maxH)) return nullptr;
    Atom atom = XInternAtom(display, name.c_str(), False);
    Size before = framebuffer(display, root);
    if (!atom || before.width == 0) return nullptr;

    std::unique_ptr<OVVirtualDisplay> screen(new OVVirtualDisplay);
    screen->display_ = display;
    screen->name_ = static_cast<std::uint32_t>(atom);
    screen->savedWidth_ = before.width;
    screen->savedHeight_ = before.height;
    int s = DefaultScreen(display);
    bool fresh = DisplayWidth(display, s) == int(before.width) && DisplayHeight(display, s) == int(before.height);
    screen->savedWidthMM_ = fresh ? DisplayWidthMM(display, s) : 0;
    screen->savedHeightMM_ = fresh ? DisplayHeightMM(display, s) : 0;

    int x = rightEdge(display, root, atom);
    long roomWidth = std::max(0L, long(maxW) - x), roomHeight = std::max(0L, long(maxH));
    auto side = [](long asked, long room) {
        return static_cast<std::uint32_t>(std::min({asked, long(maxSide), room})) & ~1u;
    };
    std::uint32_t w = side(width, roomWidth), h = side(height, roomHeight);
    if (w < minWidth || h < minHeight) {
        screen->name_ = 0; // nothing to remove
        return nullptr;
    }
    screen->x_ = x;
    screen->width_ = w;
    screen->height_ = h;
    // Growing happens here; from now on the destructor puts things back.
    Size grown{std::max<std::uint32_t>(before.width, x + w), std::max(before.height, h)};
    if (grown.width != before.width || grown.height != before.height) {
        XRRSetScreenSize(display, root, int(grown.width), int(grown.height),
                         framebufferMillimetres(grown.width, before.width, screen->savedWidthMM_),
                         framebufferMillimetres(grown.height, before.height, screen->savedHeightMM_));
        XSync(display, False);
        Size now = framebuffer(display, root);
        if (now.width != grown.width || now.height != grown.height) {
            screen->name_ = 0;
            return nullptr;
        }
    }
    if (!setMonitor(display, root, atom, x, w, h)) return nullptr; // the destructor restores the framebuffer
    return screen;
}

void OVVirtualDisplay::extendDesktop() {
    Window root = DefaultRootWindow(display_);
    int x = rightEdge(display_, root, name_);
    if (x == x_) return;
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(display_, root, &minW, &minH, &maxW, &maxH)) return;
    if (x + long(width_) > maxW) return; // no room there: it stays where it is
    Size now = framebuffer(display_, root);
    if (now.width < x + width_) {
        XRRSetScreenSize(display_, root, int(x + width_), int(now.height),
                         framebufferMillimetres(x + width_, savedWidth_, savedWidthMM_),
                         framebufferMillimetres(now.height, savedHeight_, savedHeightMM_));
        XSync(display_, False);
        if (framebuffer(display_, root).width < x + width_) return;
    }
    // The server keeps a monitor where it is when it is set again under its name: set it anew.
    XRRDeleteMonitor(display_, root, name_);
    if (setMonitor(display_, root, name_, x, width_, height_)) x_ = x;
    else setMonitor(display_, root, name_, x_, width_, height_);
}

OVVirtualDisplay::~OVVirtualDisplay() {
    if (!name_) return;
    Window root = DefaultRootWindow(display_);
    XRRDeleteMonitor(display_, root, name_);
    XSync(display_, False);
    // Back to the size before, unless monitors made meanwhile need more.
    std::uint32_t width = savedWidth_, height = savedHeight_;
    for (const auto& m : activeMonitors(display_, root)) {
        width = std::max<std::uint32_t>(width, m.x + m.width);
        height = std::max<std::uint32_t>(height, m.y + m.height);
    }
    Size now = framebuffer(display_, root);
    if (now.width == width && now.height == height) return;
    XRRSetScreenSize(display_, root, int(width), int(height), framebufferMillimetres(width, savedWidth_, savedWidthMM_),
                     framebufferMillimetres(height, savedHeight_, savedHeightMM_));
    XSync(display_, False);
}

} // namespace ov
