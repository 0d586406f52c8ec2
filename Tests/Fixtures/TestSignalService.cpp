#include "Fixtures/TestSignalService.hpp"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Fixtures/TestCertificates.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace ov::test {

// One connection, as the service's logic sees it.
struct TestSignalService::Peer {
    enum class Role { host, client, echo, junk, other };
    Role role = Role::other;
    std::string id;    // the host ID of the path
    std::string nonce; // the challenge sent to a host
    bool signedIn = false;
    std::string sid;   // a viewer's session id, once it offered

    virtual ~Peer() = default;
    virtual void text(std::string text) = 0;
    virtual void binary(std::string bytes) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;
    virtual void drop() = 0;
};

namespace {

template <class Stream>
struct PeerOf final : TestSignalService::Peer, std::enable_shared_from_this<PeerOf<Stream>> {
    struct Frame {
        enum class Kind { text, binary, close, drop } kind;
        std::string data;
        std::uint16_t code = 0;
    };

    explicit PeerOf(Stream&& stream) : ws(std::move(stream)) {}

    void text(std::string t) override { push({Frame::Kind::text, std::move(t)}); }
    void binary(std::string b) override { push({Frame::Kind::binary, std::move(b)}); }
    void close(std::uint16_t code, std::string reason) override { push({Frame::Kind::close, std::move(reason), code}); }
    void drop() override { push({Frame::Kind::drop, {}}); }

    void push(Frame frame) {
        asio::post(ws.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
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
        auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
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
            beast::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).socket().close(ec);
            gone = true;
            outbox.clear();
            writing = false;
            break;
        }
        }
    }

    websocket::stream<Stream> ws;
    std::deque<Frame> outbox;
    bool writing = false;
    bool gone = false;
};

std::string randomNonce() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::to_string(generator());
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

TestSignalService::TestSignalService(const TestCertificates* tls) {
    if (tls) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(tls->certificateFile());
        tls_->use_private_key_file(tls->keyFile(), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

TestSignalService::~TestSignalService() {
    asio::post(io_, [this] {
        beast::error_code ec;
        acceptor_.close(ec);
    });
    io_.stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    hosts_.clear();
    offers_.clear();
    peers_.clear();
}

std::string TestSignalService::url() const {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_);
}

void TestSignalService::setTurnCredentials(const std::string& username, const std::string& credential) {
    std::lock_guard lock(mutex_);
    turn_ = json{{"username", username}, {"credential", credential}};
}

bool TestSignalService::sendToHost(const std::string& id, const json& message) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    it->second->text(message.dump());
    return true;
}

int TestSignalService::upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
}
int TestSignalService::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}
int TestSignalService::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}
std::vector<json> TestSignalService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}
std::vector<int> TestSignalService::closeCodes() const {
    std::lock_guard lock(mutex_);
    return closeCodes_;
}
bool TestSignalService::hostOnline(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return hosts_.contains(id);
}

void TestSignalService::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        if (tls_) {
            serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_));
        } else {
            serve(beast::tcp_stream(std::move(socket)));
        }
        accept();
    });
}

template <class Stream>
void TestSignalService::serve(Stream stream) {
    asio::co_spawn(
        io_,
        [this, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
            if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
                co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            }
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            std::string path(request.target());
            if (path == "/test/silent") {
                // Hold the connection open without ever answering.
                char byte;
                co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
                co_return;
            }

            auto peer = std::make_shared<PeerOf<Stream>>(std::move(stream));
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

void TestSignalService::opened(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex_);
    switch (peer->role) {
    case Peer::Role::host:
        peer->nonce = randomNonce();
        peer->text(json{{"type", "challenge"}, {"nonce", peer->nonce}}.dump());
        break;
    case Peer::Role::client:
        if (!hosts_.contains(peer->id)) {
            peer->text(json{{"type", "error"}, {"code", "offline"}}.dump());
            peer->close(websocket::close_code::normal, "");
        } else {
            json ready{{"type", "ready"}};
            if (turn_) ready["turn"] = *turn_;
            peer->text(ready.dump());
        }
        break;
    case Peer::Role::junk:
        peer->text("[1,2,3]");
        peer->text("not json {");
        peer->binary(R"({"type":"binary"})");
        peer->text(R"({"type":"surrogate","s":"\udc00"})");
        peer->text("42");
        peer->text(R"({"type":"last"})");
        break;
    case Peer::Role::echo:
    case Peer::Role::other:
        break;
    }
}

void TestSignalService::message(const std::shared_ptr<Peer>& peer, const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    std::lock_guard lock(mutex_);
    if (peer->role == Peer::Role::echo) {
        peer->text(text);
    }
    if (value.is_discarded()) return;
    received_.push_back(value);
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return;
    std::string type = value["type"];

    if (peer->role == Peer::Role::host) {
        if (type == "auth" && value.contains("pub") && value["pub"].is_string() && value.contains("sig") &&
            value["sig"].is_string() && !peer->signedIn) {
            auto pub = crypto::base64Decode(value["pub"].get<std::string>());
            auto sig = crypto::base64Decode(value["sig"].get<std::string>());
            if (!pub || !sig || HostIdentity::id(*pub) != peer->id ||
                !crypto::Ed25519Key::verify(*pub, *sig, Text::bytes(HostIdentity::signInMessage(peer->id, peer->nonce)))) {
                ++badSignatures_;
                peer->close(websocket::close_code::policy_error, "bad signature");
                return;
            }
            if (refuseSignIns_) {
                peer->close(websocket::close_code::policy_error, "refused");
                return;
            }
            peer->signedIn = true;
            hosts_[peer->id] = peer;
            peer->text(json{{"type", "ready"}}.dump());
        } else if (type == "answer" && peer->signedIn && value.contains("sid") && value["sid"].is_string()) {
            auto it = offers_.find(value["sid"].get<std::string>());
            if (it != offers_.end()) {
                it->second->text(json{{"type", "answer"}, {"candidates", value.value("candidates", json::array())}}.dump());
            }
        }
    } else if (peer->role == Peer::Role::client && type == "offer") {
        auto host = hosts_.find(peer->id);
        if (host == hosts_.end()) return;
        peer->sid = "s" + std::to_string(nextSid_++);
        offers_[peer->sid] = peer;
        json offer{{"type", "offer"}, {"sid", peer->sid}};
        if (value.contains("nonce")) offer["nonce"] = value["nonce"];
        if (value.contains("candidates")) offer["candidates"] = value["candidates"];
        host->second->text(offer.dump());
    }
}

void TestSignalService::refuseSignIns(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseSignIns_ = refuse;
}

bool TestSignalService::closeHost(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    it->second->close(websocket::close_code::going_away, "going away");
    return true;
}

int TestSignalService::badSignatures() const {
    std::lock_guard lock(mutex_);
    return badSignatures_;
}

void TestSignalService::ended(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex_);
    ++closed_;
    std::erase(peers_, peer);
    if (!peer->sid.empty()) offers_.erase(peer->sid);
    if (peer->role == Peer::Role::host && peer->signedIn) {
        auto it = hosts_.find(peer->id);
        if (it != hosts_.end() && it->second == peer) {
            hosts_.erase(it);
            for (auto& [sid, viewer] : offers_) {
                if (viewer->id == peer->id) viewer->text(json{{"type", "error"}, {"code", "host-gone"}}.dump());
            }
        }
    }
}

} // namespace ov::test
