#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/TestSignalServiceStream.hpp"

namespace ov::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A TLS connection, once its handshake is done.
class TlsConnection final : public signalservice::AnyStream::Connection {
public:
    TlsConnection(tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}

    asio::ssl::stream<tcp::socket>& stream() { return stream_; }

    signalservice::AnyStream::executor_type executor() override { return stream_.get_executor(); }
    void readSome(std::vector<asio::mutable_buffer> buffers, signalservice::AnyStream::Transferred handler) override {
        stream_.async_read_some(buffers, asio::bind_executor(executor(), std::move(handler)));
    }
    void writeSome(std::vector<asio::const_buffer> buffers, signalservice::AnyStream::Transferred handler) override {
        stream_.async_write_some(buffers, asio::bind_executor(executor(), std::move(handler)));
    }
    void teardown(beast::role_type role, signalservice::AnyStream::Done handler) override {
        // Type-erased handlers cannot be posted as they are: they run on the connection's executor.
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, asio::bind_executor(executor(), std::move(handler)));
    }
    void close() override {
        beast::error_code ec;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.next_layer().close(ec);
    }

private:
    asio::ssl::stream<tcp::socket> stream_;
};

} // namespace

void TestSignalService::serveTls(boost::asio::ip::tcp::socket socket) {
    auto connection = std::make_unique<TlsConnection>(std::move(socket), *tls_);
    auto& stream = connection->stream();
    stream.async_handshake(asio::ssl::stream_base::server,
                           [this, connection = std::move(connection)](beast::error_code ec) mutable {
                               if (!ec) serve(signalservice::AnyStream(std::move(connection)));
                           });
}

} // namespace ov::test
