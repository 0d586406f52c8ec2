#include "OVCore/SerialQueue.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <pthread.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ov {

namespace {
thread_local const SerialQueue::Core* currentQueue = nullptr;

struct CurrentScope {
    explicit CurrentScope(const SerialQueue::Core* q) : saved(currentQueue) { currentQueue = q; }
    ~CurrentScope() { currentQueue = saved; }
    const SerialQueue::Core* saved;
};

void reportUncaught(const std::string& queue, const char* what) {
    std::fprintf(stderr, "%s: work ended by an uncaught exception: %s\n", queue.c_str(), what);
}
} // namespace

struct Timer::State {
    std::mutex mutex; // guards queue: cancel() may run on any thread, the queue's finish on its own
    SerialQueue::Core* queue = nullptr;
    std::atomic<bool> cancelled{false};
    // Touched only on the queue's thread, or by the queue's finish once that thread is gone.
    std::optional<boost::asio::steady_timer> timer;
    // Instead of the timer, for a watch of a descriptor that is not ours to close.
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    std::function<void()> work;
    std::chrono::nanoseconds interval{0};
    std::string queueName; // for the report of work that throws
    bool reported = false;  // the work has thrown once and said so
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
    boost::asio::post(state->queue->io.get_executor(), [state] {
        if (state->timer) state->timer->cancel();
        if (state->descriptor) state->descriptor->cancel();
    });
}

bool Timer::active() const { return state_ && !state_->cancelled; }

SerialQueue::Core::Core(std::string name, Thread thread) : name(std::move(name)), thread(thread) {
    guard.emplace(io.get_executor());
}

// The last holder goes: a caller-thread queue destroyed inside its own poll() ends here, after it.
SerialQueue::Core::~Core() { finish(); }

void SerialQueue::Core::post(std::function<void()> work) { boost::asio::post(io.get_executor(), std::move(work)); }

SerialQueue::SerialQueue(std::string name, Thread thread) : core_(std::make_shared<Core>(std::move(name), thread)) {
    if (thread == Thread::own) {
        // The thread holds the core: it stays whole until the thread is done with it.
        worker_ = std::make_unique<std::jthread>([core = core_] {
            pthread_setname_np(pthread_self(), core->name.substr(0, 15).c_str());
            core->loop();
            core->finish();
        });
    }
}

SerialQueue::~SerialQueue() {
    stop();
    // From the queue's own work the thread cannot be joined: it ends by itself once that work
    // returns, with the core it holds.
    if (worker_ && worker_->get_id() == std::this_thread::get_id()) worker_->detach();
    worker_.reset();
}

SerialQueue& SerialQueue::main() {
    static SerialQueue queue("main", Thread::caller);
    return queue;
}

bool SerialQueue::isCurrent() const { return currentQueue == core_.get(); }

void SerialQueue::async(std::function<void()> work) {
    // The work may run at once on the queue's thread and end the queue's owner, and the queue with
    // it, before post returns: a queue of its own thread is not touched after the post, and the
    // core, which the post still uses, is held here.
    const std::shared_ptr<Core> core = core_;
    if (core->stopped) return;
    if (core->thread == Thread::own) {
        core->post(std::move(work));
        return;
    }
    core->post(std::move(work));
    wake();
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
    state->queueName = core_->name;
    Core* core = core_.get();
    {
        std::lock_guard lock(core->mutex);
        if (core->finished || core->stopped) {
            state->cancelled = true;
            return state;
        }
        std::erase_if(core->timers, [](const auto& t) { return t.expired(); });
        core->timers.push_back(state);
        state->queue = core;
    }

    // Arms the timer and, for a repeating one, re-arms it after each run on a fixed schedule;
    // a run that falls more than one interval behind starts the schedule again from now. Work
    // that throws does not end the timer: the next run comes as planned.
    struct Arm {
        std::shared_ptr<Timer::State> state;
        void operator()(boost::system::error_code ec) const {
            if (ec || state->cancelled) {
                state->work = nullptr;
                return;
            }
            try {
                state->work();
            } catch (const std::exception& e) {
                if (!std::exchange(state->reported, true)) {
                    std::fprintf(stderr, "%s: timer work threw: %s\n", state->queueName.c_str(), e.what());
                }
            } catch (...) {
                if (!std::exchange(state->reported, true)) {
                    std::fprintf(stderr, "%s: timer work threw: unknown exception\n", state->queueName.c_str());
                }
            }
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
    core->post([core, state, firstNs] {
        if (state->cancelled) {
            state->work = nullptr;
            return;
        }
        state->timer.emplace(core->io, std::chrono::nanoseconds(firstNs));
        state->timer->async_wait(Arm{state});
    });
    wake();
    return state;
}

Timer SerialQueue::whenReadable(int fd, std::function<bool()> work) {
    auto state = std::make_shared<Timer::State>();
    auto goOn = std::make_shared<bool>(true);
    state->work = [work = std::move(work), goOn] { *goOn = work(); };
    state->queueName = core_->name;
    Core* core = core_.get();
    {
        std::lock_guard lock(core->mutex);
        if (core->finished || core->stopped) {
            state->cancelled = true;
            return Timer(state);
        }
        std::erase_if(core->timers, [](const auto& t) { return t.expired(); });
        core->timers.push_back(state);
        state->queue = core;
    }

    // Waits for the descriptor, runs the work and, unless it said to stop, waits again; the end of
    // the watch lets go of the descriptor without closing it. Work that throws is reported once
    // and the watch goes on.
    struct Wait {
        std::shared_ptr<Timer::State> state;
        std::shared_ptr<bool> goOn;
        void end() const {
            if (state->descriptor) state->descriptor->release();
            state->descriptor.reset();
            state->work = nullptr;
        }
        void operator()(boost::system::error_code ec) const {
            if (ec || state->cancelled || !state->descriptor) return end();
            try {
                state->work();
            } catch (const std::exception& e) {
                if (!std::exchange(state->reported, true)) {
                    std::fprintf(stderr, "%s: descriptor work threw: %s\n", state->queueName.c_str(), e.what());
                }
            } catch (...) {
                if (!std::exchange(state->reported, true)) {
                    std::fprintf(stderr, "%s: descriptor work threw: unknown exception\n", state->queueName.c_str());
                }
            }
            if (!*goOn || state->cancelled || !state->descriptor) return end();
            state->descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read, *this);
        }
    };
    core->post([core, state, fd, goOn] {
        if (state->cancelled) {
            state->work = nullptr;
            return;
        }
        state->descriptor.emplace(core->io, fd);
        state->descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read, Wait{state, goOn});
    });
    wake();
    return Timer(state);
}

void SerialQueue::Core::loop() {
    CurrentScope scope(this);
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            reportUncaught(name, e.what());
        } catch (...) {
            reportUncaught(name, "unknown exception");
        }
    }
}

void SerialQueue::run() {
    auto core = core_; // the queue may be destroyed by its own work
    if (core->thread != Thread::caller || core->finished) return;
    core->running = true;
    core->loop();
    core->finish();
    core->running = false;
}

std::size_t SerialQueue::poll() {
    auto core = core_; // the queue may be destroyed by its own work
    if (core->thread != Thread::caller || core->finished) return 0;
    CurrentScope scope(core.get());
    std::size_t count = 0;
    try {
        count = core->io.poll();
    } catch (const std::exception& e) {
        reportUncaught(core->name, e.what());
    } catch (...) {
        reportUncaught(core->name, "unknown exception");
    }
    if (core->io.stopped() && core->stopped) core->finish();
    return count;
}

void SerialQueue::stop() {
    Core* core = core_.get();
    if (!core->stopped.exchange(true)) {
        std::vector<std::shared_ptr<Timer::State>> live;
        {
            std::lock_guard lock(core->mutex);
            for (auto& weak : core->timers) {
                if (auto t = weak.lock()) live.push_back(std::move(t));
            }
        }
        for (auto& t : live) t->cancelled = true;
        // Whatever was queued before this point runs first; then the loop ends.
        core->guard.reset();
        core->post([core] { core->io.stop(); });
        wake();
    }
    if (isCurrent()) return; // the loop ends once the current work returns
    if (worker_ && worker_->joinable()) worker_->join();
    // A caller-thread queue that is being run ends in run(), on its own thread.
    if (core->thread == Thread::caller && core->running) return;
    core->finish();
}

void SerialQueue::Core::finish() {
    std::vector<std::shared_ptr<Timer::State>> live;
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        for (auto& weak : timers) {
            if (auto t = weak.lock()) live.push_back(std::move(t));
        }
        timers.clear();
        finishedCv.notify_all();
    }
    // The queue's thread is gone: let go of every timer here, before the io_context goes.
    for (auto& t : live) {
        std::lock_guard lock(t->mutex);
        t->cancelled = true;
        t->queue = nullptr;
        t->timer.reset();
        if (t->descriptor) t->descriptor->release();
        t->descriptor.reset();
        t->work = nullptr;
    }
}

} // namespace ov
