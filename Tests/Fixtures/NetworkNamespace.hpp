#pragma once

#include <array>
#include <cstdint>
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

// Three namespaces of the test's own, a host's, a viewer's and a server's, each on a /24 behind a
// fourth that routes between them (directed broadcasts too) and nowhere else:
//
//   host    eth0 10.71.1.2/24 --- h0 10.71.1.1 -+
//   viewer  eth0 10.71.2.2/24 --- v0 10.71.2.1 -+- router
//   server  eth0 10.71.3.2/24 --- s0 10.71.3.1 -+
//
// Each side's default route goes through the router; the host's eth0 has the MAC address hostMAC.
// The addresses are the same in every test: each network lives in namespaces of its own, so
// tests side by side never meet. Throws when the namespaces cannot be made (no CAP_SYS_ADMIN).
class RoutedNetwork {
public:
    enum class Side { host, viewer, server };
    static constexpr std::array<std::uint8_t, 6> hostMAC{0x02, 0x4F, 0x56, 0x00, 0x01, 0x02};

    RoutedNetwork();

    const NetworkNamespace& ns(Side side) const { return sides_[index(side)]; }
    const NetworkNamespace& router() const { return router_; }
    // The side's address and its subnet's broadcast address, host byte order.
    static std::uint32_t address(Side side) { return 0x0A470002 | (index(side) + 1) << 8; }
    static std::uint32_t broadcast(Side side) { return 0x0A4700FF | (index(side) + 1) << 8; }

    // From now on the router drops every datagram between the two sides, both ways (nftables,
    // in the router's namespace only).
    void block(Side a, Side b);
    // From now on the router hides the side behind itself as a home router does: what the side sends
    // leaves with the router's address on the outgoing link (the port kept where it can be), and
    // only datagrams answering something it sent come in.
    void hideBehindNAT(Side side);

private:
    static unsigned index(Side side) { return static_cast<unsigned>(side); }

    NetworkNamespace router_{"rt"};
    NetworkNamespace sides_[3]{NetworkNamespace("ho"), NetworkNamespace("vi"), NetworkNamespace("sv")};
    void filter();

    bool filtering_ = false;
};

// Runs work on a thread of its own inside a fresh network namespace, which has no interface that
// is up: whatever it tries to send (a DNS query for a name that is not in /etc/hosts, say) fails
// on the spot instead of leaving the machine. False when the namespace cannot be made (no
// CAP_SYS_ADMIN); the caller then skips.
bool runWithoutNetwork(const std::function<void()>& work);

} // namespace ov::test
