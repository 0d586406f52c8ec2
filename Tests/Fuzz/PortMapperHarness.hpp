#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OVCore/SerialQueue.hpp"
#include "OVHostKit/PortMapper.hpp"

namespace ov::fuzz {

// The start of a port-mapper harness: the process alone on its own network (isolated tells
// whether that worked; without it the harness stops, saying what it needs), and 127.0.0.1 as the
// mapper's gateway.
inline void mapThroughLoopbackGateway(bool isolated, const char* harness, const char* needs) {
    if (!isolated) {
        std::fprintf(stderr, "%s: needs %s\n", harness, needs);
        std::exit(1);
    }
    ::setenv(PortMapper::gatewayVariable, "127.0.0.1", 1);
}

// What a mapper reported, from its queue.
struct MapperReports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<PortMapper::Mapping>> changes; // under lock
    std::vector<std::string> lines;                          // under lock

    // Starts mapper with its reports coming here; renewals and retries never come (the timer is
    // never run).
    void start(PortMapper& mapper) {
        mapper.log = [this](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
            changed.notify_all();
        };
        mapper.onChange = [this](std::optional<PortMapper::Mapping> mapping) {
            std::lock_guard guard(lock);
            changes.push_back(mapping);
            changed.notify_all();
        };
        mapper.schedule = [](SerialQueue&, std::uint64_t, std::function<void()>) { return Timer(); };
        mapper.start();
    }
};

// Stops mapper while router goes on answering (its serveOnce(waitMs)); how long the stop took.
template <class Router>
std::chrono::steady_clock::duration stopWhileServing(PortMapper& mapper, Router& router) {
    std::atomic<bool> stopped{false};
    const auto stopStart = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        mapper.stop();
        stopped = true;
    });
    while (!stopped) router.serveOnce(1);
    stopper.join();
    return std::chrono::steady_clock::now() - stopStart;
}

} // namespace ov::fuzz
