#include "OVHostKit/HostService.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <tuple>

#include "OVCore/Handshake.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/Overloaded.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;

} // namespace

bool isLocalNetwork(const Endpoint& endpoint) {
    const std::uint32_t ip = endpoint.ip;
    return (ip >> 24) == 10 || (ip >> 24) == 127 || (ip >> 16) == 0xA9FE || (ip >> 20) == 0xAC1 ||
           (ip >> 16) == 0xC0A8;
}

std::shared_ptr<HostService> HostService::make(std::shared_ptr<UDPSocket> socket, HostIdentity identity,
                                               std::optional<SignalBackend> backend, std::string pin, Clock clock) {
    return std::shared_ptr<HostService>(
        new HostService(std::move(socket), std::move(identity), std::move(backend), std::move(pin), std::move(clock)));
}

HostService::HostService(std::shared_ptr<UDPSocket> socket, HostIdentity identity,
                         std::optional<SignalBackend> backend, std::string pin, Clock clock)
    : identity_(std::move(identity)),
      socket_(std::move(socket)),
      clock_(clock ? std::move(clock) : Clock(OVClock::nowNs)),
      queue_(std::make_unique<SerialQueue>("host.net")),
      transport_(Transport::make(socket_, *queue_)),
      backend_(std::move(backend)),
      pin_(std::move(pin)),
      fanout_(*transport_) {
    if (!backend_) return;
    if (const auto* udp = std::get_if<UdpBackend>(&backend_->cases())) transport_->rendezvous = udp->server;
    // The service owns it and outlives it on the queue: it may call back into the service.
    signaling_ = std::make_shared<HostSignaling>(identity_, *transport_, *queue_, *backend_);
    signaling_->log = [this](const std::string& line) { logLine(line); };
    signaling_->onOnline = [this](bool online, const std::string& detail) {
        if (onOnline) onOnline(online, detail);
    };
    signaling_->onKnock = [this] {
        if (onKnock) onKnock();
    };
}

HostService::~HostService() { stop(); }

void HostService::stop() { queue_->stop(); }

void HostService::start() {
    std::weak_ptr<HostService> weak = weak_from_this();
    queue_->sync([this, weak] {
        if (started_) return;
        started_ = true;
        transport_->start([weak](Bytes payload, PeerPath path) {
            if (auto self = weak.lock()) self->receive(std::move(payload), path);
        });
        every(expiryIntervalNs, [](HostService& self) { self.expire(); });
        every(transferTickNs, [](HostService& self) {
            if (self.transfers_) self.transfers_->tick();
        });
        // Looking up the TURN server may block: a step of its own.
        if (signaling_)
            queue_->async([weak] {
                if (auto self = weak.lock()) self->signaling_->start();
            });
    });
}

void HostService::setMappedEndpoint(std::optional<Endpoint> endpoint) {
    queue_->async([weak = weak_from_this(), endpoint] {
        if (auto self = weak.lock(); self && self->signaling_) self->signaling_->setMapped(endpoint);
    });
}

void HostService::every(std::uint64_t intervalNs, std::function<void(HostService&)> action) {
    std::weak_ptr<HostService> weak = weak_from_this();
    timers_.push_back(queue_->every(
        intervalNs,
        [weak, action = std::move(action)] {
            if (auto self = weak.lock()) action(*self);
        },
        0));
}

void HostService::setPin(std::string pin) {
    queue_->async([weak = weak_from_this(), pin = std::move(pin)] {
        if (auto self = weak.lock()) self->pin_ = pin;
    });
}

void HostService::disconnect(std::uint8_t reason) {
    queue_->async([weak = weak_from_this(), reason] {
        if (auto self = weak.lock()) self->endDisconnect(reason);
    });
}

void HostService::onQueue(std::function<void()> action) { queue_->async(std::move(action)); }

bool HostService::active() const {
    std::lock_guard guard(flagLock_);
    return active_;
}

TransferEngine& HostService::transfers() {
    if (!transfers_) {
        // Owned by the service, so the send function may refer to it.
        transfers_ = std::make_unique<TransferEngine>([this](const Packet& packet) {
            if (!activePath_) return;
            auto found = sessions_.find(*activePath_);
            if (found == sessions_.end() || !found->second.authed) return;
            send(found->second, packet);
        });
        transfers_->clock = clock_;
    }
    return *transfers_;
}

HostService::Source HostService::sourceOf(const PeerPath& path) {
    struct Of {
        Source operator()(const DirectPath& p) const { return {0, p.peer.ip}; }
        Source operator()(const TurnPath& p) const { return {0, p.peer.ip}; }
        Source operator()(const RelayPath& p) const { return {1, p.nonce}; }
    };
    return std::visit(Of{}, path.cases());
}

bool HostService::halfOpen(const Session& s) const {
    return !s.authed && s.path != activePath_ && std::find(watchers_.begin(), watchers_.end(), s.path) == watchers_.end();
}

std::size_t HostService::halfOpenCount() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) { return halfOpen(entry.second); }));
}

void HostService::logLine(const std::string& line) {
    if (log) log(line);
    else std::printf("%s\n", line.c_str());
}

// Datagram intake -------------------------------------------------------------------------------

void HostService::receive(Bytes datagram, const PeerPath& path) {
    auto type = Wire::peekType(datagram);
    if (!type) return;
    if (*type == static_cast<std::uint8_t>(WireType::sealed)) {
        sealed(datagram, path);
        return;
    }
    std::optional<Wire> wire;
    try {
        wire = Wire::decode(datagram);
    } catch (const std::exception&) {
        return;
    }
    if (const auto* hello = std::get_if<Wire::ClientHello>(&wire->message)) {
        handshake(hello->ephemeral, path);
    } else if (const auto* punch = std::get_if<Wire::Punch>(&wire->message)) {
        // A viewer's punch is answered at once on the path it came by; answers need none.
        if (!punch->ack) transport_->send(Wire(Wire::Punch{punch->nonce, true, punch->ts}).encode(), path);
    } else if (std::holds_alternative<Wire::Registered>(wire->message) || std::holds_alternative<Wire::Peer>(wire->message) ||
               std::holds_alternative<Wire::Error>(wire->message)) {
        if (signaling_) signaling_->rendezvousReply(*wire, path);
    }
}

void HostService::handshake(const Bytes& ephemeral, const PeerPath& path) {
    auto known = sessions_.find(path);
    if (known != sessions_.end() && known->second.clientEphemeral == ephemeral) {
        // The viewer repeats its hello until it hears us: the same answer, nothing else changes.
        transport_->send(known->second.reply, path);
        return;
    }
    const Source source = sourceOf(path);
    const std::uint64_t nowNs = now();
    if (!takeHandshake(source, nowNs)) return;
    std::optional<Handshake::Response> response;
    Bytes reply;
    try {
        response = Handshake::respond(identity_, ephemeral);
        reply = response->reply.encode();
    } catch (const std::exception&) {
        return;
    }
    if (onKnock) onKnock();
    const bool controllerEnds = known != sessions_.end() && known->second.authed && activePath_ == path;

    Session session{path, ephemeral, reply, response->channel};
    session.lastSeenNs = nowNs;
    session.order = nextOrder_++;
    sessions_.insert_or_assign(path, std::move(session));
    evictHalfOpen(source);
    if (sessions_.contains(path)) transport_->send(reply, path);
    // The controller's viewer started over: what it held down is let go until it signs in again.
    if (controllerEnds && onControlEnded) onControlEnded();
}

bool HostService::takeHandshake(const Source& source, std::uint64_t nowNs) {
    // The budget as the time it is full again: each handshake moves it one interval on, and a
    // source may run at most a burst ahead of now.
    auto [entry, added] = handshakeBudget_.try_emplace(source, nowNs);
    std::uint64_t& fullAtNs = entry->second;
    const std::uint64_t from = std::max(fullAtNs, nowNs);
    if (from - nowNs >= handshakeBurst * handshakeIntervalNs) return false;
    fullAtNs = from + handshakeIntervalNs;
    return true;
}

void HostService::evictHalfOpen(const Source& newcomer) {
    std::map<Source, std::size_t> held;
    std::size_t total = 0;
    for (const auto& [path, s] : sessions_)
        if (halfOpen(s)) {
            ++held[sourceOf(path)];
            ++total;
        }
    // One session goes: the oldest of the given source (its newest, the one just made, stays),
    // else one of the source holding the most, one that has not proved itself before one that
    // has, then the oldest.
    auto evictOne = [&](const std::optional<Source>& only) {
        auto victim = sessions_.end();
        auto rank = [&](const Session& s) {
            if (only) return std::tuple(std::int64_t{0}, false, s.order);
            return std::tuple(-static_cast<std::int64_t>(held[sourceOf(s.path)]), s.proven, s.order);
        };
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const Session& s = it->second;
            if (!halfOpen(s) || (only && sourceOf(it->first) != *only)) continue;
            if (victim == sessions_.end() || rank(s) < rank(victim->second)) victim = it;
        }
        if (victim == sessions_.end()) return false;
        --held[sourceOf(victim->first)];
        --total;
        sessions_.erase(victim);
        return true;
    };
    while (held[newcomer] > maxHalfOpenPerSource && evictOne(newcomer)) {
    }
    while (total > maxHalfOpen && evictOne(std::nullopt)) {
    }
}

void HostService::sealed(const Bytes& datagram, const PeerPath& path) {
    auto found = sessions_.find(path);
    if (found == sessions_.end()) return;
    Session& session = found->second;
    auto packet = opener_.open(*session.channel, datagram);
    if (!packet) return;
    const std::uint64_t nowNs = now();
    // An admitted session lives on any packet; one that has not signed in gets no longer than the
    // silence limit from its handshake, whatever it sends, unless it signs in.
    if (session.authed) session.lastSeenNs = nowNs;
    session.proven = true;

    if (const auto* auth = packet->as<Packet::Auth>()) {
        authenticate(session, *auth, nowNs);
        return;
    }
    if (const auto* device = packet->as<Packet::DeviceAuth>()) {
        deviceSignIn(session, *device, nowNs);
        return;
    }
    if (!session.authed) return;
    if (activePath_ == path) fromController(session, *packet);
    else if (std::find(watchers_.begin(), watchers_.end(), path) != watchers_.end()) fromWatcher(session, *packet);
}

// Admission ---------------------------------------------------------------------------------------

bool HostService::allowedPath(const PeerPath& path) {
    if (!onlyLocalNetwork) return true;
    if (const auto* direct = std::get_if<DirectPath>(&path.cases()); direct && isLocalNetwork(direct->peer))
        return true;
    logLine("✗ refused " + path.description() + ": only viewers on this network are allowed");
    return false;
}

void HostService::authenticate(Session& session, const Packet::Auth& auth, std::uint64_t nowNs) {
    session.codecs = auth.codecs;
    if (session.authed) {
        replyAuth(session, true, 0);
        return;
    }
    // A viewer that signs in with its device key sends this beside its deviceAuth: the mask only.
    if (auth.pin.empty()) return;
    if (!allowedPath(session.path)) {
        replyAuth(session, false, 0);
        return;
    }
    if (nowNs < lockedUntilNs_) {
        // Before the PIN is looked at: during a lock-out the right PIN is refused too.
        auto seconds = (lockedUntilNs_ - nowNs) / nsPerSecond + 1;
        replyAuth(session, false, static_cast<std::uint16_t>(std::min<std::uint64_t>(seconds, 0xFFFF)));
        return;
    }
    if (constantTimeEqual(auth.pin, pin_)) {
        grant(session, Admission::pin, nowNs);
        return;
    }
    if (access && access->redeem(auth.pin)) {
        logLine("★ guest invitation used");
        grant(session, Admission::guestCode, nowNs);
        return;
    }
    // One count for the whole host, whichever viewer guesses.
    std::erase_if(failures_, [&](std::uint64_t t) { return nowNs - t >= failureWindowNs; });
    failures_.push_back(nowNs);
    logLine("✗ wrong PIN from " + session.path.description() + " (" + std::to_string(failures_.size()) +
            " in the last minute)");
    if (failures_.size() >= failuresToLock) {
        lockedUntilNs_ = nowNs + lockoutSeconds_ * nsPerSecond;
        logLine("⏳ too many wrong PINs: locked for " + std::to_string(lockoutSeconds_) + " s");
        lockoutSeconds_ = std::min(2 * lockoutSeconds_, maxLockoutSeconds);
        failures_.clear();
    }
    // The attempt that starts a lock-out hears 0 seconds; the next ones hear what remains.
    replyAuth(session, false, 0);
}

void HostService::deviceSignIn(Session& session, const Packet::DeviceAuth& device, std::uint64_t nowNs) {
    const bool valid =
        access && HostIdentity::verifyDevice(device.publicKey, device.signature, session.channel->transcript());
    const std::string name = Text::loggable(device.name);
    if (!valid) {
        if (!device.remember && !session.authed) replyAuth(session, false, 0);
        return;
    }
    if (device.remember) {
        if (!session.authed) return;
        // A guest's code is good once, a watcher may only watch and a trusted device is already
        // known: none of them may turn into lasting access for another key.
        if (session.admission != Admission::pin || activePath_ != session.path) {
            logLine("✗ device " + name + " not remembered: only a controller signed in with the PIN may add a trusted device");
            return;
        }
        if (access->trust(device.publicKey, device.name)) logLine("★ trusted device added: " + name);
        return;
    }
    if (session.authed) {
        replyAuth(session, true, 0);
        return;
    }
    if (!access->isTrusted(device.publicKey)) {
        logLine("✗ unknown device " + name + " tried to sign in without a PIN");
        replyAuth(session, false, 0);
        return;
    }
    if (!allowedPath(session.path)) {
        replyAuth(session, false, 0);
        return;
    }
    // Not subject to the lock-out, and never counted as a wrong PIN.
    logLine("★ trusted device " + name + " signed in");
    grant(session, Admission::trustedDevice, nowNs);
}

void HostService::grant(Session& session, Admission admission, std::uint64_t nowNs) {
    session.authed = true;
    session.admission = admission;
    session.lastSeenNs = nowNs;
    const PeerPath path = session.path;
    if (activePath_ && *activePath_ != path) {
        auto controller = sessions_.find(*activePath_);
        const bool controllerHeard = controller != sessions_.end() &&
                                     nowNs - std::min(nowNs, controller->second.lastSeenNs) <= controllerHeardNs;
        if (maxWatchers > 0 && watchers_.size() < static_cast<std::size_t>(maxWatchers) && controllerHeard) {
            std::erase(watchers_, path);
            watchers_.push_back(path);
            replyAuth(session, true, 0);
            const auto n = watchers_.size();
            logLine("👀 " + path.description() + " is watching (" + std::to_string(n) + " watcher" +
                    (n == 1 ? "" : "s") + ")");
            if (onWatchersChanged) onWatchersChanged(static_cast<std::int64_t>(n));
            // The stream starts over at a keyframe for the newcomer.
            if (onKeyframeRequest) onKeyframeRequest();
            return;
        }
        // The old controller hears the goodbye, so that its viewer ends instead of signing in
        // again and taking control back; what it sends after that comes from nowhere.
        const PeerPath old = *activePath_;
        if (controller != sessions_.end())
            for (int i = 0; i < byeRepeats; ++i) send(controller->second, Packet::Bye{ByeReason::byUser});
        sessions_.erase(old);
        logLine("■ previous session " + old.description() + " replaced");
        resetTransfers();
        if (onControlEnded) onControlEnded();
        // A watcher that signed in again and took control is no longer one of the watchers.
        if (std::find(watchers_.begin(), watchers_.end(), path) != watchers_.end()) removeWatcher(path);
    }
    setActive(path);
    failures_.clear();
    lockoutSeconds_ = firstLockoutSeconds;
    replyAuth(session, true, 0);
    logLine("🔴 REMOTE SESSION ACTIVE — " + path.description() + ". Press Ctrl+C to disconnect.");
    if (onActivated) onActivated(session.codecs);
}

// Admitted sessions -------------------------------------------------------------------------------

void HostService::fromController(Session& session, const Packet& packet) {
    std::visit(Overloaded{
                   [&](const Packet::Input& p) {
                       if (onInput) onInput(p.event);
                   },
                   [&](const Packet::Ping& p) { send(session, Packet::Pong{p.clientNs, now()}); },
                   [&](const Packet::Nack& p) { resend(session, p); },
                   [&](const Packet::KeyframeRequest&) {
                       fanout_.keyframeRequested(session.path);
                       if (onKeyframeRequest) onKeyframeRequest();
                   },
                   [&](const Packet::TransferStart&) { transfers().handle(packet); },
                   [&](const Packet::TransferData&) { transfers().handle(packet); },
                   [&](const Packet::TransferAck&) { transfers().handle(packet); },
                   [&](const Packet::SelectDisplay& p) {
                       if (auto r = requests.lock()) r->selectDisplay(p.id);
                   },
                   [&](const Packet::Power& p) {
                       if (auto r = requests.lock()) r->power(p.command);
                   },
                   [&](const Packet::Unlock& p) {
                       if (auto r = requests.lock()) r->unlock(p.password);
                   },
                   [&](const Packet::VirtualDisplay& p) {
                       if (auto r = requests.lock()) r->virtualDisplay(p.width, p.height);
                   },
                   [&](const Packet::ListWindows&) {
                       if (auto r = requests.lock()) r->listWindows();
                   },
                   [&](const Packet::SelectWindow& p) {
                       if (auto r = requests.lock()) r->selectWindow(p.id);
                   },
                   // hello is the keep-alive; a viewer's bye is never acted on (silence tells).
                   [](const auto&) {},
               },
               packet.payload);
}

void HostService::fromWatcher(Session& session, const Packet& packet) {
    if (const auto* ping = packet.as<Packet::Ping>()) send(session, Packet::Pong{ping->clientNs, now()});
    else if (const auto* nack = packet.as<Packet::Nack>()) resend(session, *nack);
    else if (packet.as<Packet::KeyframeRequest>()) {
        fanout_.keyframeRequested(session.path);
        if (onKeyframeRequest) onKeyframeRequest();
    }
}

// Sending -----------------------------------------------------------------------------------------

void HostService::sendFrame(std::uint32_t frameId, std::vector<VideoFragmentPacket> packets,
                            std::function<void(std::int64_t bytes)> completion) {
    queue_->async([weak = weak_from_this(), frameId, packets = std::move(packets),
                   completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self || !self->activePath_ || !self->sessions_.contains(*self->activePath_)) return;
        auto total = self->fanout_.sendFrame(frameId, std::move(packets), self->targets());
        if (completion) completion(total);
    });
}

void HostService::sendToClient(Packet packet) {
    queue_->async([weak = weak_from_this(), packet = std::move(packet)] {
        auto self = weak.lock();
        if (!self || !self->activePath_) return;
        auto found = self->sessions_.find(*self->activePath_);
        if (found != self->sessions_.end() && found->second.authed) self->send(found->second, packet);
    });
}

void HostService::sendToAll(Packet packet) {
    queue_->async([weak = weak_from_this(), packet = std::move(packet)] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& target : self->targets()) self->send(self->sessions_.at(target.path), packet);
    });
}

std::int64_t HostService::takeRetransmitted() {
    return queue_->sync([this] { return fanout_.takeRetransmitted(); });
}

std::vector<FrameFanout::Target> HostService::targets() {
    std::vector<FrameFanout::Target> list;
    auto add = [&](const PeerPath& path) {
        auto found = sessions_.find(path);
        if (found != sessions_.end() && found->second.authed) list.push_back({path, found->second.channel});
    };
    if (activePath_) add(*activePath_);
    for (const auto& path : watchers_) add(path);
    return list;
}

void HostService::resend(Session& session, const Packet::Nack& nack) {
    fanout_.resend(nack.frameId, nack.indices, {session.path, session.channel});
}

// Ends --------------------------------------------------------------------------------------------

void HostService::expire() {
    const std::uint64_t nowNs = now();
    std::erase_if(handshakeBudget_, [&](const auto& entry) { return entry.second <= nowNs; });
    std::vector<PeerPath> silent;
    for (const auto& [path, session] : sessions_)
        if (nowNs > session.lastSeenNs && nowNs - session.lastSeenNs > silenceLimitNs) silent.push_back(path);
    bool controllerSilent = false;
    for (const auto& path : silent) {
        sessions_.erase(path);
        if (std::find(watchers_.begin(), watchers_.end(), path) != watchers_.end()) {
            logLine("👀 watcher " + path.description() + " left");
            removeWatcher(path);
        }
        if (activePath_ == path) controllerSilent = true;
    }
    // The controller last, so that a watcher that fell silent with it does not take over.
    if (!controllerSilent) return;
    const PeerPath old = *activePath_;
    setActive(std::nullopt);
    logLine("■ session " + old.description() + " ended (timeout)");
    resetTransfers();
    if (onControlEnded) onControlEnded();
    if (!watchers_.empty() && sessions_.contains(watchers_.front())) {
        const PeerPath next = watchers_.front();
        watchers_.erase(watchers_.begin());
        setActive(next);
        logLine("🔴 " + next.description() + " takes over control");
        if (onWatchersChanged) onWatchersChanged(static_cast<std::int64_t>(watchers_.size()));
        if (onActivated) onActivated(sessions_.at(next).codecs);
    } else if (onDeactivated) {
        onDeactivated();
    }
}

void HostService::endDisconnect(std::uint8_t reason) {
    if (!activePath_) return;
    const PeerPath controller = *activePath_;
    std::vector<PeerPath> paths{controller};
    paths.insert(paths.end(), watchers_.begin(), watchers_.end());
    for (const auto& path : paths) {
        auto found = sessions_.find(path);
        if (found == sessions_.end()) continue;
        // Three separate seals, three counters: one of them gets through a lossy path.
        for (int i = 0; i < byeRepeats; ++i) send(found->second, Packet::Bye{reason});
        sessions_.erase(found);
    }
    if (!watchers_.empty()) {
        watchers_.clear();
        if (onWatchersChanged) onWatchersChanged(0);
    }
    setActive(std::nullopt);
    logLine("■ session " + controller.description() + " ended by host");
    resetTransfers();
    if (onControlEnded) onControlEnded();
    if (onDeactivated) onDeactivated();
}

// Helpers -----------------------------------------------------------------------------------------

bool HostService::send(Session& session, const Packet& packet) {
    Bytes datagram;
    try {
        datagram = session.channel->seal(packet.encode());
    } catch (const std::exception&) {
        return false; // a channel whose counters ran out says nothing more
    }
    return transport_->send(datagram, session.path);
}

void HostService::replyAuth(Session& session, bool ok, std::uint16_t retryAfterSeconds) {
    send(session, Packet::AuthResult{ok, retryAfterSeconds});
}

void HostService::setActive(std::optional<PeerPath> path) {
    activePath_ = std::move(path);
    std::lock_guard guard(flagLock_);
    active_ = activePath_.has_value();
}

void HostService::removeWatcher(const PeerPath& path) {
    std::erase(watchers_, path);
    if (onWatchersChanged) onWatchersChanged(static_cast<std::int64_t>(watchers_.size()));
}

void HostService::resetTransfers() {
    if (transfers_) transfers_->reset();
}

} // namespace ov
