#include "OVCore/SerialQueue.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "OVCore/OVClock.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOnOneThread) {
    SerialQueue q("test.order");
    std::vector<int> seen;
    std::thread::id first;
    std::atomic<bool> sameThread{true};
    for (int i = 0; i < 1000; ++i) {
        q.async([&, i] {
            if (i == 0) first = std::this_thread::get_id();
            else if (std::this_thread::get_id() != first) sameThread = false;
            seen.push_back(i);
        });
    }
    q.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(sameThread);
}

TEST(SerialQueue, SyncFromTheQueueRunsInline) {
    SerialQueue q("test.inline");
    int v = q.sync([&] { return q.sync([&] { return q.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, SyncCarriesResultsAndExceptions) {
    SerialQueue q("test.result");
    EXPECT_EQ(q.sync([] { return std::string("ok"); }), "ok");
    EXPECT_THROW(q.sync([]() -> int { throw std::logic_error("x"); }), std::logic_error);
}

TEST(SerialQueue, SyncOnAStoppedQueueThrows) {
    SerialQueue q("test.stopped");
    q.stop();
    EXPECT_THROW(q.sync([] { return 1; }), QueueStopped);
}

TEST(SerialQueue, AfterWaitsItsDelay) {
    SerialQueue q("test.after");
    std::promise<std::uint64_t> ranAt;
    auto start = OVClock::nowNs();
    q.after(20'000'000, [&] { ranAt.set_value(OVClock::nowNs()); });
    EXPECT_GE(ranAt.get_future().get() - start, 20'000'000u);
}

TEST(SerialQueue, RepeatingTimerRepeatsUntilCancelled) {
    SerialQueue q("test.every");
    std::atomic<int> ticks{0};
    std::promise<void> three;
    Timer t = q.every(1'000'000, [&] {
        if (++ticks == 3) three.set_value();
    });
    three.get_future().wait();
    q.sync([&] { t.cancel(); });
    int afterCancel = ticks;
    // Work queued after the cancel runs after any tick that was already due.
    q.sync([] {});
    EXPECT_EQ(ticks, afterCancel);
    EXPECT_FALSE(t.active());
}

TEST(SerialQueue, DestroyingTheHandleCancelsTheTimer) {
    SerialQueue q("test.handle");
    std::atomic<bool> ran{false};
    { Timer t = q.once(1'000'000, [&] { ran = true; }); }
    std::promise<void> later;
    q.after(20'000'000, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, StopRunsQueuedWorkThenNothingMore) {
    auto q = std::make_unique<SerialQueue>("test.stop");
    std::atomic<int> ran{0};
    q->async([&] { std::this_thread::sleep_for(5ms); ++ran; });
    q->async([&] { ++ran; });
    Timer t = q->every(1'000'000, [&] { ran += 100; }, 3'600'000'000'000);
    q->stop();
    EXPECT_EQ(ran, 2);
    q->async([&] { ++ran; });
    EXPECT_FALSE(t.active());
    q.reset();
    t.cancel(); // after the queue is gone
    EXPECT_EQ(ran, 2);
}

TEST(SerialQueue, StopFromItsOwnWorkEndsTheQueue) {
    SerialQueue q("test.selfstop");
    std::promise<void> done;
    q.async([&] {
        q.stop();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(q.stopped());
}

TEST(SerialQueue, CallerThreadQueueRunsWhereItIsRun) {
    SerialQueue q("test.caller", SerialQueue::Thread::caller);
    std::thread::id ranOn;
    q.async([&] {
        ranOn = std::this_thread::get_id();
        q.stop();
    });
    q.run();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SerialQueue, CallerThreadQueueWakesAForeignLoop) {
    SerialQueue q("test.wake", SerialQueue::Thread::caller);
    std::atomic<int> wakes{0};
    q.onWake = [&] { ++wakes; };
    int ran = 0;
    q.async([&] { ++ran; });
    EXPECT_GE(wakes, 1);
    EXPECT_EQ(q.poll(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(SerialQueue, SyncFromAnotherThreadReachesACallerThreadQueue) {
    SerialQueue q("test.callersync", SerialQueue::Thread::caller);
    std::thread other([&] {
        int v = q.sync([] { return 5; });
        EXPECT_EQ(v, 5);
        q.stop();
    });
    q.run();
    other.join();
}

TEST(SerialQueue, TimerWorkThatThrowsKeepsItsSchedule) {
    SerialQueue q("test.throwing");
    std::atomic<int> ticks{0};
    Timer t = q.every(1'000'000, [&] {
        if (++ticks <= 2) throw std::runtime_error("tick failed");
    });
    EXPECT_TRUE(waitUntil([&] { return ticks >= 5; })) << "ticks after the throws: " << ticks;
    EXPECT_TRUE(t.active());
    // Work that throws on a one-shot timer leaves the queue running the next work.
    std::promise<void> next;
    Timer once = q.once(1'000'000, [] { throw std::logic_error("once failed"); });
    q.after(5'000'000, [&] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
}

// An owner of a queue whose last reference goes inside the queue's own work: the queue is
// destroyed on its own thread, which must let it go without touching what was freed.
TEST(SerialQueue, ReleasedFromItsOwnWorkEndsCleanly) {
    struct Owner {
        SerialQueue queue{"test.owner"};
        Timer timer;
    };
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_shared<Owner>();
        auto sentinel = std::make_shared<int>(round);
        std::weak_ptr<int> watch = sentinel;
        std::promise<void> queuedBefore;
        // A pending timer whose work goes when the queue ends, and a timer the owner holds.
        owner->queue.after(3'600'000'000'000, [sentinel = std::move(sentinel)] {});
        owner->timer = owner->queue.every(1'000'000, [] {});
        // The queue waits until all three are in, so that it cannot go while they are queued.
        std::promise<void> go;
        Owner* raw = owner.get();
        raw->queue.async([gate = go.get_future().share()] { gate.wait(); });
        raw->queue.async([owner = std::move(owner)]() mutable { owner.reset(); });
        raw->queue.async([&] { queuedBefore.set_value(); }); // queued before the release: still runs
        go.set_value();
        EXPECT_EQ(queuedBefore.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "the queue never finished";
    }
}

TEST(SerialQueue, CallerThreadQueueReleasedFromItsOwnWorkEndsCleanly) {
    auto q = std::make_unique<SerialQueue>("test.callerself", SerialQueue::Thread::caller);
    SerialQueue* raw = q.get();
    int ran = 0;
    raw->async([&] {
        ++ran;
        q.reset();
    });
    raw->poll();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(q);
}

// A watched pipe: each byte written runs the work on the queue, which reads it; after the handle
// goes nothing runs, and the descriptor is still open, for the caller to close.
TEST(SerialQueue, AWatchedDescriptorRunsItsWorkOnTheQueueWhileTheHandleLives) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    SerialQueue q("test.readable");
    std::atomic<int> reads{0};
    std::atomic<bool> onQueue{true};
    Timer watch = q.whenReadable(ends[0], [&] {
        char byte = 0;
        if (read(ends[0], &byte, 1) == 1) ++reads;
        onQueue = onQueue && q.isCurrent();
        return true;
    });
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(write(ends[1], "x", 1), 1);
        EXPECT_TRUE(test::waitUntil([&] { return reads == i; })) << "byte " << i;
    }
    EXPECT_TRUE(onQueue);
    watch.cancel();
    q.sync([] {}); // the cancellation has reached the queue
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    q.sync([] {});
    std::this_thread::sleep_for(50ms);
    q.sync([] {});
    EXPECT_EQ(reads, 3);
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1) << "the watch closed the descriptor";

    // A watch that the queue's end stops keeps the descriptor open as well.
    auto other = std::make_unique<SerialQueue>("test.readable2");
    Timer kept = other->whenReadable(ends[0], [] { return true; });
    other.reset();
    kept.cancel();
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1);
    close(ends[0]);
    close(ends[1]);
}

// Work that answers false ends its watch: a descriptor that stays readable (a closed pipe) runs
// it once.
TEST(SerialQueue, AWatchEndsWhenItsWorkSaysSo) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]); // readable for ever: end of file
    SerialQueue q("test.readable3");
    std::atomic<int> runs{0};
    Timer watch = q.whenReadable(ends[0], [&] {
        ++runs;
        return false;
    });
    EXPECT_TRUE(test::waitUntil([&] { return runs == 1; }));
    std::this_thread::sleep_for(50ms);
    q.sync([] {});
    EXPECT_EQ(runs, 1);
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1);
    close(ends[0]);
}
