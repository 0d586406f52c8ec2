// The TURN client and the transport against a real TURN server (coturn on 127.0.0.1).
#include <atomic>

#include <gtest/gtest.h>

#include "OVCore/ChannelData.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/StunMessage.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/TurnClient.hpp"
#include "OVCore/UDPSocket.hpp"
#include "Fixtures/Coturn.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/Recorder.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using Method = StunMessage::Method;
using Class = StunMessage::Class;

namespace {

const TurnClient::Credentials credentials{Coturn::user, Coturn::password};

struct Answer {
    Method method;
    Class cls;
    int code;
};
using Data = std::pair<Bytes, Endpoint>;
using EndpointResult = TurnClient::Result<Endpoint>;

class TurnServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.endpoint()) GTEST_FAIL() << "coturn: " << server.error() << "\n" << server.log();
    }
    void TearDown() override {
        if (HasFailure()) std::printf("coturn log:\n%s\n", server.log().c_str());
    }
    Endpoint turnServer() const { return *server.endpoint(); }

    Coturn server;
};

// A TURN client on a socket of its own, driven by the test: its clock can be moved forward, its
// ChannelBind requests can be held back, and every answer from the server is recorded.
class Client {
public:
    Client(Endpoint server, std::optional<TurnClient::Credentials> credentials)
        : socket(std::make_shared<UDPSocket>(0)) {
        client = std::make_shared<TurnClient>(
            server, std::move(credentials),
            [this](ByteView d, Endpoint to) {
                if (holdChannelBinds && StunMessage::isStun(d) &&
                    StunMessage::decode(d).method == Method::channelBind) {
                    return true;
                }
                return socket->send(d, to.sockaddr());
            },
            [this] { return OVClock::nowNs() + skewNs.load(); });
        socket->startReceiving(queue, [this](Bytes d, const sockaddr_in&) { receive(d); });
    }
    ~Client() {
        queue.sync([this] {
            client.reset();
            second.reset();
        });
    }

    void receive(const Bytes& d) {
        if (ChannelData::isChannelData(d)) channelFrames++;
        if (StunMessage::isStun(d)) {
            auto m = StunMessage::decode(d);
            if (m.cls == Class::indication && m.method == Method::data) dataIndications++;
            if (m.cls == Class::success || m.cls == Class::error) answers.add({m.method, m.cls, m.errorCode().value_or(0)});
        }
        if (auto r = client->handle(d)) data.add(std::move(*r));
        if (second) second->handle(d);
    }

    template <class F>
    auto run(F&& f) {
        return queue.sync(std::forward<F>(f));
    }
    // Starts an operation on the queue and ticks the client until it completes.
    EndpointResult call(void (TurnClient::*operation)(TurnClient::EndpointCompletion)) {
        auto inbox = std::make_shared<Recorder<EndpointResult>>();
        run([&] { ((*client).*operation)([inbox](EndpointResult r) { inbox->add(r); }); });
        for (int i = 0; i < 300 && inbox->size() == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            run([&] { client->tick(); });
        }
        auto got = inbox->waitFor(1, 0ms);
        if (got.empty()) return TurnClient::TurnError::timeout("test");
        return got[0];
    }
    // Waits until the server has answered a request of this method (success or error).
    std::optional<Answer> awaitAnswer(Method method, std::size_t skip = 0) {
        for (int i = 0; i < 100; ++i) {
            std::size_t seen = 0;
            for (auto& a : answers.waitFor(answers.size() + 1, 50ms)) {
                if (a.method == method && seen++ == skip) return a;
            }
            run([&] { client->tick(); });
        }
        return std::nullopt;
    }

    SerialQueue queue{"test.turn"};
    Recorder<Answer> answers;
    Recorder<Data> data;
    std::atomic<int> channelFrames{0}, dataIndications{0};
    std::atomic<std::uint64_t> skewNs{0};
    std::atomic<bool> holdChannelBinds{false};
    std::shared_ptr<UDPSocket> socket;
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<TurnClient> second; // another client on the same socket, when a test makes one
};

Endpoint localEndpoint(const UDPSocket& s) { return Endpoint(loopback, s.boundPort()); }

} // namespace

TEST_F(TurnServerTest, BindingGivesTheReflexiveAddress) {
    Client c(turnServer(), std::nullopt);
    auto result = c.call(&TurnClient::binding);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(result)) << std::get<TurnClient::TurnError>(result).what();
    EXPECT_EQ(std::get<Endpoint>(result), localEndpoint(*c.socket));
}

TEST_F(TurnServerTest, AllocateMeetsTheChallengeAndSucceeds) {
    Client c(turnServer(), credentials);
    auto result = c.call(&TurnClient::allocate);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(result)) << std::get<TurnClient::TurnError>(result).what();
    auto relayed = std::get<Endpoint>(result);
    EXPECT_EQ(relayed.ip, loopback);
    EXPECT_NE(relayed.port, 0);
    EXPECT_EQ(c.run([&] { return c.client->mapped(); }), localEndpoint(*c.socket));
    auto first = c.awaitAnswer(Method::allocate);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cls, Class::error);
    EXPECT_EQ(first->code, 401);
}

TEST_F(TurnServerTest, WrongPasswordIsRejected) {
    Client c(turnServer(), TurnClient::Credentials{Coturn::user, "wrong"});
    auto result = c.call(&TurnClient::allocate);
    ASSERT_TRUE(std::holds_alternative<TurnClient::TurnError>(result));
    EXPECT_EQ(std::get<TurnClient::TurnError>(result).description(), "TURN allocate rejected (401)");
}

TEST_F(TurnServerTest, ChannelDataCrossesTheRelayBothWays) {
    Client c(turnServer(), credentials);
    auto relayed = std::get<Endpoint>(c.call(&TurnClient::allocate));
    LoopbackPeer peer;
    c.run([&] { c.client->permit(peer.endpoint()); });
    auto permission = c.awaitAnswer(Method::createPermission);
    auto bound = c.awaitAnswer(Method::channelBind);
    ASSERT_TRUE(permission && bound);
    EXPECT_EQ(permission->cls, Class::success);
    EXPECT_EQ(bound->cls, Class::success);
    ASSERT_TRUE(c.run([&] { return c.client->isBound(0x4000); }));

    const Bytes out = {'t', 'o', ' ', 'p', 'e', 'e', 'r'};
    EXPECT_TRUE(c.run([&] { return c.client->send(out, peer.endpoint()); }));
    auto atPeer = peer.receive();
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->first, out);
    EXPECT_EQ(atPeer->second, relayed);

    const Bytes back = {'b', 'a', 'c', 'k'};
    peer.sendTo(back, relayed);
    auto got = c.data.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Data(back, peer.endpoint()));
    EXPECT_EQ(c.channelFrames, 1);
    EXPECT_EQ(c.dataIndications, 0);
}

TEST_F(TurnServerTest, SendAndDataIndicationsCrossTheRelayWithoutAChannel) {
    Client c(turnServer(), credentials);
    c.holdChannelBinds = true;
    auto relayed = std::get<Endpoint>(c.call(&TurnClient::allocate));
    LoopbackPeer peer;
    c.run([&] { c.client->permit(peer.endpoint()); });
    ASSERT_TRUE(c.awaitAnswer(Method::createPermission));

    const Bytes out = {'s', 'e', 'n', 'd'};
    EXPECT_TRUE(c.run([&] { return c.client->send(out, peer.endpoint()); }));
    auto atPeer = peer.receive();
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->first, out);
    EXPECT_EQ(atPeer->second, relayed);

    const Bytes back = {'d', 'a', 't', 'a'};
    peer.sendTo(back, relayed);
    auto got = c.data.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Data(back, peer.endpoint()));
    EXPECT_EQ(c.dataIndications, 1);
    EXPECT_EQ(c.channelFrames, 0);
}

TEST_F(TurnServerTest, RefreshesSucceed) {
    Client c(turnServer(), credentials);
    std::get<Endpoint>(c.call(&TurnClient::allocate));
    LoopbackPeer peer;
    c.run([&] { c.client->permit(peer.endpoint()); });
    ASSERT_TRUE(c.awaitAnswer(Method::channelBind));

    // Five minutes on: the allocation and the channel are refreshed, and the server agrees.
    c.skewNs = 301'000'000'000;
    c.run([&] { c.client->tick(); });
    auto refresh = c.awaitAnswer(Method::refresh);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->cls, Class::success) << refresh->code;
    auto rebind = c.awaitAnswer(Method::channelBind, 1);
    ASSERT_TRUE(rebind);
    EXPECT_EQ(rebind->cls, Class::success) << rebind->code;

    const Bytes still = {1, 2, 3};
    EXPECT_TRUE(c.run([&] { return c.client->send(still, peer.endpoint()); }));
    auto atPeer = peer.receive();
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->first, still);
}

TEST_F(TurnServerTest, ASecondAllocationOnTheSameSocketWithoutReleaseIsAMismatch) {
    // What the transport's replacement avoids: the server still holds the first allocation.
    Client c(turnServer(), credentials);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(c.call(&TurnClient::allocate)));
    auto inbox = std::make_shared<Recorder<EndpointResult>>();
    c.run([&] {
        c.second = std::make_shared<TurnClient>(turnServer(), credentials, [&](ByteView d, Endpoint to) {
            return c.socket->send(d, to.sockaddr());
        });
        c.second->allocate([inbox](EndpointResult r) { inbox->add(r); });
    });
    auto got = inbox->waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<TurnClient::TurnError>(got[0]), TurnClient::TurnError::rejected(437, "allocate"));
}

class TransportServerTest : public TurnServerTest {
protected:
    void SetUp() override {
        TurnServerTest::SetUp();
        transport->start([this](Bytes payload, PeerPath path) { delivered.add({std::move(payload), path}); });
    }
    void TearDown() override {
        TurnServerTest::TearDown();
        queue.sync([this] { transport.reset(); });
    }
    EndpointResult await(std::function<void(TurnClient::EndpointCompletion)> start) {
        auto inbox = std::make_shared<Recorder<EndpointResult>>();
        queue.sync([&] { start([inbox](EndpointResult r) { inbox->add(r); }); });
        auto got = inbox->waitFor(1, 15s);
        if (got.empty()) return TurnClient::TurnError::timeout("test");
        return got[0];
    }

    SerialQueue queue{"test.transport"};
    Recorder<std::pair<Bytes, PeerPath>> delivered;
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
    std::shared_ptr<Transport> transport = Transport::make(socket, queue);
};

TEST_F(TransportServerTest, CarriesTurnAndDirectPathsSideBySide) {
    auto turn = queue.sync([&] { return transport->makeTurn(turnServer(), credentials); });
    auto relayed = await([&](auto done) { turn->allocate(done); });
    ASSERT_TRUE(std::holds_alternative<Endpoint>(relayed));
    auto mapped = await([&](auto done) { turn->binding(done); });
    ASSERT_TRUE(std::holds_alternative<Endpoint>(mapped));
    EXPECT_EQ(std::get<Endpoint>(mapped), Endpoint(loopback, transport->port()));

    LoopbackPeer peer;
    queue.sync([&] { turn->permit(peer.endpoint()); });
    const Bytes hello = {'O', 'V', 1, 0x16, 9};
    EXPECT_TRUE(queue.sync([&] { return transport->send(hello, PeerPath::turn(peer.endpoint())); }));
    auto atPeer = peer.receive();
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->first, hello);
    EXPECT_EQ(atPeer->second, std::get<Endpoint>(relayed));

    peer.sendTo(Bytes{1}, std::get<Endpoint>(relayed));
    peer.sendTo(Bytes{2}, Endpoint(loopback, transport->port()));
    auto got = delivered.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    std::map<Bytes, PeerPath> byPayload(got.begin(), got.end());
    EXPECT_EQ(byPayload.at(Bytes{1}), PeerPath::turn(peer.endpoint()));
    EXPECT_EQ(byPayload.at(Bytes{2}), PeerPath::direct(peer.endpoint()));
}

TEST_F(TransportServerTest, AReconnectAllocatesAgainOnTheSameSocket) {
    auto first = queue.sync([&] { return transport->makeTurn(turnServer(), credentials); });
    ASSERT_TRUE(std::holds_alternative<Endpoint>(await([&](auto done) { first->allocate(done); })));
    // A request still pending when the client is replaced ends once, as closed.
    auto pending = std::make_shared<Recorder<EndpointResult>>();
    auto second = queue.sync([&] {
        first->binding([pending](EndpointResult r) { pending->add(r); });
        return transport->makeTurn(turnServer(), credentials);
    });
    auto relayed = await([&](auto done) { second->allocate(done); });
    ASSERT_TRUE(std::holds_alternative<Endpoint>(relayed)) << std::get<TurnClient::TurnError>(relayed).what();
    EXPECT_EQ(queue.sync([&] { return transport->turn(); }), second);

    std::this_thread::sleep_for(200ms);
    auto ended = pending->waitFor(1, 0ms);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<TurnClient::TurnError>(ended[0]), TurnClient::TurnError::closed("binding"));
    // The old client is answered and let go of; the new one works.
    LoopbackPeer peer;
    queue.sync([&] { second->permit(peer.endpoint()); });
    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{5}, PeerPath::turn(peer.endpoint())); }));
    auto atPeer = peer.receive();
    ASSERT_TRUE(atPeer);
    EXPECT_EQ(atPeer->second, std::get<Endpoint>(relayed));
}
