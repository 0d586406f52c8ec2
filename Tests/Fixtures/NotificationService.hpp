#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/SessionBus.hpp"

namespace ov::test {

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
