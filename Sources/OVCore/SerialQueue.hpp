#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ov {

class SerialQueue;

// A timer started on a queue, or a watch of a descriptor (SerialQueue::whenReadable). Destroying
// or cancelling the handle stops it: once cancel() returns, its work does not start again (a run
// already under way on the queue finishes). Safe to cancel from any thread, and after the queue
// itself has gone.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { cancel(); }

    void cancel();
    bool active() const;

    struct State;

private:
    friend class SerialQueue;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Thrown by sync() when the queue stopped before the work could run.
struct QueueStopped : std::runtime_error {
    QueueStopped() : std::runtime_error("queue stopped") {}
};

// A named serial queue: work runs one item at a time, in order, on one thread. Sockets and web
// sockets bind to executor(), so their completions run on the queue as well.
//
// A queue made with Thread::own runs on a thread of its own from construction until stop(). The
// main queue (SerialQueue::main()) has no thread: the program's main thread drives it with run()
// or, under another event loop, with poll() whenever onWake says there is work.
class SerialQueue {
public:
    enum class Thread { own, caller };

    explicit SerialQueue(std::string name, Thread thread = Thread::own);
    // Stops the queue. From the queue's own work (an owner that lets go of its last reference in
    // its own callback) the thread is left to end by itself: it keeps what it still runs, finishes
    // the work queued before and then goes.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    static SerialQueue& main();

    const std::string& name() const { return core_->name; }
    boost::asio::io_context& context() { return core_->io; }
    boost::asio::io_context::executor_type executor() { return core_->io.get_executor(); }
    // True when called from work running on this queue.
    bool isCurrent() const;

    void async(std::function<void()> work);
    // Fire and forget, like async but not before delayNs have passed.
    void after(std::uint64_t delayNs, std::function<void()> work);
    // Cancellable: once after delayNs, or every intervalNs starting after firstNs. Work that
    // throws is reported on standard error (the first time for each timer) and a repeating timer
    // goes on.
    Timer once(std::uint64_t delayNs, std::function<void()> work);
    Timer every(std::uint64_t intervalNs, std::function<void()> work, std::optional<std::uint64_t> firstNs = {});
    // Cancellable: work runs each time the descriptor has something to read, until it answers
    // false, the handle goes or the queue stops. The descriptor stays the caller's: it is never
    // closed here, and it must stay open until the watch has ended.
    Timer whenReadable(int fd, std::function<bool()> work);

    // Runs work on the queue and waits for its result. From the queue itself it runs inline; on a
    // stopped queue it throws QueueStopped.
    template <class F>
    std::invoke_result_t<F> sync(F&& work);

    // Runs the queue on the calling thread until stop() (caller-thread queues only).
    void run();
    // Runs the work that is ready now without waiting; returns how many items ran.
    std::size_t poll();
    // Called from any thread whenever work is added to a caller-thread queue, so that a foreign
    // event loop can schedule poll() on its thread.
    std::function<void()> onWake;

    // Cancels every timer, runs what was queued before the call, and ends the queue: no work runs
    // after stop() returns. Safe to call twice, and from the queue's own work (it then ends once
    // that work returns).
    void stop();
    bool stopped() const { return core_->stopped; }

    // Everything the queue's thread touches. The queue and its running thread share it, so that
    // it outlives a queue destroyed from its own work until that thread is done with it.
    struct Core {
        Core(std::string name, Thread thread);
        ~Core();
        void post(std::function<void()> work);
        void loop();
        void finish();

        const std::string name;
        const Thread thread;
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
        std::atomic<bool> stopped{false};
        std::atomic<bool> running{false}; // a caller-thread queue inside run()

        // Guards timers and finished; taken by any thread that starts a timer, waits in sync() or stops.
        mutable std::mutex mutex;
        std::condition_variable finishedCv;
        bool finished = false;
        std::vector<std::weak_ptr<Timer::State>> timers;
    };

private:
    std::shared_ptr<Timer::State> startTimer(std::uint64_t firstNs, std::uint64_t intervalNs, std::function<void()> work);
    void wake() {
        if (core_->thread == Thread::caller && onWake) onWake();
    }

    std::shared_ptr<Core> core_;
    std::unique_ptr<std::jthread> worker_;

    friend class Timer;
};

template <class F>
std::invoke_result_t<F> SerialQueue::sync(F&& work) {
    using R = std::invoke_result_t<F>;
    if (isCurrent()) return work();
    auto core = core_;
    if (core->stopped) throw QueueStopped();

    struct Shared {
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    };
    auto shared = std::make_shared<Shared>();
    // The work holds the core only by address: it runs inside the core's io_context, or never.
    core->post([c = core.get(), shared, &work] {
        try {
            if constexpr (std::is_void_v<R>) work();
            else shared->result.emplace(work());
        } catch (...) {
            shared->error = std::current_exception();
        }
        std::lock_guard lock(c->mutex);
        shared->done = true;
        c->finishedCv.notify_all();
    });
    wake();

    std::unique_lock lock(core->mutex);
    core->finishedCv.wait(lock, [&] { return shared->done || core->finished; });
    if (!shared->done) throw QueueStopped();
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) return std::move(*shared->result);
}

} // namespace ov
