#include "OVVirtualDisplay/OVVirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "Fixtures/Xvfb.hpp"
#include "OVPlatform/X11Connection.hpp"

using namespace ov;

namespace {

struct Rect {
    int x, y, width, height;
    friend bool operator==(const Rect&, const Rect&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// A host X server whose framebuffer can grow, up to the largest size given.
class HostScreen {
public:
    HostScreen(int maxWidth, int maxHeight, int width = 1280, int height = 800) : xvfb(maxWidth, maxHeight), x(xvfb.display()) {
        xvfb.shrinkScreen(width, height);
    }

    Display* display() { return x.get(); }
    std::pair<int, int> framebuffer() {
        Window r;
        int px, py;
        unsigned width = 0, height = 0, border, depth;
        XGetGeometry(x.get(), DefaultRootWindow(x.get()), &r, &px, &py, &width, &height, &border, &depth);
        return {int(width), int(height)};
    }
    std::optional<Rect> monitor(Atom name) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(x.get(), DefaultRootWindow(x.get()), True, &count);
        std::optional<Rect> found;
        for (int i = 0; i < count; ++i)
            if (info[i].name == name) found = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
        if (info) XRRFreeMonitors(info);
        return found;
    }
    int monitorCount() {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(x.get(), DefaultRootWindow(x.get()), True, &count);
        if (info) XRRFreeMonitors(info);
        return count;
    }
    Atom atom(const char* name) { return XInternAtom(x.get(), name, False); }
    // Another monitor of the host, as a second screen would be.
    void addMonitor(const char* name, Rect r) {
        XRRMonitorInfo* m = XRRAllocateMonitor(x.get(), 0);
        m->name = atom(name);
        m->primary = False;
        m->automatic = False;
        m->x = r.x, m->y = r.y, m->width = r.width, m->height = r.height, m->mwidth = r.width / 4, m->mheight = r.height / 4;
        XRRSetMonitor(x.get(), DefaultRootWindow(x.get()), m);
        XFree(m);
        XSync(x.get(), False);
    }

    test::Xvfb xvfb;
    X11Connection x;
};

TEST(VirtualDisplay, IsAMonitorBesideTheScreenOnAGrownFramebufferAndGoesWithItsObject) {
    HostScreen host(4096, 2304);
    {
        auto screen = OVVirtualDisplay::create(host.display(), "Orvane Screen", 1920, 1080);
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->displayID(), host.atom("Orvane Screen"));
        EXPECT_EQ(host.monitor(screen->displayID()), (Rect{1280, 0, 1920, 1080}));
        EXPECT_EQ(host.framebuffer(), (std::pair{3200, 1080}));
        EXPECT_EQ(host.monitorCount(), 2);
        EXPECT_EQ(host.monitor(host.atom("screen")), (Rect{0, 0, 1280, 800})) << "the host's own screen stays";
    }
    EXPECT_FALSE(host.monitor(host.atom("Orvane Screen")));
    EXPECT_EQ(host.framebuffer(), (std::pair{1280, 800}));
    EXPECT_EQ(host.monitorCount(), 1);
    EXPECT_EQ(host.x.errorCount(), 0u);
}

TEST(VirtualDisplay, AWindowMovedOntoItIsInTheFramebufferForCapture) {
    HostScreen host(4096, 2304);
    auto screen = OVVirtualDisplay::create(host.display(), "Orvane Screen", 1600, 900);
    ASSERT_TRUE(screen);
    Display* d = host.display();
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0xff0000;
    attributes.override_redirect = True;
    Window window = XCreateWindow(d, DefaultRootWindow(d), 1280 + 100, 100, 64, 64, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, window);
    XSync(d, False);
    XImage* image = XGetImage(d, DefaultRootWindow(d), 1280 + 100, 100, 64, 64, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, 0xff0000u);
    EXPECT_EQ(XGetPixel(image, 63, 63) & 0xffffff, 0xff0000u);
    XDestroyImage(image);
    XDestroyWindow(d, window);
    EXPECT_EQ(host.x.errorCount(), 0u);
}

struct SizeCase {
    const char* what;
    int maxWidth, maxHeight;          // the server's largest framebuffer
    std::uint32_t width, height;      // asked
    std::uint32_t gotWidth, gotHeight; // taken; 0: refused
};
constexpr SizeCase sizeCases[] = {
    {"fits", 4096, 2304, 1280, 720, 1280, 720},
    {"cut to the room beside the screen and the server's height", 4096, 2304, 4000, 3000, 2816, 2304},
    {"cut to 8192 on a larger server", 10000, 1000, 9500, 900, 8192, 900},
    {"cut to an even width", 2921, 1000, 1920, 1080, 1640, 1000},
    {"too little room beside the screen", 1600, 1000, 1920, 1080, 0, 0},
    {"too small a screen asked", 4096, 2304, 600, 1000, 0, 0},
    {"too low a screen asked", 4096, 2304, 1000, 300, 0, 0},
};

TEST(VirtualDisplay, TakesTheSizeAskedWithinWhatTheServerAllowsOrRefuses) {
    for (const auto& c : sizeCases) {
        HostScreen host(c.maxWidth, c.maxHeight);
        auto screen = OVVirtualDisplay::create(host.display(), "Orvane Screen", c.width, c.height);
        if (c.gotWidth == 0) {
            EXPECT_FALSE(screen) << c.what;
            EXPECT_EQ(host.framebuffer(), (std::pair{1280, 800})) << c.what << ": a refusal changes nothing";
            EXPECT_EQ(host.monitorCount(), 1) << c.what;
            continue;
        }
        ASSERT_TRUE(screen) << c.what;
        EXPECT_EQ(screen->width(), c.gotWidth) << c.what;
        EXPECT_EQ(screen->height(), c.gotHeight) << c.what;
        EXPECT_EQ(host.monitor(screen->displayID()), (Rect{1280, 0, int(c.gotWidth), int(c.gotHeight)})) << c.what;
        EXPECT_EQ(host.framebuffer(), (std::pair{1280 + int(c.gotWidth), std::max(800, int(c.gotHeight))})) << c.what;
        screen.reset();
        EXPECT_EQ(host.framebuffer(), (std::pair{1280, 800})) << c.what;
    }
}

TEST(VirtualDisplay, GoesRightOfTheRightmostMonitor) {
    HostScreen host(4096, 2304, 1920, 1080);
    host.addMonitor("left", {0, 0, 1280, 1080});
    host.addMonitor("right", {1280, 0, 640, 480});
    auto screen = OVVirtualDisplay::create(host.display(), "Orvane Screen", 1280, 720);
    ASSERT_TRUE(screen);
    EXPECT_EQ(host.monitor(screen->displayID()), (Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(host.framebuffer(), (std::pair{3200, 1080}));
    screen.reset();
    EXPECT_EQ(host.framebuffer(), (std::pair{1920, 1080}));
}

TEST(VirtualDisplay, ExtendDesktopMovesItRightOfAMonitorAddedSince) {
    HostScreen host(4096, 2304);
    auto screen = OVVirtualDisplay::create(host.display(), "Orvane Screen", 1280, 720);
    ASSERT_TRUE(screen);
    screen->extendDesktop();
    EXPECT_EQ(host.monitor(screen->displayID()), (Rect{1280, 0, 1280, 720})) << "nothing changed, nothing moves";
    host.addMonitor("late", {1280, 0, 800, 600}); // over the virtual screen
    ASSERT_TRUE(host.monitor(host.atom("late")));
    screen->extendDesktop();
    EXPECT_EQ(host.monitor(screen->displayID()), (Rect{2080, 0, 1280, 720}));
    EXPECT_EQ(host.framebuffer().first, 3360);
    screen.reset();
    EXPECT_EQ(host.framebuffer(), (std::pair{2080, 800})) << "down to what the monitors left need";
}

TEST(VirtualDisplay, IsRefusedWithoutADisplay) { EXPECT_FALSE(OVVirtualDisplay::create(nullptr, "Orvane Screen", 1280, 720)); }

} // namespace
