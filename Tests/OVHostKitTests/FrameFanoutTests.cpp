#include "OVHostKit/FrameFanout.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/TestViewer.hpp"
#include "OVHostKit/HostService.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

const std::string pin = "482913";

HostIdentity fixedHostKey() { return HostIdentity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42))); }

// The fragments of one frame: `data` data fragments (of 1100 bytes, the last shorter) and, with
// fecGroup, their parity fragments.
std::vector<VideoFragmentPacket> frame(std::uint32_t id, int data, int fecGroup = 0) {
    Bytes payload(static_cast<std::size_t>(data - 1) * maxVideoChunk + 400, static_cast<std::uint8_t>(id));
    return packetizeVideoFrame(id, VideoCodec::h264, id == 1, fecGroup, 1, 2, 3, payload);
}

// A started service on a loopback socket, with a controller and two watchers signed in.
class FrameFanoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = HostService::make(socket, fixedHostKey(), std::nullopt, pin, [this] { return nowNs.load(); });
        service->log = [](const std::string&) {};
        service->maxWatchers = 2;
        service->start();
        for (int i = 0; i < 3; ++i) {
            viewers.push_back(std::make_unique<TestViewer>(Endpoint(0x7F000001, socket->boundPort())));
            ASSERT_TRUE(viewers.back()->handshake());
            auto result = viewers.back()->signIn(pin);
            ASSERT_TRUE(result && result->ok);
        }
        ASSERT_EQ(service->queue().sync([&] { return service->watchers().size(); }), 2u);
    }
    void TearDown() override { service->stop(); }

    TestViewer& controller() { return *viewers[0]; }
    // Sends the frame and waits for its completion: the sealed bytes handed to the paths.
    std::int64_t send(std::vector<VideoFragmentPacket> packets, std::uint32_t id) {
        std::promise<std::int64_t> done;
        service->sendFrame(id, std::move(packets), [&](std::int64_t bytes) { done.set_value(bytes); });
        auto result = done.get_future();
        EXPECT_EQ(result.wait_for(3s), std::future_status::ready);
        return result.get();
    }
    // The next video packets the viewer gets, as encoded packets, until a pong (so that nothing
    // sent before the ping's answer is missed) or n of them.
    static std::vector<Bytes> videoUntilPong(TestViewer& v) {
        v.send(Packet::Ping{77});
        std::vector<Bytes> got;
        while (auto packet = v.receive()) {
            if (packet->as<Packet::Pong>()) break;
            if (packet->as<Packet::Video>()) got.push_back(packet->encode());
        }
        return got;
    }
    static std::vector<Bytes> encoded(const std::vector<VideoFragmentPacket>& packets) {
        std::vector<Bytes> list;
        for (const auto& p : packets) list.push_back(p.packet);
        return list;
    }

    std::atomic<std::uint64_t> nowNs{1'000'000'000'000};
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
    std::shared_ptr<HostService> service;
    std::vector<std::unique_ptr<TestViewer>> viewers;
};

TEST_F(FrameFanoutTest, TheControllerAndEachWatcherGetEveryFragmentSealedForThem) {
    auto packets = frame(1, 8, 4); // 8 data and 2 parity fragments
    ASSERT_EQ(packets.size(), 10u);
    std::int64_t expected = 0;
    for (const auto& p : packets) expected += 3 * static_cast<std::int64_t>(p.packet.size() + SecureChannel::overhead);

    EXPECT_EQ(send(packets, 1), expected);
    for (auto& v : viewers) EXPECT_EQ(videoUntilPong(*v), encoded(packets));
}

TEST_F(FrameFanoutTest, WithoutAControllerNothingIsSentKeptOrCompleted) {
    service->disconnect(0);
    bool completed = false;
    service->sendFrame(1, frame(1, 3), [&](std::int64_t) { completed = true; });
    service->sendToAll(Packet::KeyframeRequest{});
    service->sendToClient(Packet::KeyframeRequest{});
    EXPECT_FALSE(service->queue().sync([&] { return completed || service->fanout().isCached(1); }));
}

TEST_F(FrameFanoutTest, SinglePacketsGoToTheControllerOrToEveryone) {
    service->sendToClient(Packet::HostState{true});
    service->sendToAll(Packet::Audio{5, 0, Bytes{1, 2, 3}});
    auto first = controller().receive();
    ASSERT_TRUE(first && first->as<Packet::HostState>());
    for (auto& v : viewers) {
        auto audio = v->receiveOf<Packet::Audio>();
        EXPECT_TRUE(audio) << "viewer " << (&v - &viewers[0]);
    }
    // The watchers got no host state: their next packet is the answer to a ping.
    for (std::size_t i = 1; i < viewers.size(); ++i) {
        viewers[i]->send(Packet::Ping{9});
        auto next = viewers[i]->receive();
        EXPECT_TRUE(next && next->as<Packet::Pong>()) << i;
    }
}

struct NackCase {
    const char* name;
    std::vector<std::uint16_t> indices;
    std::vector<std::uint16_t> resent;
};

TEST_F(FrameFanoutTest, ANackIsAnsweredFromTheCacheToTheAskerAlone) {
    auto packets = frame(1, 4, 4); // indices 0-3 data, 4 parity
    send(packets, 1);
    send(frame(2, 40), 2); // credit for the resends asked below
    for (auto& v : viewers) videoUntilPong(*v);
    const NackCase cases[] = {
        {"listed and unknown indices", {3, 999}, {3}},
        {"the whole frame", {}, {0, 1, 2, 3, 4}},
        {"in the order asked", {4, 0}, {4, 0}},
    };
    for (std::size_t asker = 0; asker < viewers.size(); ++asker) {
        for (const auto& c : cases) {
            viewers[asker]->send(Packet::Nack{1, c.indices});
            std::vector<Bytes> expected;
            for (auto index : c.resent) expected.push_back(packets[index].packet);
            EXPECT_EQ(videoUntilPong(*viewers[asker]), expected) << c.name << ", viewer " << asker;
            EXPECT_EQ(service->takeRetransmitted(), static_cast<std::int64_t>(c.resent.size())) << c.name;
        }
    }
    EXPECT_EQ(service->takeRetransmitted(), 0);
    for (auto& v : viewers) EXPECT_TRUE(videoUntilPong(*v).empty());
}

TEST_F(FrameFanoutTest, AFrameOlderThanTheCacheIsNotResent) {
    for (std::uint32_t id = 1; id <= FrameFanout::keepFrames + 1; ++id) send(frame(id, 1), id);
    for (auto& v : viewers) ASSERT_EQ(videoUntilPong(*v).size(), FrameFanout::keepFrames + 1);
    EXPECT_FALSE(service->queue().sync([&] { return service->fanout().isCached(1); }));

    controller().send(Packet::Nack{1, {}});
    controller().send(Packet::Nack{1, {0}});
    EXPECT_TRUE(videoUntilPong(controller()).empty());
    controller().send(Packet::Nack{2, {0}});
    EXPECT_EQ(videoUntilPong(controller()).size(), 1u);
    EXPECT_EQ(service->takeRetransmitted(), 1);
}

TEST_F(FrameFanoutTest, ANackFloodGetsAtMostAQuarterOfTheFragmentsSentToTheAsker) {
    auto packets = frame(1, 40);
    send(packets, 1);
    for (auto& v : viewers) videoUntilPong(*v);
    for (int i = 0; i < 30; ++i) viewers[1]->send(Packet::Nack{1, {}});
    const auto budget = packets.size() / FrameFanout::fragmentsPerResend; // 10
    EXPECT_EQ(videoUntilPong(*viewers[1]).size(), budget);
    EXPECT_EQ(service->takeRetransmitted(), static_cast<std::int64_t>(budget));
    EXPECT_EQ(service->queue().sync([&] { return service->fanout().droppedResends(); }), 30 * packets.size() - budget);

    // The flood cost the other viewers nothing, and the next frame earns the asker new credit.
    controller().send(Packet::Nack{1, {0, 1}});
    EXPECT_EQ(videoUntilPong(controller()).size(), 2u);
    send(frame(2, 3), 2);
    viewers[1]->send(Packet::Nack{2, {0}});
    EXPECT_EQ(videoUntilPong(*viewers[1]).size(), 3u) << "three fragments earn no resend";
    send(frame(3, 1), 3);
    viewers[1]->send(Packet::Nack{2, {0}});
    EXPECT_EQ(videoUntilPong(*viewers[1]).size(), 2u); // frame 3 and the resend its fourth fragment earned
}

TEST_F(FrameFanoutTest, FramesSentBeforeAViewersKeyframeRequestAreNotResentToIt) {
    send(frame(1, 40), 1);
    send(frame(2, 4), 2);
    for (auto& v : viewers) videoUntilPong(*v);
    controller().send(Packet::KeyframeRequest{});
    controller().send(Packet::Nack{2, {}});
    controller().send(Packet::Nack{1, {0}});
    EXPECT_TRUE(videoUntilPong(controller()).empty());
    EXPECT_EQ(service->queue().sync([&] { return service->fanout().supersededResends(); }), 5u);

    // A watcher that asked for nothing still gets its resends, and so does the asker for a newer frame.
    viewers[1]->send(Packet::Nack{2, {0, 1}});
    EXPECT_EQ(videoUntilPong(*viewers[1]).size(), 2u);
    send(frame(3, 2), 3);
    videoUntilPong(controller());
    controller().send(Packet::Nack{3, {1}});
    EXPECT_EQ(videoUntilPong(controller()).size(), 1u);
    EXPECT_EQ(service->takeRetransmitted(), 3);
}

TEST_F(FrameFanoutTest, AViewerThatStartsANewHandshakeGetsNoFramesUntilItSignsInAgain) {
    controller().newHandshake();
    ASSERT_TRUE(controller().handshake());
    auto packets = frame(1, 2);
    send(packets, 1);
    EXPECT_EQ(videoUntilPong(*viewers[1]), encoded(packets));
    ASSERT_TRUE(controller().signIn(pin));
    EXPECT_TRUE(videoUntilPong(controller()).empty());
    send(frame(2, 2), 2);
    EXPECT_EQ(videoUntilPong(controller()).size(), 2u);
}

} // namespace
