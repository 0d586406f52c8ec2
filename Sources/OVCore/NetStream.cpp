#include "OVCore/NetStream.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ov {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

struct NetStream::Streams {
    std::shared_ptr<asio::ssl::context> context; // outlives the TLS stream (declared before it)
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;

    beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
};

NetStream::NetStream(executor_type executor) : streams_(std::make_unique<Streams>()) {
    streams_->plain.emplace(std::move(executor));
}

NetStream::NetStream(executor_type executor, std::shared_ptr<asio::ssl::context> tls)
    : streams_(std::make_unique<Streams>()) {
    streams_->context = std::move(tls);
    streams_->tls.emplace(std::move(executor), *streams_->context);
}

NetStream::NetStream(NetStream&&) noexcept = default;
NetStream& NetStream::operator=(NetStream&&) noexcept = default;
NetStream::~NetStream() = default;

NetStream::executor_type NetStream::get_executor() noexcept { return streams_->tcp().get_executor(); }

bool NetStream::secure() const { return streams_->tls.has_value(); }

ssl_st* NetStream::tlsHandle() { return streams_->tls ? streams_->tls->native_handle() : nullptr; }

void NetStream::expiresAfter(std::uint64_t timeoutNs) { streams_->tcp().expires_after(std::chrono::nanoseconds(timeoutNs)); }

void NetStream::expiresNever() { streams_->tcp().expires_never(); }

void NetStream::asyncConnect(const asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done) {
    streams_->tcp().async_connect(endpoints, [done = std::move(done)](error_code ec, const asio::ip::tcp::endpoint&) mutable {
        std::move(done)(ec);
    });
}

void NetStream::asyncHandshake(DoneHandler done) {
    if (!streams_->tls) {
        asio::post(get_executor(), [done = std::move(done)]() mutable { std::move(done)(error_code()); });
        return;
    }
    streams_->tls->async_handshake(asio::ssl::stream_base::client, std::move(done));
}

void NetStream::close() { streams_->tcp().close(); }

void NetStream::readSome(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler) {
    if (streams_->tls) streams_->tls->async_read_some(buffers, std::move(handler));
    else streams_->plain->async_read_some(buffers, std::move(handler));
}

void NetStream::writeSome(const BufferList<asio::const_buffer>& buffers, IoHandler handler) {
    if (streams_->tls) streams_->tls->async_write_some(buffers, std::move(handler));
    else streams_->plain->async_write_some(buffers, std::move(handler));
}

void NetStream::teardownNow(beast::role_type role, error_code& ec) {
    using beast::websocket::teardown;
    if (streams_->tls) teardown(role, *streams_->tls, ec);
    else teardown(role, *streams_->plain, ec);
}

void NetStream::teardownAsync(beast::role_type role, DoneHandler done) {
    using beast::websocket::async_teardown;
    if (streams_->tls) async_teardown(role, *streams_->tls, std::move(done));
    else async_teardown(role, *streams_->plain, std::move(done));
}

} // namespace ov
