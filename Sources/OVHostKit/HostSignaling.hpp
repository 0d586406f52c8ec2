#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "OVCore/Endpoint.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/JSONWebSocket.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

// How the host stays reachable by its ID, owned by the host service and run on its queue.
//
// Web-socket service ("URL/v1/host/ID"):
//   service: {"type":"challenge","nonce":N}
//   host:    {"type":"auth","pub":Base64(public key),"sig":Base64(sign("OVSI" + ID + N))}
//   service: {"type":"ready"}                                           -> online
//   service: {"type":"offer","sid":S,"nonce":"decimal u64","candidates":[...]}
//   host:    {"type":"answer","sid":S,"candidates":[mapped, public, locals]} and punching
// A close reconnects after 1 s, doubling up to 30 s, back to 1 s after a "ready". The public
// endpoint comes from a STUN Binding through the TURN server every 20 s and on every connection.
//
// UDP rendezvous server: a signed registration every 5 s; its `registered`, `peer` and `error`
// are taken only from that server's address and port.
//
// Punching: a punch to every candidate (at most maxPunchTargets) at once and every 40 ms, 75
// rounds in all, each run on its own. One run per viewer nonce; at most maxPunchRuns at once,
// and new runs only within a budget (a burst of punchRunBurst, then one each punchRunIntervalNs),
// so that offers or peer messages, forged or not, never make the host a flood towards endpoints
// of someone's choice: beyond that an offer is still answered, a peer message still logged, but
// nothing is punched for them.
class HostSignaling : public std::enable_shared_from_this<HostSignaling> {
public:
    static constexpr std::uint64_t registerIntervalNs = 5'000'000'000;
    static constexpr std::uint64_t bindingIntervalNs = 20'000'000'000;
    static constexpr std::uint64_t punchIntervalNs = 40'000'000;
    static constexpr int punchRounds = 75;
    static constexpr double firstBackoffSeconds = 1.0;
    static constexpr double maxBackoffSeconds = 30.0;
    // Endpoints one viewer's punching run reaches: one forged message cannot make the host flood
    // a third party.
    static constexpr std::size_t maxPunchTargets = 16;
    static constexpr std::size_t maxPunchRuns = 4;
    static constexpr std::uint64_t punchRunBurst = 4;
    static constexpr std::uint64_t punchRunIntervalNs = 2'000'000'000;
    // A nonce that had a run is not punched for again within this time.
    static constexpr std::uint64_t punchNonceMemoryNs = 60'000'000'000;

    enum class PunchStart { started, alreadyPunched, tooMany };

    // Runs work on the queue once, after delayNs.
    using Schedule = std::function<void(std::uint64_t delayNs, std::function<void()> work)>;

    HostSignaling(const HostIdentity& identity, Transport& transport, SerialQueue& queue, SignalBackend backend);

    // The time seams, set before start: the delays (the queue's own timers unless set), the
    // wall clock of registrations (ms since 1970) and the clock of punches (OVClock::nowNs).
    Schedule schedule;
    std::function<std::uint64_t()> wallMs;
    std::function<std::uint64_t()> clock;
    // The STUN/TURN server of the web-socket service, "host[:port]".
    std::string turnHost = cloudflareTurnHost();

    std::function<void(const std::string&)> log;
    std::function<void(bool online, const std::string& detail)> onOnline;
    std::function<void()> onKnock;

    // On the queue, from here on.
    void start();
    void setMapped(std::optional<Endpoint> endpoint) { mapped_ = endpoint; }
    // A rendezvous reply as the transport delivered it; taken only from the configured server.
    void rendezvousReply(const Wire& wire, const PeerPath& path);
    // A punching run towards the endpoints (the first maxPunchTargets), when the bounds above
    // allow one for this nonce now.
    PunchStart punch(std::vector<Endpoint> endpoints, std::uint64_t nonce);
    // Runs going on now, for tests, on the queue.
    std::size_t punchRuns() const { return punchRuns_; }

    // The state, for tests, on the queue.
    const std::optional<Endpoint>& publicEndpoint() const { return publicEndpoint_; }
    double backoffSeconds() const { return backoff_; }
    // "URL/v1/host/ID".
    static boost::urls::url signalingURL(const boost::urls::url& server, const std::string& id);
    // The host's candidates for an answer: mapped, public, then the locals, each endpoint once.
    std::vector<Endpoint> hostCandidates() const;

private:
    void logLine(const std::string& line);
    void repeat(std::uint64_t intervalNs, std::function<void(HostSignaling&)> action);
    void after(std::uint64_t delayNs, std::function<void(HostSignaling&)> action);

    void connectSignal();
    void message(const std::shared_ptr<JSONWebSocket>& socket, const nlohmann::json& object);
    void offer(const nlohmann::json& object);
    void closed(const std::string& reason);
    void binding();
    void registration();
    void punchRound(std::shared_ptr<const std::vector<Endpoint>> endpoints, std::uint64_t nonce, int round);

    const HostIdentity& identity_;
    Transport& transport_;
    SerialQueue& queue_;
    const SignalBackend backend_;
    std::shared_ptr<JSONWebSocket> ws_;
    double backoff_ = firstBackoffSeconds;
    std::optional<Endpoint> publicEndpoint_;
    std::optional<Endpoint> mapped_;
    bool registeredOnce_ = false;
    std::uint64_t nowNs() const;
    std::size_t punchRuns_ = 0;            // runs whose last round has not gone out yet
    std::uint64_t punchBudgetFullAtNs_ = 0; // the run budget is full again at this time
    std::map<std::uint64_t, std::uint64_t> punchedNonces_; // nonce -> when its run started
};

} // namespace ov
