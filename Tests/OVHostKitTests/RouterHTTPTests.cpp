#include "OVHostKit/RouterHTTP.hpp"

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

using namespace ov;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A router's web server on loopback for one request: it keeps the request line it got and answers
// 200 with "ok".
class OneRequestServer {
public:
    OneRequestServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n", ec);
            if (ec) return;
            std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
            requestLine_ = text.substr(0, text.find("\r\n"));
            asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
        });
    }
    ~OneRequestServer() {
        if (thread_.joinable()) thread_.join();
    }
    OneRequestServer(const OneRequestServer&) = delete;
    OneRequestServer& operator=(const OneRequestServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // After the exchange: what the server was asked.
    std::string requestLine() {
        if (thread_.joinable()) thread_.join();
        return requestLine_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string requestLine_; // written by thread_, read after it ends
    std::thread thread_;
};

} // namespace

struct TargetCase { const char* afterOrigin; const char* requestLine; };
constexpr TargetCase targetCases[] = {
    {"", "POST / HTTP/1.1"},
    {"/", "POST / HTTP/1.1"},
    {"?x", "POST /?x HTTP/1.1"},
    {"?a=1&b=2", "POST /?a=1&b=2 HTTP/1.1"},
    {"/?x", "POST /?x HTTP/1.1"},
    {"/ctl/IPConn", "POST /ctl/IPConn HTTP/1.1"},
    {"/ctl/IPConn?x=1", "POST /ctl/IPConn?x=1 HTTP/1.1"},
    {"/ctl%20a/b", "POST /ctl%20a/b HTTP/1.1"},
    {"#part", "POST / HTTP/1.1"},
    {"/ctl?x#part", "POST /ctl?x HTTP/1.1"},
};

TEST(RouterHTTP, TheRequestTargetIsThePathOrASlashAndTheQuery) {
    for (const auto& c : targetCases) {
        OneRequestServer server;
        auto answer = RouterHTTP::exchange(
            {.method = "POST", .url = server.origin() + c.afterOrigin, .headers = {}, .body = "<x/>", .timeoutMs = 10000});
        EXPECT_EQ(server.requestLine(), c.requestLine) << c.afterOrigin;
        EXPECT_EQ(answer, "ok") << c.afterOrigin;
    }
}
