#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include "../Fixtures/LoopbackSockets.hpp"

namespace ov::fuzz {

using test::sendAll;
using test::switchingProtocols;

// A TCP listener on 127.0.0.1, on a port the system picks, whose thread hands each connection in
// turn to serve, which closes it. It lives as long as the process (the harnesses keep their
// servers in statics): its thread is never joined, so it is the last member of its owner, made
// after everything serve uses.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        listener_ = test::listenOnLoopback(port);
        if (listener_ < 0) std::abort();
        std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                serve_(fd);
            }
        }).detach();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port = 0; // set before the thread starts, then only read

private:
    std::function<void(int fd)> serve_;
    int listener_ = -1;
};

// A request's head, read byte by byte up to its blank line or 8192 bytes, or what came before the
// peer ended or failed.
inline std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

} // namespace ov::fuzz
