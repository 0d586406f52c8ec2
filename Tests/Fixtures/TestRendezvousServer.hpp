#pragma once

// A UDP rendezvous server for tests of the host, on 127.0.0.1 with a port the system picks. It
// takes registrations, checks that each one's key names its host ID and that its signature
// verifies over the registration text, and sends the server's own replies (registered, peer,
// error) from its one socket. Synchronous: the test asks for the next registration.

#include <chrono>
#include <optional>

#include "Fixtures/LoopbackPeer.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/Wire.hpp"

namespace ov::test {

class TestRendezvousServer {
public:
    struct Registration {
        Wire::Register message;
        Endpoint from;
        bool signed_ = false; // the key names the ID and the signature verifies
    };

    Endpoint endpoint() const { return socket_.endpoint(); }
    // The next registration within the wait; other datagrams are skipped.
    std::optional<Registration> nextRegistration(std::chrono::milliseconds wait = std::chrono::seconds(3)) const;
    void send(const Wire& reply, Endpoint to) const { socket_.sendTo(reply.encode(), to); }
    void sendRaw(ByteView datagram, Endpoint to) const { socket_.sendTo(datagram, to); }

private:
    LoopbackPeer socket_;
};

} // namespace ov::test
