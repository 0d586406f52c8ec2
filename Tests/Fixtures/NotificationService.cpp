#include "Fixtures/NotificationService.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ov::test {

namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

NotificationService::NotificationService(const SessionBus& bus, const std::string& sourceDir) {
    const auto log = dir_ / "notifications.log";
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", sourceDir + "/Tests/Fixtures/notification_service.py"}, log,
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    service_->waitUntilAnswering([&] { return fileText(log).find("ready\n") != std::string::npos; },
                                 "the notification service");
}

NotificationService::~NotificationService() = default;

std::vector<NotificationService::Notification> NotificationService::posted() const {
    std::vector<Notification> list;
    std::istringstream lines(fileText(service_->log()));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("{")) continue;
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded()) continue;
        list.push_back({json.value("app_name", ""), json.value("replaces_id", 0u), json.value("id", 0u),
                        json.value("summary", ""), json.value("body", "")});
    }
    return list;
}

} // namespace ov::test
