#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ov::test {

// An X server of the test's own: Xvfb with one 24-bit screen of the size given, no network
// listener, on a display number it picks itself (-displayfd), so that tests side by side never
// share one. The constructor returns once the server answers and throws with the server's log
// tail when it does not (within 20 s); the server and its children are stopped when the object
// goes, also when the test fails.
class Xvfb {
public:
    // serverArguments go to Xvfb after the screen's ("-extension", "MIT-SHM" turns one off).
    explicit Xvfb(int width = 1280, int height = 800, const std::vector<std::string>& serverArguments = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for XOpenDisplay.
    const std::string& display() const { return display_; }
    // Xvfb's largest framebuffer is the screen it starts with, shown whole through its one output.
    // For a screen that can grow (a virtual screen beside it), start at the largest size and call
    // this: the output gets a mode of this size and the framebuffer shrinks to it, leaving room to
    // grow back. Throws when the server does not end up at that size or reports an error.
    void shrinkScreen(int width, int height);
    // Ends the server now, as when the host's X server goes away.
    void stop();
    std::string logTail() const;

private:
    struct Process;
    std::unique_ptr<Process> process_;
    std::string display_;
};

} // namespace ov::test
