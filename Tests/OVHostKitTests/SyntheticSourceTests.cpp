#include "OVHostKit/SyntheticSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace ov;

namespace {

// Runs n ticks by hand and keeps what reached the handler, with the tick it came on (keep: the
// picture too; the source's pool holds eight).
std::vector<std::pair<std::int64_t, PixelBufferRef>> runTicks(SyntheticSource& source, int n, bool keep = true) {
    std::vector<std::pair<std::int64_t, PixelBufferRef>> out;
    for (int i = 0; i < n; ++i) {
        std::int64_t tick = source.frame();
        source.tick([&](PixelBufferRef picture, std::uint64_t) { out.emplace_back(tick, keep ? std::move(picture) : nullptr); });
    }
    return out;
}

std::uint8_t lumaAt(const PixelBuffer& p, int x, int y) { return p.plane(0)[y * p.stride(0) + x]; }
std::pair<int, int> chromaAt(const PixelBuffer& p, int pair, int row) {
    const std::uint8_t* r = p.plane(1) + row * p.stride(1);
    return {r[2 * pair], r[2 * pair + 1]};
}

struct LumaCase {
    int x, y;
    int luma;
};
// Frame 0 of a 640 x 360 source: the bar covers x 0...47.
constexpr LumaCase lumaCases[] = {
    {0, 0, 235},   {47, 200, 235},          // the bar
    {48, 0, 30},   {49, 1, 30},   {64, 2, 30}, // strokes: y % 18 <= 11, (y / 3) % 8 == (x / 2) % 8, x % 120 < 100
    {50, 0, 87},                              // the ramp 80 + x * 100 / width
    {48, 12, 87},                             // y % 18 == 12: no stroke
    {112, 0, 97},                             // x % 120 >= 100: no stroke
    {639, 359, 179},
};

TEST(SyntheticSource, PaintsTheRampStrokesAndBarOfItsPattern) {
    SyntheticSource source(640, 360, 30, false);
    auto out = runTicks(source, 1);
    ASSERT_EQ(out.size(), 1u);
    const PixelBuffer& p = *out[0].second;
    ASSERT_EQ(p.format(), PixelFormat::nv12);
    ASSERT_EQ(p.width(), 640);
    ASSERT_EQ(p.height(), 360);
    for (const auto& c : lumaCases) EXPECT_EQ(lumaAt(p, c.x, c.y), c.luma) << c.x << "," << c.y;
    // Cb = 100 + k * 60 / (height / 2), Cr = 150 - 40 * p / (width / 2); neutral under the bar.
    EXPECT_EQ(chromaAt(p, 0, 0), std::make_pair(128, 128));
    EXPECT_EQ(chromaAt(p, 100, 0), std::make_pair(100, 138));
    EXPECT_EQ(chromaAt(p, 160, 90), std::make_pair(130, 130));
    EXPECT_EQ(chromaAt(p, 319, 179), std::make_pair(159, 111));
}

TEST(SyntheticSource, TheBarMovesTwelvePixelsPerFrameAndWraps) {
    SyntheticSource source(100, 64, 30, false); // wraps at max(100 - 48, 2) = 52
    auto out = runTicks(source, 6);
    ASSERT_EQ(out.size(), 6u);
    const int expected[] = {0, 12, 24, 36, 48 % 52, 60 % 52};
    for (int i = 0; i < 6; ++i) {
        const PixelBuffer& p = *out[static_cast<std::size_t>(i)].second;
        int x0 = expected[i];
        EXPECT_EQ(lumaAt(p, x0, 10), 235) << "frame " << i;
        if (x0 > 0) {
            EXPECT_NE(lumaAt(p, x0 - 1, 10), 235) << "frame " << i;
        }
        int end = std::min(x0 + 48, 100);
        EXPECT_EQ(lumaAt(p, end - 1, 10), 235) << "frame " << i;
        if (end < 100) {
            EXPECT_NE(lumaAt(p, end, 10), 235) << "frame " << i;
        }
    }
}

TEST(SyntheticSource, ANarrowFrameCutsTheBarAtItsEdge) {
    SyntheticSource source(40, 20, 30, false);
    auto out = runTicks(source, 3);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [tick, picture] : out) {
        for (int x = 0; x < 40; ++x) EXPECT_EQ(lumaAt(*picture, x, 5), 235) << "tick " << tick << " x " << x;
    }
}

struct StillCase {
    bool still;
    std::int64_t fps;
    std::vector<std::int64_t> deliveredTicks; // of the first 121
};

TEST(SyntheticSource, AStillSourceDeliversEveryTwoSecondsAMovingOneEveryTick) {
    const StillCase cases[] = {
        {true, 30, {0, 60, 120}},
        {true, 1, {}}, // filled below: ticks 0, 2, 4 ...
        {false, 30, {}},
    };
    for (const auto& c : cases) {
        SyntheticSource source(64, 64, c.fps, c.still);
        auto out = runTicks(source, 121, false);
        std::vector<std::int64_t> ticks;
        for (const auto& [tick, picture] : out) ticks.push_back(tick);
        std::vector<std::int64_t> expected = c.deliveredTicks;
        if (expected.empty())
            for (std::int64_t t = 0; t <= 120; t += c.still ? 2 * c.fps : 1) expected.push_back(t);
        EXPECT_EQ(ticks, expected) << "still " << c.still << " fps " << c.fps;
        EXPECT_EQ(source.frame(), 121);
    }
}

TEST(SyntheticSource, SizesAreEvenAndTheRateAtLeastOne) {
    SyntheticSource source(641, 361, 0, false);
    EXPECT_EQ(source.width(), 640);
    EXPECT_EQ(source.height(), 360);
    EXPECT_EQ(source.fps(), 1);
}

TEST(SyntheticSource, APictureStillHeldIsNeverPaintedOver) {
    SyntheticSource source(256, 64, 30, false);
    std::vector<PixelBufferRef> held;
    for (int i = 0; i < 12; ++i) source.tick([&](PixelBufferRef p, std::uint64_t) { held.push_back(std::move(p)); });
    // The pool has eight pictures: with all of them held, further ticks deliver nothing.
    ASSERT_EQ(held.size(), 8u);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(lumaAt(*held[i], static_cast<int>(i * 12), 0), 235) << i;
    held.resize(1);
    std::vector<PixelBufferRef> more;
    source.tick([&](PixelBufferRef p, std::uint64_t) { more.push_back(std::move(p)); });
    ASSERT_EQ(more.size(), 1u);
    EXPECT_NE(more[0], held[0]);
    EXPECT_EQ(lumaAt(*held[0], 0, 0), 235) << "the held picture keeps its bar";
}

TEST(SyntheticSource, StartDeliversOnItsQueueAtTheRateUntilStopped) {
    SyntheticSource source(64, 32, 200, false);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint64_t> times;
    std::vector<std::thread::id> threads;
    source.start([&](PixelBufferRef picture, std::uint64_t captureNs) {
        EXPECT_EQ(picture->width(), 64);
        std::lock_guard guard(lock);
        times.push_back(captureNs);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return times.size() >= 5; }));
    }
    source.stop();
    std::size_t afterStop;
    {
        std::lock_guard guard(lock);
        afterStop = times.size();
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
        for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(lock);
    EXPECT_LE(times.size(), afterStop + 1) << "at most the picture under way when stop() was called";
}

TEST(SyntheticSource, AStoppedSourceDoesNotStart) {
    SyntheticSource source(64, 32, 200, false);
    std::atomic<int> delivered{0};
    source.stop();
    source.start([&](PixelBufferRef, std::uint64_t) { ++delivered; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(delivered.load(), 0);
}

} // namespace
