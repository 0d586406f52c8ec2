#pragma once

// Small helpers for tests that use real sockets on this machine.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov::test {

constexpr std::uint32_t loopback = 0x7F000001;

// Runs work on a thread of its own inside a fresh network namespace, which has no interface that
// is up: whatever it tries to send (a DNS query for a name that is not in /etc/hosts, say) fails
// on the spot instead of leaving the machine. False when the namespace cannot be made (no
// CAP_SYS_ADMIN); the caller then skips.
inline bool runWithoutNetwork(const std::function<void()>& work) {
    bool isolated = false;
    std::thread thread([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        work();
    });
    thread.join();
    return isolated;
}

// A plain blocking UDP socket on 127.0.0.1, the far side of a test.
class LoopbackPeer {
public:
    LoopbackPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Endpoint(loopback, 0).sockaddr();
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~LoopbackPeer() { close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    Endpoint endpoint() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return Endpoint(a);
    }
    bool sendTo(ByteView bytes, Endpoint to) const {
        sockaddr_in a = to.sockaddr();
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next datagram and its sender, or nothing within timeout.
    std::optional<std::pair<Bytes, Endpoint>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        auto got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return std::pair{std::move(buffer), Endpoint(from)};
    }

private:
    int fd_ = -1;
};

// Collects what a callback delivers on another thread; the test waits for a count.
template <class T>
class Inbox {
public:
    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // Waits until at least count items arrived (or the timeout passed) and returns them all.
    std::vector<T> waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
        return items_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

} // namespace ov::test
