#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Fixtures/TestSignalServiceStream.hpp"

namespace ov::test {

void TestSignalService::serveTls(boost::asio::ip::tcp::socket socket) {
    serve(boost::beast::ssl_stream<boost::beast::tcp_stream>(boost::beast::tcp_stream(std::move(socket)), *tls_));
}

} // namespace ov::test
