#include "OVCore/JSONWebSocket.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestCertificates.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A carrier on a queue of its own with everything it reports recorded.
class Carrier {
public:
    Carrier(SerialQueue& queue, const std::string& url, std::uint64_t pingEveryNs = JSONWebSocket::pingIntervalNs)
        : queue_(queue) {
        ws = JSONWebSocket::create(boost::urls::url(boost::urls::parse_uri(url).value()), queue);
        ws->pingEveryNs = pingEveryNs;
        ws->onMessage = [this](const json& m) {
            EXPECT_TRUE(queue_.isCurrent());
            std::lock_guard lock(mutex_);
            messages_.push_back(m);
        };
        ws->onClose = [this](const std::string& reason) {
            EXPECT_TRUE(queue_.isCurrent());
            std::lock_guard lock(mutex_);
            closes_.push_back(reason);
        };
    }
    ~Carrier() {
        if (ws) queue_.sync([&] { ws.reset(); });
    }

    void connect() {
        queue_.sync([&] { ws->connect(); });
    }
    void send(const json& m) {
        queue_.sync([&] { ws->send(m); });
    }
    void close() {
        queue_.sync([&] { ws->close(); });
    }

    std::vector<json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool waitForMessages(std::size_t n) {
        return waitUntil([&] { return messages().size() >= n; });
    }
    bool waitForClose() {
        return waitUntil([&] { return !closes().empty(); });
    }
    // The first message of a type, once it has arrived.
    std::optional<json> waitFor(const std::string& type) {
        std::optional<json> found;
        waitUntil([&] {
            for (const auto& m : messages()) {
                if (m.value("type", "") == type) return found = m, true;
            }
            return false;
        });
        return found;
    }

    std::shared_ptr<JSONWebSocket> ws;

private:
    SerialQueue& queue_;
    std::mutex mutex_;
    std::vector<json> messages_;
    std::vector<std::string> closes_;
};

// A web-socket server that does the opening handshake and then only what a test asks of it: it
// may send one text frame, counts the pings it gets and never answers one (nor anything else), as
// a server on a dead or stuck connection would. A close frame from the client ends the TCP
// connection. Plain TCP on 127.0.0.1 with a port the system picks, one connection at a time, on a
// thread of its own.
class RawWebSocketServer {
public:
    explicit RawWebSocketServer(std::string firstMessage = {}) : firstMessage_(std::move(firstMessage)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw web-socket server: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawWebSocketServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    RawWebSocketServer(const RawWebSocketServer&) = delete;
    RawWebSocketServer& operator=(const RawWebSocketServer&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    int pings() const { return pings_; }

private:
    // Waits until fd is readable; false once the server stops.
    bool readable(int fd) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    bool readExactly(int fd, std::uint8_t* into, std::size_t n) {
        while (n > 0) {
            if (!readable(fd)) return false;
            auto got = ::recv(fd, into, n, 0);
            if (got <= 0) return false;
            into += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    static void sendAll(int fd, const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        while (readable(listener_)) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            talk(fd);
            ::close(fd);
        }
    }

    void talk(int fd) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!readExactly(fd, reinterpret_cast<std::uint8_t*>(&c), 1)) return;
            request += c;
        }
        std::string lower = request;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("sec-websocket-key:");
        if (at == std::string::npos) return;
        auto begin = request.find_first_not_of(' ', at + 18);
        std::string key = request.substr(begin, request.find("\r\n", begin) - begin);
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
        sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n");

        if (!firstMessage_.empty()) {
            std::string frame(1, '\x81'); // final text frame, not masked
            std::size_t n = firstMessage_.size();
            if (n < 126) {
                frame += static_cast<char>(n);
            } else if (n <= 0xFFFF) {
                frame += '\x7E';
                for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
            } else {
                frame += '\x7F';
                for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
            }
            sendAll(fd, frame + firstMessage_);
        }

        // Client frames: opcode, masked length (7 bits, or 16 or 64 more), 4-byte mask, payload.
        for (;;) {
            std::uint8_t head[2];
            if (!readExactly(fd, head, 2)) return;
            std::uint64_t length = head[1] & 0x7F;
            if (length >= 126) {
                std::uint8_t extended[8];
                std::size_t size = length == 126 ? 2 : 8;
                if (!readExactly(fd, extended, size)) return;
                length = 0;
                for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
            }
            std::vector<std::uint8_t> rest(4 + length);
            if (!readExactly(fd, rest.data(), rest.size())) return;
            int opcode = head[0] & 0x0F;
            if (opcode == 0x9) ++pings_;
            if (opcode == 0x8) return;
        }
    }

    std::string firstMessage_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> pings_{0};
    std::thread thread_;
};

// A JSON object whose text is exactly `bytes` long.
std::string objectOfSize(std::size_t bytes) {
    const std::string head = R"({"type":"big","pad":")", tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Lets anything already in flight arrive before an absence is checked.
void settle(SerialQueue& queue) {
    std::this_thread::sleep_for(100ms);
    queue.sync([] {});
}

} // namespace

TEST(JSONWebSocket, CarriesObjectsBothWaysIncludingOnesSentBeforeTheOpen) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/echo");
    c.connect();
    c.send({{"type", "hello"}, {"n", 1}}); // before the handshake is done
    ASSERT_TRUE(c.waitForMessages(1));
    c.send({{"type", "again"}, {"list", {1, 2, 3}}, {"text", "grüße"}});
    ASSERT_TRUE(c.waitForMessages(2));
    EXPECT_EQ(c.messages()[0], (json{{"type", "hello"}, {"n", 1}}));
    EXPECT_EQ(c.messages()[1], (json{{"type", "again"}, {"list", {1, 2, 3}}, {"text", "grüße"}}));
    EXPECT_TRUE(c.closes().empty());
}

TEST(JSONWebSocket, DropsFramesThatAreNotJsonObjectsAndStaysUp) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/junk");
    c.connect();
    ASSERT_TRUE(c.waitFor("last"));
    settle(queue);
    ASSERT_EQ(c.messages().size(), 1u);
    EXPECT_EQ(c.messages()[0], (json{{"type", "last"}}));
    EXPECT_TRUE(c.closes().empty());
}

TEST(JSONWebSocket, IgnoresAnUnsendableObject) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/echo");
    c.connect();
    c.send({{"type", "bad"}, {"text", std::string("\xff\xfe")}}); // not UTF-8: has no JSON text
    c.send({{"type", "good"}});
    ASSERT_TRUE(c.waitFor("good"));
    settle(queue);
    EXPECT_EQ(c.messages().size(), 1u);
    EXPECT_TRUE(c.closes().empty());
}

struct EndCase {
    const char* name;
    const char* path;   // on the test service; empty: a port nobody listens on
    const char* reason; // expected onClose reason; nullptr: any non-empty text
};
const std::string gracefulClose = boost::system::error_code(boost::beast::websocket::error::closed).message();
const EndCase endCases[] = {
    {"server closes with a reason", "/test/close/4000/going-down", "going-down"},
    {"server closes without a reason", "/test/close/1000", gracefulClose.c_str()},
    {"server closes with an empty reason", "/test/close/1001/", gracefulClose.c_str()},
    {"connection dropped", "/test/drop", nullptr},
    {"nobody listening", "", "Connection refused"},
    {"unknown host ID", "/v1/client/NOSUCHHOST", gracefulClose.c_str()},
};

TEST(JSONWebSocket, ReportsTheEndExactlyOnceWithItsReason) {
    TestSignalService service;
    std::string refusedUrl;
    {
        TestSignalService gone; // its port is free again once it has stopped
        refusedUrl = gone.url();
    }
    SerialQueue queue("test.ws");
    for (const auto& e : endCases) {
        Carrier c(queue, *e.path ? service.url() + e.path : refusedUrl);
        c.connect();
        ASSERT_TRUE(c.waitForClose()) << e.name;
        settle(queue);
        ASSERT_EQ(c.closes().size(), 1u) << e.name;
        if (e.reason) {
            EXPECT_EQ(c.closes()[0], e.reason) << e.name;
        } else {
            EXPECT_FALSE(c.closes()[0].empty()) << e.name;
        }
        // A carrier that has ended is not reused: connecting again does nothing.
        int upgrades = service.upgrades();
        c.connect();
        settle(queue);
        EXPECT_EQ(service.upgrades(), upgrades) << e.name;
        EXPECT_EQ(c.closes().size(), 1u) << e.name;
    }
}

TEST(JSONWebSocket, RejectsAUrlThatIsNotAWebSocket) {
    SerialQueue queue("test.ws");
    Carrier c(queue, "https://127.0.0.1:1/x");
    c.connect();
    ASSERT_TRUE(c.waitForClose());
    EXPECT_EQ(c.closes()[0], "unsupported URL");
}

TEST(JSONWebSocket, CloseSaysGoingAwayAndReportsNothing) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/echo");
    c.connect();
    c.send({{"type", "open?"}});
    ASSERT_TRUE(c.waitForMessages(1));
    c.close();
    ASSERT_TRUE(waitUntil([&] { return service.closed() == 1; }));
    EXPECT_EQ(service.closeCodes(), std::vector<int>{1001});
    settle(queue);
    EXPECT_TRUE(c.closes().empty());
    // Nothing goes out after close.
    c.send({{"type", "late"}});
    settle(queue);
    EXPECT_EQ(c.messages().size(), 1u);
}

TEST(JSONWebSocket, CloseBeforeTheOpenReportsNothing) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/silent");
    c.connect();
    std::this_thread::sleep_for(50ms);
    c.close();
    settle(queue);
    EXPECT_TRUE(c.closes().empty());
    EXPECT_EQ(service.upgrades(), 0);
}

TEST(JSONWebSocket, DroppingTheLastReferenceEndsTheConnection) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/echo");
    c.connect();
    c.send({{"type", "open?"}});
    ASSERT_TRUE(c.waitForMessages(1));
    queue.sync([&] { c.ws.reset(); });
    EXPECT_TRUE(waitUntil([&] { return service.closed() == 1; }));
    EXPECT_TRUE(c.closes().empty());
}

TEST(JSONWebSocket, PingsAtItsIntervalWhileOpen) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier quick(queue, service.url() + "/test/echo", 30'000'000); // 30 ms
    quick.connect();
    EXPECT_TRUE(waitUntil([&] { return service.pings() >= 3; }));
    EXPECT_TRUE(quick.closes().empty());
    quick.close();
    ASSERT_TRUE(waitUntil([&] { return service.closed() == 1; }));

    // With the built-in 20 s interval nothing is pinged during a short exchange.
    TestSignalService other;
    Carrier normal(queue, other.url() + "/test/echo");
    EXPECT_EQ(normal.ws->pingEveryNs, 20'000'000'000u);
    normal.connect();
    for (int i = 0; i < 5; ++i) normal.send({{"type", "n"}, {"i", i}});
    ASSERT_TRUE(normal.waitForMessages(5));
    EXPECT_EQ(other.pings(), 0);
}

TEST(JSONWebSocket, CarriesTheSignalingDialogue) {
    TestSignalService service;
    service.setTurnCredentials("user", "secret");
    SerialQueue queue("test.ws");
    const std::string id = "ABCDEFGHJK";

    Carrier host(queue, service.url() + "/v1/host/" + id);
    host.connect();
    auto challenge = host.waitFor("challenge");
    ASSERT_TRUE(challenge);
    ASSERT_TRUE((*challenge)["nonce"].is_string());
    host.send({{"type", "auth"}, {"pub", "cHVi"}, {"sig", "c2ln"}});
    ASSERT_TRUE(host.waitFor("ready"));
    EXPECT_TRUE(service.hostOnline(id));

    Carrier viewer(queue, service.url() + "/v1/client/" + id);
    viewer.connect();
    auto ready = viewer.waitFor("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["turn"], (json{{"username", "user"}, {"credential", "secret"}}));
    viewer.send({{"type", "offer"}, {"nonce", "18446744073709551615"}, {"candidates", {"192.168.1.20:9000"}}});

    auto offer = host.waitFor("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["nonce"], "18446744073709551615");
    EXPECT_EQ((*offer)["candidates"], (json{"192.168.1.20:9000"}));
    ASSERT_TRUE((*offer)["sid"].is_string());
    host.send({{"type", "answer"}, {"sid", (*offer)["sid"]}, {"candidates", {"10.0.0.5:9000", "203.0.113.7:40000"}}});

    auto answer = viewer.waitFor("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["candidates"], (json{"10.0.0.5:9000", "203.0.113.7:40000"}));

    // The host leaves: the viewer hears of it.
    host.close();
    auto gone = viewer.waitFor("error");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["code"], "host-gone");
}

TEST(JSONWebSocket, SecureConnectionNeedsATrustedCertificate) {
    TestCertificates certificates;
    TestSignalService service(&certificates);
    SerialQueue queue("test.ws");
    {
        ScopedEnv untrusted("SSL_CERT_FILE", nullptr);
        Carrier c(queue, service.url() + "/test/echo");
        c.connect();
        ASSERT_TRUE(c.waitForClose());
        EXPECT_NE(c.closes()[0].find("certificate verify failed"), std::string::npos) << c.closes()[0];
        EXPECT_EQ(service.upgrades(), 0);
    }
    {
        std::string caFile = certificates.caFile();
        ScopedEnv trusted("SSL_CERT_FILE", caFile);
        Carrier c(queue, service.url() + "/test/echo");
        c.connect();
        c.send({{"type", "secure"}});
        ASSERT_TRUE(c.waitForMessages(1));
        EXPECT_EQ(c.messages()[0], (json{{"type", "secure"}}));

        // The right CA but a name the certificate does not carry.
        Carrier wrongName(queue, "wss://127.0.0.2:" + std::to_string(service.port()) + "/test/echo");
        wrongName.connect();
        ASSERT_TRUE(wrongName.waitForClose());
        EXPECT_FALSE(wrongName.closes()[0].empty());
    }
}

struct SizeCase {
    std::size_t bytes;
    bool taken; // delivered, and the link stays up
};
constexpr SizeCase sizeCases[] = {
    {1000, true},
    {JSONWebSocket::maxMessageBytes, true},
    {JSONWebSocket::maxMessageBytes + 1, false},
    {4 * 1024 * 1024, false},
};

TEST(JSONWebSocket, AMessageOverTheLimitClosesTheLink) {
    const std::string tooBig = boost::system::error_code(boost::beast::websocket::error::message_too_big).message();
    SerialQueue queue("test.ws");
    for (const auto& c : sizeCases) {
        RawWebSocketServer server(objectOfSize(c.bytes));
        Carrier carrier(queue, server.url());
        carrier.connect();
        if (c.taken) {
            ASSERT_TRUE(carrier.waitForMessages(1)) << c.bytes;
            EXPECT_EQ(carrier.messages()[0].dump().size(), c.bytes);
            settle(queue);
            EXPECT_TRUE(carrier.closes().empty()) << c.bytes;
        } else {
            ASSERT_TRUE(carrier.waitForClose()) << c.bytes;
            EXPECT_EQ(carrier.closes()[0], tooBig) << c.bytes;
            EXPECT_TRUE(carrier.messages().empty()) << c.bytes;
        }
    }
}

TEST(JSONWebSocket, TwoUnansweredPingsCloseTheLink) {
    RawWebSocketServer server; // takes pings and never answers
    SerialQueue queue("test.ws");
    Carrier c(queue, server.url(), 20'000'000); // 20 ms
    c.connect();
    ASSERT_TRUE(c.waitForClose()) << server.pings() << " pings went unanswered and the link stayed open";
    EXPECT_EQ(c.closes()[0], "no answer to pings");
    settle(queue);
    EXPECT_EQ(c.closes().size(), 1u);
    EXPECT_EQ(server.pings(), JSONWebSocket::maxUnansweredPings);
}

TEST(JSONWebSocket, AThrowingOnMessageDoesNotStopTheNextMessage) {
    TestSignalService service;
    SerialQueue queue("test.ws");
    Carrier c(queue, service.url() + "/test/echo");
    auto record = c.ws->onMessage;
    c.ws->onMessage = [record](const json& m) {
        record(m);
        if (m.value("type", "") == "bad") throw std::runtime_error("the owner failed");
    };
    c.connect();
    c.send({{"type", "bad"}});
    c.send({{"type", "good"}});
    ASSERT_TRUE(c.waitFor("good"));
    c.send({{"type", "bad"}}); // and again: reported once, still going
    c.send({{"type", "last"}});
    ASSERT_TRUE(c.waitFor("last"));
    EXPECT_EQ(c.messages().size(), 4u);
    EXPECT_TRUE(c.closes().empty());
}
