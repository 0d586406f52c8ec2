#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A home network of the test's own: a host namespace whose only way out is a veth link to a
// gateway namespace, which has a second veth pair as its "internet" side with a public-looking
// address and nothing behind it. A router runs in the gateway namespace: Debian's miniupnpd
// (NAT-PMP and UPnP IGD, rules in the namespace's own nftables) or the scripted responder
// router_responder.py beside this file. Whatever the host side sends, SSDP multicast included,
// ends in these namespaces; removing them removes every link.
//
//   host ns:    eth0 192.168.77.2/24, default via 192.168.77.1
//   gateway ns: lan0 192.168.77.1/24 and 192.168.77.9/24 ("another host"), wan0 203.0.114.7/24
class RouterGateway {
public:
    static constexpr const char* gatewayAddress = "192.168.77.1";
    static constexpr const char* hostAddress = "192.168.77.2";
    static constexpr const char* otherAddress = "192.168.77.9";
    // miniupnpd refuses every reserved block (the documentation ranges too) as its external
    // address, so its internet side has an ordinary-looking one; nothing sent there leaves the
    // gateway namespace.
    static constexpr const char* routerExternal = "203.0.114.7";

    // sourceDir: the project's folder, where the responder script lives.
    explicit RouterGateway(std::filesystem::path sourceDir);
    ~RouterGateway();
    RouterGateway(const RouterGateway&) = delete;
    RouterGateway& operator=(const RouterGateway&) = delete;

    const NetworkNamespace& host() const { return host_; }
    const NetworkNamespace& gateway() const { return gateway_; }

    // Starts miniupnpd with NAT-PMP on or off (UPnP always on) and waits until it listens.
    void startMiniupnpd(bool natPmp);
    // Starts the scripted responder with these arguments (besides --gateway and --log) and waits
    // until it listens. Its log has one line per request it got.
    void startResponder(const std::vector<std::string>& arguments);
    void stopRouter();

    // The router's log so far: miniupnpd's own, or the responder's request lines.
    std::string routerLog() const;
    // How many lines of the router's log begin with prefix.
    std::size_t countLines(const std::string& prefix) const;
    // The port forwards miniupnpd keeps in the gateway's nftables.
    std::string forwardRules() const;

private:
    void startRouter(const std::vector<std::string>& argv, const std::string& readyText, const std::string& what);

    std::filesystem::path sourceDir_;
    ScratchDir dir_;
    NetworkNamespace host_;
    NetworkNamespace gateway_;
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> router_;
};

} // namespace ov::test
