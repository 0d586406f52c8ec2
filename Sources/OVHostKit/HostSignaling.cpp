#include "OVHostKit/HostSignaling.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>

#include "OVCore/Crypto.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;

std::optional<std::uint64_t> decimal(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> textField(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

HostSignaling::HostSignaling(const HostIdentity& identity, Transport& transport, SerialQueue& queue,
                             SignalBackend backend)
    : identity_(identity), transport_(transport), queue_(queue), backend_(std::move(backend)) {}

boost::urls::url HostSignaling::signalingURL(const boost::urls::url& server, const std::string& id) {
    return serviceURL(server, {"v1", "host", id});
}

void HostSignaling::logLine(const std::string& line) {
    if (log) log(line);
    else std::printf("%s\n", line.c_str());
}

void HostSignaling::after(std::uint64_t delayNs, std::function<void(HostSignaling&)> action) {
    auto work = [weak = weak_from_this(), action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
    };
    if (schedule) schedule(delayNs, std::move(work));
    else queue_.after(delayNs, std::move(work));
}

void HostSignaling::repeat(std::uint64_t intervalNs, std::function<void(HostSignaling&)> action) {
    action(*this);
    after(intervalNs, [intervalNs, action](HostSignaling& self) { self.repeat(intervalNs, action); });
}

void HostSignaling::start() {
    std::visit(
        [&](const auto& backend) {
            using B = std::decay_t<decltype(backend)>;
            if constexpr (std::is_same_v<B, CloudflareBackend>) {
                try {
                    transport_.makeTurn(resolveEndpoint(turnHost, cloudflareTurnPort), std::nullopt);
                    repeat(bindingIntervalNs, [](HostSignaling& self) { self.binding(); });
                } catch (const std::exception&) {
                    logLine("⚠️  cannot resolve " + turnHost + "; only LAN candidates will be offered");
                }
                connectSignal();
            } else {
                repeat(registerIntervalNs, [](HostSignaling& self) { self.registration(); });
            }
        },
        backend_.cases());
}

// Web-socket service -------------------------------------------------------------------------------

void HostSignaling::connectSignal() {
    const auto& server = std::get<CloudflareBackend>(backend_.cases()).url;
    auto socket = JSONWebSocket::create(signalingURL(server, identity_.id()), queue_);
    ws_ = socket;
    std::weak_ptr<HostSignaling> weak = weak_from_this();
    std::weak_ptr<JSONWebSocket> weakSocket = socket;
    socket->onMessage = [weak, weakSocket](const nlohmann::json& object) {
        auto self = weak.lock();
        auto socket = weakSocket.lock();
        if (self && socket) self->message(socket, object);
    };
    socket->onClose = [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->closed(reason);
    };
    socket->connect();
    binding();
}

void HostSignaling::message(const std::shared_ptr<JSONWebSocket>& socket, const nlohmann::json& object) {
    if (!object.is_object()) return;
    auto type = textField(object, "type");
    if (!type) return;
    if (*type == "challenge") {
        auto nonce = textField(object, "nonce");
        if (!nonce) return;
        nlohmann::json auth;
        try {
            auth = {{"type", "auth"},
                    {"pub", crypto::base64Encode(identity_.publicKey())},
                    {"sig", crypto::base64Encode(identity_.signSignIn(*nonce))}};
        } catch (const std::exception&) {
            return;
        }
        socket->send(auth);
    } else if (*type == "ready") {
        backoff_ = firstBackoffSeconds;
        const std::string host = std::get<CloudflareBackend>(backend_.cases()).url.host();
        logLine("✓ online at " + (host.empty() ? std::string("signaling server") : host));
        if (onOnline) onOnline(true, host);
    } else if (*type == "offer") {
        offer(object);
    }
}

void HostSignaling::offer(const nlohmann::json& object) {
    auto sid = textField(object, "sid");
    auto nonceText = textField(object, "nonce");
    if (!sid || !nonceText) return;
    auto nonce = decimal(*nonceText);
    if (!nonce) return;
    auto found = object.find("candidates");
    auto viewer = parseCandidates(found == object.end() ? nlohmann::json() : *found);
    if (ws_) ws_->send({{"type", "answer"}, {"sid", *sid}, {"candidates", candidateStrings(hostCandidates())}});
    const std::string wants = "… client wants to connect (" + std::to_string(viewer.size()) + " candidates)";
    switch (punch(std::move(viewer), *nonce)) {
    case PunchStart::started:
        logLine(wants + ", punching");
        if (onKnock) onKnock();
        break;
    case PunchStart::alreadyPunched: logLine(wants + ", already punched for"); break;
    case PunchStart::tooMany: logLine(wants + ", not punching: too many attempts at once"); break;
    }
}

std::vector<Endpoint> HostSignaling::hostCandidates() const {
    std::vector<Endpoint> list;
    auto add = [&](const Endpoint& e) {
        if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    };
    if (mapped_) add(*mapped_);
    if (publicEndpoint_) add(*publicEndpoint_);
    for (const auto& e : localCandidates(transport_.port())) add(e);
    return list;
}

void HostSignaling::closed(const std::string& reason) {
    const double delay = backoff_;
    backoff_ = std::min(2 * delay, maxBackoffSeconds);
    // The reason may be the server's own close reason, any text it likes.
    logLine("⚠️  signaling disconnected (" + Text::loggable(reason) + "); retrying in " +
            std::to_string(static_cast<long long>(delay)) + " s");
    if (onOnline) onOnline(false, reason);
    after(static_cast<std::uint64_t>(delay * nsPerSecond), [](HostSignaling& self) { self.connectSignal(); });
}

void HostSignaling::binding() {
    const auto& turn = transport_.turn();
    if (!turn) return;
    turn->binding([weak = weak_from_this()](TurnClient::Result<Endpoint> result) {
        auto self = weak.lock();
        const auto* endpoint = std::get_if<Endpoint>(&result);
        if (!self || !endpoint) return;
        if (self->publicEndpoint_ != *endpoint)
            self->logLine("✓ public endpoint " + endpoint->description() + " (STUN)");
        self->publicEndpoint_ = *endpoint;
    });
}

// UDP rendezvous server ----------------------------------------------------------------------------

void HostSignaling::registration() {
    const auto& server = std::get<UdpBackend>(backend_.cases()).server;
    const std::uint64_t timestampMs =
        wallMs ? wallMs()
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    Bytes datagram;
    try {
        datagram = Wire(Wire::Register{identity_.id(), identity_.publicKey(), timestampMs,
                                       identity_.signRegistration(timestampMs), localCandidates(transport_.port())})
                       .encode();
    } catch (const std::exception&) {
        return;
    }
    transport_.sendRaw(datagram, server);
}

void HostSignaling::rendezvousReply(const Wire& wire, const PeerPath& path) {
    const auto* udp = std::get_if<UdpBackend>(&backend_.cases());
    // Anyone can send us these; only the server we registered with speaks for the rendezvous.
    if (!udp || path != PeerPath::direct(udp->server)) return;
    if (const auto* registered = std::get_if<Wire::Registered>(&wire.message)) {
        if (registeredOnce_) return;
        registeredOnce_ = true;
        if (onOnline) onOnline(true, udp->server.description());
        logLine("✓ registered with server, public endpoint " + registered->publicEndpoint.description());
    } else if (const auto* peer = std::get_if<Wire::Peer>(&wire.message)) {
        if (!peer->isHost) return;
        const std::string wants = "… client " + peer->publicEndpoint.description() + " wants to connect";
        std::vector<Endpoint> endpoints{peer->publicEndpoint};
        endpoints.insert(endpoints.end(), peer->locals.begin(), peer->locals.end());
        switch (punch(std::move(endpoints), peer->nonce)) {
        case PunchStart::started:
            logLine(wants + ", punching");
            if (onKnock) onKnock();
            break;
        case PunchStart::alreadyPunched: logLine(wants + ", already punched for"); break;
        case PunchStart::tooMany: logLine(wants + ", not punching: too many attempts at once"); break;
        }
    } else if (const auto* error = std::get_if<Wire::Error>(&wire.message)) {
        logLine(std::string("server error: ") + (error->code == RendezvousError::hostOffline ? "hostOffline" : "badRequest"));
    }
}

// Punching -----------------------------------------------------------------------------------------

std::uint64_t HostSignaling::nowNs() const { return clock ? clock() : OVClock::nowNs(); }

HostSignaling::PunchStart HostSignaling::punch(std::vector<Endpoint> endpoints, std::uint64_t nonce) {
    const std::uint64_t now = nowNs();
    std::erase_if(punchedNonces_, [&](const auto& entry) { return now - std::min(now, entry.second) >= punchNonceMemoryNs; });
    if (punchedNonces_.contains(nonce)) return PunchStart::alreadyPunched;
    // The budget as the time it is full again: each run moves it one interval on, and the host
    // may run at most a burst ahead of now.
    const std::uint64_t from = std::max(punchBudgetFullAtNs_, now);
    if (punchRuns_ >= maxPunchRuns || from - now >= punchRunBurst * punchRunIntervalNs) return PunchStart::tooMany;
    punchBudgetFullAtNs_ = from + punchRunIntervalNs;
    punchedNonces_[nonce] = now;
    ++punchRuns_;
    if (endpoints.size() > maxPunchTargets) endpoints.resize(maxPunchTargets);
    punchRound(std::make_shared<const std::vector<Endpoint>>(std::move(endpoints)), nonce, 1);
    return PunchStart::started;
}

void HostSignaling::punchRound(std::shared_ptr<const std::vector<Endpoint>> endpoints, std::uint64_t nonce, int round) {
    const Bytes datagram = Wire(Wire::Punch{nonce, false, nowNs()}).encode();
    for (const auto& e : *endpoints) transport_.sendRaw(datagram, e);
    if (round == punchRounds) {
        --punchRuns_;
        return;
    }
    after(punchIntervalNs, [endpoints = std::move(endpoints), nonce, round](HostSignaling& self) {
        self.punchRound(endpoints, nonce, round + 1);
    });
}

} // namespace ov
