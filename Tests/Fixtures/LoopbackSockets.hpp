#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/detail/hybi13.hpp>

// Plain-socket pieces of the loopback servers that tests and fuzz harnesses run (header-only, so
// that the fuzz targets, which link no fixtures, can use them too).
namespace ov::test {

// A TCP socket listening on 127.0.0.1 on a port the system picks, which goes into port; -1 when
// that fails.
inline int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Writes all of data, or as much as the peer takes before it goes.
inline void sendAll(int fd, std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The answer to a web-socket opening handshake whose head is head: "101 Switching Protocols" with
// the accept value of its Sec-WebSocket-Key, or nothing when it has no key.
inline std::optional<std::string> switchingProtocols(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char x) { return std::tolower(x); });
    const auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return std::nullopt;
    const auto begin = head.find_first_not_of(' ', at + 18);
    const std::string key = head.substr(begin, head.find("\r\n", begin) - begin);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

} // namespace ov::test
