#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include "OVViewerUI/MainThread.hpp"
#include "OVViewerUITests/TestApplication.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

// Runs the main thread's events until done() holds or limit passes.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Counts its copies that are still alive, and where the last of them ended.
struct Tracked {
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    struct Token {
        std::shared_ptr<std::atomic<int>> alive;
        explicit Token(std::shared_ptr<std::atomic<int>> a) : alive(std::move(a)) { ++*alive; }
        Token(const Token& other) : alive(other.alive) { ++*alive; }
        ~Token() { --*alive; }
    };
    Token token() const { return Token(alive); }
};

using App = test::TestApplication<QCoreApplication>;

} // namespace

TEST(MainThread, WorkFromOtherThreadsRunsOnTheMainThreadInTheOrderEachPostedIt) {
    App app;
    MainThread::prepare();
    constexpr int threads = 3, each = 200;
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::vector<int>> ran(threads); // main thread only
    std::atomic<int> offMain{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                MainThread::post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread) ++offMain;
                    ran[t].push_back(i);
                });
        });
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(pump([&] {
        for (const auto& list : ran)
            if (list.size() < each) return false;
        return true;
    }));
    EXPECT_EQ(offMain, 0);
    for (int t = 0; t < threads; ++t) {
        std::vector<int> expected(each);
        for (int i = 0; i < each; ++i) expected[i] = i;
        EXPECT_EQ(ran[t], expected) << "thread " << t;
    }
}

// A modal dialog runs an event loop of its own inside a piece of work: the work after it runs in
// that loop, in order, as a queued call of Qt's would.
TEST(MainThread, WorkPostedAfterWorkThatRunsItsOwnEventLoopRunsInsideThatLoop) {
    App app;
    MainThread::prepare();
    std::vector<std::string> ran;
    MainThread::post([&] {
        ran.push_back("dialog opens");
        pump([&] { return ran.size() == 3; }, 5s);
        ran.push_back("dialog closes");
    });
    MainThread::post([&] { ran.push_back("status"); });
    MainThread::post([&] { ran.push_back("frame"); });
    ASSERT_TRUE(pump([&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"dialog opens", "status", "frame", "dialog closes"}));
}

// Before the main thread's receiver exists and once the application object is gone, work is not
// run: it ends on the thread that posted it.
TEST(MainThread, WorkIsDroppedWithoutAReceiverAndEndsWhereItWasPosted) {
    Tracked tracked;
    bool ran = false;
    {
        App app;
        MainThread::prepare();
        MainThread::post([&ran, token = tracked.token()] { ran = true; });
        EXPECT_EQ(*tracked.alive, 1); // queued
    } // the application goes with the work still queued
    EXPECT_FALSE(ran);
    EXPECT_EQ(*tracked.alive, 0);

    App app;
    std::thread([&] { MainThread::post([&ran, token = tracked.token()] { ran = true; }); }).join();
    EXPECT_EQ(*tracked.alive, 0) << "ended on the posting thread";
    pump([] { return false; }, 100ms);
    EXPECT_FALSE(ran);

    MainThread::prepare();
    MainThread::post([&ran] { ran = true; });
    EXPECT_TRUE(pump([&] { return ran; }));
}
