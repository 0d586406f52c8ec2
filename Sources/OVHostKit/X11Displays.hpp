#pragma once

// The displays and windows of the X screen named by $DISPLAY, as the X11 capture code reads them
// (X11Displays.cpp; the lists a viewer is offered are ScreenSource's, in the same file). Only the
// X11 source files of this module include this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "OVHostKit/InputInjector.hpp"
#include "OVPlatform/X11Connection.hpp"

namespace ov::X11Displays {

// A rectangle of the X screen that a display covers.
struct Monitor {
    std::uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    std::string name;
};

// The screen's active RandR monitors; without RandR (or without any monitor) the whole screen,
// named by its root window.
std::vector<Monitor> monitors(Display* d);
// The primary monitor, else the first; none in an empty list.
const Monitor* mainOf(const std::vector<Monitor>& list);
// The display with that ID, else the main one, else none.
const Monitor* pick(const std::vector<Monitor>& list, std::optional<std::uint32_t> id);

// maxWidth scaling (integer division) and even sizes.
std::pair<int, int> scaled(int width, int height, std::optional<int> maxWidth);

// A connection to $DISPLAY; an empty or missing $DISPLAY is no display at all.
std::unique_ptr<X11Connection> openDisplay();

// The extension capture is missing, or none.
std::optional<std::string> missingExtension(Display* d, bool window);
// Throws CaptureError naming the extension capture is missing.
void requireExtensions(Display* d, bool window);

// The window's bounds in screen coordinates; none when it is gone or unmapped.
std::optional<ScreenRect> windowRect(Display* d, Window w);

} // namespace ov::X11Displays
