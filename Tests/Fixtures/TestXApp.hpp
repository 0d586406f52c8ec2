#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ov::test {

// An application on a test's X server, as the host's capture sees one: top-level windows with
// the names and kinds an application gives them, painted in flat colours, moved, resized, mapped
// and unmapped; a pointer of its own; and, when a test asks, the client list that a window
// manager keeps on the root window. Every call has reached the server when it returns.
class TestXApp {
public:
    struct Colour {
        std::uint8_t r = 0, g = 0, b = 0;
    };

    struct AppWindow {
        int x = 0, y = 0, width = 200, height = 150;
        std::string appClass = "TestApp";    // WM_CLASS class; empty: no WM_CLASS
        std::string title;                   // _NET_WM_NAME (UTF-8)
        std::string legacyTitle;             // WM_NAME, Latin-1 (STRING)
        std::string type;                    // _NET_WM_WINDOW_TYPE_<type>, e.g. "DOCK"; empty: none
        long pid = 1;                        // _NET_WM_PID; 0: none
        bool overrideRedirect = false;
        bool mapped = true;
        Colour background{};
    };

    explicit TestXApp(const std::string& display);
    ~TestXApp();
    TestXApp(const TestXApp&) = delete;
    TestXApp& operator=(const TestXApp&) = delete;

    std::uint32_t createWindow(const AppWindow& look);
    void fill(std::uint32_t window, int x, int y, int width, int height, Colour colour);
    void resize(std::uint32_t window, int width, int height);
    void move(std::uint32_t window, int x, int y);
    void map(std::uint32_t window);
    void unmap(std::uint32_t window);
    void destroy(std::uint32_t window);
    // A square pointer of one colour over the window, its hot spot at the top-left corner.
    void setPointer(std::uint32_t window, int size, Colour colour);
    void warpPointer(int x, int y);
    // A RandR monitor of the screen's rectangle given, without an output (as a desktop that splits
    // one output keeps); its ID is its name's atom.
    // removeMonitor takes it away.
    std::uint32_t addMonitor(const std::string& name, int x, int y, int width, int height, bool primary);
    void removeMonitor(const std::string& name);
    // _NET_CLIENT_LIST on the root window, as a window manager keeps it.
    void setClientList(const std::vector<std::uint32_t>& windows);

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
};

} // namespace ov::test
