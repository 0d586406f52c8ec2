// GoogleTest before Xlib, whose None macro would break its None type.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "OVHostKit/X11PointerOverlay.hpp"

using namespace ov;

namespace {

// A cursor image as XFixes gives it, its pixels premultiplied ARGB held in longs.
struct Cursor {
    std::vector<unsigned long> argb;
    XFixesCursorImage image{};
    Cursor(short x, short y, unsigned short width, unsigned short height, unsigned short xhot, unsigned short yhot,
           unsigned long pixel = 0)
        : argb(static_cast<std::size_t>(width) * height, pixel) {
        image.x = x, image.y = y, image.width = width, image.height = height;
        image.xhot = xhot, image.yhot = yhot;
        image.cursor_serial = 7;
        image.pixels = argb.data();
    }
};

struct PlaceCase {
    const char* name;
    short x, y;             // the hot spot on the screen
    int originX, originY;   // the picture's top-left corner on the screen
    int pictureX, pictureY; // the cursor's top-left corner in the picture
    bool shown;
};
constexpr int pictureWidth = 100, pictureHeight = 60, cursorSide = 16, hot = 4;
constexpr PlaceCase placeCases[] = {
    {"inside", 54, 34, 0, 0, 50, 30, true},
    {"inside a picture that starts right of the origin", 254, 134, 200, 100, 50, 30, true},
    {"half out on the left", 2, 30, 0, 0, -2, 26, true},
    {"only its last column in", hot - cursorSide + 1, 30, 0, 0, -cursorSide + 1, 26, true},
    {"just left of the picture", hot - cursorSide, 30, 0, 0, -cursorSide, 26, false},
    {"at the right edge", pictureWidth + hot, 30, 0, 0, pictureWidth, 26, false},
    {"just above the picture", 40, hot - cursorSide, 0, 0, 36, -cursorSide, false},
    {"below the picture", 40, pictureHeight + hot, 0, 0, 36, pictureHeight, false},
};

TEST(X11PointerOverlay, PlacesTheCursorByItsHotSpotInThePictureAndSaysWhetherAnyOfItIsInside) {
    for (const auto& c : placeCases) {
        Cursor cursor(c.x, c.y, cursorSide, cursorSide, hot, hot);
        auto p = X11PointerOverlay::place(cursor.image, c.originX, c.originY, pictureWidth, pictureHeight);
        EXPECT_EQ(p.x, c.pictureX) << c.name;
        EXPECT_EQ(p.y, c.pictureY) << c.name;
        EXPECT_EQ(p.width, cursorSide) << c.name;
        EXPECT_EQ(p.height, cursorSide) << c.name;
        EXPECT_EQ(p.serial, 7u) << c.name;
        EXPECT_EQ(p.shown, c.shown) << c.name;
    }
}

// A picture of width x height, 4 bytes a pixel, with rows longer than its pixels so that a write
// past a row's end shows.
struct Picture {
    static constexpr int width = 8, height = 6, padding = 12;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>((width * 4 + padding) * height, 200);
    X11PointerOverlay::Pixels pixels(bool bgr) {
        return {bytes.data(), width * 4 + padding, width, height, bgr};
    }
    std::uint8_t* at(int x, int y) { return bytes.data() + y * (width * 4 + padding) + x * 4; }
};

struct BlendCase {
    const char* name;
    unsigned long argb; // premultiplied
    bool bgr;
    std::uint8_t expected[4]; // the pixel's bytes in memory order
};
constexpr BlendCase blendCases[] = {
    {"opaque over BGRX", 0xff102030, true, {0x30, 0x20, 0x10, 200}},
    {"opaque over XRGB", 0xff102030, false, {200, 0x10, 0x20, 0x30}},
    {"half over BGRX", 0x80404040, true, {163, 163, 163, 200}},
    {"transparent", 0x00ffffff, true, {200, 200, 200, 200}},
};

TEST(X11PointerOverlay, BlendsThePremultipliedPointerOverThePixelsInTheirByteOrder) {
    for (const auto& c : blendCases) {
        Picture picture;
        Cursor cursor(3, 2, 2, 2, 0, 0, c.argb);
        auto p = X11PointerOverlay::place(cursor.image, 0, 0, Picture::width, Picture::height);
        X11PointerOverlay overlay;
        overlay.draw(picture.pixels(c.bgr), cursor.image, p);
        for (int y = 2; y < 4; ++y)
            for (int x = 3; x < 5; ++x)
                for (int b = 0; b < 4; ++b) EXPECT_EQ(picture.at(x, y)[b], c.expected[b]) << c.name << " at " << x << "," << y;
        EXPECT_EQ(picture.at(2, 2)[0], 200) << c.name;
        EXPECT_EQ(picture.at(5, 3)[0], 200) << c.name;
    }
}

TEST(X11PointerOverlay, APointerOverTheEdgeIsClippedAndRestoringGivesTheExactPictureBack) {
    Picture picture;
    for (std::size_t i = 0; i < picture.bytes.size(); ++i) picture.bytes[i] = static_cast<std::uint8_t>(i * 37);
    const auto before = picture.bytes;
    // Hangs over the right and bottom edges, and over the top-left corner.
    for (auto [x, y] : {std::pair{Picture::width - 2, Picture::height - 3}, std::pair{-3, -1}}) {
        Cursor cursor(static_cast<short>(x), static_cast<short>(y), 5, 5, 0, 0, 0xff0000ff);
        auto p = X11PointerOverlay::place(cursor.image, 0, 0, Picture::width, Picture::height);
        ASSERT_TRUE(p.shown);
        auto s = X11PointerOverlay::spanOf(p, Picture::width, Picture::height);
        EXPECT_GE(s.x0, 0);
        EXPECT_GE(s.y0, 0);
        EXPECT_LE(s.x1, Picture::width);
        EXPECT_LE(s.y1, Picture::height);
        X11PointerOverlay overlay;
        overlay.draw(picture.pixels(true), cursor.image, p);
        std::size_t changed = 0;
        for (int row = 0; row < Picture::height; ++row)
            for (int col = 0; col < Picture::width; ++col) {
                bool inside = col >= s.x0 && col < s.x1 && row >= s.y0 && row < s.y1;
                bool blue = picture.at(col, row)[0] == 0xff && picture.at(col, row)[1] == 0 && picture.at(col, row)[2] == 0;
                EXPECT_EQ(blue, inside) << col << "," << row;
                changed += inside;
            }
        EXPECT_EQ(changed, static_cast<std::size_t>((s.x1 - s.x0) * (s.y1 - s.y0)));
        for (int row = 0; row < Picture::height; ++row) // the padding past each row is not written
            for (int b = Picture::width * 4; b < Picture::width * 4 + Picture::padding; ++b)
                EXPECT_EQ(picture.bytes[row * (Picture::width * 4 + Picture::padding) + b],
                          before[row * (Picture::width * 4 + Picture::padding) + b]);
        overlay.restore(picture.pixels(true), p);
        EXPECT_EQ(picture.bytes, before);
    }
}

} // namespace
