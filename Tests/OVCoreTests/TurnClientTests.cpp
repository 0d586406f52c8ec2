#include "OVCore/TurnClient.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/ChannelData.hpp"
#include "Fixtures/Hex.hpp"

using namespace ov;
using Attr = StunMessage::Attr;
using Method = StunMessage::Method;
using Class = StunMessage::Class;
using TurnError = TurnClient::TurnError;

namespace {

const Endpoint server(0xC0000201, 3478);
const Endpoint relayedAddress(0xC0000201, 50000);
const Endpoint reflexive(0xCB007105, 40000);
const Endpoint peer1(0x0A000001, 9000), peer2(0x0A000002, 9000);
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t bootNs = 1000'000 * ms; // the clock counts from boot, well past 240 s

Bytes u32(std::uint32_t v) {
    ByteWriter w;
    w.u32(v);
    return std::move(w).data();
}

Bytes errorCode(int code) {
    return Bytes{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
}

// The TURN server's side of a unit test: records what the client sends, answers by hand, and owns
// the clock the client reads.
struct Harness {
    std::uint64_t nowNs = bootNs;
    std::vector<Bytes> sent;
    bool socketAccepts = true;
    TurnClient client;

    explicit Harness(std::optional<TurnClient::Credentials> credentials = TurnClient::Credentials{"user", "pass"})
        : client(
              server, std::move(credentials),
              [this](ByteView d, Endpoint to) {
                  EXPECT_EQ(to, server);
                  sent.emplace_back(d.begin(), d.end());
                  return socketAccepts;
              },
              [this] { return nowNs; }) {}

    StunMessage last() const { return StunMessage::decode(sent.back()); }
    // The distinct requests of a method, in the order first sent (retransmissions left out).
    std::vector<StunMessage> requests(Method method) const {
        std::vector<StunMessage> found;
        for (const auto& d : sent) {
            if (!StunMessage::isStun(d)) continue;
            auto m = StunMessage::decode(d);
            if (m.method != method || m.cls != Class::request) continue;
            if (std::ranges::none_of(found, [&](auto& f) { return f.transactionID == m.transactionID; })) found.push_back(m);
        }
        return found;
    }
    // Answers a request; with a key the answer carries MESSAGE-INTEGRITY.
    void answer(const StunMessage& request, Class cls, std::vector<StunMessage::Attribute> attributes = {},
                std::optional<Bytes> key = std::nullopt) {
        StunMessage response(request.method, cls, request.transactionID, std::move(attributes));
        auto wire = key ? response.encode(ByteView(*key), true) : response.encode(std::nullopt, true);
        EXPECT_EQ(client.handle(wire), std::nullopt);
    }
    void challenge(const StunMessage& request, const char* nonce = "nonce-1", const char* realm = "example.org") {
        std::vector<StunMessage::Attribute> attributes = {{0x0009, errorCode(401)}};
        if (realm) attributes.push_back({0x0014, test::bytes(realm)});
        if (nonce) attributes.push_back({0x0015, test::bytes(nonce)});
        answer(request, Class::error, attributes);
    }
    void advance(std::uint64_t ns) {
        nowNs += ns;
        client.tick();
    }
};

const Bytes key = StunMessage::longTermKey("user", "example.org", "pass");

StunMessage::Attribute xorAttr(Attr type, Endpoint e) { return {static_cast<std::uint16_t>(type), StunMessage::xorAddress(e)}; }

// Allocates through one 401 challenge.
void allocate(Harness& h) {
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    h.challenge(h.last());
    h.answer(h.last(), Class::success,
             {xorAttr(Attr::xorRelayedAddress, relayedAddress), xorAttr(Attr::xorMappedAddress, reflexive)}, key);
    ASSERT_TRUE(result);
    ASSERT_EQ(std::get<Endpoint>(*result), relayedAddress);
}

std::string errorText(const TurnClient::Result<Endpoint>& r) {
    auto* e = std::get_if<TurnError>(&r);
    return e ? e->description() : "no error";
}

} // namespace

TEST(TurnClient, ErrorTexts) {
    EXPECT_EQ(TurnError::rejected(486, "allocate").description(), "TURN allocate rejected (486)");
    EXPECT_EQ(TurnError::timeout("binding").description(), "TURN binding timed out");
    EXPECT_STREQ(TurnError::rejected(401, "allocate").what(), "rejected(401, \"allocate\")");
    EXPECT_STREQ(TurnError::timeout("binding").what(), "timeout(\"binding\")");
}

TEST(TurnClient, BindingGivesTheReflexiveAddress) {
    Harness h(std::nullopt);
    std::vector<TurnClient::Result<Endpoint>> results;
    h.client.binding([&](auto r) { results.push_back(r); });
    ASSERT_EQ(h.sent.size(), 1u);
    auto request = h.last();
    EXPECT_EQ(request.method, Method::binding);
    ASSERT_EQ(request.attributes.size(), 1u); // FINGERPRINT only
    EXPECT_EQ(request.attributes[0].type, 0x8028);
    h.answer(request, Class::success, {xorAttr(Attr::xorMappedAddress, reflexive)});
    h.answer(request, Class::success, {xorAttr(Attr::xorMappedAddress, reflexive)}); // a duplicate ends nothing
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<Endpoint>(results[0]), reflexive);
    EXPECT_EQ(h.client.mapped(), std::nullopt);

    h.client.binding([&](auto r) { results.push_back(r); });
    h.answer(h.last(), Class::success);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(errorText(results[1]), "TURN binding rejected (0)");
}

TEST(TurnClient, AllocateWithoutCredentialsFailsOnTheChallenge) {
    Harness h(std::nullopt);
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    h.challenge(h.last());
    ASSERT_TRUE(result);
    EXPECT_EQ(errorText(*result), "TURN allocate rejected (401)");
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(TurnClient, AllocateAnswersTheChallengeOnce) {
    Harness h;
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    auto first = h.last();
    EXPECT_EQ(first.attribute(Attr::requestedTransport), (Bytes{0x11, 0, 0, 0}));
    EXPECT_EQ(first.attribute(Attr::lifetime), u32(600));
    EXPECT_EQ(first.attribute(Attr::messageIntegrity), std::nullopt);
    h.challenge(first);
    ASSERT_EQ(h.sent.size(), 2u);
    auto retry = h.last();
    EXPECT_NE(retry.transactionID, first.transactionID);
    EXPECT_EQ(retry.string(Attr::username), "user");
    EXPECT_EQ(retry.string(Attr::realm), "example.org");
    EXPECT_EQ(retry.string(Attr::nonce), "nonce-1");
    ASSERT_GE(retry.attributes.size(), 2u);
    EXPECT_EQ(retry.attributes[retry.attributes.size() - 2].type, 0x0008);
    EXPECT_EQ(retry.attributes.back().type, 0x8028);
    EXPECT_TRUE(StunMessage::verifyIntegrity(h.sent.back(), key));
    EXPECT_FALSE(result);
    h.challenge(retry, "nonce-2");
    ASSERT_TRUE(result);
    EXPECT_EQ(errorText(*result), "TURN allocate rejected (401)");
    EXPECT_EQ(h.sent.size(), 2u);
}

TEST(TurnClient, StaleNonceKeepsTheKnownRealm) {
    Harness h;
    allocate(h);
    h.client.permit(peer1);
    auto permission = h.requests(Method::createPermission).back();
    StunMessage stale(permission.method, Class::error, permission.transactionID,
                      {{0x0009, errorCode(438)}, {0x0015, test::bytes("nonce-2")}});
    h.client.handle(stale.encode());
    auto again = h.requests(Method::createPermission).back();
    EXPECT_NE(again.transactionID, permission.transactionID);
    EXPECT_EQ(again.string(Attr::realm), "example.org");
    EXPECT_EQ(again.string(Attr::nonce), "nonce-2");
    EXPECT_EQ(again.xorAddress(Attr::xorPeerAddress), peer1);
    EXPECT_TRUE(StunMessage::verifyIntegrity(h.sent.back(), key));
}

TEST(TurnClient, ErrorWithoutCodeIsRejectedWithZero) {
    Harness h;
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    h.answer(h.last(), Class::error);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<TurnError>(*result), TurnError::rejected(0, "allocate"));
}

TEST(TurnClient, AllocateSuccessWithoutRelayedAddressFails) {
    Harness h(std::nullopt);
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    h.answer(h.last(), Class::success, {xorAttr(Attr::xorMappedAddress, reflexive)});
    ASSERT_TRUE(result);
    EXPECT_EQ(errorText(*result), "TURN allocate (no relayed address) rejected (0)");
    EXPECT_FALSE(h.client.isAllocated());
    EXPECT_EQ(h.client.mapped(), reflexive);
}

TEST(TurnClient, ForgedAuthenticatedSuccessIsIgnoredUntilTheTimeOut) {
    Harness h;
    std::optional<TurnClient::Result<Endpoint>> result;
    h.client.allocate([&](auto r) { result = r; });
    h.challenge(h.last());
    auto retry = h.last();
    h.answer(retry, Class::success, {xorAttr(Attr::xorRelayedAddress, relayedAddress)}, Bytes(16, 0xAA));
    h.answer(retry, Class::success, {xorAttr(Attr::xorRelayedAddress, relayedAddress)}); // no integrity at all
    EXPECT_FALSE(result);
    EXPECT_FALSE(h.client.isAllocated());
    for (int i = 0; i < 300 && !result; ++i) h.advance(50 * ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(errorText(*result), "TURN allocate timed out");
    EXPECT_EQ(h.requests(Method::allocate).size(), 2u);
    std::size_t transmissions = 0;
    for (const auto& d : h.sent) transmissions += StunMessage::decode(d).transactionID == retry.transactionID;
    EXPECT_EQ(transmissions, 6u);
}

TEST(TurnClient, UnansweredRequestsBackOffAndTimeOut) {
    Harness h(std::nullopt);
    const auto startNs = h.nowNs;
    std::optional<TurnClient::Result<Endpoint>> result;
    std::uint64_t endedNs = 0;
    h.client.binding([&](auto r) {
        result = r;
        endedNs = h.nowNs;
    });
    std::vector<std::uint64_t> sentAtMs = {0};
    std::size_t seen = 1;
    while (!result && h.nowNs - startNs < 20'000 * ms) {
        h.advance(50 * ms);
        if (h.sent.size() > seen) {
            seen = h.sent.size();
            sentAtMs.push_back((h.nowNs - startNs) / ms);
        }
    }
    EXPECT_EQ(sentAtMs, (std::vector<std::uint64_t>{0, 250, 750, 1750, 3750, 7750}));
    ASSERT_TRUE(result);
    EXPECT_EQ(errorText(*result), "TURN binding timed out");
    EXPECT_EQ((endedNs - startNs) / ms, 11750u);
    // Every retransmission is the same request.
    for (const auto& d : h.sent) EXPECT_EQ(d, h.sent.front());
}

TEST(TurnClient, PermitOpensOnePermissionAndOneChannelPerPeer) {
    Harness h;
    h.client.permit(peer1); // not allocated yet: nothing
    EXPECT_TRUE(h.sent.empty());
    allocate(h);
    h.client.permit(peer1);
    h.client.permit(peer1);
    h.client.permit(peer2);
    auto permissions = h.requests(Method::createPermission);
    auto binds = h.requests(Method::channelBind);
    ASSERT_EQ(permissions.size(), 2u);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(permissions[0].xorAddress(Attr::xorPeerAddress), peer1);
    EXPECT_EQ(binds[0].attribute(Attr::channelNumber), (Bytes{0x40, 0x00, 0, 0}));
    EXPECT_EQ(binds[1].attribute(Attr::channelNumber), (Bytes{0x40, 0x01, 0, 0}));
    EXPECT_EQ(binds[1].xorAddress(Attr::xorPeerAddress), peer2);
    EXPECT_EQ(h.client.channel(peer1), 0x4000);
    EXPECT_EQ(h.client.channel(peer2), 0x4001);
}

TEST(TurnClient, WrapUsesSendIndicationsUntilTheChannelIsBound) {
    Harness h;
    allocate(h);
    h.client.permit(peer1);
    const Bytes payload = {1, 2, 3, 4, 5};
    auto before = StunMessage::decode(h.client.wrap(payload, peer1));
    EXPECT_EQ(before.method, Method::send);
    EXPECT_EQ(before.cls, Class::indication);
    EXPECT_EQ(before.xorAddress(Attr::xorPeerAddress), peer1);
    EXPECT_EQ(before.attribute(Attr::data), payload);
    EXPECT_EQ(before.attributes.size(), 2u); // no integrity, no fingerprint

    h.answer(h.requests(Method::channelBind).back(), Class::success, {}, key);
    EXPECT_EQ(h.client.wrap(payload, peer1), ChannelData::encode(0x4000, payload));
    EXPECT_EQ(StunMessage::decode(h.client.wrap(payload, peer2)).method, Method::send);

    h.socketAccepts = false;
    EXPECT_FALSE(h.client.send(payload, peer1));
    h.socketAccepts = true;
    EXPECT_TRUE(h.client.send(payload, peer1));
    EXPECT_EQ(h.sent.back(), ChannelData::encode(0x4000, payload));
}

TEST(TurnClient, HandleUnwrapsPeerDataAndNothingElse) {
    Harness h;
    allocate(h);
    h.client.permit(peer1);
    auto frame = h.client.handle(ChannelData::encode(0x4000, Bytes{7, 8}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, std::pair(Bytes{7, 8}, peer1));
    EXPECT_EQ(h.client.handle(ChannelData::encode(0x4001, Bytes{7, 8})), std::nullopt);
    EXPECT_EQ(h.client.handle(test::hex("4000 0009 0102")), std::nullopt);

    StunMessage data(Method::data, Class::indication, StunMessage::newTransactionID());
    data.add(Attr::xorPeerAddress, StunMessage::xorAddress(peer2));
    auto withoutData = data.encode();
    EXPECT_EQ(h.client.handle(withoutData), std::nullopt);
    data.add(Attr::data, Bytes{9});
    EXPECT_EQ(h.client.handle(data.encode()), std::pair(Bytes{9}, peer2));
    EXPECT_EQ(h.client.handle(Bytes{1, 2, 3}), std::nullopt);
    StunMessage stray(Method::binding, Class::success, StunMessage::newTransactionID());
    EXPECT_EQ(h.client.handle(stray.encode()), std::nullopt);
}

TEST(TurnClient, RefreshesTheAllocationAndTheChannels) {
    Harness h;
    allocate(h);
    h.client.permit(peer1);
    h.answer(h.requests(Method::channelBind).back(), Class::success, {}, key);
    // The first tick after the allocation starts a channel round (the clock is far past 240 s).
    h.advance(50 * ms);
    EXPECT_EQ(h.requests(Method::channelBind).size(), 2u);
    EXPECT_EQ(h.requests(Method::createPermission).size(), 1u); // the bound channel refreshes it
    EXPECT_TRUE(h.requests(Method::refresh).empty());

    for (auto& b : h.requests(Method::channelBind)) h.answer(b, Class::success, {}, key);
    h.nowNs += 300'000 * ms;
    h.advance(50 * ms);
    auto refreshes = h.requests(Method::refresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].attribute(Attr::lifetime), u32(600));
    EXPECT_EQ(refreshes[0].string(Attr::username), "user");
    EXPECT_EQ(h.requests(Method::channelBind).size(), 3u);
}

TEST(TurnClient, PeerOnSendIndicationsKeepsItsPermission) {
    Harness h;
    allocate(h);
    h.client.permit(peer1);
    // The server keeps refusing the channel; data goes by Send indication.
    auto refuseBinds = [&] {
        for (auto& b : h.requests(Method::channelBind)) {
            StunMessage no(b.method, Class::error, b.transactionID, {{0x0009, errorCode(400)}});
            h.client.handle(no.encode());
        }
    };
    refuseBinds();
    EXPECT_FALSE(h.client.isBound(0x4000));
    for (int round = 0; round < 3; ++round) {
        h.nowNs += 241'000 * ms;
        h.advance(50 * ms);
        refuseBinds();
    }
    auto permissions = h.requests(Method::createPermission);
    ASSERT_EQ(permissions.size(), 1u + 3);
    for (auto& p : permissions) EXPECT_EQ(p.xorAddress(Attr::xorPeerAddress), peer1);
    EXPECT_EQ(StunMessage::decode(h.client.wrap(Bytes{1}, peer1)).method, Method::send);
}

TEST(TurnClient, CloseEndsEveryPendingRequestOnceAndReleasesTheAllocation) {
    Harness h;
    allocate(h);
    std::vector<TurnClient::Result<Endpoint>> ended;
    h.client.binding([&](auto r) { ended.push_back(r); });
    h.client.allocate([&](auto r) { ended.push_back(r); });
    h.client.close();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(std::get<TurnError>(ended[0]).kind(), TurnError::Kind::closed);
    EXPECT_EQ(std::get<TurnError>(ended[1]).kind(), TurnError::Kind::closed);
    EXPECT_FALSE(h.client.isAllocated());

    auto release = h.last();
    EXPECT_EQ(release.method, Method::refresh);
    EXPECT_EQ(release.attribute(Attr::lifetime), u32(0));
    EXPECT_TRUE(StunMessage::verifyIntegrity(h.sent.back(), key));
    EXPECT_TRUE(h.client.hasPending());
    // Nothing ends twice: not by answers, not by time-outs, not by another close.
    for (int i = 0; i < 300; ++i) h.advance(50 * ms);
    h.client.close();
    EXPECT_EQ(ended.size(), 2u);
    EXPECT_FALSE(h.client.hasPending());
    // A closed client starts nothing.
    h.client.binding([&](auto r) { ended.push_back(r); });
    EXPECT_EQ(ended.size(), 3u);
}

TEST(TurnClient, CloseWhenNotAllocatedSendsNothing) {
    Harness h;
    h.client.close();
    EXPECT_TRUE(h.sent.empty());
}
