#pragma once

// The pointer drawn into pictures read from the X server, which leaves it out of what it gives:
// XFixes tells where it is and what it looks like. Only the X11 source files of this module
// include this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "OVPlatform/XFreed.hpp"

namespace ov {

// The pointer's image as XFixes gives it: one block.
using CursorImage = XFreed<XFixesCursorImage>;

// Draws the pointer into a picture and puts back what it covered. Used on the queue that owns the
// picture (a capture's queue); it keeps only the pixels beneath the pointer it drew last.
class X11PointerOverlay {
public:
    // Where the pointer is, in the coordinates of a picture.
    struct Pointer {
        int x = 0, y = 0, width = 0, height = 0;
        unsigned long serial = 0;
        bool shown = false; // some of it lies inside the picture
        bool operator==(const Pointer&) const = default;
    };
    // The pointer's rectangle clipped to the picture: columns [x0, x1), rows [y0, y1).
    struct Span {
        int x0, y0, x1, y1;
    };
    // A picture's pixels, 4 bytes each: blue, green, red, unused (bgr), else the reverse.
    struct Pixels {
        std::uint8_t* data = nullptr;
        std::ptrdiff_t bytesPerLine = 0;
        int width = 0, height = 0;
        bool bgr = true;
    };

    // The pointer's image now; null when the X server gives none.
    static CursorImage readCursor(Display* d);
    // Where the cursor lies in a picture of width x height whose top-left corner is at
    // (originX, originY) of the screen.
    static Pointer place(const XFixesCursorImage& cursor, int originX, int originY, int width, int height);
    static Span spanOf(const Pointer& p, int width, int height);

    // Blends the pointer's premultiplied ARGB image over the picture, keeping what was beneath.
    void draw(const Pixels& picture, const XFixesCursorImage& cursor, const Pointer& p);
    // Puts back what the last draw at p covered.
    void restore(const Pixels& picture, const Pointer& p);

private:
    std::vector<std::uint8_t> under_; // the pixels beneath the drawn pointer
};

} // namespace ov
