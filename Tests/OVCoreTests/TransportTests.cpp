#include "OVCore/Transport.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "OVCore/ChannelData.hpp"
#include "OVCore/StunMessage.hpp"
#include "OVCore/Wire.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/Recorder.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using Method = StunMessage::Method;
using Class = StunMessage::Class;
using Attr = StunMessage::Attr;

namespace {

using Delivered = std::pair<Bytes, PeerPath>;
const Bytes hello = Wire(Wire::ClientHello{Bytes(32, 7)}).encode();

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        transport->start([this](Bytes payload, PeerPath path) { delivered.add({std::move(payload), path}); });
    }
    void TearDown() override {
        queue.sync([this] { transport.reset(); });
    }
    Endpoint local() const { return Endpoint(loopback, socket->boundPort()); }

    // The next request of a method that the fake TURN server receives (retransmissions of
    // earlier ones are skipped).
    std::optional<StunMessage> nextRequest(LoopbackPeer& server, Method method) {
        for (int i = 0; i < 50; ++i) {
            auto got = server.receive(200ms);
            if (!got) return std::nullopt;
            if (!StunMessage::isStun(got->first)) continue;
            auto m = StunMessage::decode(got->first);
            if (m.method == method && m.cls == Class::request && !seen.contains(m.transactionID)) {
                seen.insert(m.transactionID);
                return m;
            }
        }
        return std::nullopt;
    }
    static Bytes success(const StunMessage& request, std::vector<StunMessage::Attribute> attributes = {}) {
        return StunMessage(request.method, Class::success, request.transactionID, std::move(attributes)).encode();
    }

    SerialQueue queue{"test.transport"};
    Recorder<Delivered> delivered;
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
    std::shared_ptr<Transport> transport = Transport::make(socket, queue);
    std::set<StunMessage::TransactionID> seen;
};

} // namespace

TEST_F(TransportTest, WithoutTurnOrRendezvousEverythingIsDirect) {
    LoopbackPeer a, b;
    a.sendTo(hello, local());
    b.sendTo(Bytes{1, 2, 3}, local());
    a.sendTo(Wire(Wire::Relay{42, hello}).encode(), local());
    auto got = delivered.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Delivered(hello, PeerPath::direct(a.endpoint())));
    EXPECT_EQ(got[1], Delivered(Bytes({1, 2, 3}), PeerPath::direct(b.endpoint())));
    EXPECT_EQ(got[2], Delivered(Wire(Wire::Relay{42, hello}).encode(), PeerPath::direct(a.endpoint())));

    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{9}, PeerPath::direct(a.endpoint())); }));
    auto atA = a.receive();
    ASSERT_TRUE(atA);
    EXPECT_EQ(*atA, std::pair(Bytes{9}, local()));
    // The socket's own answer: Linux refuses UDP to port 0.
    EXPECT_FALSE(queue.sync([&] { return transport->send(Bytes{9}, PeerPath::direct(Endpoint(loopback, 0))); }));
    EXPECT_EQ(transport->port(), socket->boundPort());
}

TEST_F(TransportTest, RelayDatagramsAreUnwrappedOnlyFromTheRendezvousServer) {
    LoopbackPeer server, stranger;
    queue.sync([&] { transport->rendezvous = server.endpoint(); });
    const Bytes wrapped = Wire(Wire::Relay{42, hello}).encode();
    server.sendTo(wrapped, local());
    stranger.sendTo(wrapped, local());
    auto got = delivered.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Delivered(hello, PeerPath::relay(server.endpoint(), 42)));
    EXPECT_EQ(got[1], Delivered(wrapped, PeerPath::direct(stranger.endpoint())));

    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{5, 6}, got[0].second); }));
    auto atServer = server.receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(Wire::decode(atServer->first), Wire(Wire::Relay{42, Bytes{5, 6}}));
}

TEST_F(TransportTest, TurnTrafficIsTakenApartByTheTurnClient) {
    LoopbackPeer turnServer, samePortElsewhere;
    const Endpoint hostPeer(0x0A000001, 9000);
    const Endpoint relayed(loopback, 50000);
    auto turn = queue.sync([&] { return transport->makeTurn(turnServer.endpoint(), std::nullopt); });

    auto allocated = std::make_shared<Recorder<TurnClient::Result<Endpoint>>>();
    queue.sync([&] { turn->allocate([allocated](auto r) { allocated->add(r); }); });
    auto allocate = nextRequest(turnServer, Method::allocate);
    ASSERT_TRUE(allocate);
    turnServer.sendTo(success(*allocate, {{0x0016, StunMessage::xorAddress(relayed)}}), local());
    ASSERT_EQ(allocated->waitFor(1).size(), 1u);

    queue.sync([&] { turn->permit(hostPeer); });
    ASSERT_TRUE(nextRequest(turnServer, Method::createPermission));
    auto bind = nextRequest(turnServer, Method::channelBind);
    ASSERT_TRUE(bind);
    // Before the channel is bound a send goes out as a Send indication.
    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{1}, PeerPath::turn(hostPeer)); }));
    auto indication = turnServer.receive();
    ASSERT_TRUE(indication);
    EXPECT_EQ(StunMessage::decode(indication->first).method, Method::send);
    turnServer.sendTo(success(*bind), local());

    // Nothing of the TURN signalling reaches the owner; peer data does, on a turn path.
    turnServer.sendTo(success(StunMessage(Method::binding, Class::request, StunMessage::newTransactionID())), local());
    turnServer.sendTo(ChannelData::encode(0x4000, hello), local());
    auto got = delivered.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Delivered(hello, PeerPath::turn(hostPeer)));

    // The TURN server's address with another port is a peer like any other.
    samePortElsewhere.sendTo(ChannelData::encode(0x4000, hello), local());
    got = delivered.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Delivered(ChannelData::encode(0x4000, hello), PeerPath::direct(samePortElsewhere.endpoint())));

    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{2, 3}, PeerPath::turn(hostPeer)); }));
    std::optional<std::pair<Bytes, Endpoint>> frame;
    for (int i = 0; i < 20 && (!frame || !ChannelData::isChannelData(frame->first)); ++i) frame = turnServer.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, ChannelData::encode(0x4000, Bytes{2, 3}));
}

TEST_F(TransportTest, TurnPathWithoutTurnClientSendsNothing) {
    LoopbackPeer anyone;
    EXPECT_FALSE(queue.sync([&] { return transport->send(Bytes{1}, PeerPath::turn(anyone.endpoint())); }));
    EXPECT_FALSE(anyone.receive(100ms));
}

TEST_F(TransportTest, TurnPathReportsTheSocketsResult) {
    const Endpoint peer(0x0A000001, 9000);
    queue.sync([&] { transport->makeTurn(Endpoint(loopback, 0), std::nullopt); }); // a server Linux will not send to
    EXPECT_FALSE(queue.sync([&] { return transport->send(Bytes{1}, PeerPath::turn(peer)); }));
    LoopbackPeer turnServer;
    queue.sync([&] { transport->makeTurn(turnServer.endpoint(), std::nullopt); });
    EXPECT_TRUE(queue.sync([&] { return transport->send(Bytes{1}, PeerPath::turn(peer)); }));
    EXPECT_TRUE(turnServer.receive());
}

TEST_F(TransportTest, OnlyTheNewestTurnClientIsTicked) {
    LoopbackPeer turnServer;
    auto ended = std::make_shared<Recorder<TurnClient::Result<Endpoint>>>();
    auto first = queue.sync([&] {
        auto client = transport->makeTurn(turnServer.endpoint(), std::nullopt);
        client->binding([ended](auto r) { ended->add(r); });
        return client;
    });
    auto firstRequest = nextRequest(turnServer, Method::binding);
    ASSERT_TRUE(firstRequest);
    auto second = queue.sync([&] {
        auto client = transport->makeTurn(turnServer.endpoint(), std::nullopt);
        client->binding([](auto) {});
        return client;
    });
    ASSERT_EQ(ended->waitFor(1).size(), 1u);
    EXPECT_EQ(std::get<TurnClient::TurnError>(ended->waitFor(1)[0]), TurnClient::TurnError::closed("binding"));

    // Over the next second: the second client's request comes again (250 and 750 ms), the
    // first one's never.
    std::map<StunMessage::TransactionID, int> transmissions;
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto got = turnServer.receive(100ms)) transmissions[StunMessage::decode(got->first).transactionID]++;
    }
    EXPECT_EQ(transmissions.count(firstRequest->transactionID), 0u);
    ASSERT_EQ(transmissions.size(), 1u);
    EXPECT_GE(transmissions.begin()->second, 2);
    EXPECT_EQ(queue.sync([&] { return transport->turn(); }), second);
}

TEST_F(TransportTest, DatagramsAfterTheTransportIsGoneAreDropped) {
    queue.sync([&] { transport.reset(); });
    LoopbackPeer a;
    a.sendTo(hello, local());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delivered.size(), 0u);
}
