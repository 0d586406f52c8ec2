#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace ov::test {

// A network namespace of the test's own, so that a test may broadcast and multicast without
// anything reaching the machine's interfaces. Deleting it at the end removes every interface
// made in it (veth ends too). Names carry the process ID, so tests run side by side.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // `ip ARGS` inside the namespace; throws when it fails.
    void ip(const std::string& args) const;
    // A shell command run inside the namespace; throws when it fails.
    void exec(const std::string& command) const;

    // Runs work on a thread that has entered the namespace and returns its result: sockets it
    // opens belong to the namespace for their whole life, whichever thread uses them later.
    template <class F>
    std::invoke_result_t<F> inside(F&& work) const {
        using R = std::invoke_result_t<F>;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
        std::thread thread([&] {
            try {
                enter();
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

private:
    void enter() const; // the calling thread joins the namespace

    std::string name_;
};

// Runs work on a thread of its own inside a fresh network namespace, which has no interface that
// is up: whatever it tries to send (a DNS query for a name that is not in /etc/hosts, say) fails
// on the spot instead of leaving the machine. False when the namespace cannot be made (no
// CAP_SYS_ADMIN); the caller then skips.
bool runWithoutNetwork(const std::function<void()>& work);

} // namespace ov::test
