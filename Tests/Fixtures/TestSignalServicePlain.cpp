#include "Fixtures/TestSignalServiceStream.hpp"

namespace ov::test {

void TestSignalService::servePlain(boost::asio::ip::tcp::socket socket) {
    serve(boost::beast::tcp_stream(std::move(socket)));
}

} // namespace ov::test
