#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ov::test {

// A client of a test's X server with a window over the whole screen, focused, that records the
// pointer, button and key events reaching it, as an application on the host would see them.
class TestXClient {
public:
    struct Event {
        enum class Kind { motion, press, release, keyPress, keyRelease };
        Kind kind = Kind::motion;
        int x = 0, y = 0;         // on the screen
        std::uint32_t window = 0; // pointer events: the window they reached
        int windowX = 0, windowY = 0; // pointer events: in that window
        unsigned state = 0;       // modifier and button mask when it happened
        unsigned button = 0;      // press, release
        unsigned keycode = 0;     // key events
        unsigned long keysym = 0; // key events: the symbol the client's keymap gives, with the modifiers
        std::string text;         // key presses: the character typed (UTF-8), if any
    };

    explicit TestXClient(const std::string& display);
    ~TestXClient();
    TestXClient(const TestXClient&) = delete;
    TestXClient& operator=(const TestXClient&) = delete;

    // Reads events until done holds for what was recorded or timeoutMs passes; whether it held.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, int timeoutMs = 5000);
    // Waits until the server's state holds (bounded likewise); whether it held.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
    const std::vector<Event>& events() const;
    void clear();
    // The text of every key press recorded.
    std::string typed() const;

    std::uint32_t window() const;
    // Another window, mapped at the place given, on top; with recordsPointer its pointer motion
    // and buttons are recorded too. destroyWindow removes one.
    std::uint32_t createWindow(int x, int y, int width, int height, bool recordsPointer = false);
    void destroyWindow(std::uint32_t window);

    // The server's state, read now.
    std::pair<int, int> pointer();          // where the pointer is on the screen
    unsigned buttonMask();                 // Button1Mask ... of the pointer
    std::vector<unsigned> keysDown();      // keycodes held
    bool capsLocked();
    unsigned long keysymOf(unsigned keycode); // level 1 of the keymap

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
};

} // namespace ov::test
