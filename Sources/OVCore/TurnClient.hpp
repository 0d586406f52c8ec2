#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVCore/StunMessage.hpp"

namespace ov {

// A small STUN/TURN client (RFC 5389, RFC 5766; UDP over IPv4) on the engine's one socket,
// reached through the transport. A host asks it only for Binding (its public address); a viewer
// with credentials also allocates a relay, opens a permission and a channel per peer, and keeps
// them alive. It retransmits its own requests, answers the long-term-credential challenge once per
// request, unwraps ChannelData and Data indications into (payload, peer) and releases the
// allocation on close.
//
// Everything runs on the owner's serial queue; no locks. Completions run inside handle (answers),
// tick (time-outs) or close.
class TurnClient {
public:
    struct Credentials {
        std::string username;
        std::string password;
    };

    // How a request ended without an answer we could use. Text form: timeout("binding"),
    // rejected(401, "allocate"), closed("allocate"); description() is the sentence the client
    // session shows: "TURN binding timed out", "TURN allocate rejected (401)".
    class TurnError : public std::exception {
    public:
        // closed: the client was closed (or replaced) while the request was pending.
        enum class Kind { timeout, rejected, closed };

        static TurnError timeout(std::string operation) { return {Kind::timeout, 0, std::move(operation)}; }
        static TurnError rejected(int code, std::string operation) { return {Kind::rejected, code, std::move(operation)}; }
        static TurnError closed(std::string operation) { return {Kind::closed, 0, std::move(operation)}; }

        Kind kind() const { return kind_; }
        int code() const { return code_; } // the error code of rejected; 0 otherwise
        const std::string& operation() const { return operation_; }
        std::string description() const;
        const char* what() const noexcept override { return text_.c_str(); }

        friend bool operator==(const TurnError& a, const TurnError& b) {
            return a.kind_ == b.kind_ && a.code_ == b.code_ && a.operation_ == b.operation_;
        }

    private:
        TurnError(Kind kind, int code, std::string operation);
        Kind kind_;
        int code_;
        std::string operation_;
        std::string text_;
    };

    template <class T>
    using Result = std::variant<T, TurnError>;
    using EndpointCompletion = std::function<void(Result<Endpoint>)>;
    // Puts a datagram on the socket toward the server; true when the socket took it.
    using RawSend = std::function<bool(ByteView datagram, Endpoint to)>;
    using Clock = std::function<std::uint64_t()>;

    static constexpr std::uint64_t firstRetransmitNs = 250'000'000;
    static constexpr int maxTransmissions = 6;
    static constexpr std::uint64_t allocationRefreshNs = 300'000'000'000;
    static constexpr std::uint64_t channelRefreshNs = 240'000'000'000;
    static constexpr std::uint16_t firstChannel = 0x4000;
    static constexpr std::uint16_t lastChannel = 0x7FFE;
    static constexpr std::uint32_t lifetimeSeconds = 600;
    static constexpr std::uint8_t transportUDP = 0x11;
    static constexpr std::uint64_t releaseGraceNs = 5'000'000'000;

    // Nothing is sent until asked. clock gives the time in ns (OVClock::nowNs; tests pass their own).
    TurnClient(Endpoint server, std::optional<Credentials> credentials, RawSend rawSend, Clock clock = {});
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    // Our address as the server sees it (XOR-MAPPED-ADDRESS). Does not change mapped().
    void binding(EndpointCompletion completion);
    // A relayed address with lifetime 600 s; completes with it. Sets relayed() and mapped().
    void allocate(EndpointCompletion completion);
    // A permission and a channel for the peer (once per peer; channels 0x4000 up to 0x7FFE).
    void permit(Endpoint peer);
    // The payload for the peer as the server wants it: ChannelData once the channel is bound,
    // else a Send indication.
    Bytes wrap(ByteView payload, Endpoint peer) const;
    // wrap, sent to the server; the socket's result.
    bool send(ByteView payload, Endpoint peer);
    // A datagram from the server: the payload and peer of ChannelData or a Data indication;
    // nothing for answers to our requests (they complete them) and anything unusable.
    std::optional<std::pair<Bytes, Endpoint>> handle(ByteView datagram);
    // Retransmissions, time-outs and refreshes; the transport calls it every 50 ms.
    void tick();
    // Ends every pending request with closed, then releases the allocation (a Refresh with
    // lifetime 0, retransmitted and re-authenticated like any request). Nothing more starts.
    void close();

    // The server may still hold an allocation that an earlier client on this socket has just
    // released (servers let it go on their next timer round, about a second later). Until graceNs
    // from now an Allocate answered 437 (Allocation Mismatch) is sent again 250 ms later instead
    // of failing.
    void followRelease(std::uint64_t graceNs = releaseGraceNs);

    Endpoint server() const { return server_; }
    std::optional<Endpoint> relayed() const { return relayed_; }
    std::optional<Endpoint> mapped() const { return mapped_; }
    bool isAllocated() const { return relayed_.has_value(); }
    bool isClosed() const { return closed_; }
    // Requests still waiting for an answer (a closed client lives until its release is answered).
    bool hasPending() const { return !transactions_.empty(); }
    // The channel of a peer, and whether its ChannelBind succeeded.
    std::optional<std::uint16_t> channel(Endpoint peer) const;
    bool isBound(std::uint16_t channel) const { return boundChannels_.contains(channel); }

private:
    using Completion = std::function<void(Result<StunMessage>)>;
    struct Transaction {
        StunMessage message;
        bool authenticated = false;
        std::uint64_t sentNs = 0;
        std::int64_t attempts = 1;
        bool authRetried = false;
        Completion completion;
    };

    void start(StunMessage message, bool authenticated, Completion completion);
    bool transmit(Transaction& transaction);
    void complete(const StunMessage::TransactionID& id, Result<StunMessage> result);
    void answer(const StunMessage& response, ByteView datagram);
    void createPermission(Endpoint peer);
    void bind(std::uint16_t channel, Endpoint peer);
    void refresh(std::uint32_t lifetime);
    std::uint64_t now() const { return clock_(); }

    Endpoint server_;
    std::optional<Credentials> credentials_;
    RawSend rawSend_;
    Clock clock_;
    std::optional<std::string> realm_;
    std::optional<std::string> nonce_;
    std::optional<Bytes> key_;
    std::map<StunMessage::TransactionID, Transaction> transactions_;
    std::optional<Endpoint> relayed_;
    std::optional<Endpoint> mapped_;
    std::map<Endpoint, std::uint16_t> channels_;
    std::map<std::uint16_t, Endpoint> peersByChannel_;
    std::set<std::uint16_t> boundChannels_;
    std::uint16_t nextChannel_ = firstChannel;
    std::uint64_t lastRefreshNs_ = 0;
    std::uint64_t lastBindRefreshNs_ = 0;
    std::uint32_t lifetime_ = lifetimeSeconds;
    bool closed_ = false;
    std::optional<std::uint64_t> mismatchGraceUntilNs_;
};

} // namespace ov
