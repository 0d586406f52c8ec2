#include "OVCore/UpdateCheck.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "OVCore/NetStream.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/TlsContext.hpp"

namespace ov::UpdateCheck {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// Where every check runs and completes.
SerialQueue& checkQueue() {
    static SerialQueue queue("update-check");
    return queue;
}

// A dotted piece as a number, the way a decimal integer is read: an optional sign and digits,
// nothing else; anything else counts as 0.
std::int64_t pieceValue(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) return 0;
    return value;
}

std::vector<std::int64_t> versionPieces(std::string_view version) {
    std::vector<std::int64_t> pieces;
    while (!version.empty()) {
        auto end = std::min(version.find('.'), version.size());
        if (end > 0) pieces.push_back(pieceValue(version.substr(0, end)));
        version.remove_prefix(std::min(end + 1, version.size()));
    }
    return pieces;
}

// One GET on the check's queue, from name lookup to the answer's body, under one deadline that
// stops whatever step is under way. done runs once: with the body of a 200 answer, or with
// nothing (other status, empty body, any failure, the deadline).
class Request : public std::enable_shared_from_this<Request> {
public:
    using Done = std::function<void(std::optional<std::string>)>;

    Request(urls::url url, const std::string& userAgent, std::uint64_t timeoutNs, Done done)
        : url_(std::move(url)), executor_(checkQueue().executor()), resolver_(executor_),
          deadline_(executor_, std::chrono::nanoseconds(timeoutNs)), done_(std::move(done)) {
        std::string target(url_.encoded_target());
        request_ = {http::verb::get, target.empty() ? "/" : target, 11};
        request_.set(http::field::host, std::string(url_.encoded_host_and_port()));
        request_.set(http::field::user_agent, userAgent);
        request_.set(http::field::connection, "close");
        parser_.body_limit(maxAnswerBytes);
    }

    void start() {
        auto self = shared_from_this();
        deadline_.async_wait([self](boost::system::error_code ec) {
            if (ec) return;
            self->resolver_.cancel();
            if (self->stream_) self->stream_->close();
        });
        bool secure = url_.scheme_id() == urls::scheme::https;
        std::string host = url_.host_address();
        std::string port = url_.has_port() ? std::string(url_.port()) : secure ? "443" : "80";
        try {
            if (secure) {
                stream_.emplace(executor_, TlsContext::client());
                TlsContext::prepare(stream_->tlsHandle(), host);
            } else {
                stream_.emplace(executor_);
            }
        } catch (const std::exception&) {
            return finish(std::nullopt);
        }
        resolver_.async_resolve(host, port, [self](boost::system::error_code ec, tcp::resolver::results_type found) {
            if (ec) return self->finish(std::nullopt);
            self->stream_->asyncConnect(found, [self](boost::system::error_code ec) {
                if (ec) return self->finish(std::nullopt);
                self->stream_->asyncHandshake([self](boost::system::error_code ec) {
                    if (ec) return self->finish(std::nullopt);
                    self->send();
                });
            });
        });
    }

private:
    void send() {
        auto self = shared_from_this();
        http::async_write(*stream_, request_, [self](boost::system::error_code ec, std::size_t) {
            if (ec) return self->finish(std::nullopt);
            http::async_read(*self->stream_, self->buffer_, self->parser_, [self](boost::system::error_code ec, std::size_t) {
                if (ec) return self->finish(std::nullopt);
                auto response = self->parser_.release();
                if (response.result() != http::status::ok || response.body().empty()) return self->finish(std::nullopt);
                self->finish(std::move(response.body()));
            });
        });
    }

    void finish(std::optional<std::string> body) {
        if (!done_) return;
        deadline_.cancel();
        if (stream_) stream_->close();
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(body));
    }

    urls::url url_;
    asio::any_io_executor executor_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    std::optional<NetStream> stream_; // plain or TLS; made by start()
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    Done done_;
};

} // namespace

std::optional<urls::url> requestURL(std::string_view server) {
    auto parsed = urls::parse_uri(server);
    if (!parsed) return std::nullopt;
    urls::url url = *parsed;
    if (url.scheme_id() == urls::scheme::wss) url.set_scheme_id(urls::scheme::https);
    else if (url.scheme_id() == urls::scheme::ws) url.set_scheme_id(urls::scheme::http);
    return serviceURL(url, {"v1", "update"});
}

std::optional<Release> readAnswer(std::string_view body) {
    auto answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object()) return std::nullopt;
    auto version = answer.find("version");
    auto url = answer.find("url");
    if (version == answer.end() || !version->is_string() || url == answer.end() || !url->is_string()) {
        return std::nullopt;
    }
    // The link is offered to the user to open: only a web page over TLS will do.
    auto link = urls::parse_absolute_uri(url->get_ref<const std::string&>());
    if (!link || link->scheme_id() != urls::scheme::https || link->host().empty()) return std::nullopt;
    auto notes = answer.find("notes");
    return Release{version->get<std::string>(), url->get<std::string>(),
                   notes != answer.end() && notes->is_string() ? notes->get<std::string>() : std::string()};
}

bool isNewer(std::string_view a, std::string_view b) {
    auto x = versionPieces(a), y = versionPieces(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        auto p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

void check(std::string_view server, std::string_view currentVersion,
           std::function<void(std::optional<Release>)> completion, std::uint64_t timeoutNs) {
    auto url = requestURL(server);
    if (!url) return completion(std::nullopt);

    std::string current(currentVersion);
    auto finish = [completion = std::move(completion), current](std::optional<std::string> body) {
        std::optional<Release> release;
        if (body) release = readAnswer(*body);
        if (release && !isNewer(release->version, current)) release.reset();
        completion(std::move(release));
    };
    auto scheme = url->scheme_id();
    if (scheme != urls::scheme::https && scheme != urls::scheme::http) {
        // A URL the check cannot ask: no answer, as for any failed request.
        checkQueue().async([finish] { finish(std::nullopt); });
        return;
    }
    auto request = std::make_shared<Request>(std::move(*url), "OrvaneRemote/" + current, timeoutNs, std::move(finish));
    checkQueue().async([request] { request->start(); });
}

} // namespace ov::UpdateCheck
