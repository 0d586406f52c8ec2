#pragma once

// A HostService's requests handed to callbacks, for tests that record them: each one that is not
// set is dropped. The service holds it weakly, so the test keeps it.

#include <cstdint>
#include <functional>
#include <string>

#include "OVHostKit/HostRequests.hpp"

namespace ov::test {

class CallbackRequests : public HostRequests {
public:
    std::function<void(std::uint32_t displayID)> onSelectDisplay;
    std::function<void(PowerCommand)> onPower;
    std::function<void(const std::string& password)> onUnlock;
    std::function<void(std::uint16_t width, std::uint16_t height)> onVirtualDisplay;
    std::function<void()> onListWindows;
    std::function<void(std::uint32_t windowID)> onSelectWindow;

    void selectDisplay(std::uint32_t displayID) override {
        if (onSelectDisplay) onSelectDisplay(displayID);
    }
    void listWindows() override {
        if (onListWindows) onListWindows();
    }
    void selectWindow(std::uint32_t windowID) override {
        if (onSelectWindow) onSelectWindow(windowID);
    }
    void virtualDisplay(std::uint16_t width, std::uint16_t height) override {
        if (onVirtualDisplay) onVirtualDisplay(width, height);
    }
    void power(PowerCommand command) override {
        if (onPower) onPower(command);
    }
    void unlock(const std::string& password) override {
        if (onUnlock) onUnlock(password);
    }
};

} // namespace ov::test
