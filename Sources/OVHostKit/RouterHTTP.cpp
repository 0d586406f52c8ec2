#include "OVHostKit/RouterHTTP.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "OVCore/Text.hpp"

namespace ov::RouterHTTP {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

std::optional<std::string> exchange(const Request& request) {
    auto url = urls::parse_uri(request.url);
    if (!url || url->scheme_id() != urls::scheme::http || url->host_type() != urls::host_type::ipv4) return std::nullopt;
    std::uint16_t port = 80;
    if (url->has_port()) {
        if (url->port_number() == 0) return std::nullopt;
        port = url->port_number();
    }
    tcp::endpoint server(asio::ip::address_v4(url->host_ipv4_address().to_uint()), port);

    // The request target is the path, "/" when the URL has none, and then the query: a control URL
    // such as http://a.b.c.d:5000?x still asks for "/?x".
    std::string target(url->encoded_path());
    if (target.empty()) target = "/";
    if (url->has_query()) {
        target += '?';
        target += url->encoded_query();
    }
    http::request<http::string_body> message{http::string_to_verb(request.method), target, 11};
    message.set(http::field::host, std::string(url->encoded_host_and_port()));
    message.set(http::field::connection, "close");
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = request.body;
    message.prepare_payload();

    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBodyBytes);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeoutMs);
    std::optional<std::string> answer;

    stream.expires_at(deadline);
    stream.async_connect(server, [&](beast::error_code ec) {
        if (ec) return;
        stream.expires_at(deadline);
        http::async_write(stream, message, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            stream.expires_at(deadline);
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                if (ec || parser.get().result() != http::status::ok) return;
                const auto& body = parser.get().body();
                answer = Text::decodeLenient(Text::bytes(body));
            });
        });
    });
    io.run();
    beast::error_code ignored;
    stream.socket().close(ignored);
    return answer;
}

} // namespace ov::RouterHTTP
