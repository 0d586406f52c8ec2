#include "Fixtures/TestRendezvousServer.hpp"

#include <exception>

#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"

namespace ov::test {

std::optional<TestRendezvousServer::Registration> TestRendezvousServer::nextRegistration(
    std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto datagram = socket_.receive(left);
        if (!datagram) return std::nullopt;
        try {
            auto wire = Wire::decode(datagram->first);
            const auto* r = std::get_if<Wire::Register>(&wire.message);
            if (!r) continue;
            bool good = HostIdentity::id(r->publicKey) == r->id &&
                        crypto::Ed25519Key::verify(r->publicKey, r->signature,
                                                   HostIdentity::registerMessage(r->id, r->timestampMs));
            return Registration{*r, datagram->second, good};
        } catch (const std::exception&) {
        }
    }
}

RelayingRendezvousServer::RelayingRendezvousServer(std::unique_ptr<LoopbackPeer> socket)
    : socket_(std::move(socket)), thread_([this] { run(); }) {}

RelayingRendezvousServer::~RelayingRendezvousServer() {
    stop_ = true;
    thread_.join();
}

bool RelayingRendezvousServer::hostRegistered(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return hosts_.count(id) != 0;
}

void RelayingRendezvousServer::run() {
    while (!stop_) {
        auto datagram = socket_->receive(std::chrono::milliseconds(50));
        if (!datagram) continue;
        try {
            handle(datagram->first, datagram->second);
        } catch (const std::exception&) {
        }
    }
}

void RelayingRendezvousServer::handle(const Bytes& datagram, Endpoint from) {
    const Wire wire = Wire::decode(datagram);
    if (const auto* r = std::get_if<Wire::Register>(&wire.message)) {
        {
            std::lock_guard lock(mutex_);
            hosts_[r->id] = Wire::Peer{0, false, from, r->locals};
        }
        socket_->sendTo(Wire(Wire::Registered{from}).encode(), from);
    } else if (const auto* c = std::get_if<Wire::Connect>(&wire.message)) {
        ++connects;
        std::optional<Wire::Peer> host;
        {
            std::lock_guard lock(mutex_);
            if (auto found = hosts_.find(c->id); found != hosts_.end()) host = found->second;
        }
        if (!host) {
            socket_->sendTo(Wire(Wire::Error{RendezvousError::hostOffline}).encode(), from);
            return;
        }
        host->nonce = c->nonce;
        pairs_[c->nonce] = {from, host->publicEndpoint};
        socket_->sendTo(Wire(*host).encode(), from);
        socket_->sendTo(Wire(Wire::Peer{c->nonce, true, from, c->locals}).encode(), host->publicEndpoint);
    } else if (const auto* relay = std::get_if<Wire::Relay>(&wire.message)) {
        const auto pair = pairs_.find(relay->nonce);
        if (pair == pairs_.end()) return;
        const auto& [viewer, host] = pair->second;
        if (from == viewer) socket_->sendTo(datagram, host);
        else if (from == host) socket_->sendTo(datagram, viewer);
        else return;
        ++relayed;
    }
}

} // namespace ov::test
