#pragma once

// A real TURN server for tests: Debian's coturn (`turnserver`) on 127.0.0.1 (or an address in a
// test's network namespace) with a free port,
// long-term credentials, loopback peers allowed and nothing but plain UDP. Started by the fixture,
// which waits until it answers a Binding request, and stopped (with everything it wrote) when the
// fixture goes, also when the test fails or the test process dies.

#include <memory>
#include <optional>
#include <string>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov::test {

class NetworkNamespace;

class Coturn {
public:
    static constexpr const char* user = "orvane";
    static constexpr const char* password = "relay-secret";
    static constexpr const char* realm = "orvane.test";

    // Starts the server; endpoint() is unset when it could not be started (the reason, with the
    // end of its log, is in error()).
    Coturn();
    // The same inside a network namespace of the test's own, on one of its addresses (host byte
    // order), which is also the address it relays from.
    Coturn(const NetworkNamespace& ns, std::uint32_t address);
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    const std::optional<Endpoint>& endpoint() const { return endpoint_; }
    const std::string& error() const { return error_; }
    // Everything the server logged.
    std::string log() const;
    // The allocations the server holds now, as its log tells: made less deleted.
    int allocations() const;

private:
    void launch();

    const NetworkNamespace* ns_ = nullptr;
    std::uint32_t address_ = 0x7F000001;
    ScratchDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::optional<Endpoint> endpoint_;
    std::string error_;
};

} // namespace ov::test
