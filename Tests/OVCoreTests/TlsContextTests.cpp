#include "OVCore/TlsContext.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestCertificates.hpp"

using namespace ov;
using namespace ov::test;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Accepts TLS connections on 127.0.0.1 with a port the system picks, one at a time, and records
// the server name each client asked for.
class TlsServer {
public:
    explicit TlsServer(const TestCertificates& certificates) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain_file(certificates.certificateFile());
        context_.use_private_key_file(certificates.keyFile(), ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        stopping_ = true;
        boost::system::error_code ec;
        // Wake the blocking accept with one last connection.
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string lastServerName() {
        std::lock_guard lock(mutex_);
        return serverName_;
    }

private:
    void serve() {
        while (!stopping_) {
            ssl::stream<tcp::socket> stream(io_, context_);
            boost::system::error_code ec;
            acceptor_.accept(stream.next_layer(), ec);
            if (ec || stopping_) return;
            stream.handshake(ssl::stream_base::server, ec);
            if (ec) continue;
            const char* name = ::SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(mutex_);
                serverName_ = name ? name : "";
            }
            asio::write(stream, asio::buffer(std::string("hello")), ec);
            stream.shutdown(ec);
        }
    }

    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string serverName_;
    std::thread thread_;
};

// Connects to 127.0.0.1:port as a client that dialled host; returns the handshake's error.
boost::system::error_code handshake(std::uint16_t port, const std::string& host, std::string* greeting = nullptr) {
    asio::io_context io;
    auto context = TlsContext::client();
    ssl::stream<tcp::socket> stream(io, *context);
    stream.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    TlsContext::prepare(stream.native_handle(), host);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (!ec && greeting) {
        greeting->resize(5);
        asio::read(stream, asio::buffer(*greeting), ec);
    }
    return ec;
}

struct TrustCase {
    const char* name;
    bool trustCA;     // SSL_CERT_FILE names the test CA; otherwise only the system store
    const char* host; // the name the client dialled
    bool connects;
};
constexpr TrustCase trustCases[] = {
    {"trusted CA, name in certificate", true, "localhost", true},
    {"trusted CA, address in certificate", true, "127.0.0.1", true},
    {"system store only", false, "localhost", false},
    {"trusted CA, other name", true, "signal.orvane.example", false},
    {"trusted CA, other address", true, "127.0.0.2", false},
};

} // namespace

TEST(TlsContext, VerifiesChainAndNameOfThePeer) {
    TestCertificates certificates;
    TlsServer server(certificates);
    for (const auto& c : trustCases) {
        std::string caFile = certificates.caFile();
        ScopedEnv env("SSL_CERT_FILE", c.trustCA ? &caFile : nullptr);
        std::string greeting;
        auto ec = handshake(server.port(), c.host, &greeting);
        EXPECT_EQ(!ec, c.connects) << c.name << ": " << ec.message();
        if (c.connects) {
            EXPECT_EQ(greeting, "hello") << c.name;
        }
    }
}

TEST(TlsContext, SendsTheDialledNameAsServerNameButNoAddress) {
    TestCertificates certificates;
    TlsServer server(certificates);
    std::string caFile = certificates.caFile();
    ScopedEnv env("SSL_CERT_FILE", caFile);

    // The server records the name before it greets, so reading the greeting orders the two.
    std::string greeting;
    ASSERT_FALSE(handshake(server.port(), "localhost", &greeting));
    EXPECT_EQ(server.lastServerName(), "localhost");
    ASSERT_FALSE(handshake(server.port(), "127.0.0.1", &greeting));
    EXPECT_EQ(server.lastServerName(), "");
}
