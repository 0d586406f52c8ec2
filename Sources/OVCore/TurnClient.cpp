#include "OVCore/TurnClient.hpp"

#include <algorithm>
#include <vector>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/ChannelData.hpp"
#include "OVCore/OVClock.hpp"

namespace ov {

using Method = StunMessage::Method;
using Class = StunMessage::Class;
using Attr = StunMessage::Attr;

TurnClient::TurnError::TurnError(Kind kind, int code, std::string operation)
    : kind_(kind), code_(code), operation_(std::move(operation)) {
    switch (kind_) {
    case Kind::timeout: text_ = "timeout(\"" + operation_ + "\")"; break;
    case Kind::rejected: text_ = "rejected(" + std::to_string(code_) + ", \"" + operation_ + "\")"; break;
    case Kind::closed: text_ = "closed(\"" + operation_ + "\")"; break;
    }
}

std::string TurnClient::TurnError::description() const {
    switch (kind_) {
    case Kind::timeout: return "TURN " + operation_ + " timed out";
    case Kind::rejected: return "TURN " + operation_ + " rejected (" + std::to_string(code_) + ")";
    case Kind::closed: return "TURN " + operation_ + " closed";
    }
    return {};
}

namespace {

constexpr int unauthorized = 401;
constexpr int staleNonce = 438;
constexpr int allocationMismatch = 437;

Bytes u32Value(std::uint32_t v) {
    ByteWriter w(4);
    w.u32(v);
    return std::move(w).data();
}

// Each request's outcome as the caller's completion wants it: the success response, or why not.
template <class F>
auto onSuccess(TurnClient::EndpointCompletion completion, F&& take) {
    return [completion = std::move(completion), take = std::forward<F>(take)](TurnClient::Result<StunMessage> r) {
        if (auto* error = std::get_if<TurnClient::TurnError>(&r)) {
            completion(*error);
        } else {
            completion(take(std::get<StunMessage>(r)));
        }
    };
}

} // namespace

TurnClient::TurnClient(Endpoint server, std::optional<Credentials> credentials, RawSend rawSend, Clock clock)
    : server_(server), credentials_(std::move(credentials)), rawSend_(std::move(rawSend)),
      clock_(clock ? std::move(clock) : Clock(OVClock::nowNs)) {}

std::optional<std::uint16_t> TurnClient::channel(Endpoint peer) const {
    auto found = channels_.find(peer);
    if (found == channels_.end()) return std::nullopt;
    return found->second;
}

void TurnClient::binding(EndpointCompletion completion) {
    if (closed_) return completion(TurnError::closed("binding"));
    start(StunMessage(Method::binding, Class::request, StunMessage::newTransactionID()), false,
          onSuccess(std::move(completion), [](const StunMessage& response) -> Result<Endpoint> {
              if (auto mapped = response.xorAddress(Attr::xorMappedAddress)) return *mapped;
              return TurnError::rejected(0, "binding");
          }));
}

void TurnClient::allocate(EndpointCompletion completion) {
    if (closed_) return completion(TurnError::closed("allocate"));
    StunMessage request(Method::allocate, Class::request, StunMessage::newTransactionID());
    request.add(Attr::requestedTransport, Bytes{transportUDP, 0, 0, 0});
    request.add(Attr::lifetime, u32Value(lifetime_));
    start(std::move(request), realm_.has_value(),
          onSuccess(std::move(completion), [this](const StunMessage& response) -> Result<Endpoint> {
              relayed_ = response.xorAddress(Attr::xorRelayedAddress);
              mapped_ = response.xorAddress(Attr::xorMappedAddress);
              lastRefreshNs_ = now();
              if (!relayed_) return TurnError::rejected(0, "allocate (no relayed address)");
              return *relayed_;
          }));
}

void TurnClient::permit(Endpoint peer) {
    if (closed_ || !isAllocated() || channels_.contains(peer) || nextChannel_ > lastChannel) return;
    auto channel = nextChannel_++;
    channels_[peer] = channel;
    peersByChannel_[channel] = peer;
    createPermission(peer);
    bind(channel, peer);
}

void TurnClient::createPermission(Endpoint peer) {
    StunMessage request(Method::createPermission, Class::request, StunMessage::newTransactionID());
    request.add(Attr::xorPeerAddress, StunMessage::xorAddress(peer));
    start(std::move(request), true, [](const Result<StunMessage>&) {});
}

void TurnClient::bind(std::uint16_t channel, Endpoint peer) {
    StunMessage request(Method::channelBind, Class::request, StunMessage::newTransactionID());
    request.add(Attr::channelNumber, u32Value(std::uint32_t{channel} << 16));
    request.add(Attr::xorPeerAddress, StunMessage::xorAddress(peer));
    start(std::move(request), true, [this, channel](const Result<StunMessage>& r) {
        // Without a channel the peer is reached by Send indications, which need only the
        // permission; the refresh round keeps that alive and tries the channel again.
        if (std::holds_alternative<StunMessage>(r)) boundChannels_.insert(channel);
        else boundChannels_.erase(channel);
    });
}

void TurnClient::refresh(std::uint32_t lifetime) {
    StunMessage request(Method::refresh, Class::request, StunMessage::newTransactionID());
    request.add(Attr::lifetime, u32Value(lifetime));
    start(std::move(request), true, [](const Result<StunMessage>&) {});
}

// Send indication:  XOR-PEER-ADDRESS = peer, DATA = payload; no integrity, no fingerprint.
Bytes TurnClient::wrap(ByteView payload, Endpoint peer) const {
    if (auto found = channels_.find(peer); found != channels_.end() && boundChannels_.contains(found->second)) {
        return ChannelData::encode(found->second, payload);
    }
    StunMessage indication(Method::send, Class::indication, StunMessage::newTransactionID());
    indication.add(Attr::xorPeerAddress, StunMessage::xorAddress(peer));
    indication.add(Attr::data, Bytes(payload.begin(), payload.end()));
    return indication.encode();
}

bool TurnClient::send(ByteView payload, Endpoint peer) { return rawSend_(wrap(payload, peer), server_); }

void TurnClient::start(StunMessage message, bool authenticated, Completion completion) {
    Transaction t;
    t.message = std::move(message);
    t.authenticated = authenticated;
    t.sentNs = now();
    t.completion = std::move(completion);
    transmit(t);
    auto id = t.message.transactionID;
    transactions_.emplace(id, std::move(t));
}

bool TurnClient::transmit(Transaction& t) {
    Bytes wire;
    if (t.authenticated && credentials_ && realm_ && nonce_ && key_) {
        t.message.remove(Attr::username);
        t.message.remove(Attr::realm);
        t.message.remove(Attr::nonce);
        t.message.add(Attr::username, std::string_view(credentials_->username));
        t.message.add(Attr::realm, std::string_view(*realm_));
        t.message.add(Attr::nonce, std::string_view(*nonce_));
        wire = t.message.encode(ByteView(*key_), true);
    } else {
        wire = t.message.encode(std::nullopt, true);
    }
    return rawSend_(wire, server_);
}

// Removes the transaction before its completion runs, so that it ends exactly once even when the
// completion starts new requests or closes the client.
void TurnClient::complete(const StunMessage::TransactionID& id, Result<StunMessage> result) {
    auto found = transactions_.find(id);
    if (found == transactions_.end()) return;
    auto completion = std::move(found->second.completion);
    transactions_.erase(found);
    if (completion) completion(std::move(result));
}

std::optional<std::pair<Bytes, Endpoint>> TurnClient::handle(ByteView datagram) {
    if (ChannelData::isChannelData(datagram)) {
        auto frame = ChannelData::decode(datagram);
        if (!frame) return std::nullopt;
        auto peer = peersByChannel_.find(frame->first);
        if (peer == peersByChannel_.end()) return std::nullopt;
        return std::pair{std::move(frame->second), peer->second};
    }
    StunMessage message;
    try {
        message = StunMessage::decode(datagram);
    } catch (const OVError&) {
        return std::nullopt;
    }
    if (message.cls == Class::indication && message.method == Method::data) {
        auto peer = message.xorAddress(Attr::xorPeerAddress);
        auto data = message.attribute(Attr::data);
        if (!peer || !data) return std::nullopt;
        return std::pair{std::move(*data), *peer};
    }
    if (message.cls == Class::success || message.cls == Class::error) answer(message, datagram);
    return std::nullopt;
}

void TurnClient::answer(const StunMessage& response, ByteView datagram) {
    auto found = transactions_.find(response.transactionID);
    if (found == transactions_.end()) return;
    Transaction& t = found->second;
    const char* operation = StunMessage::name(t.message.method);

    if (response.cls == Class::error) {
        int code = response.errorCode().value_or(0);
        if (code == allocationMismatch && t.message.method == Method::allocate && mismatchGraceUntilNs_ &&
            now() < *mismatchGraceUntilNs_) {
            // The earlier allocation is still going away: the next tick after 250 ms sends this
            // request again, under the same ID.
            t.sentNs = now();
            t.attempts = 1;
            return;
        }
        if ((code == unauthorized || code == staleNonce) && !t.authRetried && credentials_) {
            auto realm = response.string(Attr::realm);
            if (!realm) realm = realm_;
            auto nonce = response.string(Attr::nonce);
            if (realm && nonce) {
                realm_ = realm;
                nonce_ = nonce;
                key_ = StunMessage::longTermKey(credentials_->username, *realm_, credentials_->password);
                // The same request again under a new ID, now with the credentials.
                Transaction retry;
                retry.message = t.message;
                retry.message.cls = Class::request;
                retry.message.transactionID = StunMessage::newTransactionID();
                retry.authenticated = true;
                retry.sentNs = now();
                retry.attempts = 1;
                retry.authRetried = true;
                retry.completion = std::move(t.completion);
                transactions_.erase(found);
                transmit(retry);
                auto id = retry.message.transactionID;
                transactions_.emplace(id, std::move(retry));
                return;
            }
        }
        complete(response.transactionID, TurnError::rejected(code, operation));
        return;
    }
    // A success to an authenticated request must carry our key's integrity; anything else may be
    // forged and is left for a genuine answer or the time-out.
    if (t.authenticated && key_ && !StunMessage::verifyIntegrity(datagram, *key_)) return;
    complete(response.transactionID, response);
}

void TurnClient::tick() {
    auto nowNs = now();
    std::vector<StunMessage::TransactionID> due;
    for (const auto& [id, t] : transactions_) due.push_back(id);
    for (const auto& id : due) {
        auto found = transactions_.find(id);
        if (found == transactions_.end()) continue; // ended by an earlier completion of this round
        Transaction& t = found->second;
        auto n = t.attempts;
        auto interval = firstRetransmitNs << std::min<std::int64_t>(n - 1, 4);
        if (nowNs < t.sentNs || nowNs - t.sentNs < interval) continue;
        if (n < maxTransmissions) {
            t.attempts = n + 1;
            t.sentNs = nowNs;
            transmit(t);
        } else {
            complete(id, TurnError::timeout(StunMessage::name(t.message.method)));
        }
    }

    if (closed_ || !isAllocated()) return;
    if (nowNs - lastRefreshNs_ > allocationRefreshNs) {
        lastRefreshNs_ = nowNs;
        refresh(lifetime_);
    }
    if (nowNs - lastBindRefreshNs_ > channelRefreshNs) {
        lastBindRefreshNs_ = nowNs;
        for (const auto& [peer, channel] : channels_) {
            // A channel that is bound refreshes its permission with its ChannelBind; a peer left
            // on Send indications needs the permission refreshed on its own, or it lapses after
            // five minutes.
            if (!boundChannels_.contains(channel)) createPermission(peer);
            bind(channel, peer);
        }
    }
}

void TurnClient::followRelease(std::uint64_t graceNs) { mismatchGraceUntilNs_ = now() + graceNs; }

void TurnClient::close() {
    if (closed_) return;
    closed_ = true;
    // Every pending request ends here, once, before anything else is sent.
    auto pending = std::move(transactions_);
    transactions_.clear();
    for (auto& [id, t] : pending) {
        if (t.completion) t.completion(TurnError::closed(StunMessage::name(t.message.method)));
    }
    if (relayed_) {
        relayed_.reset();
        refresh(0);
    }
}

} // namespace ov
