#pragma once

#include <functional>
#include <memory>

#include <avahi-client/client.h>

#include "OVCore/SerialQueue.hpp"

namespace ov {

// One connection to the Avahi daemon (over the D-Bus system bus, DBUS_SYSTEM_BUS_ADDRESS
// honoured), driven by a serial queue: every Avahi callback of the connection and of the
// browsers, resolvers and entry groups made on it runs as work on that queue, and the owner makes,
// uses and destroys them there too.
//
// The connection outlives the daemon: when the daemon is not there yet, or goes away, it waits
// for it (and for the bus) and comes back by itself. Owners hear of each change through onState:
//   running      the daemon is up: make browsers and entry groups on client();
//   registering  the daemon is choosing its host name again: reset entry groups, they are
//                published again once it runs;
//   lost         the daemon or the bus went away: every object of the old client is void; free
//                your handles in the callback, before the client goes.
class AvahiConnection {
public:
    enum class State { running, registering, lost };

    explicit AvahiConnection(SerialQueue& queue);
    ~AvahiConnection();
    AvahiConnection(const AvahiConnection&) = delete;
    AvahiConnection& operator=(const AvahiConnection&) = delete;

    // Opens the connection; onState may be called from within.
    void open();
    // The client while the daemon runs (also while it registers), else null.
    AvahiClient* client() const;
    bool running() const;

    std::function<void(State)> onState;

    // How long to wait before trying again when the bus cannot be reached.
    static constexpr std::uint64_t retryNs = 2'000'000'000;

    struct Poll;

private:
    void connect();
    void clientChanged(AvahiClient* client, AvahiClientState state);
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* self);

    struct ClientFree {
        void operator()(AvahiClient* c) const { avahi_client_free(c); }
    };

    SerialQueue& queue_;
    std::unique_ptr<Poll> poll_;
    std::unique_ptr<AvahiClient, ClientFree> client_;
    AvahiClient* current_ = nullptr; // the client that last reported, also during avahi_client_new
    AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
    Timer retry_;
    // Cleared when the connection goes, so that work it left on the queue finds it gone.
    std::shared_ptr<AvahiConnection*> self_;
};

} // namespace ov
