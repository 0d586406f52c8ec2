#include "OVCore/JSONWebSocket.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "Fixtures/RawWebSocketServer.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestCertificates.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"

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
    const HostIdentity identity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42)));
    const std::string id = identity.id();

    Carrier host(queue, service.url() + "/v1/host/" + id);
    host.connect();
    auto challenge = host.waitFor("challenge");
    ASSERT_TRUE(challenge);
    ASSERT_TRUE((*challenge)["nonce"].is_string());
    host.send({{"type", "auth"},
               {"pub", crypto::base64Encode(identity.publicKey())},
               {"sig", crypto::base64Encode(identity.signSignIn((*challenge)["nonce"].get<std::string>()))}});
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
