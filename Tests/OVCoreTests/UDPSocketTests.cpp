#include "OVCore/UDPSocket.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "OVCore/SerialQueue.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;

namespace {

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

int kernelLimit(const char* file) {
    std::ifstream in(file);
    int value = 0;
    in >> value;
    return value;
}

using Received = std::pair<Bytes, Endpoint>;

} // namespace

TEST(UDPSocket, PortZeroGetsASystemChosenPort) {
    UDPSocket socket(0);
    EXPECT_NE(socket.boundPort(), 0);
}

TEST(UDPSocket, TakenPortFailsWithBindAndLeavesTheOwnerItsTraffic) {
    SerialQueue queue("test.taken");
    UDPSocket owner(0);
    auto port = owner.boundPort();
    Recorder<Received> inbox;
    owner.startReceiving(queue, [&](Bytes d, const sockaddr_in& from) { inbox.add({std::move(d), Endpoint(from)}); });

    auto before = openDescriptors();
    try {
        UDPSocket second(port);
        FAIL() << "a second socket bound the taken port " << port;
    } catch (const SocketError& e) {
        EXPECT_EQ(e.kind(), SocketError::Kind::bind);
        EXPECT_EQ(e.code(), EADDRINUSE);
        EXPECT_EQ(std::string(e.what()), "bind(" + std::to_string(EADDRINUSE) + ")");
    }
    EXPECT_EQ(openDescriptors(), before) << "the failed socket's descriptor leaked";

    // The fall-back the host makes: a port of the system's choosing.
    UDPSocket fallback(0);
    EXPECT_NE(fallback.boundPort(), 0);
    EXPECT_NE(fallback.boundPort(), port);

    LoopbackPeer peer;
    for (std::uint8_t i = 0; i < 5; ++i) peer.sendTo(Bytes{i}, Endpoint(loopback, port));
    auto got = inbox.waitFor(5);
    ASSERT_EQ(got.size(), 5u) << "the taken port's datagrams went elsewhere";
}

struct BufferCase {
    const char* name;
    int largestAccepted; // the kernel refuses anything above this
    int expected;
    std::vector<int> offered;
};

TEST(UDPSocket, BufferSizeIsTheLargestTheKernelAccepts) {
    const BufferCase cases[] = {
        {"all accepted", 1 << 30, 8 << 20, {8 << 20}},
        {"8 MiB refused", 4 << 20, 4 << 20, {8 << 20, 4 << 20}},
        {"only 2 MiB", 2 << 20, 2 << 20, {8 << 20, 4 << 20, 2 << 20}},
        {"all refused", 1 << 20, 0, {8 << 20, 4 << 20, 2 << 20}},
    };
    for (const auto& c : cases) {
        std::vector<int> offered;
        int chosen = UDPSocket::chooseBufferSize([&](int bytes) {
            offered.push_back(bytes);
            return bytes <= c.largestAccepted;
        });
        EXPECT_EQ(chosen, c.expected) << c.name;
        EXPECT_EQ(offered, c.offered) << c.name;
    }
}

TEST(UDPSocket, RealBuffersAreEnlarged) {
    UDPSocket socket(0);
    // Without CAP_NET_ADMIN the kernel's limits cap what we get; it reports twice the size.
    int receiveFloor = 2 * std::min(2 << 20, kernelLimit("/proc/sys/net/core/rmem_max"));
    int sendFloor = 2 * std::min(2 << 20, kernelLimit("/proc/sys/net/core/wmem_max"));
    EXPECT_GE(socket.receiveBufferSize(), receiveFloor);
    EXPECT_GE(socket.sendBufferSize(), sendFloor);
    std::printf("granted: receive %d, send %d bytes (as the kernel reports them)\n", socket.receiveBufferSize(),
                socket.sendBufferSize());
}

struct RetryCase {
    const char* name;
    std::vector<int> failures; // errno of each failed attempt, then success (unless forever)
    bool forever;              // the last failure repeats for good
    bool expected;
    int attempts;
};

TEST(UDPSocket, SendRetriesOnlyWhileTheKernelIsOutOfBuffers) {
    const RetryCase cases[] = {
        {"at once", {}, false, true, 1},
        {"ENOBUFS twice", {ENOBUFS, ENOBUFS}, false, true, 3},
        {"EAGAIN then EWOULDBLOCK", {EAGAIN, EWOULDBLOCK}, false, true, 3},
        {"ENOBUFS for good", {ENOBUFS}, true, false, UDPSocket::maxSendAttempts},
        {"EAGAIN for good", {EAGAIN}, true, false, UDPSocket::maxSendAttempts},
        {"EHOSTUNREACH", {EHOSTUNREACH}, true, false, 1},
        {"ENOBUFS then EHOSTUNREACH", {ENOBUFS, EHOSTUNREACH}, true, false, 2},
    };
    const std::size_t length = 100;
    for (const auto& c : cases) {
        int attempts = 0;
        bool sent = UDPSocket::sendWithRetry(
            [&]() -> ssize_t {
                auto i = static_cast<std::size_t>(attempts++);
                if (i < c.failures.size() || (c.forever && !c.failures.empty())) {
                    errno = c.failures[std::min(i, c.failures.size() - 1)];
                    return -1;
                }
                return static_cast<ssize_t>(length);
            },
            length);
        EXPECT_EQ(sent, c.expected) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
    // A short count is not a success and is not retried.
    int attempts = 0;
    EXPECT_FALSE(UDPSocket::sendWithRetry([&]() -> ssize_t { return ++attempts, 10; }, length));
    EXPECT_EQ(attempts, 1);
}

TEST(UDPSocket, SendReportsARealFailure) {
    UDPSocket socket(0);
    // Linux refuses UDP to port 0 with EINVAL, which is no reason to retry.
    EXPECT_FALSE(socket.send(Bytes{1, 2, 3}, Endpoint(loopback, 0).sockaddr()));
    LoopbackPeer peer;
    EXPECT_TRUE(socket.send(Bytes{1, 2, 3}, peer.endpoint().sockaddr()));
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (Bytes{1, 2, 3}));
    EXPECT_EQ(got->second.port, socket.boundPort());
}

TEST(UDPSocket, DatagramsQueuedBeforeReceivingArriveInOrderWithTheirSenders) {
    SerialQueue queue("test.order");
    UDPSocket socket(0);
    Endpoint to(loopback, socket.boundPort());
    LoopbackPeer a, b;
    a.sendTo(Bytes{1}, to);
    b.sendTo(Bytes{2}, to);
    a.sendTo(Bytes{3}, to);
    // An empty datagram in between delivers nothing and holds nothing up.
    b.sendTo(Bytes{}, to);
    b.sendTo(Bytes{4}, to);
    usleep(20'000); // let the kernel queue them all before the reader starts

    Recorder<Received> inbox;
    std::vector<bool> onQueue;
    socket.startReceiving(queue, [&](Bytes d, const sockaddr_in& from) {
        onQueue.push_back(queue.isCurrent());
        inbox.add({std::move(d), Endpoint(from)});
    });
    auto got = inbox.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Received(Bytes{1}, a.endpoint()));
    EXPECT_EQ(got[1], Received(Bytes{2}, b.endpoint()));
    EXPECT_EQ(got[2], Received(Bytes{3}, a.endpoint()));
    EXPECT_EQ(got[3], Received(Bytes{4}, b.endpoint()));
    queue.sync([] {});
    EXPECT_EQ(onQueue, std::vector<bool>(4, true));
    usleep(20'000);
    EXPECT_EQ(inbox.size(), 4u);
}

TEST(UDPSocket, TheLargestDatagramArrivesWhole) {
    SerialQueue queue("test.large");
    UDPSocket receiver(0), sender(0);
    Recorder<Bytes> inbox;
    receiver.startReceiving(queue, [&](Bytes d, const sockaddr_in&) { inbox.add(std::move(d)); });
    Bytes largest(65507);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(sender.send(largest, Endpoint(loopback, receiver.boundPort()).sockaddr()));
    ASSERT_TRUE(sender.send(Bytes{9}, Endpoint(loopback, receiver.boundPort()).sockaddr()));
    auto got = inbox.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], largest);
    EXPECT_EQ(got[1], Bytes{9});
}

TEST(UDPSocket, DestroyingTheSocketStopsDeliveryAndFreesThePort) {
    SerialQueue queue("test.destroy");
    std::uint16_t port = 0;
    Recorder<Bytes> inbox;
    {
        UDPSocket socket(0);
        port = socket.boundPort();
        socket.startReceiving(queue, [&](Bytes d, const sockaddr_in&) { inbox.add(std::move(d)); });
        LoopbackPeer peer;
        peer.sendTo(Bytes{1}, Endpoint(loopback, port));
        ASSERT_EQ(inbox.waitFor(1).size(), 1u);
    }
    UDPSocket again(port); // throws if anything still holds the port
    EXPECT_EQ(again.boundPort(), port);
    queue.sync([] {});
    EXPECT_EQ(inbox.size(), 1u);
}

TEST(UDPSocket, DestroyedFromItsOwnQueue) {
    SerialQueue queue("test.own");
    auto socket = std::make_shared<UDPSocket>(0);
    auto port = socket->boundPort();
    Recorder<Bytes> inbox;
    socket->startReceiving(queue, [&](Bytes d, const sockaddr_in&) {
        inbox.add(std::move(d));
        socket.reset(); // the owner lets go from inside a delivery
    });
    LoopbackPeer peer;
    peer.sendTo(Bytes{1}, Endpoint(loopback, port));
    peer.sendTo(Bytes{2}, Endpoint(loopback, port));
    ASSERT_GE(inbox.waitFor(1).size(), 1u);
    queue.sync([] {});
    UDPSocket again(port);
    EXPECT_EQ(inbox.size(), 1u);
}

// An engine owns its queue and its socket; when its last reference goes inside a delivery, the
// queue goes with it while the socket is still held by the delivery that is running. The datagram
// is waiting before receiving starts, so that the first delivery, and the end of the queue, may
// come while startReceiving is still handing its work to the queue.
TEST(UDPSocket, OutlivesItsQueueWhenTheOwnerLetsGoInsideADelivery) {
    struct Owner {
        std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
        std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("test.owner");
    };
    auto owner = std::make_shared<Owner>();
    const auto port = owner->socket->boundPort();
    std::weak_ptr<Owner> weak = owner;
    std::promise<void> released;
    LoopbackPeer peer;
    peer.sendTo(Bytes{1}, Endpoint(loopback, port));
    owner->socket->startReceiving(*owner->queue, [&owner, &released](Bytes, const sockaddr_in&) {
        if (!owner) return;
        auto socket = owner->socket; // what a delivery in progress holds
        owner.reset();               // the queue goes here, on its own thread
        socket.reset();              // and the socket after it
        released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(waitUntil([&] {
        try {
            UDPSocket again(port);
            return true;
        } catch (const SocketError&) {
            return false;
        }
    }));
}

TEST(UDPSocket, ResolvesNumericAddresses) {
    auto a = UDPSocket::resolve("127.0.0.1", 3478);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(a.sin_port, htons(3478));
}

TEST(UDPSocket, UnknownNameFailsWithResolveAndTheName) {
    const char* names[] = {"no-such-host.invalid", "example.invalid"};
    std::vector<std::string> errors;
    bool isolated = runWithoutNetwork([&] {
        for (auto name : names) {
            try {
                UDPSocket::resolve(name, 3478);
                errors.push_back("resolved");
            } catch (const SocketError& e) {
                EXPECT_EQ(e, SocketError::resolve(name));
                errors.push_back(e.what());
            }
        }
    });
    if (!isolated) GTEST_SKIP() << "cannot make a network namespace to keep the lookup on this machine";
    EXPECT_EQ(errors, (std::vector<std::string>{"resolve(\"no-such-host.invalid\")", "resolve(\"example.invalid\")"}));
    EXPECT_THROW(UDPSocket::resolve(std::string("127.0.0.1\0evil", 14), 1), SocketError);
}

// Every datagram received brings the next one, so the socket is never empty: the queue's 10 ms
// timer must still get its turns between batches.
TEST(UDPSocket, AFloodDoesNotKeepTheQueuesTimersFromRunning) {
    SerialQueue queue("test.flood");
    UDPSocket socket(0);
    const sockaddr_in self = Endpoint(loopback, socket.boundPort()).sockaddr();
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> received{0};
    socket.startReceiving(queue, [&](Bytes datagram, const sockaddr_in&) {
        ++received;
        if (flooding) socket.send(datagram, self);
    });
    std::atomic<int> ticks{0};
    std::atomic<std::uint64_t> receivedAtLastTick{0};
    Timer timer = queue.every(10'000'000, [&] {
        ++ticks;
        receivedAtLastTick = received.load();
    });

    LoopbackPeer peer;
    for (int i = 0; i < 8; ++i) peer.sendTo(Bytes(200, static_cast<std::uint8_t>(i)), Endpoint(self));
    waitUntil([&] { return ticks >= 5; });
    flooding = false; // the flood dries up, and with it a drain that never gives the queue back
    EXPECT_GE(ticks, 5) << received << " datagrams went by meanwhile";
    // The timer ran while the flood went on, not only once it had dried up.
    EXPECT_GT(receivedAtLastTick, 5 * UDPSocket::receiveBatch);
    queue.sync([&] { timer.cancel(); });
}

TEST(UDPSocket, ABatchArrivesWholeAndInOrderWithAResultPerDatagram) {
    // Runs of one size with a shorter one ending them (one segmented message each), more than
    // one message's worth of segments, an empty datagram, and one too large for UDP, which fails
    // alone.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 70; ++i) sizes.push_back(1140);
    sizes.push_back(300);
    sizes.push_back(0);
    sizes.push_back(70'000);
    for (int i = 0; i < 3; ++i) sizes.push_back(900);
    sizes.push_back(1000);
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.push_back(Bytes(sizes[i], static_cast<std::uint8_t>(i)));
    std::vector<ByteView> views(datagrams.begin(), datagrams.end());

    UDPSocket socket(0);
    LoopbackPeer peer;
    auto sent = socket.sendBatch(views, peer.endpoint().sockaddr());

    ASSERT_EQ(sent.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(sent[i], sizes[i] != 70'000) << i;
        if (!sent[i]) continue;
        auto got = peer.receive();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->first, datagrams[i]) << i;
        EXPECT_EQ(got->second.port, socket.boundPort());
    }
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(50)));
}
