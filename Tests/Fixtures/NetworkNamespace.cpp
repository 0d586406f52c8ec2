#include "Fixtures/NetworkNamespace.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "Fixtures/ChildProcess.hpp"

namespace ov::test {

NetworkNamespace::NetworkNamespace(const std::string& tag) {
    static std::atomic<int> counter{0};
    name_ = "ovt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    runCommand("ip netns add " + name_);
    ip("link set lo up");
}

NetworkNamespace::~NetworkNamespace() { std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }

void NetworkNamespace::ip(const std::string& args) const { runCommand("ip -n " + name_ + " " + args); }

void NetworkNamespace::exec(const std::string& command) const { runCommand("ip netns exec " + name_ + " " + command); }

void NetworkNamespace::enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) throw std::runtime_error("setns " + name_);
}

namespace {

std::string dotted(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xFF) + "." + std::to_string(ip >> 8 & 0xFF) +
           "." + std::to_string(ip & 0xFF);
}

// The router's end of each side's link.
std::string routerLink(RoutedNetwork::Side side) {
    const char* links[] = {"h0", "v0", "s0"};
    return links[static_cast<unsigned>(side)];
}

std::string subnet(RoutedNetwork::Side side) { return dotted(RoutedNetwork::address(side) & 0xFFFFFF00) + "/24"; }

} // namespace

RoutedNetwork::RoutedNetwork() {
    router_.exec("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.bc_forwarding=1");
    for (Side side : {Side::host, Side::viewer, Side::server}) {
        const auto& ns = sides_[index(side)];
        const std::string link = routerLink(side);
        const std::uint32_t ip = address(side);
        router_.ip("link add name " + link + " type veth peer name eth0 netns " + ns.name());
        if (side == Side::host) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hostMAC[0], hostMAC[1], hostMAC[2],
                          hostMAC[3], hostMAC[4], hostMAC[5]);
            ns.ip(std::string("link set eth0 address ") + mac);
        }
        router_.ip("addr add " + dotted(ip - 1) + "/24 brd + dev " + link);
        router_.ip("link set " + link + " up");
        router_.exec("sysctl -qw net.ipv4.conf." + link + ".bc_forwarding=1");
        ns.ip("addr add " + dotted(ip) + "/24 brd + dev eth0");
        ns.ip("link set eth0 up");
        ns.ip("route add default via " + dotted(ip - 1));
    }
}

void RoutedNetwork::filter() {
    if (filtering_) return;
    router_.exec("nft add table inet ovtest");
    router_.exec("nft 'add chain inet ovtest forward { type filter hook forward priority 0; policy accept; }'");
    filtering_ = true;
}

void RoutedNetwork::block(Side a, Side b) {
    filter();
    router_.exec("nft add rule inet ovtest forward ip saddr " + subnet(a) + " ip daddr " + subnet(b) + " drop");
    router_.exec("nft add rule inet ovtest forward ip saddr " + subnet(b) + " ip daddr " + subnet(a) + " drop");
}

void RoutedNetwork::hideBehindNAT(Side side) {
    const std::string link = routerLink(side);
    filter();
    router_.exec("nft add rule inet ovtest forward oifname " + link + " ct state new drop");
    router_.exec("nft add table ip ovnat");
    router_.exec("nft 'add chain ip ovnat postrouting { type nat hook postrouting priority 100; }'");
    router_.exec("nft add rule ip ovnat postrouting ip saddr " + subnet(side) + " oifname != " + link + " masquerade");
}

bool runWithoutNetwork(const std::function<void()>& work) {
    bool isolated = false;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        work();
    });
    thread.join();
    return isolated;
}

} // namespace ov::test
