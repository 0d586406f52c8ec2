#include "Fixtures/SessionBus.hpp"

namespace ov::test {

SessionBus::SessionBus() {
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
        dir_ / "dbus.log");
    daemon_->waitUntilAnswering(
        [&] {
            return std::filesystem::exists(socket) &&
                   commandOutput("dbus-send --bus=" + address_ +
                                 " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId 2>/dev/null")
                           .find("string") != std::string::npos;
        },
        "the session bus");
}

SessionBus::~SessionBus() = default;

} // namespace ov::test
