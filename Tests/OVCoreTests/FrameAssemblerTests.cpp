#include "OVCore/FrameAssembler.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "OVCore/Packet.hpp"
#include "OVCore/VideoPacketizer.hpp"

using namespace ov;

namespace {

constexpr std::uint64_t ms = 1'000'000;

struct Fragment {
    VideoFragmentHeader header;
    Bytes data;
};

Bytes payloadOf(std::uint32_t frameId, std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + frameId * 13 + 1);
    return payload;
}

// The fragments of one frame, in sending order, as the packetizer makes them.
std::vector<Fragment> fragmentsOf(std::uint32_t frameId, bool keyframe, std::size_t size, int fecGroup,
                                  int chunk = maxVideoChunk) {
    std::vector<Fragment> out;
    for (const auto& p : packetizeVideoFrame(frameId, VideoCodec::hevc, keyframe, fecGroup, 1, 2, 3,
                                             payloadOf(frameId, size), chunk)) {
        auto packet = Packet::decode(p.packet);
        const auto* video = packet.as<Packet::Video>();
        out.push_back({video->header, video->data});
    }
    return out;
}

const Fragment& byIndex(const std::vector<Fragment>& frame, std::uint16_t index) {
    return *std::find_if(frame.begin(), frame.end(), [&](const Fragment& f) { return f.header.fragIndex == index; });
}

// Adds every fragment of a frame; returns what was delivered.
std::vector<CompletedFrame> addAll(FrameAssembler& a, const std::vector<Fragment>& frame, std::uint64_t nowNs) {
    std::vector<CompletedFrame> out;
    for (const auto& f : frame) {
        auto d = a.add(f.header, f.data, nowNs);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// An assembler streaming from `next` on: keyframe next - 1 was delivered.
FrameAssembler streamingFrom(std::uint32_t next) {
    FrameAssembler a;
    auto d = addAll(a, fragmentsOf(next - 1, true, 100, 0), 0);
    EXPECT_EQ(d.size(), 1u);
    return a;
}

std::vector<std::uint32_t> ids(const std::vector<CompletedFrame>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& f : frames) out.push_back(f.header.frameId);
    return out;
}

enum class Order { sent, reversed, shuffled };

struct LossCase {
    const char* what;
    std::size_t payloadSize;
    int fecGroup;
    std::set<std::uint16_t> lost; // fragment indices, data or parity
    Order order;
    bool duplicates;
    std::vector<std::uint16_t> nacked;   // expected NACK once the frame went quiet; empty: none
    std::optional<std::int64_t> recovered; // data fragments rebuilt from parity; nullopt: any
};

// 20 data fragments of 1100 bytes, the last of 900 (21,800 bytes); groups of 8: parity 20, 21, 22.
const LossCase lossCases[] = {
    {"nothing lost", 21'800, 8, {}, Order::sent, false, {}, 0},
    {"one loss in each group", 21'800, 8, {3, 12, 17}, Order::sent, false, {}, 3},
    {"the short last fragment lost", 21'800, 8, {19}, Order::sent, false, {}, 1},
    // Reversed, each group's parity comes first and rebuilds the group's first fragment before it
    // arrives.
    {"parity before the data", 21'800, 8, {5}, Order::reversed, false, {}, 3},
    {"shuffled with one loss per group", 21'800, 8, {0, 15, 16}, Order::shuffled, false, {}, 3},
    {"everything twice, shuffled", 21'800, 8, {}, Order::shuffled, true, {}, std::nullopt},
    {"two losses in one group", 21'800, 8, {3, 5}, Order::sent, false, {3, 5}, 1},
    {"a loss and its parity", 21'800, 8, {3, 20}, Order::sent, false, {3}, 0},
    {"no parity at all", 21'800, 0, {2}, Order::sent, false, {2}, 0},
    {"a one-fragment frame with its parity", 500, 4, {0}, Order::sent, false, {}, 1},
    {"an empty frame", 0, 4, {}, Order::sent, false, {}, 0},
};

} // namespace

TEST(FrameAssembler, RebuildsFramesAcrossLossPatterns) {
    for (const auto& c : lossCases) {
        FrameAssembler a = streamingFrom(100);
        auto frame = fragmentsOf(100, false, c.payloadSize, c.fecGroup);
        std::vector<Fragment> arriving;
        for (const auto& f : frame)
            if (!c.lost.contains(f.header.fragIndex)) arriving.push_back(f);
        if (c.duplicates) {
            auto copies = arriving;
            arriving.insert(arriving.end(), copies.begin(), copies.end());
        }
        if (c.order == Order::reversed) std::reverse(arriving.begin(), arriving.end());
        if (c.order == Order::shuffled) std::shuffle(arriving.begin(), arriving.end(), std::mt19937(7));

        auto delivered = addAll(a, arriving, 1 * ms);
        if (!c.nacked.empty()) {
            EXPECT_TRUE(delivered.empty()) << c.what;
            auto poll = a.poll(10 * ms, 5 * ms);
            ASSERT_EQ(poll.nacks.size(), 1u) << c.what;
            EXPECT_EQ(poll.nacks[0], (FrameAssembler::Nack{100, c.nacked})) << c.what;
            for (auto index : c.nacked) {
                auto d = a.add(byIndex(frame, index).header, byIndex(frame, index).data, 11 * ms);
                delivered.insert(delivered.end(), d.begin(), d.end());
            }
        } else {
            EXPECT_TRUE(a.poll(10 * ms, 5 * ms).nacks.empty()) << c.what;
        }
        ASSERT_EQ(delivered.size(), 1u) << c.what;
        EXPECT_EQ(delivered[0].payload, payloadOf(100, c.payloadSize)) << c.what;
        EXPECT_EQ(delivered[0].header.frameId, 100u) << c.what;
        EXPECT_EQ(delivered[0].header.fragIndex, arriving.empty() ? 0 : arriving[0].header.fragIndex)
            << c.what << ": the header of the first fragment that arrived";
        if (c.recovered) {
            EXPECT_EQ(a.recoveredByFEC(), *c.recovered) << c.what;
        }
        EXPECT_EQ(a.pendingFrames(), 0u) << c.what;
    }
}

TEST(FrameAssembler, OneFragmentKeyframeIsDeliveredOnArrival) {
    FrameAssembler a;
    auto frame = fragmentsOf(7, true, 300, 0);
    ASSERT_EQ(frame.size(), 1u);
    auto d = a.add(frame[0].header, frame[0].data, 5);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].payload, payloadOf(7, 300));
    EXPECT_EQ(d[0].completedNs, 5u);
    EXPECT_TRUE(d[0].header.isKeyframe);
}

TEST(FrameAssembler, WhileWaitingOnlyKeyframesAreKept) {
    FrameAssembler a;
    EXPECT_TRUE(addAll(a, fragmentsOf(3, false, 100, 0), 0).empty());
    EXPECT_EQ(a.pendingFrames(), 1u);
    for (int i = 1; i <= 3; ++i) {
        auto poll = a.poll(i * ms, 5 * ms);
        EXPECT_TRUE(poll.needKeyframe) << i;
        EXPECT_EQ(a.pendingFrames(), 0u) << i;
    }
    // A keyframe in the making is kept (and NACKed), P-frames beside it are dropped.
    auto key = fragmentsOf(4, true, 5000, 0);
    a.add(key[0].header, key[0].data, 10 * ms);
    addAll(a, fragmentsOf(5, false, 100, 0), 10 * ms);
    auto poll = a.poll(11 * ms, 5 * ms);
    EXPECT_FALSE(poll.needKeyframe);
    ASSERT_EQ(poll.nacks.size(), 1u);
    EXPECT_EQ(poll.nacks[0], (FrameAssembler::Nack{4, {1, 2, 3, 4}}));
    EXPECT_EQ(a.pendingFrames(), 1u);
}

TEST(FrameAssembler, LostKeyframeIsAskedForAndTheNextOneRestartsTheStream) {
    FrameAssembler a;
    // Keyframe 0 never arrives; P-frames 1 and 2 do.
    addAll(a, fragmentsOf(1, false, 100, 0), 0);
    addAll(a, fragmentsOf(2, false, 100, 0), 0);
    EXPECT_TRUE(a.poll(1 * ms, 5 * ms).needKeyframe);
    auto d = addAll(a, fragmentsOf(3, true, 3000, 4), 2 * ms);
    EXPECT_EQ(ids(d), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(ids(addAll(a, fragmentsOf(4, false, 100, 0), 3 * ms)), (std::vector<std::uint32_t>{4}));
}

TEST(FrameAssembler, DeliversInIdOrderWhateverTheArrivalOrder) {
    FrameAssembler a = streamingFrom(10);
    EXPECT_TRUE(addAll(a, fragmentsOf(12, false, 2000, 0), 0).empty());
    EXPECT_TRUE(addAll(a, fragmentsOf(11, false, 2000, 0), 0).empty());
    EXPECT_EQ(ids(addAll(a, fragmentsOf(10, false, 2000, 0), 0)), (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_TRUE(addAll(a, fragmentsOf(11, false, 2000, 0), 0).empty()) << "late copies are dropped";
}

TEST(FrameAssembler, CompleteKeyframeAheadSkipsTheGap) {
    FrameAssembler a = streamingFrom(10);
    auto ten = fragmentsOf(10, false, 2000, 0);
    a.add(ten[0].header, ten[0].data, 0);        // 10 incomplete
    addAll(a, fragmentsOf(11, false, 100, 0), 0); // 11 complete
    auto d = addAll(a, fragmentsOf(12, true, 100, 0), 0);
    EXPECT_EQ(ids(d), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(a.framesSkipped(), 1);
    EXPECT_EQ(a.pendingFrames(), 0u);
    EXPECT_TRUE(a.add(ten[1].header, ten[1].data, 0).empty());
    EXPECT_EQ(a.pendingFrames(), 0u);
}

struct RetryCase { std::uint64_t rttNs; std::uint64_t retryNs; };

TEST(FrameAssembler, OlderIncompleteFrameIsNackedAtOnceThenAtTheRetryInterval) {
    const RetryCase cases[] = {{5 * ms, 8 * ms}, {10 * ms, 15 * ms}};
    for (const auto& c : cases) {
        FrameAssembler a = streamingFrom(5);
        auto five = fragmentsOf(5, false, 3000, 0);
        a.add(five[0].header, five[0].data, 100 * ms);
        auto six = fragmentsOf(6, false, 3000, 0);
        a.add(six[0].header, six[0].data, 100 * ms);

        std::uint64_t t = 100 * ms;
        auto first = a.poll(t, c.rttNs);
        ASSERT_FALSE(first.nacks.empty()) << c.rttNs;
        EXPECT_EQ(first.nacks[0], (FrameAssembler::Nack{5, {1, 2}})) << "no silence needed for an older frame";
        for (int n = 2; n <= 4; ++n) {
            auto early = a.poll(t + c.retryNs - 1, c.rttNs);
            EXPECT_EQ(std::count_if(early.nacks.begin(), early.nacks.end(), [](auto& k) { return k.frameId == 5; }), 0)
                << c.rttNs << " before retry " << n;
            t += c.retryNs;
            auto poll = a.poll(t, c.rttNs);
            EXPECT_EQ(std::count(poll.nacks.begin(), poll.nacks.end(), FrameAssembler::Nack{5, {1, 2}}), 1)
                << c.rttNs << " retry " << n;
        }
        t += c.retryNs;
        auto after = a.poll(t, c.rttNs);
        EXPECT_EQ(std::count_if(after.nacks.begin(), after.nacks.end(), [](auto& n) { return n.frameId == 5; }), 0)
            << "at most four NACKs";
    }
}

TEST(FrameAssembler, NewestFrameWaitsForSixMillisecondsOfSilence) {
    FrameAssembler a = streamingFrom(5);
    auto five = fragmentsOf(5, false, 3000, 0);
    a.add(five[0].header, five[0].data, 100 * ms);
    EXPECT_TRUE(a.poll(106 * ms, 5 * ms).nacks.empty());
    auto poll = a.poll(106 * ms + 1, 5 * ms);
    ASSERT_EQ(poll.nacks.size(), 1u);
    EXPECT_EQ(poll.nacks[0].frameId, 5u);
    EXPECT_EQ(a.nacksSent(), 1);
}

TEST(FrameAssembler, NackCarriesAtMostTheFirst400MissingIndices) {
    FrameAssembler a = streamingFrom(5);
    auto frame = fragmentsOf(5, false, 1000 * 10, 0, 10); // 1,000 fragments of 10 bytes
    ASSERT_EQ(frame.size(), 1000u);
    for (const auto& f : frame)
        if (f.header.fragIndex % 5 < 2) a.add(f.header, f.data, 0); // 400 arrive, 600 missing
    auto poll = a.poll(10 * ms, 5 * ms);
    ASSERT_EQ(poll.nacks.size(), 1u);
    ASSERT_EQ(poll.nacks[0].indices.size(), 400u);
    EXPECT_EQ(poll.nacks[0].indices.front(), 2);
    EXPECT_EQ(poll.nacks[0].indices[3], 7);
    EXPECT_EQ(poll.nacks[0].indices.back(), 667);
}

TEST(FrameAssembler, AbsentFramesAreAskedForWholeInAWindowOf120) {
    FrameAssembler a = streamingFrom(100);
    auto far = fragmentsOf(400, false, 3000, 0);
    a.add(far[0].header, far[0].data, 0);
    auto poll = a.poll(1 * ms, 5 * ms);
    ASSERT_EQ(poll.nacks.size(), 120u);
    for (std::uint32_t i = 0; i < 120; ++i) EXPECT_EQ(poll.nacks[i], (FrameAssembler::Nack{100 + i, {}}));
    EXPECT_EQ(a.missingFrames(), 120u);
    // A fragment of an absent frame ends its whole-frame record.
    auto f150 = fragmentsOf(150, false, 3000, 0);
    a.add(f150[0].header, f150[0].data, 2 * ms);
    EXPECT_EQ(a.missingFrames(), 119u);
}

struct StallCase { std::uint64_t rttNs; std::uint64_t limitNs; };

TEST(FrameAssembler, GivesUpOnAStallAndWaitsForAKeyframe) {
    const StallCase cases[] = {{1 * ms, 60 * ms}, {10 * ms, 60 * ms}, {20 * ms, 90 * ms}};
    for (const auto& c : cases) {
        FrameAssembler a = streamingFrom(1);
        auto one = fragmentsOf(1, false, 3000, 0);
        a.add(one[0].header, one[0].data, 0);
        addAll(a, fragmentsOf(2, false, 100, 0), 0);
        auto key = fragmentsOf(3, true, 3000, 0);
        a.add(key[0].header, key[0].data, 0); // an incomplete keyframe survives the give-up

        std::uint64_t start = 1 * ms;
        EXPECT_FALSE(a.poll(start, c.rttNs).needKeyframe);
        a.poll(start + c.limitNs, c.rttNs);
        EXPECT_EQ(a.gaveUp(), 0) << c.rttNs << ": not before the limit";
        auto poll = a.poll(start + c.limitNs + 1, c.rttNs);
        EXPECT_EQ(a.gaveUp(), 1) << c.rttNs;
        EXPECT_FALSE(poll.needKeyframe) << "a keyframe is still pending";
        EXPECT_EQ(a.pendingFrames(), 1u) << c.rttNs;
        EXPECT_EQ(a.framesSkipped(), 1) << "frame 1 was incomplete; frame 2 was complete";
        // Below the stalled frame nothing is taken any more; frame 1 itself and later are.
        auto zero = fragmentsOf(0, true, 100, 0);
        EXPECT_TRUE(a.add(zero[0].header, zero[0].data, start + c.limitNs + 2).empty());
        EXPECT_EQ(ids(addAll(a, fragmentsOf(3, true, 3000, 0), start + c.limitNs + 2)),
                  (std::vector<std::uint32_t>{3}));
    }
}

TEST(FrameAssembler, GiveUpWithoutKeyframeNeedsOne) {
    FrameAssembler a = streamingFrom(1);
    auto one = fragmentsOf(1, false, 3000, 0);
    a.add(one[0].header, one[0].data, 0);
    addAll(a, fragmentsOf(2, false, 100, 0), 0);
    a.poll(1 * ms, 5 * ms);
    auto poll = a.poll(62 * ms, 5 * ms);
    EXPECT_EQ(a.gaveUp(), 1);
    EXPECT_TRUE(poll.needKeyframe);
    EXPECT_EQ(a.pendingFrames(), 0u);
    EXPECT_EQ(a.missingFrames(), 0u);
}

TEST(FrameAssembler, ResetAcceptsARestartedHostsFrameIds) {
    FrameAssembler a = streamingFrom(5000);
    addAll(a, fragmentsOf(5000, false, 100, 0), 0);
    auto restarted = fragmentsOf(0, true, 2000, 8);
    EXPECT_TRUE(addAll(a, restarted, 1 * ms).empty()) << "without a reset, ids from 0 are late copies";

    a.reset();
    EXPECT_EQ(ids(addAll(a, restarted, 2 * ms)), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(ids(addAll(a, fragmentsOf(1, false, 100, 0), 2 * ms)), (std::vector<std::uint32_t>{1}));
}

TEST(FrameAssembler, ResetDropsEverythingHeldAndWaitsForAKeyframe) {
    FrameAssembler a = streamingFrom(10);
    auto partial = fragmentsOf(10, false, 3000, 0);
    a.add(partial[0].header, partial[0].data, 0);
    addAll(a, fragmentsOf(40, false, 100, 0), 0);
    a.poll(1 * ms, 5 * ms);
    ASSERT_GT(a.missingFrames(), 0u);
    auto nacksBefore = a.nacksSent();

    a.reset();
    EXPECT_EQ(a.pendingFrames(), 0u);
    EXPECT_EQ(a.missingFrames(), 0u);
    EXPECT_EQ(a.nacksSent(), nacksBefore) << "the counters are the session's and stay";
    auto poll = a.poll(2 * ms, 5 * ms);
    EXPECT_TRUE(poll.nacks.empty());
    EXPECT_FALSE(poll.needKeyframe) << "nothing seen since the reset";
    EXPECT_TRUE(addAll(a, fragmentsOf(11, false, 100, 0), 3 * ms).empty()) << "P-frames wait for a keyframe";
}

TEST(FrameAssembler, InconsistentFragmentsAreIgnored) {
    FrameAssembler a = streamingFrom(5);
    auto frame = fragmentsOf(5, false, 3000, 2); // 3 data fragments, parity 3 and 4
    a.add(frame[0].header, frame[0].data, 0);
    VideoFragmentHeader other = frame[1].header;
    other.fragCount = 9;
    a.add(other, Bytes(50, 0xEE), 0); // another fragment count: not this frame's
    VideoFragmentHeader shortParity = byIndex(frame, 3).header;
    a.add(shortParity, Bytes{0x01}, 0); // parity shorter than 2 bytes rebuilds nothing
    VideoFragmentHeader badLength = byIndex(frame, 4).header;
    Bytes lying = byIndex(frame, 4).data;
    lying[0] = 0xFF; // a length beyond the parity bytes
    a.add(badLength, lying, 0);
    a.add(byIndex(frame, 2).header, byIndex(frame, 2).data, 0);
    EXPECT_EQ(a.recoveredByFEC(), 0);
    auto d = a.add(frame[1].header, frame[1].data, 0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].payload, payloadOf(5, 3000));
}

// A peer's fragments that claim far more than they carry: 40 bytes each, 65,535 fragments claimed.
VideoFragmentHeader claimingHeader(std::uint32_t frameId, std::uint16_t index, bool keyframe) {
    VideoFragmentHeader h;
    h.frameId = frameId;
    h.fragIndex = index;
    h.fragCount = 65'535;
    h.isKeyframe = keyframe;
    return h;
}

TEST(FrameAssembler, MemoryStaysBoundedUnderFragmentsClaimingHugeCounts) {
    struct FloodCase {
        const char* what;
        bool streaming;
        bool keyframes;
    };
    const FloodCase cases[] = {
        {"incomplete keyframes while waiting for one", false, true},
        {"incomplete frames while streaming", true, false},
    };
    for (const auto& c : cases) {
        FrameAssembler a = c.streaming ? streamingFrom(1) : FrameAssembler();
        const Bytes tiny(40, 0xAB);
        for (std::uint32_t i = 0; i < 400; ++i) {
            a.add(claimingHeader(1 + i, static_cast<std::uint16_t>(i * 163), c.keyframes), tiny, i * 100);
            ASSERT_LE(a.pendingFrames(), FrameAssembler::maxPendingFrames) << c.what << " " << i;
            ASSERT_LE(a.pendingBytes(), FrameAssembler::maxPendingBytes) << c.what << " " << i;
        }
        EXPECT_LT(a.pendingBytes(), 1'000'000u) << c.what << ": a slot is allocated when its fragment arrives";
        EXPECT_GE(a.gaveUp(), 1) << c.what;
        EXPECT_EQ(a.framesSkipped(), static_cast<std::int64_t>(400 - a.pendingFrames()))
            << c.what << ": every frame let go is counted";

        // A genuine keyframe after the flood still restarts the stream.
        auto d = addAll(a, fragmentsOf(1000, true, 30'000, 8), 50 * ms);
        EXPECT_EQ(ids(d), (std::vector<std::uint32_t>{1000})) << c.what;
        EXPECT_EQ(d[0].payload, payloadOf(1000, 30'000)) << c.what;
    }
}

TEST(FrameAssembler, AFrameLargerThanTheBoundGivesUpAndItsMemoryGoes) {
    FrameAssembler a = streamingFrom(1);
    const Bytes chunk(maxVideoChunk, 0x5A);
    for (std::uint16_t i = 0; i < 10'000; ++i) {
        a.add(claimingHeader(1, i, false), chunk, 0);
        ASSERT_LE(a.pendingBytes(), FrameAssembler::maxPendingBytes) << i;
    }
    EXPECT_EQ(a.gaveUp(), 1);
    EXPECT_EQ(a.framesSkipped(), 1);
    // Frames that fit still go through.
    EXPECT_EQ(ids(addAll(a, fragmentsOf(2, true, 100'000, 8), 1 * ms)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(a.pendingFrames(), 0u);
    EXPECT_EQ(a.pendingBytes(), 0u);
}

TEST(FrameAssembler, CompleteFramesPilingUpBehindAnAbsentOneEndInAGiveUp) {
    FrameAssembler a = streamingFrom(10);
    // Frame 10 never arrives; 11 and later complete behind it.
    for (std::uint32_t id = 11; id <= 11 + FrameAssembler::maxPendingFrames; ++id) {
        EXPECT_TRUE(addAll(a, fragmentsOf(id, false, 500, 0), 0).empty()) << id;
        ASSERT_LE(a.pendingFrames(), FrameAssembler::maxPendingFrames) << id;
    }
    EXPECT_EQ(a.gaveUp(), 1);
    EXPECT_EQ(a.framesSkipped(), 0) << "the frames dropped were complete";
    EXPECT_EQ(a.pendingFrames(), 0u);
    EXPECT_TRUE(a.poll(1 * ms, 5 * ms).needKeyframe);
    EXPECT_TRUE(addAll(a, fragmentsOf(9, true, 100, 0), 2 * ms).empty()) << "below the stalled frame";
    EXPECT_EQ(ids(addAll(a, fragmentsOf(100, true, 100, 0), 2 * ms)), (std::vector<std::uint32_t>{100}));
}

TEST(FrameAssembler, HeldBytesFollowWhatIsStoredAndReturnToZero) {
    FrameAssembler a = streamingFrom(5);
    EXPECT_EQ(a.pendingBytes(), 0u);
    auto big = fragmentsOf(6, false, 500'000, 8);
    for (const auto& f : big)
        if (f.header.fragIndex != 0) a.add(f.header, f.data, 0); // frame 6 waits for 5
    EXPECT_GE(a.pendingBytes(), 500'000u);
    EXPECT_LT(a.pendingBytes(), 700'000u);
    auto five = fragmentsOf(5, false, 3000, 0);
    a.add(five[0].header, five[0].data, 0);
    a.add(five[1].header, five[1].data, 0);
    EXPECT_EQ(ids(a.add(five[2].header, five[2].data, 0)), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(a.pendingBytes(), 0u);
}
