#include "OVCore/LANBrowser.hpp"

#include <arpa/inet.h>

#include <avahi-client/lookup.h>
#include <avahi-common/strlst.h>

#include "OVCore/AvahiConnection.hpp"
#include "OVCore/LANAdvertiser.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/TxtRecord.hpp"

namespace ov {

namespace {

using udp = boost::asio::ip::udp;

struct BrowserFree {
    void operator()(AvahiServiceBrowser* b) const { avahi_service_browser_free(b); }
};
struct ResolverFree {
    void operator()(AvahiServiceResolver* r) const { avahi_service_resolver_free(r); }
};
using BrowserPtr = std::unique_ptr<AvahiServiceBrowser, BrowserFree>;
using ResolverPtr = std::unique_ptr<AvahiServiceResolver, ResolverFree>;

// The TXT record as it travels (length-prefixed strings); nothing when there is none.
std::optional<Bytes> txtData(AvahiStringList* txt) {
    if (!txt) return std::nullopt;
    std::size_t size = 0;
    for (auto* s = txt; s; s = s->next) size += 1 + std::min<std::size_t>(s->size, TxtRecord::maxStringLength);
    Bytes data(size);
    data.resize(avahi_string_list_serialize(txt, data.data(), data.size()));
    return data;
}

udp::endpoint endpointOf(const AvahiAddress& address, std::uint16_t port, AvahiIfIndex interface) {
    if (address.proto == AVAHI_PROTO_INET) {
        return {boost::asio::ip::address_v4(ntohl(address.data.ipv4.address)), port};
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(address.data.ipv6.address), std::end(address.data.ipv6.address), bytes.begin());
    boost::asio::ip::address_v6 v6(bytes);
    if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<unsigned>(interface));
    return {v6, port};
}

} // namespace

// The search on the Avahi daemon: one service browser for the type, and per service name that is
// being resolved two resolvers, one for an IPv4 and one for an IPv6 address (the daemon's
// resolver yields one address of one family). The IPv4 answer settles it; the IPv6 answer counts
// only when no IPv4 address came (the daemon gives up on a family after 5 s), so that such a
// service still resolves, to addresses that are not listed.
struct LANBrowser::Avahi {
    struct Found {
        std::optional<Bytes> txt;
        udp::endpoint address;
    };
    struct Resolution {
        ResolverPtr ipv4, ipv6;
        bool ipv4Failed = false, ipv6Failed = false;
        std::optional<Found> ipv6Found;
    };

    Avahi(LANBrowser& owner, SerialQueue& queue) : owner(owner), connection(queue) {
        connection.onState = [this](AvahiConnection::State state) {
            switch (state) {
            case AvahiConnection::State::running:
                if (searching && !browser) browse();
                break;
            case AvahiConnection::State::registering:
                break;
            case AvahiConnection::State::lost:
                // The daemon's objects are gone with it; its new browser reports every service again.
                browser.reset();
                resolutions.clear();
                instances.clear();
                break;
            }
        };
    }

    void start() {
        searching = true;
        connection.open();
        if (connection.running() && !browser) browse();
    }

    void stop() {
        searching = false;
        browser.reset();
        instances.clear();
    }

    void browse() {
        browser.reset(avahi_service_browser_new(connection.client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                LANAdvertiser::avahiType, LANAdvertiser::avahiDomain,
                                                static_cast<AvahiLookupFlags>(0), browseCallback, this));
    }

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char*, const char*,
                               AvahiLookupResultFlags, void* self) {
        auto& avahi = *static_cast<Avahi*>(self);
        if (!name) return;
        if (event == AVAHI_BROWSER_NEW) {
            auto& seen = avahi.instances[name];
            bool first = seen.empty();
            seen.insert({interface, protocol});
            if (first) avahi.owner.serviceFound(name);
        } else if (event == AVAHI_BROWSER_REMOVE) {
            auto it = avahi.instances.find(name);
            if (it == avahi.instances.end()) return;
            it->second.erase({interface, protocol});
            if (!it->second.empty()) return;
            avahi.instances.erase(it);
            avahi.owner.serviceRemoved(name);
        }
        // Cache-exhausted, all-for-now and failure reports change nothing.
    }

    void resolve(const std::string& name) {
        AvahiClient* client = connection.client();
        if (!client) return;
        auto& r = resolutions[name];
        r = Resolution{};
        auto make = [&](AvahiProtocol over, AvahiProtocol family) {
            return ResolverPtr(avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, over, name.c_str(),
                                                          LANAdvertiser::avahiType, LANAdvertiser::avahiDomain,
                                                          family, static_cast<AvahiLookupFlags>(0), resolveCallback,
                                                          this));
        };
        // Responders publish A records over IPv4 multicast only (AAAA records over both), so the
        // IPv4 address is asked for over IPv4.
        r.ipv4 = make(AVAHI_PROTO_INET, AVAHI_PROTO_INET);
        r.ipv6 = make(AVAHI_PROTO_UNSPEC, AVAHI_PROTO_INET6);
        r.ipv4Failed = !r.ipv4;
        r.ipv6Failed = !r.ipv6;
        if (r.ipv4Failed && r.ipv6Failed) resolutions.erase(name);
    }

    void cancel(const std::string& name) { resolutions.erase(name); }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                                const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* self) {
        auto& avahi = *static_cast<Avahi*>(self);
        auto it = name ? avahi.resolutions.find(name) : avahi.resolutions.end();
        if (it == avahi.resolutions.end()) return;
        auto& r = it->second;
        bool ipv4 = resolver == r.ipv4.get();
        if (!ipv4 && resolver != r.ipv6.get()) return;

        if (event == AVAHI_RESOLVER_FOUND && address) {
            Found found{txtData(txt), endpointOf(*address, port, interface)};
            if (ipv4) {
                std::vector<udp::endpoint> addresses{found.address};
                if (r.ipv6Found) addresses.push_back(r.ipv6Found->address);
                return avahi.finish(it, found.txt, addresses);
            }
            if (r.ipv4Failed) return avahi.finish(it, found.txt, {found.address});
            r.ipv6Found = std::move(found);
            return;
        }
        // A failure (in the end a time-out) of one family.
        (ipv4 ? r.ipv4Failed : r.ipv6Failed) = true;
        if (ipv4 && r.ipv6Found) {
            auto found = std::move(*r.ipv6Found);
            return avahi.finish(it, found.txt, {found.address});
        }
        // Neither family resolved: the service stays pending and is never listed.
        if (r.ipv4Failed && r.ipv6Failed) avahi.resolutions.erase(it);
    }

    // The resolvers go first (freeing the one that called is allowed from its callback); the
    // owner then sees the result.
    void finish(std::map<std::string, Resolution>::iterator it, std::optional<Bytes> txt,
                std::vector<udp::endpoint> addresses) {
        std::string name = it->first;
        resolutions.erase(it);
        owner.addressResolved(name, txt, addresses);
    }

    LANBrowser& owner;
    AvahiConnection connection;
    bool searching = false;
    BrowserPtr browser;
    // Every (interface, family) under which the daemon reports a service name.
    std::map<std::string, std::set<std::pair<AvahiIfIndex, AvahiProtocol>>> instances;
    std::map<std::string, Resolution> resolutions;
};

LANBrowser::LANBrowser(SerialQueue& queue) : avahi_(std::make_unique<Avahi>(*this, queue)) {}

LANBrowser::~LANBrowser() = default;

void LANBrowser::start() { avahi_->start(); }

void LANBrowser::stop() { avahi_->stop(); }

void LANBrowser::serviceFound(const std::string& name) {
    pending_.insert(name);
    avahi_->resolve(name);
}

void LANBrowser::serviceRemoved(const std::string& name) {
    pending_.erase(name);
    avahi_->cancel(name);
    resolved_.erase(name);
    publish();
}

void LANBrowser::addressResolved(const std::string& name, const std::optional<Bytes>& txtRecord,
                                 const std::optional<std::vector<udp::endpoint>>& addresses) {
    if (!txtRecord) return forget(name);
    std::map<std::string, Bytes> txt;
    try {
        txt = TxtRecord::decode(*txtRecord);
    } catch (const OVError&) {
        return forget(name); // a record that does not decode has no "id"
    }
    auto id = txt.find("id");
    if (id == txt.end() || !addresses) return forget(name);
    auto hostID = Text::decodeLenient(id->second);
    if (ownID && *ownID == hostID) return forget(name);

    for (const auto& address : *addresses) {
        if (!address.address().is_v4()) continue;
        resolved_[name] = Host{name, hostID, Endpoint(address.address().to_v4().to_uint(), address.port())};
        break;
    }
    publish();
    pending_.erase(name);
}

void LANBrowser::publish() {
    hosts_.clear();
    for (const auto& [name, host] : resolved_) hosts_.push_back(host); // std::map keeps them by name, bytewise
    if (onChange) onChange(hosts_);
}

} // namespace ov
