#pragma once

#include <cstdint>
#include <string>

#include "OVCore/Packet.hpp"

namespace ov {

// What the controlling viewer asks of the host's desktop besides the stream and its input: the
// display or window it sees, the window list, a virtual screen, a power command and unlocking the
// screen. HostService calls these on its queue ("host.net"), only for the controller's packets,
// and must not be kept waiting: an implementation hands slow work to a queue of its own.
class HostRequests {
public:
    virtual ~HostRequests() = default;

    virtual void selectDisplay(std::uint32_t displayID) = 0;
    virtual void listWindows() = 0;
    // 0: the whole display again.
    virtual void selectWindow(std::uint32_t windowID) = 0;
    // A size below the virtual screen's minimum removes the one there is.
    virtual void virtualDisplay(std::uint16_t width, std::uint16_t height) = 0;
    virtual void power(PowerCommand command) = 0;
    virtual void unlock(const std::string& password) = 0;
};

} // namespace ov
