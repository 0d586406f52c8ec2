#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"

namespace ov::test {

// A real avahi-daemon with a D-Bus system bus of its own, run inside a network namespace that the
// test makes, so that its multicast never reaches the machine's interfaces. The namespace holds a
// veth pair: the daemon works on m0 (10.203.0.1 and an IPv6 link-local address), m1 only gives
// the link its carrier and has no addresses. The daemon's /run is a private tmpfs, so daemons of
// tests running side by side do not meet. The test's process talks to it through the bus socket
// (DBUS_SYSTEM_BUS_ADDRESS, set while the fixture lives), as do avahi-browse and avahi-publish.
class AvahiDaemon {
public:
    static constexpr const char* address = "10.203.0.1";

    // Starts the bus and the daemon and waits until the daemon runs; throws (with the log's tail)
    // when either does not come up.
    AvahiDaemon();
    ~AvahiDaemon();

    const std::string& busAddress() const { return busAddress_; }
    const NetworkNamespace& network() const { return ns_; }

    // Starts the daemon (again) and waits until it runs.
    void startDaemon();
    void stopDaemon() { daemon_.reset(); }

    // avahi-publish with these arguments, running until the fixture goes.
    ChildProcess& publish(const std::vector<std::string>& arguments);
    // The resolved lines of `avahi-browse -rpt TYPE` ("=;interface;protocol;name;...").
    std::vector<std::string> browseResolved(const std::string& type) const;

private:
    std::string tool(const std::string& command) const;

    ScratchDir dir_;
    NetworkNamespace ns_;
    std::string busAddress_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ChildProcess> daemon_;
    std::vector<std::unique_ptr<ChildProcess>> publishers_;
};

} // namespace ov::test
