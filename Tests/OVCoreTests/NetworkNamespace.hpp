#pragma once

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

// A network namespace of the test's own, so that a test may broadcast and multicast without
// anything reaching the machine's interfaces. Deleting it at the end removes every interface
// made in it (veth ends too). Names carry the process ID, so tests run side by side.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& tag) {
        static std::atomic<int> counter{0};
        name_ = "ovt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        shell("ip netns add " + name_);
        ip("link set lo up");
    }
    ~NetworkNamespace() { std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // `ip ARGS` inside the namespace; throws when it fails.
    void ip(const std::string& args) const { shell("ip -n " + name_ + " " + args); }
    // A shell command run inside the namespace; throws when it fails.
    void exec(const std::string& command) const { shell("ip netns exec " + name_ + " " + command); }

    // Runs work on a thread that has entered the namespace and returns its result: sockets it
    // opens belong to the namespace for their whole life, whichever thread uses them later.
    template <class F>
    std::invoke_result_t<F> inside(F&& work) const {
        using R = std::invoke_result_t<F>;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
        std::thread thread([&] {
            try {
                int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name_);
                ::close(fd);
                if constexpr (std::is_void_v<R>) work();
                else result.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
        });
        thread.join();
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    static void shell(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

private:
    std::string name_;
};
