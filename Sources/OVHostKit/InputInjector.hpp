#pragma once

#include <cstdint>
#include <optional>

#include "OVCore/Packet.hpp"

namespace ov {

// A rectangle of the host's screen: pixels of the X screen, origin at its top-left corner, y
// growing downwards.
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenPoint {
    double x = 0, y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Replays the controlling viewer's input on the host: pointer moves and drags, button presses,
// scrolling on two wheels, keys with their modifier flags and typed text. The viewer sends
// pointer positions normalised to the shared picture (0...1 on each axis, y downwards); they are
// mapped into the target rectangle: the streamed display, or the shared window's frame while one
// window is shared.
//
// No lock: the owner makes every call on one queue (the host service's), changes of the target
// included. Whether input is replayed at all is the owner's decision.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Never fails: an event the host cannot replay is dropped.
    virtual void inject(const InputEvent& event) = 0;

    // The display whose picture is streamed. Storing one maps points into that display, whether
    // or not an area is set (the area keeps its value).
    virtual std::uint32_t displayID() const = 0;
    virtual void setDisplayID(std::uint32_t id) = 0;

    // The shared window's frame, or none while the whole display is shared. Storing a rectangle
    // maps points into it; storing none maps them into the display again.
    virtual std::optional<ScreenRect> area() const = 0;
    virtual void setArea(std::optional<ScreenRect> area) = 0;

    // Lets go of every key and button the viewer holds, so that nothing stays pressed on the host
    // once the controlling session has ended, expired or been replaced.
    virtual void releaseAll() = 0;
};

// Where a normalised point lands in bounds; coordinates outside 0...1 land on the nearest edge.
ScreenPoint mapNormalised(const ScreenRect& bounds, float x, float y);

// The click state of a press sequence, 1 to 3: a press continues the sequence of the previous
// one when it is of the same button, under 450 ms later and less than 6 pixels away on both
// axes. A release reports the state of the press before it.
class ClickCounter {
public:
    static constexpr std::uint64_t intervalNs = 450'000'000;
    static constexpr double slop = 6.0;

    int press(std::uint8_t button, ScreenPoint at, std::uint64_t nowNs);
    int state() const { return state_; }

private:
    struct Press {
        std::uint8_t button;
        ScreenPoint at;
        std::uint64_t timeNs;
    };
    int state_ = 1;
    std::optional<Press> last_;
};

// Pixel deltas of one scroll axis as wheel clicks. What does not make a whole click is kept for
// the next delta, so slow scrolling still moves; a delta is never worth more clicks than its
// pixels, and one event posts at most maxClicksPerEvent (the rest of a huge delta is dropped).
// Deltas that are not finite are dropped.
class WheelAccumulator {
public:
    static constexpr double pixelsPerClick = InputEvent::Scroll::pixelsPerClick;
    static constexpr int maxClicksPerEvent = 40;

    // Signed clicks to post now: positive for a positive delta.
    int add(float pixels);
    void reset() { pending_ = 0; }

private:
    double pending_ = 0;
};

} // namespace ov
