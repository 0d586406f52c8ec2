#pragma once

#include <memory>
#include <string>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A D-Bus session bus of the test's own (dbus-daemon --session on a socket in a scratch folder),
// for programs that post notifications or look for desktop services. The constructor returns once
// the bus answers and throws with its log's tail when it does not; the daemon is stopped when the
// object goes.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // "unix:path=...", for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    ScratchDir dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace ov::test
