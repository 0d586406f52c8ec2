#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "OVClientKit/ClientState.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/JSONWebSocket.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/TurnClient.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

// How a viewer finds a host by its ID and the path to it, for the ClientSession that owns it and
// on the session's queue. One per session; each attempt of the session begins it again.
//
// UDP rendezvous server (while the session signals, paced by it):
//   viewer: connect(ID, nonce, locals)  server: peer(public, locals) -> probing, error -> failure
//   taken only from that server's address and port.
// Web-socket service ("URL/v1/client/ID"):
//   service: {"type":"ready","turn":{"username":U,"credential":C}}
//            -> the TURN server's name looked up off the queue, a STUN Binding through it and,
//               with credentials, an allocation; the offer goes once they answered, 2 s at most
//   viewer:  {"type":"offer","nonce":"decimal u64","candidates":[public, locals, relayed]}
//   service: {"type":"answer","candidates":[...]} -> probing
//            {"type":"error","code":C}             -> a failure, or the end for "rate-limited"
//                                                     and unknown codes
// Probing (while the session checks, every tick): a punch on every path (the host's direct
// candidates unless forceRelay, the rendezvous relay, the TURN relay); the pick once the answers
// settle or 3 s after the first, a failure after checkingTimeoutNs without one.
class ClientSignaling {
public:
    // A probed path and its smallest measured round trip (0: no answer yet).
    struct Probe {
        PeerPath path;
        std::uint64_t rttNs = 0;
        friend bool operator==(const Probe&, const Probe&) = default;
    };
    static constexpr std::uint64_t connectRepeatNs = 500'000'000;
    static constexpr std::uint64_t checkingPickNs = 3'000'000'000;
    static constexpr std::uint64_t checkingTimeoutNs = 5'000'000'000;
    static constexpr std::uint64_t gatherLimitNs = 2'000'000'000;
    static constexpr std::uint64_t settleAtOnceNs = 5'000'000;  // a direct answer this fast is taken at once
    static constexpr std::uint64_t settleExtraNs = 80'000'000;
    static constexpr std::uint64_t settleMaxNs = 600'000'000;
    static constexpr std::uint64_t relayCostNs = 3'000'000;     // plus a tenth of the round trip

    // What a path costs: its round trip, and for a rendezvous or TURN relay a tenth more plus 3 ms.
    static std::uint64_t pathCost(const Probe& probe);
    // The answered path of lowest cost; of equal costs the first. None without an answer.
    static std::optional<PeerPath> pickPath(const std::vector<Probe>& probes);
    // Whether to stop waiting for better answers: a direct answer within 5 ms settles at once;
    // otherwise min(3 x the best round trip + 80 ms, 600 ms) after the first answer.
    static bool pathSettled(const std::vector<Probe>& probes, std::uint64_t nowNs, std::uint64_t firstAnswerNs);
    // The host candidate our TURN relay sends to: the first public address (a TURN server cannot
    // reach a private LAN address), else the first; none for no candidates.
    static std::optional<Endpoint> turnPeer(const std::vector<Endpoint>& hostCandidates);
    // An ID as typed, normalized; none when it is not the ten characters of a host ID.
    static std::optional<std::string> dialledID(std::string_view typed);

    using Clock = std::function<std::uint64_t()>;

    // id is a dialled ID. Work that comes back later (the service's messages, the TURN server's
    // lookup and answers, the gathering's time limit) runs on the queue only while `owner` lives
    // and `ended` is not set, and holds the owner meanwhile: the signaling lives inside it.
    ClientSignaling(SignalBackend backend, std::string id, bool forceRelay, Transport& transport, SerialQueue& queue,
                    Clock clock, std::weak_ptr<const void> owner, std::shared_ptr<const std::atomic<bool>> ended);
    ClientSignaling(const ClientSignaling&) = delete;
    ClientSignaling& operator=(const ClientSignaling&) = delete;

    // Settings, before begin().
    // The STUN/TURN server of the web-socket service, "host[:port]" (port 3478 unless given).
    std::string turnHost = cloudflareTurnHost();
    // What each probe's measured round trip counts as; unset, the round trip as measured.
    std::function<std::uint64_t(const PeerPath& path, std::uint64_t rttNs)> measuredRoundTrip;

    // Set once by the owner; each is asked or raised on the queue. The session's state: answers
    // are taken only in the states they belong to.
    std::function<ClientState()> sessionState;
    std::function<void(const std::string& status)> onStatus;
    // The host's candidates came and there is a path to probe: the session checks.
    std::function<void()> onProbing;
    // The path picked; the owner closes the signaling as it takes the path.
    std::function<void(const PeerPath& path)> onPath;
    // A failure the session may retry, and one that ends it.
    std::function<void(const std::string& message)> onFailure;
    std::function<void(const std::string& message)> onFatal;

    // On the queue, from here on.
    // An attempt: the service is contacted, or the rendezvous server is to be asked.
    void begin();
    // Everything of the last attempt forgotten (a new nonce) and the service closed.
    void reset();
    void close();
    // The rendezvous server, for a host found through one.
    std::optional<Endpoint> rendezvousServer() const;
    // One connect request to the rendezvous server.
    void askRendezvous();
    // A rendezvous answer, an error or a punch, from wherever it came.
    void rendezvousDatagram(const Wire& wire, const PeerPath& arrival);
    // A message of the web-socket service.
    void serviceMessage(const nlohmann::json& message);
    // While the session checks: the pick, or the punches again.
    void checkingStep(std::uint64_t nowNs, std::uint64_t inStateNs);

    // The state, for tests, on the queue.
    std::uint64_t nonce() const { return nonce_; }
    const std::vector<Probe>& probes() const { return probes_; }

private:
    bool live() const { return !ended_->load(); }
    bool in(ClientState state) const { return sessionState() == state; }
    void status(const std::string& text) {
        if (onStatus) onStatus(text);
    }
    void beginChecks(std::vector<Endpoint> hostCandidates);
    void probeAnswered(const PeerPath& path, std::uint64_t rttNs);
    void connectSignal(const boost::urls::url& url);
    void gather(std::optional<TurnClient::Credentials> credentials);
    void gatherWith(std::optional<Endpoint> server, std::optional<TurnClient::Credentials> credentials);
    void gathered();
    void sendOffer();

    const SignalBackend backend_;
    const std::string id_;
    const bool forceRelay_;
    Transport& transport_;
    SerialQueue& queue_;
    const Clock clock_;
    const std::weak_ptr<const void> owner_;
    const std::shared_ptr<const std::atomic<bool>> ended_;

    // All on the queue.
    std::uint64_t nonce_ = 0;
    std::vector<Probe> probes_; // in the order probed
    std::optional<std::uint64_t> firstAnswerNs_;
    std::shared_ptr<JSONWebSocket> ws_;
    std::uint64_t attempt_ = 0; // counts attempts, so a late lookup knows its own
    bool offerSent_ = false;
    int gatherPending_ = 0;
    std::optional<Endpoint> srflx_;
    std::optional<Endpoint> relayed_;
};

} // namespace ov
