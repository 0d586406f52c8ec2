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

// A notification service (org.freedesktop.Notifications) on a session bus that records every
// notification posted to it. Each Notify gets a new number unless it replaces one (replaces_id
// other than 0), which keeps its number.
class NotificationService {
public:
    struct Notification {
        std::string appName;
        unsigned replacesID = 0;
        unsigned id = 0; // the number the service answered
        std::string summary;
        std::string body;
    };

    // sourceDir: the source tree, which holds the service's script.
    NotificationService(const SessionBus& bus, const std::string& sourceDir);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Every notification posted so far, in order.
    std::vector<Notification> posted() const;
    std::string logTail() const { return service_->logTail(); }

private:
    ScratchDir dir_;
    std::unique_ptr<ChildProcess> service_;
};

} // namespace ov::test
