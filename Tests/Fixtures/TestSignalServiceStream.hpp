#pragma once

// The byte stream under TestSignalService's web sockets: a plain TCP connection or a TLS one
// behind one type, so that Beast's web-socket templates are built once, in
// TestSignalServiceWebSocket.cpp, and TLS's stream templates once, in TestSignalServiceTls.cpp.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

namespace ov::test::signalservice {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Transferred = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
    using Done = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

    // One kind of connection.
    struct Connection {
        virtual ~Connection() = default;
        virtual executor_type executor() = 0;
        virtual void readSome(std::vector<boost::asio::mutable_buffer> buffers, Transferred handler) = 0;
        virtual void writeSome(std::vector<boost::asio::const_buffer> buffers, Transferred handler) = 0;
        // The end of a web socket's closing handshake (TLS: its close_notify, then the socket).
        virtual void teardown(boost::beast::role_type role, Done handler) = 0;
        virtual void close() = 0; // at once, without a goodbye
    };

    explicit AnyStream(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    executor_type get_executor() { return connection_->executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [](auto handler, Connection* c, std::vector<boost::asio::mutable_buffer> b) {
                c->readSome(std::move(b), std::move(handler));
            },
            token, connection_.get(),
            std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                     boost::asio::buffer_sequence_end(buffers)));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [](auto handler, Connection* c, std::vector<boost::asio::const_buffer> b) {
                c->writeSome(std::move(b), std::move(handler));
            },
            token, connection_.get(),
            std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                   boost::asio::buffer_sequence_end(buffers)));
    }
    void close() { connection_->close(); }

    // Found by Beast's web-socket stream (argument-dependent lookup).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
        stream.connection_->teardown(role, Done(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(AnyStream& stream) { stream.close(); }

private:
    std::unique_ptr<Connection> connection_;
};

} // namespace ov::test::signalservice
