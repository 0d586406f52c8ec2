// The update check against a service that answers with whatever the input holds: the input is
// the whole HTTP answer (status line, headers, body), written by a loopback server of the harness
// after it read the check's request, and then the connection is closed. What must hold:
//   - the request is one GET of /v1/update with the User-Agent "OrvaneRemote/<version>";
//   - the completion runs exactly once, and soon (the server closes, so no deadline is needed);
//   - it offers a release exactly when the answer, read by an HTTP parser of its own, is a
//     complete 200 answer whose body (at most 64 KiB, not empty) reads as a release newer than the
//     running version, and then it is that release: an https link with a host.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "LoopbackServers.hpp"
#include "OVCore/UpdateCheck.hpp"

using namespace ov;
namespace http = boost::beast::http;

namespace {

const std::string running = "0.5.0";

void check(bool ok) {
    if (!ok) std::abort();
}

// Serves one answer per connection: reads the request up to its blank line, writes the answer
// it was given, closes.
class AnswerServer {
public:
    std::uint16_t port() const { return listener_.port; }

    void give(std::string answer) {
        std::lock_guard guard(lock_);
        answer_ = std::move(answer);
        request_.clear();
    }
    std::string request() {
        std::lock_guard guard(lock_);
        return request_;
    }

private:
    void serve(int fd) {
        const std::string request = fuzz::readHead(fd);
        std::string answer;
        {
            std::lock_guard guard(lock_);
            request_ = request;
            answer = answer_;
        }
        fuzz::sendAll(fd, answer);
        ::shutdown(fd, SHUT_WR);
        // Let the reader see the end before the connection goes (a reset could lose the answer).
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        ::close(fd);
    }

    std::mutex lock_;
    std::string answer_;  // under lock_
    std::string request_; // under lock_
    fuzz::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// The release the answer offers, as a reader of HTTP of its own makes it out.
std::optional<UpdateCheck::Release> expected(const std::string& answer) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(UpdateCheck::maxAnswerBytes);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < answer.size() && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(answer.data() + used, answer.size() - used), ec);
        if (ec == http::error::need_more) break;
        if (ec) return std::nullopt;
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
    }
    const auto& response = parser.get();
    if (response.result() != http::status::ok || response.body().empty()) return std::nullopt;
    auto release = UpdateCheck::readAnswer(response.body());
    if (!release || !UpdateCheck::isNewer(release->version, running)) return std::nullopt;
    return release;
}

struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0; // under lock
    std::optional<UpdateCheck::Release> release;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AnswerServer server;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    server.give(answer);

    // The check before this one was completed once and is not completed again late.
    static std::shared_ptr<Outcome> previous;
    if (previous) {
        std::lock_guard guard(previous->lock);
        check(previous->calls == 1);
    }
    auto outcome = std::make_shared<Outcome>();
    previous = outcome;
    UpdateCheck::check("ws://127.0.0.1:" + std::to_string(server.port()) + "/", running,
                       [outcome](std::optional<UpdateCheck::Release> release) {
                           std::lock_guard guard(outcome->lock);
                           ++outcome->calls;
                           outcome->release = std::move(release);
                           outcome->changed.notify_all();
                       });
    {
        std::unique_lock guard(outcome->lock);
        check(outcome->changed.wait_for(guard, std::chrono::seconds(5), [&] { return outcome->calls > 0; }));
    }

    const std::string request = server.request();
    check(request.starts_with("GET /v1/update HTTP/1.1\r\n"));
    check(request.find("\r\nUser-Agent: OrvaneRemote/" + running + "\r\n") != std::string::npos);

    std::lock_guard guard(outcome->lock);
    check(outcome->calls == 1);
    check(outcome->release == expected(answer));
    if (outcome->release) {
        auto link = boost::urls::parse_absolute_uri(outcome->release->url);
        check(link && link->scheme_id() == boost::urls::scheme::https && !link->host().empty());
    }
    return 0;
}
