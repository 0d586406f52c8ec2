#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace ov {

// An extra screen of the host that exists only in software, so that a viewer can have a screen of
// its own window's size: a RandR monitor on the host's X screen, to the right of the monitors
// there, on a framebuffer grown to hold it. The screen lives exactly as long as the object:
// destroying it removes the monitor and gives the framebuffer its size back.
//
// The display ID is the atom of the monitor's name, as for every RandR monitor the host streams
// (XTestInjector names displays the same way), so the screen is captured and driven like any
// other. An X monitor has no pixel doubling and no refresh rate of its own: a size is pixels.
//
// Made, placed and destroyed on one queue (the main queue), on that queue's connection, which must
// be an X11Connection (a request the server refuses then fails instead of ending the process) and
// must outlive the object.
class OVVirtualDisplay {
public:
    static constexpr std::uint32_t maxSide = 8192;
    static constexpr std::uint32_t minWidth = 640, minHeight = 360;

    // The screen named, of the size asked or less: each side is cut to maxSide and to what the
    // server's largest framebuffer leaves beside the other monitors, and rounded down to even.
    // None when the server has no RandR 1.5, when that leaves less than minWidth x minHeight, or
    // when the server refuses the framebuffer or the monitor (nothing is changed then).
    static std::unique_ptr<OVVirtualDisplay> create(_XDisplay* display, const std::string& name, std::uint32_t width,
                                                    std::uint32_t height);
    ~OVVirtualDisplay();
    OVVirtualDisplay(const OVVirtualDisplay&) = delete;
    OVVirtualDisplay& operator=(const OVVirtualDisplay&) = delete;

    // Places the screen again to the right of the other monitors, should they have changed since
    // it was made (growing the framebuffer within the server's limits); otherwise changes nothing.
    void extendDesktop();

    std::uint32_t displayID() const { return name_; }
    // Where the screen is on the X screen, and its size (what create took).
    int x() const { return x_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    OVVirtualDisplay() = default;

    _XDisplay* display_ = nullptr;
    std::uint32_t name_ = 0;
    int x_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    // The framebuffer before the screen was added, in pixels and millimetres.
    std::uint32_t savedWidth_ = 0, savedHeight_ = 0, savedWidthMM_ = 0, savedHeightMM_ = 0;
};

} // namespace ov
