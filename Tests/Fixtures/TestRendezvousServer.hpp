#pragma once

// A UDP rendezvous server for tests of the host, on 127.0.0.1 with a port the system picks. It
// takes registrations, checks that each one's key names its host ID and that its signature
// verifies over the registration text, and sends the server's own replies (registered, peer,
// error) from its one socket. Synchronous: the test asks for the next registration.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// A rendezvous server that runs by itself, for tests of the viewer: it answers each registration,
// pairs a viewer's connect with the host registered under its ID (one peer message each, carrying
// the address it saw each send from and the locals each gave; hostOffline for an ID nobody registered), and forwards
// relay datagrams unchanged between the two sides of a connect's nonce. Its socket is made by the
// caller (on 127.0.0.1 or inside a network namespace of the test's own).
class RelayingRendezvousServer {
public:
    explicit RelayingRendezvousServer(std::unique_ptr<LoopbackPeer> socket);
    ~RelayingRendezvousServer();
    RelayingRendezvousServer(const RelayingRendezvousServer&) = delete;
    RelayingRendezvousServer& operator=(const RelayingRendezvousServer&) = delete;

    Endpoint endpoint() const { return socket_->endpoint(); }
    bool hostRegistered(const std::string& id) const;
    std::atomic<int> connects{0};
    std::atomic<int> relayed{0}; // relay datagrams forwarded

private:
    void run();
    void handle(const Bytes& datagram, Endpoint from);

    std::unique_ptr<LoopbackPeer> socket_;
    mutable std::mutex mutex_; // hosts_ is read by hostRegistered on the test's thread
    std::map<std::string, Wire::Peer> hosts_; // what a viewer is told of each host
    std::map<std::uint64_t, std::pair<Endpoint, Endpoint>> pairs_; // nonce: viewer, host
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace ov::test
