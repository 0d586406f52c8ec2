#pragma once

#include <memory>
#include <string>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A window manager on a test's X server: openbox with its default configuration, in a home of its
// own (it reads and writes nothing of the tester's). It honours the hints a desktop's window
// manager does: size hints (aspect ratio, minimum size), full screen, sticky and above states, and
// frames windows with a title bar. The constructor returns once it manages the screen (it has set
// _NET_SUPPORTING_WM_CHECK on the root window) and throws with its log's tail when it does not
// within 20 s; it is stopped when the object goes.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    ScratchDir home_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace ov::test
