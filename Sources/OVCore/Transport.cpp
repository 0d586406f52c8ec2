#include "OVCore/Transport.hpp"

#include <algorithm>

#include "OVCore/StunMessage.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

void Transport::start(Receive onReceive) {
    onReceive_ = std::move(onReceive);
    socket_->startReceiving(queue_, [weak = weak_from_this()](Bytes datagram, const sockaddr_in& sender) {
        if (auto self = weak.lock()) self->receive(std::move(datagram), sender);
    });
}

void Transport::receive(Bytes datagram, const sockaddr_in& sender) {
    Endpoint from(sender);
    if (turn_ && from == turn_->server()) {
        auto data = turn_->handle(datagram);
        // A client being retired may still be waiting for the answer to its release.
        if (!data && StunMessage::isStun(datagram)) {
            for (auto& old : retiring_) {
                if (old->server() == from) old->handle(datagram);
            }
        }
        if (data && onReceive_) onReceive_(std::move(data->first), PeerPath::turn(data->second));
        return;
    }
    if (StunMessage::isStun(datagram)) {
        bool retired = false;
        for (auto& old : retiring_) {
            if (old->server() == from) {
                old->handle(datagram);
                retired = true;
            }
        }
        if (retired) return;
    }
    auto [payload, path] = classify(std::move(datagram), sender, rendezvous);
    if (onReceive_) onReceive_(std::move(payload), std::move(path));
}

bool Transport::send(ByteView bytes, const PeerPath& path) {
    struct Send {
        Transport& t;
        ByteView bytes;
        bool operator()(const DirectPath& p) const { return t.socket_->send(bytes, p.peer.sockaddr()); }
        bool operator()(const RelayPath& p) const {
            auto wrapped = Wire(Wire::Relay{p.nonce, Bytes(bytes.begin(), bytes.end())}).encode();
            return t.socket_->send(wrapped, p.server.sockaddr());
        }
        bool operator()(const TurnPath& p) const { return t.turn_ && t.turn_->send(bytes, p.peer); }
    };
    return std::visit(Send{*this, bytes}, path.cases());
}

std::vector<bool> Transport::sendBatch(std::span<const ByteView> datagrams, const PeerPath& path) {
    struct Send {
        Transport& t;
        std::span<const ByteView> datagrams;
        std::vector<bool> operator()(const DirectPath& p) const { return t.socket_->sendBatch(datagrams, p.peer.sockaddr()); }
        std::vector<bool> operator()(const RelayPath& p) const {
            std::vector<Bytes> wrapped;
            wrapped.reserve(datagrams.size());
            for (ByteView d : datagrams) wrapped.push_back(Wire(Wire::Relay{p.nonce, Bytes(d.begin(), d.end())}).encode());
            std::vector<ByteView> views(wrapped.begin(), wrapped.end());
            return t.socket_->sendBatch(views, p.server.sockaddr());
        }
        std::vector<bool> operator()(const TurnPath& p) const {
            std::vector<bool> sent;
            sent.reserve(datagrams.size());
            for (ByteView d : datagrams) sent.push_back(t.turn_ && t.turn_->send(d, p.peer));
            return sent;
        }
    };
    return std::visit(Send{*this, datagrams}, path.cases());
}

void Transport::sendRaw(ByteView bytes, Endpoint to) { socket_->send(bytes, to.sockaddr()); }

std::shared_ptr<TurnClient> Transport::makeTurn(Endpoint server, std::optional<TurnClient::Credentials> credentials) {
    closeTurn();
    const bool released = lastReleased_ == server;
    turn_ = std::make_shared<TurnClient>(server, std::move(credentials),
                                         [weak = weak_from_this()](ByteView datagram, Endpoint to) {
                                             auto self = weak.lock();
                                             return self && self->sendTurn(datagram, to);
                                         });
    if (released) turn_->followRelease();
    if (!tickTimer_) {
        tickTimer_ = queue_.every(
            tickIntervalNs,
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->tick();
            },
            0);
    }
    return turn_;
}

void Transport::closeTurn() {
    if (!turn_) return;
    if (turn_->isAllocated()) lastReleased_ = turn_->server();
    turn_->close();
    if (turn_->hasPending()) retiring_.push_back(turn_);
    turn_.reset();
    held_.clear();
}

bool Transport::releasing(Endpoint server) const {
    return std::ranges::any_of(retiring_, [&](const auto& old) { return old->server() == server; });
}

bool Transport::sendTurn(ByteView datagram, Endpoint to) {
    if (releasing(to) || !held_.empty()) {
        // A retransmission while held is the same datagram again: keep one.
        if (std::ranges::find_if(held_, [&](const Bytes& h) { return std::ranges::equal(h, datagram); }) != held_.end()) {
            return true;
        }
        if (held_.size() >= maxHeldDatagrams) return false;
        held_.emplace_back(datagram.begin(), datagram.end());
        return true;
    }
    return socket_->send(datagram, to.sockaddr());
}

void Transport::tick() {
    if (turn_) turn_->tick();
    for (auto& old : retiring_) old->tick();
    std::erase_if(retiring_, [](const auto& old) { return !old->hasPending(); });

    if (held_.empty() || !turn_) return;
    if (releasing(turn_->server())) return;
    auto held = std::move(held_);
    held_.clear();
    for (const auto& datagram : held) socket_->send(datagram, turn_->server().sockaddr());
}

} // namespace ov
