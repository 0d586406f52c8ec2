#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace ov::test {

// A web-socket server that does the opening handshake and then only what a test asks of it: it
// may send one text frame and then a close frame with a reason, counts the pings it gets and never answers one (nor anything else), as
// a server on a dead or stuck connection would. A close frame from the client ends the TCP
// connection. Plain TCP on 127.0.0.1 with a port the system picks, one connection at a time, on a
// thread of its own; stopped and joined when the object goes.
class RawWebSocketServer {
public:
    explicit RawWebSocketServer(std::string firstMessage = {}, std::optional<std::string> closeReason = std::nullopt);
    ~RawWebSocketServer();
    RawWebSocketServer(const RawWebSocketServer&) = delete;
    RawWebSocketServer& operator=(const RawWebSocketServer&) = delete;

    // "ws://127.0.0.1:PORT/"
    std::string url() const;
    int pings() const { return pings_; }

private:
    bool readable(int fd);
    bool readExactly(int fd, std::uint8_t* into, std::size_t n);
    void serve();
    void talk(int fd);

    std::string firstMessage_;
    std::optional<std::string> closeReason_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> pings_{0};
    std::thread thread_;
};

} // namespace ov::test
