#include "Fixtures/LoopbackPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ov::test {

LoopbackPeer::LoopbackPeer(std::uint32_t address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Endpoint(address, port).sockaddr();
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

LoopbackPeer::~LoopbackPeer() { ::close(fd_); }

Endpoint LoopbackPeer::endpoint() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return Endpoint(a);
}

bool LoopbackPeer::sendTo(ByteView bytes, Endpoint to) const {
    sockaddr_in a = to.sockaddr();
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<std::pair<Bytes, Endpoint>> LoopbackPeer::receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return std::pair{std::move(buffer), Endpoint(from)};
}

} // namespace ov::test
