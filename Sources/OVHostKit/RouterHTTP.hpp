#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The port mapper's plain-HTTP client for a router on the local network: one request, blocking the
// calling thread (the mapper's own queue) until the answer or the time-out. Kept apart so that
// only this file compiles the HTTP library.
namespace ov::RouterHTTP {

// Longest answer body read; a longer one counts as no answer.
constexpr std::size_t maxBodyBytes = 1024 * 1024;

struct Request {
    std::string method = "GET";                               // "GET" or "POST"
    std::string url;                                          // http://a.b.c.d[:port]/path
    std::vector<std::pair<std::string, std::string>> headers; // besides Host, Content-Length, Connection
    std::string body;
    std::uint64_t timeoutMs = 3000;                           // for the whole exchange
};

// The body of a status 200 answer, decoded as UTF-8 with invalid bytes replaced; nothing for any
// other status, a failure, a URL that is not http:// to a numeric IPv4 host, or the time-out.
std::optional<std::string> exchange(const Request& request);

} // namespace ov::RouterHTTP
