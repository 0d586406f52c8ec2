#include "OVCore/SerialQueue.hpp"

#include <chrono>
#include <cstdio>
#include <pthread.h>

#include <boost/asio/steady_timer.hpp>

namespace ov {

namespace {
thread_local const SerialQueue* currentQueue = nullptr;

struct CurrentScope {
    explicit CurrentScope(const SerialQueue* q) : saved(currentQueue) { currentQueue = q; }
    ~CurrentScope() { currentQueue = saved; }
    const SerialQueue* saved;
};
} // namespace

struct Timer::State {
    std::mutex mutex; // guards queue: cancel() may run on any thread, the queue's finish on its own
    SerialQueue* queue = nullptr;
    std::atomic<bool> cancelled{false};
    // Touched only on the queue's thread, or by the queue's finish once that thread is gone.
    std::optional<boost::asio::steady_timer> timer;
    std::function<void()> work;
    std::chrono::nanoseconds interval{0};
};

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (state->cancelled.exchange(true) || !state->queue) return;
    // The asio timer belongs to the queue's thread: wake its wait there so it lets go at once.
    boost::asio::post(state->queue->executor(), [state] {
        if (state->timer) state->timer->cancel();
    });
}

bool Timer::active() const { return state_ && !state_->cancelled; }

SerialQueue::SerialQueue(std::string name, Thread thread)
    : name_(std::move(name)), thread_(thread), io_(std::make_unique<boost::asio::io_context>(1)) {
    guard_.emplace(io_->get_executor());
    if (thread_ == Thread::own) {
        worker_ = std::make_unique<std::jthread>([this] {
            pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
            loop();
            finish();
        });
    }
}

SerialQueue::~SerialQueue() {
    stop();
    if (worker_ && worker_->get_id() == std::this_thread::get_id()) worker_->detach();
    worker_.reset();
}

SerialQueue& SerialQueue::main() {
    static SerialQueue queue("main", Thread::caller);
    return queue;
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::post(std::function<void()> work) {
    boost::asio::post(io_->get_executor(), std::move(work));
}

void SerialQueue::async(std::function<void()> work) {
    if (stopped_) return;
    post(std::move(work));
    if (thread_ == Thread::caller && onWake) onWake();
}

void SerialQueue::after(std::uint64_t delayNs, std::function<void()> work) {
    // Nobody holds the state, so nothing can cancel it but the queue's own stop.
    startTimer(delayNs, 0, std::move(work));
}

Timer SerialQueue::once(std::uint64_t delayNs, std::function<void()> work) {
    return Timer(startTimer(delayNs, 0, std::move(work)));
}

Timer SerialQueue::every(std::uint64_t intervalNs, std::function<void()> work, std::optional<std::uint64_t> firstNs) {
    return Timer(startTimer(firstNs.value_or(intervalNs), intervalNs == 0 ? 1 : intervalNs, std::move(work)));
}

std::shared_ptr<Timer::State> SerialQueue::startTimer(std::uint64_t firstNs, std::uint64_t intervalNs,
                                                      std::function<void()> work) {
    auto state = std::make_shared<Timer::State>();
    state->work = std::move(work);
    state->interval = std::chrono::nanoseconds(intervalNs);
    {
        std::lock_guard lock(mutex_);
        if (finished_ || stopped_) {
            state->cancelled = true;
            return state;
        }
        std::erase_if(timers_, [](const auto& t) { return t.expired(); });
        timers_.push_back(state);
        state->queue = this;
    }

    // Arms the timer and, for a repeating one, re-arms it after each run on a fixed schedule;
    // a run that falls more than one interval behind starts the schedule again from now.
    struct Arm {
        std::shared_ptr<Timer::State> state;
        void operator()(boost::system::error_code ec) const {
            if (ec || state->cancelled) {
                state->work = nullptr;
                return;
            }
            state->work();
            if (state->interval.count() == 0 || state->cancelled || !state->timer) {
                state->work = nullptr;
                return;
            }
            auto next = state->timer->expiry() + state->interval;
            auto now = std::chrono::steady_clock::now();
            state->timer->expires_at(next < now ? now + state->interval : next);
            state->timer->async_wait(*this);
        }
    };
    post([this, state, firstNs] {
        if (state->cancelled) {
            state->work = nullptr;
            return;
        }
        state->timer.emplace(*io_, std::chrono::nanoseconds(firstNs));
        state->timer->async_wait(Arm{state});
    });
    if (thread_ == Thread::caller && onWake) onWake();
    return state;
}

void SerialQueue::loop() {
    CurrentScope scope(this);
    for (;;) {
        try {
            io_->run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: work ended by an uncaught exception: %s\n", name_.c_str(), e.what());
        }
    }
}

void SerialQueue::run() {
    if (thread_ != Thread::caller || finished_) return;
    running_ = true;
    loop();
    finish();
    running_ = false;
}

std::size_t SerialQueue::poll() {
    if (thread_ != Thread::caller || finished_) return 0;
    CurrentScope scope(this);
    std::size_t count = 0;
    try {
        count = io_->poll();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: work ended by an uncaught exception: %s\n", name_.c_str(), e.what());
    }
    if (io_->stopped() && stopped_) finish();
    return count;
}

void SerialQueue::stop() {
    if (!stopped_.exchange(true)) {
        std::vector<std::shared_ptr<Timer::State>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : timers_) {
                if (auto t = weak.lock()) live.push_back(std::move(t));
            }
        }
        for (auto& t : live) t->cancelled = true;
        // Whatever was queued before this point runs first; then the loop ends.
        guard_.reset();
        post([this] { io_->stop(); });
        if (thread_ == Thread::caller && onWake) onWake();
    }
    if (isCurrent()) return; // the loop ends once the current work returns
    if (worker_ && worker_->joinable()) worker_->join();
    // A caller-thread queue that is being run ends in run(), on its own thread.
    if (thread_ == Thread::caller && running_) return;
    finish();
}

void SerialQueue::finish() {
    std::vector<std::shared_ptr<Timer::State>> live;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        for (auto& weak : timers_) {
            if (auto t = weak.lock()) live.push_back(std::move(t));
        }
        timers_.clear();
        finishedCv_.notify_all();
    }
    // The queue's thread is gone: let go of every timer here, before the io_context goes.
    for (auto& t : live) {
        std::lock_guard lock(t->mutex);
        t->cancelled = true;
        t->queue = nullptr;
        t->timer.reset();
        t->work = nullptr;
    }
}

} // namespace ov
