#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/SerialQueue.hpp"

namespace ov {

// Finds the hosts that advertise "_orvane._udp." in "local." (see LANAdvertiser), resolves each
// to an IPv4 endpoint and hands the whole list, sorted by name, to onChange after every change.
//
// The daemon reports a service once per interface and address family; those reports are one
// service here, found with the first and removed with the last. A host stays listed until its
// service is removed; a later resolution under the same name replaces its entry. Services that
// never resolve, or resolve to IPv6 addresses only, are never listed.
//
// Everything runs on one queue, the main queue unless a test gives another: construct, call,
// and destroy the browser there; events and onChange arrive there. Nothing is locked.
class LANBrowser {
public:
    struct Host {
        std::string name;   // the service name
        std::string hostID; // the TXT "id" as advertised
        Endpoint endpoint;
        friend bool operator==(const Host&, const Host&) = default;
    };

    explicit LANBrowser(SerialQueue& queue = SerialQueue::main());
    ~LANBrowser();
    LANBrowser(const LANBrowser&) = delete;
    LANBrowser& operator=(const LANBrowser&) = delete;

    // Searches for the service type; calling it again does nothing more.
    void start();
    // Ends the search; the list and the callback are kept.
    void stop();

    std::function<void(const std::vector<Host>&)> onChange;
    // Services whose TXT "id" equals it are ignored (the app's own host).
    std::optional<std::string> ownID;

    const std::vector<Host>& hosts() const { return hosts_; }
    bool isPending(const std::string& name) const { return pending_.contains(name); }

    // The events of the search, as the daemon raises them (and as a test may play them):
    // a service name appeared; it went away; it resolved to this TXT record and these addresses.
    void serviceFound(const std::string& name);
    void serviceRemoved(const std::string& name);
    void addressResolved(const std::string& name, const std::optional<Bytes>& txtRecord,
                         const std::optional<std::vector<boost::asio::ip::udp::endpoint>>& addresses);

    struct Avahi;

private:
    void forget(const std::string& name) { pending_.erase(name); }
    void publish();

    std::set<std::string> pending_;            // found, being resolved
    std::map<std::string, Host> resolved_;     // by service name
    std::vector<Host> hosts_;                  // resolved_'s values, sorted by name
    std::unique_ptr<Avahi> avahi_;
};

} // namespace ov
