#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/TurnClient.hpp"
#include "OVCore/UDPSocket.hpp"

namespace ov {

// Direct, rendezvous-relayed and TURN traffic on the engine's one UDP socket. Upward it delivers
// every datagram as (payload, PeerPath) on the engine's queue and sends by PeerPath; the wrapping
// (Wire relay datagrams, ChannelData and Send indications) stays in here. It owns the engine's
// TURN client and the 50 ms tick that drives it.
//
// Everything runs on the queue: receiving, the tick, and (the owners' rule) every call.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    using Receive = std::function<void(Bytes payload, PeerPath path)>;

    static constexpr std::uint64_t tickIntervalNs = 50'000'000;
    // What the new TURN client may send while an earlier allocation is being released (its
    // requests and the first session datagrams); more is refused.
    static constexpr std::size_t maxHeldDatagrams = 64;

    static std::shared_ptr<Transport> make(std::shared_ptr<UDPSocket> socket, SerialQueue& queue) {
        return std::shared_ptr<Transport>(new Transport(std::move(socket), queue));
    }

    // Starts receiving. A datagram from the current TURN server goes to the TURN client, which
    // gives back peer data (a turn path) or keeps it (its own signalling); any other is classified:
    // a relay datagram from `rendezvous` is unwrapped to a relay path, everything else is direct.
    // Called once.
    void start(Receive onReceive);

    // The socket's result; false on a turn path without a TURN client.
    bool send(ByteView bytes, const PeerPath& path);
    // Several datagrams for one path, in order, in one go to the socket (UDPSocket::sendBatch)
    // on a direct or relay path. Entry i tells whether datagram i went out.
    std::vector<bool> sendBatch(std::span<const ByteView> datagrams, const PeerPath& path);
    // Straight to the socket, unwrapped (registrations, punches, connect requests).
    void sendRaw(ByteView bytes, Endpoint to);
    std::uint16_t port() const { return socket_->boundPort(); }
    UDPSocket& socket() { return *socket_; }

    // A new TURN client on this socket. An earlier one is closed first: its pending requests end
    // and its allocation is released (Refresh, lifetime 0). The server keys allocations by our
    // address, so until it has let the old one go it answers a new Allocate with 437 (Allocation
    // Mismatch): the old client lives on, answered and ticked, until its release is answered or
    // times out; what the new client sends to that server waits for it (so the release is never
    // overtaken), and the new client retries a 437 for a few seconds while the server tears the
    // old allocation down.
    std::shared_ptr<TurnClient> makeTurn(Endpoint server, std::optional<TurnClient::Credentials> credentials);
    const std::shared_ptr<TurnClient>& turn() const { return turn_; }
    // Closes the TURN client, if any, releasing its allocation (Refresh, lifetime 0); it lives on,
    // answered and ticked, until its release is answered or times out. turn() is then empty.
    void closeTurn();

    // The UDP rendezvous server whose relay datagrams are unwrapped; nobody else is trusted to
    // speak for a peer. Set by the owner when its signalling backend is one.
    std::optional<Endpoint> rendezvous;

private:
    Transport(std::shared_ptr<UDPSocket> socket, SerialQueue& queue) : socket_(std::move(socket)), queue_(queue) {}
    void receive(Bytes datagram, const sockaddr_in& sender);
    void tick();
    bool sendTurn(ByteView datagram, Endpoint to);
    bool releasing(Endpoint server) const;

    std::shared_ptr<UDPSocket> socket_;
    SerialQueue& queue_;
    Receive onReceive_;
    std::shared_ptr<TurnClient> turn_;
    std::vector<std::shared_ptr<TurnClient>> retiring_;
    std::optional<Timer> tickTimer_;
    // Datagrams of the current TURN client held back while an earlier allocation on the same
    // server is being released.
    std::vector<Bytes> held_;
    // The server of the last allocation released here: a new client there expects a 437 while
    // the server lets the old allocation go.
    std::optional<Endpoint> lastReleased_;
};

} // namespace ov
