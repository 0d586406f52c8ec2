#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::test {

// The person at a test's X server: moves the pointer, presses buttons and keys through the XTest
// extension as real devices would, and looks at the screen (window titles, pixels) as they would
// see it. Every call has reached the server when it returns.
class TestXUser {
public:
    struct Colour {
        std::uint8_t r = 0, g = 0, b = 0;
        friend bool operator==(const Colour&, const Colour&) = default;
    };

    explicit TestXUser(const std::string& display);
    ~TestXUser();
    TestXUser(const TestXUser&) = delete;
    TestXUser& operator=(const TestXUser&) = delete;

    // Screen coordinates.
    void moveTo(int x, int y);
    // X button numbers: 1 left, 2 middle, 3 right, 4 to 7 the wheels, 8 and 9 back and forward.
    void button(unsigned button, bool down);
    void click(unsigned button = 1);
    // The key of the keyboard map that gives keysym (on its first or second level; the second
    // level is not pressed for, the caller holds Shift). Throws when the map has no such key.
    void key(unsigned long keysym, bool down);
    void tap(unsigned long keysym);
    // Whether the keyboard map has a key that gives keysym unshifted (on its first level).
    bool hasKey(unsigned long keysym);
    // Lets go of every button and key still held.
    void releaseAll();

    // Asks a window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void close(std::uint32_t window);
    // Gives the keyboard focus to a window (0: none, as when another application takes it).
    void focus(std::uint32_t window);

    // The top-level windows (children of the root) that are mapped, in stacking order.
    std::vector<std::uint32_t> windows();
    // A window's title: _NET_WM_NAME (UTF-8), else WM_NAME; none when it has neither.
    std::optional<std::string> title(std::uint32_t window);
    // The first mapped top-level window whose title is given; 0 for none.
    std::uint32_t windowTitled(const std::string& title);
    // The first mapped top-level window whose title starts with prefix; 0 for none.
    std::uint32_t windowTitledFrom(const std::string& prefix);
    // Where a window's top-left corner is on the screen, and its size.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(std::uint32_t window);

    // What the screen shows at one point.
    Colour pixel(int x, int y);

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
    std::vector<unsigned> buttonsDown_;
    std::vector<unsigned> keycodesDown_;
};

} // namespace ov::test
