#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <QObject>

namespace ov {

// The desktop's notifications (org.freedesktop.Notifications on the session bus). A notification
// posted under an identifier replaces the one posted earlier under the same identifier in place.
// Main thread only; answers of the service arrive there too.
class Notifications : public QObject {

public:
    static constexpr const char* appName = "Orvane Remote";

    Notifications();
    ~Notifications() override;

    // Shows the notification at once; nothing happens when no service answers.
    void post(const std::string& identifier, const std::string& title, const std::string& body);
    // Asks whether notifications can be shown: answer(true) once the service answers, false when
    // there is none.
    void queryGranted(std::function<void(bool)> answer);

private:
    struct Posted {
        unsigned id = 0;      // the service's number for it, 0 before its answer
        bool waiting = false; // an answer is outstanding
        std::optional<std::pair<std::string, std::string>> next; // posted while waiting
    };
    void send(const std::string& identifier, const std::string& title, const std::string& body);

    std::map<std::string, Posted> posted_;
};

} // namespace ov
