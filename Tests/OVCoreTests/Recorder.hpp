#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Collects values that callbacks deliver on another thread, and lets the test wait for one.
template <class T>
class Recorder {
public:
    void add(const T& value) {
        std::lock_guard lock(mutex_);
        values_.push_back(value);
        changed_.notify_all();
    }
    // Waits until the latest value satisfies check; false after the time limit.
    template <class Check>
    bool waitForLatest(Check check, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !values_.empty() && check(values_.back()); });
    }
    // Waits until there are at least count values.
    bool waitForCount(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};
