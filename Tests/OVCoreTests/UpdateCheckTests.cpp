#include "OVCore/UpdateCheck.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestCertificates.hpp"

using namespace ov;
using namespace ov::test;
using UpdateCheck::Release;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct NewerCase { const char* a; const char* b; bool newer; };
const NewerCase newerCases[] = {
    {"0.5.1", "0.5.0", true},
    {"0.5.0", "0.5.1", false},
    {"0.5", "0.5.0", false},      // padded with zeros
    {"0.5.0", "0.5", false},
    {"0.5.0.1", "0.5", true},
    {"0.10.0", "0.9.9", true},    // numbers, not text
    {"1.0-beta", "0.9", true},    // "0-beta" reads as 0; the first piece decides
    {"1.0-beta", "1.0", false},
    {"1..2", "1.2", false},       // empty pieces are dropped
    {"+1.0", "0.9", true},
    {"-1", "0", false},
    {"abc", "0", false},
    {"", "", false},
    {"99999999999999999999", "1", false}, // too large to read: 0
};

TEST(UpdateCheck, NewerComparesDottedNumbers) {
    for (const auto& c : newerCases) EXPECT_EQ(UpdateCheck::isNewer(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

struct URLCase { const char* server; const char* url; };
const URLCase urlCases[] = {
    {"wss://signal.example:8443/base", "https://signal.example:8443/base/v1/update"},
    {"ws://10.0.0.1:8080", "http://10.0.0.1:8080/v1/update"},
    {"https://signal.example/", "https://signal.example/v1/update"},
    {"https://signal.example/base/", "https://signal.example/base/v1/update"},
    {"http://signal.example/a/b?x=1", "http://signal.example/a/b/v1/update?x=1"},
    // Dot segments once corrupted the URL being built (and crashed on "/.").
    {"http://signal.example:1/.", "http://signal.example:1/v1/update"},
    {"https://signal.example/a/./b/../", "https://signal.example/a/v1/update"},
    {"wss://signal.example/base//", "https://signal.example/base/v1/update"},
};

TEST(UpdateCheck, RequestURLAppendsTheUpdatePath) {
    for (const auto& c : urlCases) {
        auto url = UpdateCheck::requestURL(c.server);
        ASSERT_TRUE(url) << c.server;
        EXPECT_EQ(url->buffer(), c.url) << c.server;
    }
    for (const char* notURL : {"", "not a url", "signal.example:21116 x", "://x"}) {
        EXPECT_FALSE(UpdateCheck::requestURL(notURL)) << notURL;
    }
}

struct AnswerCase { const char* body; std::optional<Release> release; };
const AnswerCase answerCases[] = {
    {R"({"version":"0.6.0","url":"https://orvane.example/r/0.6.0","notes":"Faster."})",
     Release{"0.6.0", "https://orvane.example/r/0.6.0", "Faster."}},
    {R"({"version":"0.6.0","url":"https://orvane.example/r","extra":[1]})", Release{"0.6.0", "https://orvane.example/r", ""}},
    {R"({"version":"0.6.0","url":"https://orvane.example/r","notes":7})", Release{"0.6.0", "https://orvane.example/r", ""}},
    {R"({"version":"0.6.0","url":"HTTPS://orvane.example/r"})", Release{"0.6.0", "HTTPS://orvane.example/r", ""}},
    {R"({"version":"0.6.0"})", std::nullopt},
    {R"({"url":"https://orvane.example/r"})", std::nullopt},
    {R"({"version":6,"url":"https://orvane.example/r"})", std::nullopt},
    {R"({"version":"0.6.0","url":"not a url"})", std::nullopt},
    {R"({"version":"0.6.0","url":"http://orvane.example/r"})", std::nullopt},   // only https is offered
    {R"({"version":"0.6.0","url":"file:///etc/passwd"})", std::nullopt},
    {R"({"version":"0.6.0","url":"javascript:void"})", std::nullopt},
    {R"({"version":"0.6.0","url":"https:///nohost"})", std::nullopt},
    {R"(["0.6.0"])", std::nullopt},
    {"version=0.6.0", std::nullopt},
    {"", std::nullopt},
};

TEST(UpdateCheck, ReadsTheAnswerObject) {
    for (const auto& c : answerCases) EXPECT_EQ(UpdateCheck::readAnswer(c.body), c.release) << c.body;
}

namespace {

// A small HTTP or HTTPS server on 127.0.0.1 (port chosen by the system) that gives every request
// the answer set last, and remembers what it was asked. A silent server reads the request and
// never answers.
class UpdateServer {
public:
    explicit UpdateServer(const TestCertificates* certificates) : tls_(certificates != nullptr) {
        if (certificates) {
            context_.use_certificate_chain_file(certificates->certificateFile());
            context_.use_private_key_file(certificates->keyFile(), ssl::context::pem);
        }
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~UpdateServer() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    void answer(http::status status, std::string body, bool silent = false) {
        std::lock_guard lock(mutex_);
        status_ = status, body_ = std::move(body), silent_ = silent;
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string lastTarget() { std::lock_guard lock(mutex_); return target_; }
    std::string lastUserAgent() { std::lock_guard lock(mutex_); return userAgent_; }
    int requests() const { return requests_; }

private:
    void serve() {
        std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> held; // silent answers keep these open
        while (!stopping_) {
            auto stream = std::make_unique<ssl::stream<tcp::socket>>(io_, context_);
            boost::system::error_code ec;
            acceptor_.accept(stream->next_layer(), ec);
            if (ec || stopping_) return;
            if (tls_) stream->handshake(ssl::stream_base::server, ec);
            if (ec) continue;
            auto& tlsStream = *stream;
            if (tls_) handle(tlsStream, held, std::move(stream));
            else handle(tlsStream.next_layer(), held, std::move(stream));
        }
    }

    template <class Stream>
    void handle(Stream& s, std::vector<std::unique_ptr<ssl::stream<tcp::socket>>>& held,
                std::unique_ptr<ssl::stream<tcp::socket>> owner) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(s, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response;
        bool silent;
        {
            std::lock_guard lock(mutex_);
            target_ = std::string(request.target());
            userAgent_ = std::string(request[http::field::user_agent]);
            response.result(status_);
            response.body() = body_;
            silent = silent_;
        }
        ++requests_;
        if (silent) return held.push_back(std::move(owner));
        response.version(11);
        response.set(http::field::content_type, "application/json");
        response.prepare_payload();
        http::write(s, response, ec);
    }

    bool tls_;
    asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    http::status status_ = http::status::ok;
    std::string body_, target_, userAgent_;
    bool silent_ = false;
    std::thread thread_;
};

// Runs one check and waits for its completion.
std::optional<Release> runCheck(const std::string& server, const std::string& current = "0.5.0",
                                std::uint64_t timeoutNs = UpdateCheck::requestTimeoutNs) {
    std::promise<std::optional<Release>> done;
    auto result = done.get_future();
    UpdateCheck::check(server, current, [&](std::optional<Release> r) { done.set_value(std::move(r)); }, timeoutNs);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the check never completed";
        return std::nullopt;
    }
    return result.get();
}

const std::string offered = R"({"version":"0.6.0","url":"https://orvane.example/releases/0.6.0","notes":"Faster."})";
const Release release060{"0.6.0", "https://orvane.example/releases/0.6.0", "Faster."};

class UpdateCheckServer : public ::testing::Test {
protected:
    TestCertificates certificates_;
    ScopedEnv trust_{"SSL_CERT_FILE", certificates_.caFile()};
    UpdateServer server_{&certificates_};
    std::string base() { return "https://127.0.0.1:" + std::to_string(server_.port()); }
};

struct ServerCase {
    const char* what;
    http::status status;
    std::string body;
    const char* current;
    std::optional<Release> release;
};

} // namespace

TEST_F(UpdateCheckServer, OffersOnlyANewerReleaseFromAGoodAnswer) {
    const ServerCase cases[] = {
        {"newer", http::status::ok, offered, "0.5.0", release060},
        {"same", http::status::ok, offered, "0.6.0", std::nullopt},
        {"same when padded", http::status::ok, offered, "0.6", std::nullopt},
        {"older", http::status::ok, offered, "0.7.1", std::nullopt},
        {"other status", http::status::not_found, offered, "0.5.0", std::nullopt},
        {"server error", http::status::internal_server_error, offered, "0.5.0", std::nullopt},
        {"empty body", http::status::ok, "", "0.5.0", std::nullopt},
        {"not JSON", http::status::ok, "<html>update</html>", "0.5.0", std::nullopt},
        {"missing url", http::status::ok, R"({"version":"0.6.0"})", "0.5.0", std::nullopt},
        {"url not a URL", http::status::ok, R"({"version":"0.6.0","url":"not a url"})", "0.5.0", std::nullopt},
        {"plain http link", http::status::ok, R"({"version":"0.6.0","url":"http://orvane.example/r"})", "0.5.0", std::nullopt},
        {"too long", http::status::ok, std::string(UpdateCheck::maxAnswerBytes + 1, ' ') + offered, "0.5.0", std::nullopt},
    };
    for (const auto& c : cases) {
        server_.answer(c.status, c.body);
        EXPECT_EQ(runCheck(base(), c.current), c.release) << c.what;
    }
}

TEST_F(UpdateCheckServer, AsksForTheUpdatePathWithTheVersionAsUserAgent) {
    server_.answer(http::status::ok, offered);
    EXPECT_EQ(runCheck("wss://127.0.0.1:" + std::to_string(server_.port()) + "/signal/", "0.5.0"), release060);
    EXPECT_EQ(server_.lastTarget(), "/signal/v1/update");
    EXPECT_EQ(server_.lastUserAgent(), "OrvaneRemote/0.5.0");
}

TEST_F(UpdateCheckServer, ServerWithACertificateNotTrustedGivesNothing) {
    TestCertificates other;
    ScopedEnv otherTrust("SSL_CERT_FILE", other.caFile());
    server_.answer(http::status::ok, offered);
    EXPECT_EQ(runCheck(base()), std::nullopt);
    EXPECT_EQ(server_.requests(), 0); // nothing was asked before the certificate was checked
}

TEST(UpdateCheck, CertificateForAnotherNameGivesNothing) {
    TestCertificates certificates("DNS:signal.orvane.test");
    ScopedEnv trust("SSL_CERT_FILE", certificates.caFile());
    UpdateServer server(&certificates);
    server.answer(http::status::ok, offered);
    EXPECT_EQ(runCheck("https://127.0.0.1:" + std::to_string(server.port())), std::nullopt);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateCheckServer, SilentServerTimesOut) {
    server_.answer(http::status::ok, offered, /*silent=*/true);
    EXPECT_EQ(runCheck(base(), "0.5.0", 300'000'000), std::nullopt);
}

TEST(UpdateCheck, PlainWebSocketServerIsAskedOverHTTP) {
    UpdateServer server(nullptr);
    server.answer(http::status::ok, offered);
    EXPECT_EQ(runCheck("ws://127.0.0.1:" + std::to_string(server.port())), release060);
    EXPECT_EQ(server.lastTarget(), "/v1/update");
}

TEST(UpdateCheck, TextThatIsNotAURLCompletesAtOnce) {
    for (const char* server : {"", "not a url"}) {
        bool called = false;
        std::optional<Release> result = release060;
        UpdateCheck::check(server, "0.5.0", [&](std::optional<Release> r) { called = true, result = r; });
        EXPECT_TRUE(called) << server;
        EXPECT_EQ(result, std::nullopt) << server;
    }
}

TEST(UpdateCheck, URLOfAnotherSchemeGivesNothing) {
    EXPECT_EQ(runCheck("ftp://127.0.0.1/"), std::nullopt);
}
