#include "OVClientKit/ClientSignaling.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <thread>

#include "OVCore/Crypto.hpp"
#include "OVCore/Overloaded.hpp"

namespace ov {

namespace {

std::vector<Endpoint> capped(std::vector<Endpoint> candidates) {
    if (candidates.size() > maxCandidates) candidates.resize(maxCandidates);
    return candidates;
}

// Uniform below 2^63 - 1, plus one: never 0.
std::uint64_t newNonce() {
    std::uint64_t word = 0;
    crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word % (std::uint64_t{INT64_MAX}) + 1;
}

} // namespace

ClientSignaling::ClientSignaling(SignalBackend backend, std::string id, bool forceRelay, Transport& transport,
                                 SerialQueue& queue, Clock clock, std::weak_ptr<const void> owner,
                                 std::shared_ptr<const std::atomic<bool>> ended)
    : backend_(std::move(backend)),
      id_(std::move(id)),
      forceRelay_(forceRelay),
      transport_(transport),
      queue_(queue),
      clock_(std::move(clock)),
      owner_(std::move(owner)),
      ended_(std::move(ended)),
      nonce_(newNonce()) {}

void ClientSignaling::begin() {
    ++attempt_;
    if (const auto* service = std::get_if<CloudflareBackend>(&backend_.cases()))
        connectSignal(service->url);
    else if (const auto server = rendezvousServer())
        status("Asking rendezvous " + server->description()); // the session's tick sends the requests
}

void ClientSignaling::reset() {
    nonce_ = newNonce();
    probes_.clear();
    firstAnswerNs_.reset();
    close();
    offerSent_ = false;
    gatherPending_ = 0;
    srflx_.reset();
    relayed_.reset();
}

// Rendezvous server and probing ---------------------------------------------------------------------

std::optional<Endpoint> ClientSignaling::rendezvousServer() const {
    if (const auto* udp = std::get_if<UdpBackend>(&backend_.cases())) return udp->server;
    return std::nullopt;
}

void ClientSignaling::askRendezvous() {
    const auto server = rendezvousServer();
    if (!server) return;
    try {
        transport_.sendRaw(Wire(Wire::Connect{id_, nonce_, capped(localCandidates(transport_.port()))}).encode(),
                           *server);
    } catch (const std::exception&) {
    }
}

void ClientSignaling::rendezvousDatagram(const Wire& wire, const PeerPath& arrival) {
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
                       if (!fromServer || !in(ClientState::signaling)) return;
                       if (onFailure)
                           onFailure(error.code == RendezvousError::hostOffline ? "Host is offline or the ID is wrong."
                                                                                : "Server rejected the request.");
                   },
                   [&](const Wire::Punch& punch) {
                       if (punch.nonce != nonce_) return;
                       const std::uint64_t nowNs = clock_();
                       if (punch.ack) {
                           if (punch.ts > nowNs) return;
                           const std::uint64_t rttNs = nowNs - punch.ts;
                           probeAnswered(arrival, measuredRoundTrip ? measuredRoundTrip(arrival, rttNs) : rttNs);
                           return;
                       }
                       transport_.send(Wire(Wire::Punch{nonce_, true, punch.ts}).encode(), arrival);
                       if (!in(ClientState::checking)) return;
                       if (forceRelay_ && !arrival.isRelay()) return;
                       const bool known = std::any_of(probes_.begin(), probes_.end(),
                                                      [&](const Probe& p) { return p.path == arrival; });
                       if (known) return;
                       if (const auto* turn = std::get_if<TurnPath>(&arrival.cases()))
                           if (transport_.turn()) transport_.turn()->permit(turn->peer);
                       probes_.push_back(Probe{arrival, 0});
                   },
                   [](const auto&) {},
               },
               wire.message);
}

void ClientSignaling::beginChecks(std::vector<Endpoint> hostCandidates) {
    if (!in(ClientState::signaling)) return;
    hostCandidates = capped(std::move(hostCandidates));
    status("Host answered with " + std::to_string(hostCandidates.size()) + " candidate(s); probing paths");
    probes_.clear();
    firstAnswerNs_.reset();
    if (!forceRelay_)
        for (const auto& candidate : hostCandidates) probes_.push_back(Probe{PeerPath::direct(candidate), 0});
    if (const auto server = rendezvousServer()) probes_.push_back(Probe{PeerPath::relay(*server, nonce_), 0});
    const auto& turn = transport_.turn();
    if (turn && turn->isAllocated())
        if (const auto peer = turnPeer(hostCandidates)) {
            turn->permit(*peer);
            probes_.push_back(Probe{PeerPath::turn(*peer), 0});
        }
    if (probes_.empty()) {
        if (onFailure) onFailure("No path to try (no candidates and no relay).");
        return;
    }
    if (onProbing) onProbing();
}

void ClientSignaling::probeAnswered(const PeerPath& path, std::uint64_t rttNs) {
    if (!in(ClientState::checking)) return;
    rttNs = std::max<std::uint64_t>(rttNs, 1); // 0 means "no answer yet"
    auto found = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.path == path; });
    if (found == probes_.end())
        probes_.push_back(Probe{path, rttNs});
    else
        found->rttNs = found->rttNs == 0 ? rttNs : std::min(found->rttNs, rttNs);
    if (!firstAnswerNs_) firstAnswerNs_ = clock_();
}

void ClientSignaling::checkingStep(std::uint64_t nowNs, std::uint64_t inStateNs) {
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
            if (onPath) onPath(*picked);
            return;
        }
    }
    if (inStateNs > checkingTimeoutNs) {
        if (onFailure) onFailure("No path to the host worked (NAT too strict and no relay available).");
        return;
    }
    const Bytes punch = Wire(Wire::Punch{nonce_, false, nowNs}).encode();
    for (const auto& probe : probes_) transport_.send(punch, probe.path);
}

// Web-socket signaling ----------------------------------------------------------------------------

void ClientSignaling::close() {
    if (!ws_) return;
    ws_->onMessage = nullptr;
    ws_->onClose = nullptr;
    ws_->close();
    ws_.reset();
}

void ClientSignaling::connectSignal(const boost::urls::url& url) {
    status("Contacting " + (url.host().empty() ? std::string("signaling") : std::string(url.host())));
    if (!live()) return;
    close();
    ws_ = JSONWebSocket::create(serviceURL(url, {"v1", "client", id_}), queue_);
    ws_->onMessage = [this, owner = owner_, ended = ended_](const nlohmann::json& message) {
        if (ended->load()) return;
        if (auto held = owner.lock()) serviceMessage(message);
    };
    ws_->onClose = [this, owner = owner_, ended = ended_](const std::string& reason) {
        if (ended->load()) return;
        auto held = owner.lock();
        if (held && in(ClientState::signaling) && onFailure) onFailure("Signaling closed: " + reason);
    };
    ws_->connect();
}

void ClientSignaling::serviceMessage(const nlohmann::json& message) {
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
        if (code == "offline") {
            if (onFailure) onFailure("Host is offline or the ID is wrong.");
        } else if (code == "host-gone") {
            if (!in(ClientState::streaming) && onFailure) onFailure("Host went offline.");
        } else if (code == "rate-limited") {
            if (onFatal) onFatal("Too many connection attempts to this host; try again in a minute.");
        } else if (onFatal) {
            onFatal("Signaling error: " + code);
        }
    }
}

void ClientSignaling::gather(std::optional<TurnClient::Credentials> credentials) {
    // The name is looked up on a thread of its own: the queue goes on meanwhile, and the answer
    // is handed back to it for the attempt that asked. The thread touches the signaling only while
    // it holds the owner.
    std::thread([this, owner = owner_, ended = ended_, host = turnHost, attempt = attempt_,
                 credentials = std::move(credentials)] {
        std::optional<Endpoint> server;
        try {
            server = resolveEndpoint(host, defaultTurnPort);
        } catch (const std::exception&) {
        }
        if (ended->load()) return;
        if (auto held = owner.lock())
            queue_.async([this, owner, ended, attempt, server, credentials] {
                if (ended->load()) return;
                auto again = owner.lock();
                if (!again || attempt_ != attempt || !in(ClientState::signaling)) return;
                gatherWith(server, credentials);
            });
    }).detach();
}

void ClientSignaling::gatherWith(std::optional<Endpoint> server, std::optional<TurnClient::Credentials> credentials) {
    if (!server) {
        status("Cannot resolve " + turnHost + "; offering LAN candidates only");
        sendOffer();
        return;
    }
    const bool allocate = credentials.has_value();
    auto turn = transport_.makeTurn(*server, std::move(credentials));
    gatherPending_ = allocate ? 2 : 1;
    // Holds the owner while the work runs; none for another attempt, or once the session ended.
    auto current = [this, owner = owner_, ended = ended_, attempt = attempt_]() -> std::shared_ptr<const void> {
        if (ended->load()) return nullptr;
        auto held = owner.lock();
        return held && attempt_ == attempt ? held : nullptr;
    };
    turn->binding([this, current](TurnClient::Result<Endpoint> result) {
        auto held = current();
        if (!held) return;
        if (const auto* mapped = std::get_if<Endpoint>(&result)) srflx_ = *mapped;
        gathered();
    });
    if (allocate) {
        turn->allocate([this, current](TurnClient::Result<Endpoint> result) {
            auto held = current();
            if (!held) return;
            if (const auto* relayed = std::get_if<Endpoint>(&result)) relayed_ = *relayed;
            // Closed is our own doing (the session went another way), not the server's failure.
            else if (const auto& error = std::get<TurnClient::TurnError>(result); error.kind() != TurnClient::TurnError::Kind::closed)
                status("TURN allocation failed: " + error.description());
            gathered();
        });
    } else {
        status("Server has no TURN relay configured: direct paths only");
    }
    queue_.after(gatherLimitNs, [this, current] {
        if (auto held = current()) sendOffer();
    });
}

void ClientSignaling::gathered() {
    if (--gatherPending_ <= 0) sendOffer();
}

void ClientSignaling::sendOffer() {
    if (!live() || offerSent_ || !in(ClientState::signaling)) return;
    offerSent_ = true;
    std::vector<Endpoint> candidates;
    if (srflx_) candidates.push_back(*srflx_);
    // The relayed address goes last and must not fall off the end of a capped list.
    for (const auto& local : localCandidates(transport_.port()))
        if (candidates.size() + (relayed_ ? 1 : 0) < maxCandidates) candidates.push_back(local);
    if (relayed_) candidates.push_back(*relayed_);
    status("Public " + (srflx_ ? srflx_->description() : std::string("?")) +
           (relayed_ ? ", relay " + relayed_->description() : std::string()) + "; sending offer");
    if (ws_)
        ws_->send({{"type", "offer"}, {"nonce", std::to_string(nonce_)}, {"candidates", candidateStrings(candidates)}});
}

} // namespace ov
