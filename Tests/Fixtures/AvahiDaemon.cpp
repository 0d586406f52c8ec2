#include "Fixtures/AvahiDaemon.hpp"

#include <fstream>

namespace ov::test {

AvahiDaemon::AvahiDaemon() : ns_("mdns") {
    ns_.ip("link add m0 type veth peer name m1");
    ns_.exec("sysctl -qw net.ipv6.conf.m1.disable_ipv6=1");
    ns_.exec("sysctl -qw net.ipv6.conf.m0.accept_dad=0");
    ns_.ip(std::string("addr add ") + address + "/24 dev m0");
    ns_.ip("link set m0 up");
    ns_.ip("link set m1 up");

    busAddress_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>" << busAddress_ << "</listen>\n"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=ovtest\ndomain-name=local\nuse-ipv4=yes\n"
                                          "use-ipv6=yes\nallow-interfaces=m0\nenable-dbus=yes\n"
                                          "ratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n"
                                          "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
        dir_ / "dbus.log");
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", busAddress_);
    bus_->waitUntilAnswering([&] { return std::filesystem::exists(dir_ / "bus"); }, "the test's D-Bus");
    startDaemon();
}

AvahiDaemon::~AvahiDaemon() {
    publishers_.clear();
    daemon_.reset();
    bus_.reset();
}

void AvahiDaemon::startDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_.name(), "unshare", "-m", "--propagation", "private", "sh",
                                 "-c",
                                 "mount -t tmpfs ovrun /run && exec avahi-daemon -f '" +
                                     (dir_ / "avahi.conf").string() +
                                     "' --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
        dir_ / "avahi.log", std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_});
    daemon_->waitUntilAnswering(
        [&] {
            return commandOutput(tool("dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                                      "org.freedesktop.Avahi.Server.GetState 2>/dev/null"))
                       .find("int32 2") != std::string::npos;
        },
        "avahi-daemon");
}

ChildProcess& AvahiDaemon::publish(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"avahi-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    publishers_.push_back(std::make_unique<ChildProcess>(argv, dir_ / "publish.log"));
    return *publishers_.back();
}

std::vector<std::string> AvahiDaemon::browseResolved(const std::string& type) const {
    std::vector<std::string> lines;
    std::string out = commandOutput(tool("timeout 15 avahi-browse -rpt " + type + " 2>/dev/null"));
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (out.compare(start, 2, "=;") == 0) lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string AvahiDaemon::tool(const std::string& command) const {
    return "DBUS_SYSTEM_BUS_ADDRESS='" + busAddress_ + "' " + command;
}

} // namespace ov::test
