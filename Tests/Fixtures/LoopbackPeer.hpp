#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "OVCore/Bytes.hpp"
#include "OVCore/Endpoint.hpp"

namespace ov::test {

constexpr std::uint32_t loopback = 0x7F000001;

// A plain blocking UDP socket on 127.0.0.1, the far side of a test; or on another address (host
// byte order, 0 for any), made inside a network namespace of the test's own.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::uint32_t address = loopback, std::uint16_t port = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    Endpoint endpoint() const;
    bool sendTo(ByteView bytes, Endpoint to) const;
    // The next datagram and its sender, or nothing within timeout.
    std::optional<std::pair<Bytes, Endpoint>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    int fd_ = -1;
};

} // namespace ov::test
