// Finding a host by its ID through a UDP rendezvous server, and probing the paths to it.

#include <algorithm>
#include <cstdio>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/Overloaded.hpp"

namespace ov {

namespace {

constexpr std::uint64_t connectRepeatNs = 500'000'000;
constexpr std::uint64_t checkingPickNs = 3'000'000'000;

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
    std::visit(Overloaded{
                   [&](const Wire::Peer& peer) {
                       if (peer.isHost || peer.nonce != nonce_) return;
                       std::vector<Endpoint> candidates{peer.publicEndpoint};
                       for (const auto& local : peer.locals)
                           if (local != peer.publicEndpoint) candidates.push_back(local);
                       beginChecks(std::move(candidates));
                   },
                   [&](const Wire::Error& error) {
                       if (state_ != State::signaling) return;
                       fail(error.code == RendezvousError::hostOffline ? "Host is offline or the ID is wrong."
                                                                       : "Server rejected the request.");
                   },
                   [&](const Wire::Punch& punch) {
                       if (punch.nonce != nonce_) return;
                       const std::uint64_t nowNs = now();
                       if (punch.ack) {
                           if (punch.ts <= nowNs) probeAnswered(arrival, nowNs - punch.ts);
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

} // namespace ov
