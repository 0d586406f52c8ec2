#include "OVCore/SecureChannel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace ov {
struct SecureChannelTestAccess {
    static void setSendCounter(SecureChannel& channel, std::uint64_t counter) { channel.sendCounter_ = counter; }
};
} // namespace ov

using namespace ov;

namespace {

crypto::Key32 key(std::uint8_t fill) {
    crypto::Key32 k;
    k.fill(fill);
    return k;
}

// Two ends of one channel: the client seals with c2h and opens with h2c, the host the reverse.
struct Pair {
    SecureChannel client{key(1), key(2)};
    SecureChannel host{key(2), key(1)};
};

std::uint64_t counterOf(const Bytes& datagram) {
    std::uint64_t c = 0;
    for (int i = 4; i < 12; ++i) c = (c << 8) | datagram[i];
    return c;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

} // namespace

TEST(SecureChannel, SealsWithHeaderAndCountersFromZero) {
    Pair p;
    for (std::uint64_t expected = 0; expected < 3; ++expected) {
        Bytes d = p.client.seal(text("input"));
        EXPECT_EQ(d.size(), 5 + SecureChannel::overhead);
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x4F, 0x56, 0x01, 0x22}));
        EXPECT_EQ(counterOf(d), expected);
        EXPECT_EQ(p.host.open(d), text("input"));
    }
}

TEST(SecureChannel, EmptyPlaintextAndShortDatagrams) {
    Pair p;
    Bytes d = p.client.seal({});
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(p.host.open(d), Bytes{});
    EXPECT_EQ(p.host.open(Bytes(d.begin(), d.end() - 1)), std::nullopt);
    EXPECT_EQ(p.host.open({}), std::nullopt);
}

TEST(SecureChannel, OpensEachDatagramOnce) {
    Pair p;
    Bytes d = p.client.seal(text("once"));
    EXPECT_EQ(p.host.open(d), text("once"));
    EXPECT_EQ(p.host.open(d), std::nullopt);
}

TEST(SecureChannel, EachDirectionHasItsOwnKey) {
    Pair p;
    Bytes d = p.client.seal(text("to host"));
    EXPECT_EQ(p.client.open(d), std::nullopt) << "not on the sender's own channel";
    EXPECT_EQ(p.host.open(d), text("to host"));
    EXPECT_EQ(p.client.open(p.host.seal(text("to client"))), text("to client"));
}

TEST(SecureChannel, AnyChangedByteIsRefused) {
    Pair p;
    Bytes original = p.client.seal(text("a session packet"));
    for (std::size_t at = 0; at < original.size(); ++at) {
        Bytes d = original;
        d[at] ^= 0x01;
        EXPECT_EQ(p.host.open(d), std::nullopt) << "byte " << at;
    }
    EXPECT_EQ(p.host.open(original), text("a session packet")) << "forgeries did not move the window";
}

TEST(SecureChannel, ForgedDatagramDoesNotUseUpItsCounter) {
    Pair p;
    Bytes d = p.client.seal(text("x"));
    Bytes forged = d;
    forged.back() ^= 0xFF;
    EXPECT_EQ(p.host.open(forged), std::nullopt);
    EXPECT_EQ(p.host.open(d), text("x"));
}

TEST(SecureChannel, LateDatagramsWithinTheWindowOpen) {
    Pair p;
    constexpr std::size_t last = ReplayWindow::width + 5;
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i <= last; ++i) sent.push_back(p.client.seal(Bytes{static_cast<std::uint8_t>(i)}));
    EXPECT_TRUE(p.host.open(sent[last]));
    EXPECT_TRUE(p.host.open(sent[last - ReplayWindow::width + 1]));  // width - 1 behind
    EXPECT_FALSE(p.host.open(sent[last - ReplayWindow::width]));     // width behind
    EXPECT_FALSE(p.host.open(sent[last - ReplayWindow::width + 1])); // seen
}

TEST(SecureChannel, NeverReusesACounter) {
    Pair p;
    SecureChannelTestAccess::setSendCounter(p.client, std::numeric_limits<std::uint64_t>::max() - 1);
    Bytes last = p.client.seal(text("last"));
    EXPECT_EQ(counterOf(last), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_THROW(p.client.seal(text("one too many")), CryptoError);
    EXPECT_THROW(p.client.seal(text("still")), CryptoError);
    EXPECT_EQ(p.host.open(last), text("last"));
}

TEST(SecureChannel, ConcurrentSealersGetDistinctCountersAndValidDatagrams) {
    Pair p;
    constexpr int threads = 4, each = 500;
    std::vector<std::vector<Bytes>> sealed(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Bytes buffer(200);
            for (int i = 0; i < each; ++i) {
                Bytes plaintext(100, static_cast<std::uint8_t>(t));
                if (t % 2 == 0) {
                    sealed[t].push_back(p.client.seal(plaintext));
                } else {
                    auto d = p.client.seal(plaintext, buffer);
                    sealed[t].emplace_back(d.begin(), d.end());
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<Bytes> all;
    for (auto& s : sealed) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end(), [](const Bytes& a, const Bytes& b) { return counterOf(a) < counterOf(b); });
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(counterOf(all[i]), i);
        auto plain = p.host.open(all[i]);
        ASSERT_TRUE(plain) << i;
        EXPECT_EQ(plain->size(), 100u);
    }
}

TEST(SecureChannel, ConcurrentOpensOfOneDatagramSucceedOnce) {
    Pair p;
    for (int round = 0; round < 50; ++round) {
        Bytes d = p.client.seal(text("race"));
        std::atomic<int> opened = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) workers.emplace_back([&] { opened += p.host.open(d).has_value(); });
        for (auto& w : workers) w.join();
        EXPECT_EQ(opened, 1) << round;
    }
}

TEST(SecureChannel, SealsIntoAndOpensFromBuffersTheCallerKeeps) {
    Pair p;
    Bytes datagram(1500, 0xEE), plaintext(1500, 0xEE);
    for (std::string_view s : {"a longer session packet", "", "short"}) {
        auto sealed = p.client.seal(text(s), datagram);
        ASSERT_EQ(sealed.data(), datagram.data());
        ASSERT_EQ(sealed.size(), s.size() + SecureChannel::overhead);
        auto opened = p.host.open(sealed, plaintext);
        ASSERT_TRUE(opened) << s;
        EXPECT_EQ(opened->data(), plaintext.data());
        EXPECT_EQ(Bytes(opened->begin(), opened->end()), text(s));
        EXPECT_FALSE(p.host.open(sealed, plaintext)) << "a replay";
    }
    // Both forms make and take the same datagrams.
    Bytes byValue = p.client.seal(text("mixed"));
    EXPECT_EQ(counterOf(byValue), 3u);
    auto opened = p.host.open(byValue, plaintext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), text("mixed"));
    auto sealed = p.client.seal(text("again"), datagram);
    EXPECT_EQ(p.host.open(Bytes(sealed.begin(), sealed.end())), text("again"));
}

TEST(SecureChannel, TooSmallBuffersAreRefusedBeforeACounterIsTaken) {
    Pair p;
    Bytes small(SecureChannel::overhead + 4);
    EXPECT_THROW(p.client.seal(text("12345"), small), std::length_error);
    auto sealed = p.client.seal(text("1234"), small);
    EXPECT_EQ(counterOf(Bytes(sealed.begin(), sealed.end())), 0u) << "the refused call used no counter";

    Bytes plaintext(3);
    EXPECT_THROW(p.host.open(sealed, plaintext), std::length_error);
    plaintext.resize(4);
    EXPECT_TRUE(p.host.open(sealed, plaintext)) << "the refused call did not move the window";
    EXPECT_FALSE(p.host.open(ByteView(sealed).first(SecureChannel::overhead - 1), std::span<std::uint8_t>{}))
        << "short datagrams are refused whatever the buffer";
}

TEST(SecureChannel, KeepsItsTranscript) {
    EXPECT_TRUE(Pair().client.transcript().empty());
    SecureChannel c(key(1), key(2), Bytes(32, 9));
    EXPECT_EQ(c.transcript(), Bytes(32, 9));
}

// Steps on one window: commit a counter, or ask whether one would be accepted.
struct WindowStep { bool commit; std::uint64_t counter; bool accepted; };

TEST(ReplayWindow, KeepsTheLast2048Counters) {
    const WindowStep steps[] = {
        {true, 3000, true},
        {false, 3000, false},
        {false, 953, true}, {true, 953, true}, {false, 953, false},    // d = 2047: accepted once
        {false, 952, false},                                           // d = 2048: too old
        {false, 2990, true}, {true, 2990, true}, {false, 2990, false}, // late, once
        {false, 2936, true}, {true, 2936, true}, {false, 2936, false}, // a word further down
        {false, 3001, true},
        {true, 5048, true},                                            // a jump of 2048 clears it all
        {false, 5048, false},
        {false, 3001, true}, {false, 5047, true}, {false, 4000, true},
        {false, 3000, false}, {false, 2990, false}, {false, 953, false},
        {true, 5100, true},                                            // into the next word
        {false, 5048, false}, {false, 5049, true}, {false, 5099, true}, {false, 3052, false}, {false, 3053, true},
    };
    ReplayWindow w;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(w.wouldAccept(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
        if (s.commit) w.commit(s.counter);
    }
    EXPECT_EQ(w.highest, 5100u);
}

TEST(ReplayWindow, FirstCounterMayBeAnyValue) {
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{5}, std::numeric_limits<std::uint64_t>::max()}) {
        ReplayWindow w;
        EXPECT_TRUE(w.wouldAccept(first));
        w.commit(first);
        EXPECT_TRUE(w.started);
        EXPECT_EQ(w.highest, first);
        EXPECT_FALSE(w.wouldAccept(first));
        if (first > 0) {
            EXPECT_TRUE(w.wouldAccept(first - 1));
        }
    }
}

TEST(ReplayWindow, CommitTooOldChangesNothing) {
    ReplayWindow w;
    w.commit(5000);
    const ReplayWindow before = w;
    w.commit(5000 - ReplayWindow::width);
    EXPECT_EQ(w.highest, 5000u);
    EXPECT_EQ(w.bitmap, before.bitmap);
}

// A fast stream in which every fourth datagram arrives 300 datagrams late (10 ms at 30,000
// datagrams a second): every one opens exactly once, however the jumps fall on the words.
TEST(SecureChannel, OpensDatagramsHeldBackByHundredsOfCounters) {
    Pair p;
    constexpr std::size_t count = 20'000, lateBy = 300;
    std::vector<Bytes> sealed;
    for (std::size_t i = 0; i < count; ++i) sealed.push_back(p.client.seal(Bytes{static_cast<std::uint8_t>(i)}));
    std::vector<std::size_t> order;
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 4 == 1) held.push_back(i);
        else order.push_back(i);
        if (!held.empty() && held.front() + lateBy <= i) {
            order.push_back(held.front());
            held.erase(held.begin());
        }
    }
    order.insert(order.end(), held.begin(), held.end());
    ASSERT_EQ(order.size(), count);
    std::size_t opened = 0;
    for (auto i : order) {
        if (p.host.open(sealed[i])) ++opened;
        EXPECT_FALSE(p.host.open(sealed[i])) << "datagram " << i << " opened twice";
    }
    EXPECT_EQ(opened, count);
}
