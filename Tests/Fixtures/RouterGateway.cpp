#include "Fixtures/RouterGateway.hpp"

#include <fstream>
#include <iterator>
#include <utility>

namespace ov::test {

RouterGateway::RouterGateway(std::filesystem::path sourceDir)
    : sourceDir_(std::move(sourceDir)), host_("pmhost"), gateway_("pmgw") {
    gateway_.ip("link add lan0 type veth peer name eth0 netns " + host_.name());
    gateway_.ip(std::string("addr add ") + gatewayAddress + "/24 dev lan0");
    gateway_.ip(std::string("addr add ") + otherAddress + "/24 dev lan0");
    gateway_.ip("link set lan0 up");
    gateway_.ip("link add wan0 type veth peer name wan1");
    gateway_.ip(std::string("addr add ") + routerExternal + "/24 dev wan0");
    gateway_.ip("link set wan0 up");
    gateway_.ip("link set wan1 up");
    host_.ip(std::string("addr add ") + hostAddress + "/24 dev eth0");
    host_.ip("link set eth0 up");
    host_.ip(std::string("route add default via ") + gatewayAddress);
}

RouterGateway::~RouterGateway() { router_.reset(); }

void RouterGateway::startMiniupnpd(bool natPmp) {
    std::ofstream(dir_ / "miniupnpd.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    gateway_.exec("nft -f " + (dir_ / "miniupnpd.nft").string());
    std::ofstream(dir_ / "miniupnpd.conf")
        << "ext_ifname=wan0\nlistening_ip=lan0\nport=0\n"
        << "enable_natpmp=" << (natPmp ? "yes" : "no") << "\nenable_upnp=yes\nsecure_mode=yes\n"
        << "lease_file=" << (dir_ / "leases").string() << "\n"
        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    log_ = dir_ / "miniupnpd.log";
    startRouter({"ip", "netns", "exec", gateway_.name(), "miniupnpd", "-f", (dir_ / "miniupnpd.conf").string(), "-d", "-P",
                 (dir_ / "miniupnpd.pid").string()},
                natPmp ? "Listening for NAT-PMP" : "HTTP listening on port", "miniupnpd");
}

void RouterGateway::startResponder(const std::vector<std::string>& arguments) {
    log_ = dir_ / "responder.log";
    auto script = sourceDir_ / "Tests/Fixtures/router_responder.py";
    std::vector<std::string> argv{"ip", "netns", "exec", gateway_.name(), "python3", script.string(),
                                  "--gateway", gatewayAddress, "--log", log_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    startRouter(argv, "ready", "the router responder");
}

void RouterGateway::startRouter(const std::vector<std::string>& argv, const std::string& readyText,
                                const std::string& what) {
    router_ = std::make_unique<ChildProcess>(argv, log_);
    router_->waitUntilAnswering([&] { return routerLog().find(readyText) != std::string::npos; }, what);
}

void RouterGateway::stopRouter() { router_.reset(); }

std::string RouterGateway::routerLog() const {
    std::ifstream file(log_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t RouterGateway::countLines(const std::string& prefix) const {
    std::size_t count = 0;
    std::string text = routerLog();
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) ++count;
        at = end + 1;
    }
    return count;
}

std::string RouterGateway::forwardRules() const {
    return commandOutput("ip netns exec " + gateway_.name() + " nft list chain inet filter prerouting_miniupnpd 2>&1");
}

} // namespace ov::test
