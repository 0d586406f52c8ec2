// Finding a host by its ID through a UDP rendezvous server, and probing the paths to it.

#include <algorithm>
#include <cstdio>
#include <thread>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/Overloaded.hpp"

namespace ov {

namespace {

constexpr std::uint64_t connectRepeatNs = 500'000'000;
constexpr std::uint64_t checkingPickNs = 3'000'000'000;
constexpr std::uint64_t gatherLimitNs = 2'000'000'000;

std::vector<Endpoint> capped(std::vector<Endpoint> candidates) {
    if (candidates.size() > maxCandidates) candidates.resize(maxCandidates);
    return candidates;
}

} // namespace

std::optional<Endpoint> ClientSession::rendezvousServer() const {
    if (const auto* byID = std::get_if<ByID>(&target_.cases()))
        if (const auto* udp = std::get_if<UdpBackend>(&byID->backend.cases())) return udp->server;
    return std::nullopt;
}

void ClientSession::signalingStep(std::uint64_t nowNs) {
    const auto server = rendezvousServer();
    if (!server) return;
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < connectRepeatNs) return;
    lastSendNs_ = nowNs;
    const auto id = dialledID(std::get<ByID>(target_.cases()).id);
    if (!id) return;
    try {
        transport_->sendRaw(Wire(Wire::Connect{*id, nonce_, capped(localCandidates(transport_->port()))}).encode(),
                            *server);
    } catch (const std::exception&) {
    }
}

void ClientSession::rendezvousDatagram(const Wire& wire, const PeerPath& arrival) {
    // Anyone can send us these; only the server we asked speaks for the rendezvous.
    const auto server = rendezvousServer();
    const bool fromServer = server && arrival == PeerPath::direct(*server);
    std::visit(Overloaded{
                   [&](const Wire::Peer& peer) {
                       if (!fromServer || peer.isHost || peer.nonce != nonce_) return;
                       std::vector<Endpoint> candidates{peer.publicEndpoint};
                       for (const auto& local : peer.locals)
                           if (local != peer.publicEndpoint) candidates.push_back(local);
                       beginChecks(std::move(candidates));
                   },
                   [&](const Wire::Error& error) {
                       if (!fromServer || state_ != State::signaling) return;
                       fail(error.code == RendezvousError::hostOffline ? "Host is offline or the ID is wrong."
                                                                       : "Server rejected the request.");
                   },
                   [&](const Wire::Punch& punch) {
                       if (punch.nonce != nonce_) return;
                       const std::uint64_t nowNs = now();
                       if (punch.ack) {
                           if (punch.ts > nowNs) return;
                           const std::uint64_t rttNs = nowNs - punch.ts;
                           probeAnswered(arrival, measuredRoundTrip ? measuredRoundTrip(arrival, rttNs) : rttNs);
                           return;
                       }
                       transport_->send(Wire(Wire::Punch{nonce_, true, punch.ts}).encode(), arrival);
                       if (state_ != State::checking) return;
                       if (forceRelay_ && !arrival.isRelay()) return;
                       const bool known = std::any_of(probes_.begin(), probes_.end(),
                                                      [&](const Probe& p) { return p.path == arrival; });
                       if (known) return;
                       if (const auto* turn = std::get_if<TurnPath>(&arrival.cases()))
                           if (transport_->turn()) transport_->turn()->permit(turn->peer);
                       probes_.push_back(Probe{arrival, 0});
                   },
                   [](const auto&) {},
               },
               wire.message);
}

void ClientSession::beginChecks(std::vector<Endpoint> hostCandidates) {
    if (state_ != State::signaling) return;
    hostCandidates = capped(std::move(hostCandidates));
    status("Host answered with " + std::to_string(hostCandidates.size()) + " candidate(s); probing paths");
    probes_.clear();
    firstAnswerNs_.reset();
    if (!forceRelay_)
        for (const auto& candidate : hostCandidates) probes_.push_back(Probe{PeerPath::direct(candidate), 0});
    if (const auto server = rendezvousServer()) probes_.push_back(Probe{PeerPath::relay(*server, nonce_), 0});
    const auto& turn = transport_->turn();
    if (turn && turn->isAllocated())
        if (const auto peer = turnPeer(hostCandidates)) {
            turn->permit(*peer);
            probes_.push_back(Probe{PeerPath::turn(*peer), 0});
        }
    if (probes_.empty()) {
        fail("No path to try (no candidates and no relay).");
        return;
    }
    enter(State::checking);
}

void ClientSession::probeAnswered(const PeerPath& path, std::uint64_t rttNs) {
    if (state_ != State::checking) return;
    rttNs = std::max<std::uint64_t>(rttNs, 1); // 0 means "no answer yet"
    auto found = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.path == path; });
    if (found == probes_.end())
        probes_.push_back(Probe{path, rttNs});
    else
        found->rttNs = found->rttNs == 0 ? rttNs : std::min(found->rttNs, rttNs);
    if (!firstAnswerNs_) firstAnswerNs_ = now();
}

void ClientSession::checkingStep(std::uint64_t nowNs, std::uint64_t inStateNs) {
    if (firstAnswerNs_ && (pathSettled(probes_, nowNs, *firstAnswerNs_) || inStateNs > checkingPickNs)) {
        if (const auto picked = pickPath(probes_)) {
            std::string text = "Paths: ";
            bool first = true;
            for (const auto& probe : probes_) {
                if (probe.rttNs == 0) continue;
                char rtt[32];
                std::snprintf(rtt, sizeof rtt, "%.1f", static_cast<double>(probe.rttNs) / 1e6);
                text += (first ? "" : ", ") + probe.path.description() + ": " + rtt + " ms";
                first = false;
            }
            status(text);
            if (!live()) return;
            choose(*picked);
            return;
        }
    }
    if (inStateNs > checkingTimeoutNs) {
        fail("No path to the host worked (NAT too strict and no relay available).");
        return;
    }
    const Bytes punch = Wire(Wire::Punch{nonce_, false, nowNs}).encode();
    for (const auto& probe : probes_) transport_->send(punch, probe.path);
}

// Web-socket signaling ----------------------------------------------------------------------------

void ClientSession::closeSignal() {
    if (!ws_) return;
    ws_->onMessage = nullptr;
    ws_->onClose = nullptr;
    ws_->close();
    ws_.reset();
}

void ClientSession::connectSignal(const boost::urls::url& url, const std::string& id) {
    status("Contacting " + (url.host().empty() ? std::string("signaling") : std::string(url.host())));
    if (!live()) return;
    closeSignal();
    ws_ = JSONWebSocket::create(serviceURL(url, {"v1", "client", id}), *queue_);
    std::weak_ptr<ClientSession> weak = weak_from_this();
    ws_->onMessage = [weak, ended = ended_](const nlohmann::json& message) {
        if (ended->load()) return;
        if (auto self = weak.lock()) self->signalMessage(message);
    };
    ws_->onClose = [weak, ended = ended_](const std::string& reason) {
        if (ended->load()) return;
        auto self = weak.lock();
        if (self && self->state_ == State::signaling) self->fail("Signaling closed: " + reason);
    };
    ws_->connect();
}

void ClientSession::signalMessage(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const std::string kind = *type;
    if (kind == "ready") {
        std::optional<TurnClient::Credentials> credentials;
        const auto turn = message.find("turn");
        if (turn != message.end() && turn->is_object()) {
            const auto user = turn->find("username"), credential = turn->find("credential");
            if (user != turn->end() && user->is_string() && credential != turn->end() && credential->is_string())
                credentials = TurnClient::Credentials{*user, *credential};
        }
        gather(std::move(credentials));
    } else if (kind == "answer") {
        const auto candidates = message.find("candidates");
        beginChecks(parseCandidates(candidates == message.end() ? nlohmann::json() : *candidates));
    } else if (kind == "error") {
        const auto found = message.find("code");
        const std::string code = found != message.end() && found->is_string() ? found->get<std::string>() : "?";
        if (code == "offline") fail("Host is offline or the ID is wrong.");
        else if (code == "host-gone") {
            if (state_ != State::streaming) fail("Host went offline.");
        } else if (code == "rate-limited") fatal("Too many connection attempts to this host; try again in a minute.");
        else fatal("Signaling error: " + code);
    }
}

void ClientSession::gather(std::optional<TurnClient::Credentials> credentials) {
    // The name is looked up on a thread of its own: the queue goes on meanwhile, and the answer
    // is handed back to it for the attempt that asked.
    std::weak_ptr<ClientSession> weak = weak_from_this();
    std::thread([weak, ended = ended_, host = turnHost, attempt = attempt_, credentials = std::move(credentials)] {
        std::optional<Endpoint> server;
        try {
            server = resolveEndpoint(host, defaultTurnPort);
        } catch (const std::exception&) {
        }
        if (ended->load()) return;
        if (auto self = weak.lock())
            self->queue_->async([weak, ended, attempt, server, credentials] {
                if (ended->load()) return;
                auto session = weak.lock();
                if (!session || session->attempt_ != attempt || session->state_ != State::signaling) return;
                session->gatherWith(server, credentials);
            });
    }).detach();
}

void ClientSession::gatherWith(std::optional<Endpoint> server, std::optional<TurnClient::Credentials> credentials) {
    if (!server) {
        status("Cannot resolve " + turnHost + "; offering LAN candidates only");
        sendOffer();
        return;
    }
    const bool allocate = credentials.has_value();
    auto turn = transport_->makeTurn(*server, std::move(credentials));
    gatherPending_ = allocate ? 2 : 1;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    const std::uint64_t attempt = attempt_;
    auto current = [weak, ended = ended_, attempt]() -> std::shared_ptr<ClientSession> {
        if (ended->load()) return nullptr;
        auto self = weak.lock();
        return self && self->attempt_ == attempt ? self : nullptr;
    };
    turn->binding([current](TurnClient::Result<Endpoint> result) {
        auto self = current();
        if (!self) return;
        if (const auto* mapped = std::get_if<Endpoint>(&result)) self->srflx_ = *mapped;
        self->gathered();
    });
    if (allocate) {
        turn->allocate([current](TurnClient::Result<Endpoint> result) {
            auto self = current();
            if (!self) return;
            if (const auto* relayed = std::get_if<Endpoint>(&result)) self->relayed_ = *relayed;
            // Closed is our own doing (the session went another way), not the server's failure.
            else if (const auto& error = std::get<TurnClient::TurnError>(result); error.kind() != TurnClient::TurnError::Kind::closed)
                self->status("TURN allocation failed: " + error.description());
            self->gathered();
        });
    } else {
        status("Server has no TURN relay configured: direct paths only");
    }
    queue_->after(gatherLimitNs, [current] {
        if (auto self = current()) self->sendOffer();
    });
}

void ClientSession::gathered() {
    if (--gatherPending_ <= 0) sendOffer();
}

void ClientSession::sendOffer() {
    if (!live() || offerSent_ || state_ != State::signaling) return;
    offerSent_ = true;
    std::vector<Endpoint> candidates;
    if (srflx_) candidates.push_back(*srflx_);
    // The relayed address goes last and must not fall off the end of a capped list.
    for (const auto& local : localCandidates(transport_->port()))
        if (candidates.size() + (relayed_ ? 1 : 0) < maxCandidates) candidates.push_back(local);
    if (relayed_) candidates.push_back(*relayed_);
    status("Public " + (srflx_ ? srflx_->description() : std::string("?")) +
           (relayed_ ? ", relay " + relayed_->description() : std::string()) + "; sending offer");
    if (ws_)
        ws_->send({{"type", "offer"}, {"nonce", std::to_string(nonce_)}, {"candidates", candidateStrings(candidates)}});
}

} // namespace ov
