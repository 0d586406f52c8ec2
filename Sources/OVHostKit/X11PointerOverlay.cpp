#include "OVHostKit/X11PointerOverlay.hpp"

#include <algorithm>
#include <cstring>

namespace ov {

CursorImage X11PointerOverlay::readCursor(Display* d) {
    return CursorImage(XFixesGetCursorImage(d));
}

X11PointerOverlay::Pointer X11PointerOverlay::place(const XFixesCursorImage& cursor, int originX, int originY, int width,
                                                    int height) {
    Pointer p;
    p.x = cursor.x - cursor.xhot - originX;
    p.y = cursor.y - cursor.yhot - originY;
    p.width = cursor.width;
    p.height = cursor.height;
    p.serial = cursor.cursor_serial;
    p.shown = p.x < width && 0 < p.x + p.width && p.y < height && 0 < p.y + p.height;
    return p;
}

X11PointerOverlay::Span X11PointerOverlay::spanOf(const Pointer& p, int width, int height) {
    return {std::max(p.x, 0), std::max(p.y, 0), std::min(p.x + p.width, width), std::min(p.y + p.height, height)};
}

void X11PointerOverlay::draw(const Pixels& picture, const XFixesCursorImage& cursor, const Pointer& p) {
    Span s = spanOf(p, picture.width, picture.height);
    if (s.x0 >= s.x1 || s.y0 >= s.y1) return;
    std::size_t rowBytes = static_cast<std::size_t>(s.x1 - s.x0) * 4;
    under_.resize(rowBytes * static_cast<std::size_t>(s.y1 - s.y0));
    for (int y = s.y0; y < s.y1; ++y) {
        std::uint8_t* row = picture.data + static_cast<std::ptrdiff_t>(y) * picture.bytesPerLine;
        std::memcpy(under_.data() + static_cast<std::size_t>(y - s.y0) * rowBytes, row + s.x0 * 4, rowBytes);
        for (int x = s.x0; x < s.x1; ++x) {
            auto argb = static_cast<std::uint32_t>(cursor.pixels[(y - p.y) * p.width + (x - p.x)]);
            std::uint32_t a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* px = row + x * 4;
            std::uint32_t channel[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff}; // b g r
            for (int c = 0; c < 3; ++c) {
                int at = picture.bgr ? c : 3 - c;
                px[at] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, channel[c] + px[at] * (255 - a) / 255));
            }
        }
    }
}

void X11PointerOverlay::restore(const Pixels& picture, const Pointer& p) {
    Span s = spanOf(p, picture.width, picture.height);
    if (s.x0 >= s.x1 || s.y0 >= s.y1) return;
    std::size_t rowBytes = static_cast<std::size_t>(s.x1 - s.x0) * 4;
    for (int y = s.y0; y < s.y1; ++y) {
        std::uint8_t* row = picture.data + static_cast<std::ptrdiff_t>(y) * picture.bytesPerLine;
        std::memcpy(row + s.x0 * 4, under_.data() + static_cast<std::size_t>(y - s.y0) * rowBytes, rowBytes);
    }
}

} // namespace ov
