#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVHostKit/InputInjector.hpp"

namespace ov {

// The input injector of an X display, through the XTest extension, on a connection of its own.
//
// Displays are the RandR monitors of the screen, each named by the atom of its name; the main
// display is the primary monitor (the first one when none is primary). An unknown display, or a
// server without RandR, maps into the whole screen.
//
// X has no click state: its clients count clicks themselves from the times and places of the
// presses, so the injector's own count (clickState) is kept for its owner and posts nothing.
// Scrolling becomes presses of the wheel buttons 4 to 7, one per WheelAccumulator::pixelsPerClick
// pixels. Keys are typed through the host's keymap; a symbol it lacks is typed through a spare
// (unmapped) keycode bound to it, which stays bound until it is needed for another symbol or
// releaseAll, so that clients that look the keycode up late still find the symbol. One text binds
// at most as many different missing symbols as there are spare keycodes (19 on a stock Xvfb);
// characters past that are left out. A key press carries exactly the modifiers its flags name
// (Command as Super, Option as Alt) and sets Caps Lock to the flag's state; typed text comes out
// as itself whatever the viewer holds.
//
// The connection is opened where the injector is made; from then on one queue uses it.
class XTestInjector final : public InputInjector {
public:
    using Clock = std::function<std::uint64_t()>;

    // Opens its own connection to the display named (empty: $DISPLAY); clock gives the press
    // times of the click count (OVClock::nowNs unless a test passes its own). An injector whose
    // display does not open or has no XTest drops every event.
    explicit XTestInjector(const std::string& display = {}, Clock clock = {});
    ~XTestInjector() override; // releases what is held and gives the spare keycodes back

    void inject(const InputEvent& event) override;
    std::uint32_t displayID() const override;
    void setDisplayID(std::uint32_t id) override;
    std::optional<ScreenRect> area() const override;
    void setArea(std::optional<ScreenRect> area) override;
    void releaseAll() override;

    // Shares one window: the area becomes the frame of its top-level window (decorations
    // included). False, and no area, when the window does not exist (any more).
    bool setWindow(std::uint32_t window);

    // The click state of the current press sequence, 1 to 3.
    int clickState() const;

    // Whether input can be injected: the display opens and has the XTest extension. X asks for no
    // permission, so both checks are the same.
    static bool checkPermission(const std::string& display = {});
    static bool hasPermission(const std::string& display = {}) { return checkPermission(display); }

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace ov
