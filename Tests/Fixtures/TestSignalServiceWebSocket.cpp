#include <deque>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/TestSignalServiceStream.hpp"

namespace ov::test {

namespace signalservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A plain TCP connection.
class PlainConnection final : public AnyStream::Connection {
public:
    explicit PlainConnection(tcp::socket socket) : socket_(std::move(socket)) {}

    AnyStream::executor_type executor() override { return socket_.get_executor(); }
    void readSome(std::vector<asio::mutable_buffer> buffers, AnyStream::Transferred handler) override {
        socket_.async_read_some(buffers, asio::bind_executor(executor(), std::move(handler)));
    }
    void writeSome(std::vector<asio::const_buffer> buffers, AnyStream::Transferred handler) override {
        socket_.async_write_some(buffers, asio::bind_executor(executor(), std::move(handler)));
    }
    void teardown(beast::role_type role, AnyStream::Done handler) override {
        // Type-erased handlers cannot be posted as they are: they run on the connection's executor.
        using beast::websocket::async_teardown;
        async_teardown(role, socket_, asio::bind_executor(executor(), std::move(handler)));
    }
    void close() override {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    tcp::socket socket_;
};

struct WebSocketPeer final : TestSignalService::Peer, std::enable_shared_from_this<WebSocketPeer> {
    struct Frame {
        enum class Kind { text, binary, close, drop } kind;
        std::string data;
        std::uint16_t code = 0;
    };

    explicit WebSocketPeer(AnyStream&& stream) : ws(std::move(stream)) {}

    void text(std::string t) override { push({Frame::Kind::text, std::move(t)}); }
    void binary(std::string b) override { push({Frame::Kind::binary, std::move(b)}); }
    void close(std::uint16_t code, std::string reason) override { push({Frame::Kind::close, std::move(reason), code}); }
    void drop() override { push({Frame::Kind::drop, {}}); }

    void push(Frame frame) {
        asio::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->outbox.push_back(std::move(frame));
            if (!self->writing) self->next();
        });
    }

    void next() {
        if (outbox.empty() || gone) {
            writing = false;
            return;
        }
        writing = true;
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
            self->outbox.pop_front();
            if (ec) self->gone = true;
            self->next();
        };
        Frame& f = outbox.front();
        switch (f.kind) {
        case Frame::Kind::text:
            ws.text(true);
            ws.async_write(asio::buffer(f.data), done);
            break;
        case Frame::Kind::binary:
            ws.binary(true);
            ws.async_write(asio::buffer(f.data), done);
            break;
        case Frame::Kind::close:
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(f.code), f.data), [done](beast::error_code ec) { done(ec); });
            break;
        case Frame::Kind::drop: {
            ws.next_layer().close();
            gone = true;
            outbox.clear();
            writing = false;
            break;
        }
        }
    }

    websocket::stream<AnyStream> ws;
    std::deque<Frame> outbox;
    bool writing = false;
    bool gone = false;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

} // namespace signalservice

void TestSignalService::servePlain(boost::asio::ip::tcp::socket socket) {
    serve(signalservice::AnyStream(std::make_unique<signalservice::PlainConnection>(std::move(socket))));
}

void TestSignalService::serve(signalservice::AnyStream stream) {
    using namespace signalservice;
    asio::co_spawn(
        io_,
        [this, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            std::string path(request.target());
            if (path == "/test/silent") {
                // Hold the connection open without ever answering.
                char byte;
                co_await stream.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
                co_return;
            }

            auto peer = std::make_shared<WebSocketPeer>(std::move(stream));
            if (startsWith(path, "/v1/host/")) peer->role = Peer::Role::host, peer->id = path.substr(9);
            else if (startsWith(path, "/v1/client/")) peer->role = Peer::Role::client, peer->id = path.substr(11);
            else if (path == "/test/echo") peer->role = Peer::Role::echo;
            else if (path == "/test/junk") peer->role = Peer::Role::junk;

            peer->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::ping) return;
                std::lock_guard lock(mutex_);
                ++pings_;
            });
            peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            co_await peer->ws.async_accept(request, asio::use_awaitable);
            {
                std::lock_guard lock(mutex_);
                ++upgrades_;
                peers_.push_back(peer);
            }

            if (startsWith(path, "/test/close/")) {
                std::string rest = path.substr(12);
                auto slash = rest.find('/');
                auto code = static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)));
                peer->close(code, slash == std::string::npos ? "" : rest.substr(slash + 1));
            } else if (path == "/test/drop") {
                peer->drop();
            } else {
                opened(peer);
            }

            beast::flat_buffer inbox;
            for (;;) {
                auto [ec, n] = co_await peer->ws.async_read(inbox, asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (ec == websocket::error::closed) {
                        std::lock_guard lock(mutex_);
                        closeCodes_.push_back(peer->ws.reason().code);
                    }
                    break;
                }
                std::string text = beast::buffers_to_string(inbox.data());
                inbox.consume(n);
                if (peer->ws.got_text()) message(peer, text);
            }
            ended(peer);
        },
        asio::detached);
}

} // namespace ov::test
