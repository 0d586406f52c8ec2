#include "OVCore/JSONWebSocket.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "OVCore/AppVersion.hpp"
#include "OVCore/NetStream.hpp"
#include "OVCore/TlsContext.hpp"

namespace ov {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Where a link goes, taken apart from the URL once.
struct LinkTarget {
    std::string host;       // to resolve and to verify, without brackets
    std::string port;       // decimal
    std::string hostHeader; // host and port as the URL wrote them
    std::string resource;   // path and query, at least "/"
};

// One connection. Its completions keep it alive while they are pending; it reaches its carrier
// through a weak reference, so a carrier that is gone hears nothing more.
class JSONWebSocket::Link {
public:
    explicit Link(std::weak_ptr<JSONWebSocket> owner) : owner_(std::move(owner)) {}
    virtual ~Link() = default;
    virtual void start() = 0;
    virtual void write(std::string text) = 0;
    virtual void ping() = 0;
    virtual void close() = 0;

protected:
    // False once the carrier is gone: the link then winds down.
    bool deliver(const std::string& text) {
        auto owner = owner_.lock();
        if (owner) owner->deliver(text);
        return owner != nullptr;
    }
    void finish(const std::string& reason) {
        if (auto owner = owner_.lock()) owner->finish(reason);
    }

private:
    std::weak_ptr<JSONWebSocket> owner_;
};

namespace {

// The web socket runs over a NetStream, plain or TLS, so that Beast's web-socket templates are
// instantiated once. Without permessage-deflate: it is never negotiated.
class NetLink final : public JSONWebSocket::Link, public std::enable_shared_from_this<NetLink> {
public:
    NetLink(std::weak_ptr<JSONWebSocket> owner, LinkTarget target, asio::io_context::executor_type executor,
            NetStream stream)
        : Link(std::move(owner)), target_(std::move(target)), resolver_(executor), ws_(std::move(stream)) {}

    void start() override {
        stage_ = Stage::resolving;
        resolver_.async_resolve(target_.host, target_.port,
                                [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type found) {
                                    self->resolved(ec, found);
                                });
    }

    void write(std::string text) override {
        if (stage_ == Stage::ended || closing_) return;
        outbox_.push_back(std::move(text));
        if (stage_ == Stage::open && !writing_) writeNext();
    }

    void ping() override {
        if (stage_ != Stage::open || closing_) return;
        if (unansweredPings_ >= JSONWebSocket::maxUnansweredPings) {
            // The server has stopped answering: the connection is dead, whatever TCP says. The
            // pending read ends with the socket and finds the link ended.
            ws_.next_layer().close();
            return fail("no answer to pings");
        }
        // A ping still waiting to go out counts as unanswered as well.
        ++unansweredPings_;
        if (pinging_) return;
        pinging_ = true;
        ws_.async_ping({}, [self = this->shared_from_this()](error_code) {
            self->pinging_ = false;
            // A ping and a close may not overlap: a close asked for meanwhile goes out now.
            if (self->closing_ && !self->closeSent_ && self->stage_ == Stage::open) self->sendClose();
        });
    }

    void close() override {
        if (closing_) return;
        closing_ = true;
        outbox_.clear();
        switch (stage_) {
        case Stage::idle:
        case Stage::ended:
            break;
        case Stage::resolving:
            resolver_.cancel();
            break;
        case Stage::opening:
            ws_.next_layer().close();
            break;
        case Stage::open:
            if (!pinging_) sendClose();
            break;
        }
    }

private:
    enum class Stage { idle, resolving, opening, open, ended };

    void resolved(error_code ec, const tcp::resolver::results_type& found) {
        if (closing_) return end();
        if (ec) return fail(ec.message());
        stage_ = Stage::opening;
        ws_.next_layer().expiresAfter(JSONWebSocket::openTimeoutNs);
        ws_.next_layer().asyncConnect(found, [self = this->shared_from_this()](error_code ec) { self->connected(ec); });
    }

    void connected(error_code ec) {
        if (closing_) return end();
        if (ec) return fail(ec.message());
        if (ws_.next_layer().secure()) {
            try {
                TlsContext::prepare(ws_.next_layer().tlsHandle(), target_.host);
            } catch (const boost::system::system_error& e) {
                return fail(e.code().message());
            }
        }
        ws_.next_layer().asyncHandshake([self = this->shared_from_this()](error_code ec) { self->secured(ec); });
    }

    void secured(error_code ec) {
        if (closing_) return end();
        if (ec) return fail(ec.message());
        // From here the web socket's own timeouts apply (handshake and close; no idle limit).
        ws_.next_layer().expiresNever();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(JSONWebSocket::maxMessageBytes);
        // Control frames are seen during reads, and a read is always pending while open.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) unansweredPings_ = 0;
        });
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, std::string("Orvane/") + std::string(ovAppVersion));
        }));
        ws_.async_handshake(target_.hostHeader, target_.resource, [self = this->shared_from_this()](error_code ec) {
            self->opened(ec);
        });
    }

    void opened(error_code ec) {
        if (closing_) return end();
        if (ec) return fail(ec.message());
        stage_ = Stage::open;
        if (!outbox_.empty()) writeNext();
        readNext();
    }

    void readNext() {
        ws_.async_read(inbox_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->received(ec); });
    }

    void received(error_code ec) {
        if (stage_ == Stage::ended) return;
        if (ec) {
            // The server's close reason when it gave one, otherwise what went wrong.
            if (ec == websocket::error::closed && !ws_.reason().reason.empty()) {
                return fail(std::string(ws_.reason().reason.c_str(), ws_.reason().reason.size()));
            }
            return fail(ec.message());
        }
        bool text = ws_.got_text();
        std::string message = text ? beast::buffers_to_string(inbox_.data()) : std::string();
        inbox_.consume(inbox_.size());
        if (text && !deliver(message)) {
            close();
        }
        readNext();
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            if (!self->outbox_.empty()) self->outbox_.pop_front();
            // A failed write is not reported: the read fails as well and reports the end.
            if (ec) {
                self->outbox_.clear();
                return;
            }
            if (!self->outbox_.empty() && self->stage_ == Stage::open) self->writeNext();
        });
    }

    void sendClose() {
        closeSent_ = true;
        ws_.async_close(websocket::close_code::going_away, [self = this->shared_from_this()](error_code) {});
    }

    void fail(const std::string& reason) {
        end();
        finish(reason);
    }

    void end() {
        stage_ = Stage::ended;
        outbox_.clear();
    }

    LinkTarget target_;
    tcp::resolver resolver_;
    websocket::stream<NetStream, false> ws_;
    beast::flat_buffer inbox_;
    std::deque<std::string> outbox_;
    Stage stage_ = Stage::idle;
    bool writing_ = false;
    bool pinging_ = false;
    bool closing_ = false;
    bool closeSent_ = false;
    int unansweredPings_ = 0;
};


} // namespace

std::shared_ptr<JSONWebSocket> JSONWebSocket::create(boost::urls::url url, SerialQueue& queue) {
    return std::shared_ptr<JSONWebSocket>(new JSONWebSocket(std::move(url), queue));
}

JSONWebSocket::JSONWebSocket(boost::urls::url url, SerialQueue& queue) : url_(std::move(url)), queue_(queue) {}

JSONWebSocket::~JSONWebSocket() {
    pingTimer_.cancel();
    if (link_) asio::post(queue_.executor(), [link = std::move(link_)] { link->close(); });
}

void JSONWebSocket::connect() {
    if (!queue_.isCurrent()) {
        queue_.async([self = shared_from_this()] { self->connect(); });
        return;
    }
    if (connected_ || closed_) return;
    connected_ = true;

    // A failure before anything is under way is reported like any other: once, later, on the queue.
    auto failLater = [this](std::string reason) {
        queue_.async([weak = weak_from_this(), reason = std::move(reason)] {
            if (auto self = weak.lock()) self->finish(reason);
        });
    };
    bool tls = url_.scheme() == "wss";
    if ((!tls && url_.scheme() != "ws") || url_.host_address().empty()) return failLater("unsupported URL");
    LinkTarget target{
        std::string(url_.host_address()),
        url_.has_port() ? std::string(url_.port()) : std::string(tls ? "443" : "80"),
        std::string(url_.encoded_host_and_port()),
        url_.encoded_path().empty() ? std::string("/") : std::string(url_.encoded_path()),
    };
    if (url_.has_query()) target.resource += "?" + std::string(url_.encoded_query());

    if (tls) {
        std::shared_ptr<ssl::context> context;
        try {
            context = TlsContext::client();
        } catch (const boost::system::system_error& e) {
            return failLater(e.code().message());
        }
        link_ = std::make_shared<NetLink>(weak_from_this(), std::move(target), queue_.executor(),
                                          NetStream(queue_.executor(), std::move(context)));
    } else {
        link_ = std::make_shared<NetLink>(weak_from_this(), std::move(target), queue_.executor(),
                                          NetStream(queue_.executor()));
    }
    link_->start();

    pingTimer_ = queue_.every(
        pingEveryNs,
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && self->link_ && !self->closed_) self->link_->ping();
        },
        pingEveryNs);
}

void JSONWebSocket::send(const nlohmann::json& object) {
    std::string text;
    try {
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        return; // a text that is not UTF-8 has no JSON form
    }
    if (!queue_.isCurrent()) {
        queue_.async([self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->link_ && !self->closed_) self->link_->write(std::move(text));
        });
        return;
    }
    if (link_ && !closed_) link_->write(std::move(text));
}

void JSONWebSocket::close() {
    if (!queue_.isCurrent()) {
        queue_.async([self = shared_from_this()] { self->close(); });
        return;
    }
    closed_ = true;
    pingTimer_.cancel();
    if (link_) link_->close();
}

void JSONWebSocket::finish(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    pingTimer_.cancel();
    if (!onClose) return;
    try {
        onClose(reason);
    } catch (const std::exception& e) {
        reportThrow("onClose", e.what());
    } catch (...) {
        reportThrow("onClose", "unknown exception");
    }
}

void JSONWebSocket::deliver(const std::string& text) {
    if (closed_) return;
    // Not JSON, or JSON that is not an object: dropped, and the connection goes on.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return;
    if (!onMessage) return;
    // The owner's failure is its own: the message is dropped and the next one still comes.
    try {
        onMessage(value);
    } catch (const std::exception& e) {
        reportThrow("onMessage", e.what());
    } catch (...) {
        reportThrow("onMessage", "unknown exception");
    }
}

void JSONWebSocket::reportThrow(const char* callback, const char* what) {
    if (std::exchange(reportedThrow_, true)) return;
    std::fprintf(stderr, "%s: %s threw: %s\n", url_.c_str(), callback, what);
}

} // namespace ov
