#include "OVHostKit/HostSignaling.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Coturn.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/RawWebSocketServer.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/TestRendezvousServer.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/StunMessage.hpp"
#include "OVHostKit/HostService.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t second = 1'000'000'000;

HostIdentity fixedHostKey() { return HostIdentity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42))); }

// The signaling side's delays, on a clock the test moves: what falls due runs on the service's
// queue, in time order.
class ManualTime {
public:
    HostSignaling::Schedule schedule() {
        return [this](std::uint64_t delayNs, std::function<void()> work) {
            std::lock_guard lock(mutex_);
            due_.emplace(nowNs_ + delayNs, std::move(work));
        };
    }
    // Work the queue is running now may still schedule more (a handler logs before it arms its
    // next round): it finishes first, so that its timers count.
    void advance(HostService& service, std::uint64_t ns) {
        service.queue().sync([] {});
        std::unique_lock lock(mutex_);
        const std::uint64_t target = nowNs_ + ns;
        while (!due_.empty() && due_.begin()->first <= target) {
            auto next = due_.begin();
            nowNs_ = next->first;
            auto work = std::move(next->second);
            due_.erase(next);
            lock.unlock();
            service.queue().sync(work);
            lock.lock();
        }
        nowNs_ = target;
    }

    std::uint64_t now() {
        std::lock_guard lock(mutex_);
        return nowNs_;
    }

private:
    std::mutex mutex_;
    std::uint64_t nowNs_ = 0;
    std::multimap<std::uint64_t, std::function<void()>> due_;
};

// Every punch that reaches a viewer's socket until it falls quiet.
std::vector<Wire::Punch> punchesAt(const LoopbackPeer& viewer, std::chrono::milliseconds quiet = 200ms) {
    std::vector<Wire::Punch> punches;
    while (auto datagram = viewer.receive(quiet)) {
        try {
            auto wire = Wire::decode(datagram->first);
            if (const auto* p = std::get_if<Wire::Punch>(&wire.message)) punches.push_back(*p);
        } catch (const std::exception&) {
        }
    }
    return punches;
}

std::size_t countNonce(const std::vector<Wire::Punch>& punches, std::uint64_t nonce) {
    return static_cast<std::size_t>(std::count_if(punches.begin(), punches.end(), [&](const Wire::Punch& p) {
        return p.nonce == nonce && !p.ack;
    }));
}

// A service with a signaling backend, its delays on ManualTime and what it reports written down.
class SignalingTest : public ::testing::Test {
protected:
    void make(SignalBackend backend, std::string turnHost = "") {
        service = HostService::make(socket, fixedHostKey(), std::move(backend), "482913");
        service->log = [this](const std::string& line) { lines.add(line); };
        service->onKnock = [this] { events.add("knock"); };
        service->onOnline = [this](bool online, const std::string& detail) {
            events.add(std::string(online ? "online " : "offline ") + detail);
        };
        auto* signaling = service->signaling();
        signaling->schedule = time.schedule();
        signaling->clock = [this] { return time.now(); };
        signaling->wallMs = [this] { return wallMs.load(); };
        signaling->turnHost = std::move(turnHost);
        service->start();
    }
    void TearDown() override {
        if (service) service->stop();
    }
    bool logged(const std::string& line) {
        return waitUntil([&] {
            auto all = lines.values();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }
    bool loggedEnding(const std::string& suffix, std::size_t count) {
        return waitUntil([&] {
            auto all = lines.values();
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
                       return l.ends_with(suffix);
                   })) >= count;
        });
    }
    void advance(std::uint64_t ns) { time.advance(*service, ns); }
    Endpoint host() const { return Endpoint(loopback, socket->boundPort()); }

    ManualTime time;
    std::atomic<std::uint64_t> wallMs{1'767'000'000'000};
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
    std::shared_ptr<HostService> service;
    Recorder<std::string> lines;
    Recorder<std::string> events;
};

// UDP rendezvous server ----------------------------------------------------------------------------

class RendezvousTest : public SignalingTest {
protected:
    void SetUp() override { make(SignalBackend::udp(server.endpoint())); }
    TestRendezvousServer server;
};

TEST_F(RendezvousTest, ASignedRegistrationGoesToTheServerEveryFiveSeconds) {
    auto first = server.nextRegistration();
    ASSERT_TRUE(first);
    service->queue().sync([] {}); // the next registration is booked on the clock before it moves
    EXPECT_TRUE(first->signed_);
    EXPECT_EQ(first->message.id, fixedHostKey().id());
    EXPECT_EQ(first->message.timestampMs, wallMs.load());
    EXPECT_EQ(first->from, host());
    auto locals = localCandidates(socket->boundPort());
    if (locals.size() > Wire::maxLocalsWritten) locals.resize(Wire::maxLocalsWritten);
    EXPECT_EQ(first->message.locals, locals);

    wallMs += 4'999;
    advance(4'999 * ms);
    EXPECT_FALSE(server.nextRegistration(100ms));
    wallMs += 1;
    advance(1 * ms);
    auto second = server.nextRegistration();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->signed_);
    EXPECT_EQ(second->message.timestampMs, first->message.timestampMs + 5'000);
    advance(5 * HostSignaling::registerIntervalNs);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(server.nextRegistration()) << i;
}

TEST_F(RendezvousTest, OnlyTheFirstConfirmationCountsAndOnlyTheServerIsHeard) {
    LoopbackPeer forger;
    LoopbackPeer target;
    // From another port of the same address: a fake "online", a punch towards a third party, a
    // fake error.
    forger.sendTo(Wire(Wire::Registered{Endpoint(0xC6336407, 1)}).encode(), host());
    forger.sendTo(Wire(Wire::Peer{5, true, target.endpoint(), {}}).encode(), host());
    forger.sendTo(Wire(Wire::Error{RendezvousError::hostOffline}).encode(), host());
    server.send(Wire::Registered{Endpoint(0xC6336407, 40000)}, host());
    server.send(Wire::Registered{Endpoint(0xC6336407, 40001)}, host());
    server.send(Wire::Error{RendezvousError::badRequest}, host());
    ASSERT_TRUE(logged("server error: badRequest"));

    EXPECT_EQ(lines.values(), (std::vector<std::string>{"✓ registered with server, public endpoint 198.51.100.7:40000",
                                                       "server error: badRequest"}));
    EXPECT_EQ(events.values(), (std::vector<std::string>{"online " + server.endpoint().description()}));
    EXPECT_TRUE(punchesAt(target, 50ms).empty());
}

TEST_F(RendezvousTest, APeerIsPunchedSeventyFiveRoundsAtMostSixteenEndpoints) {
    std::vector<std::unique_ptr<LoopbackPeer>> viewer;
    for (int i = 0; i < 20; ++i) viewer.push_back(std::make_unique<LoopbackPeer>());
    std::vector<Endpoint> locals;
    for (int i = 1; i < 20; ++i) locals.push_back(viewer[i]->endpoint());
    // Written by hand: the host's own encoder writes at most 8 locals, a server may send 255.
    ByteWriter peer(64);
    peer.bytes(Bytes{0x4F, 0x56, 1, static_cast<std::uint8_t>(WireType::peer)});
    peer.u64(0xABCD);
    peer.u8(0); // the receiver is the host
    peer.u32(viewer[0]->endpoint().ip);
    peer.u16(viewer[0]->endpoint().port);
    peer.u8(static_cast<std::uint8_t>(locals.size()));
    for (const auto& e : locals) {
        peer.u32(e.ip);
        peer.u16(e.port);
    }
    ASSERT_EQ(std::get<Wire::Peer>(Wire::decode(peer.data()).message).locals, locals);
    server.sendRaw(peer.data(), host());
    ASSERT_TRUE(logged("… client " + viewer[0]->endpoint().description() + " wants to connect, punching"));
    EXPECT_EQ(events.values(), std::vector<std::string>{"knock"});
    // Not for the host: nothing.
    server.send(Wire::Peer{0xEEEE, false, viewer[0]->endpoint(), {}}, host());

    advance(HostSignaling::punchRounds * HostSignaling::punchIntervalNs + 10 * HostSignaling::punchIntervalNs);
    for (std::size_t i = 0; i < viewer.size(); ++i) {
        auto punches = punchesAt(*viewer[i], 50ms);
        const std::size_t expected = i < HostSignaling::maxPunchTargets ? HostSignaling::punchRounds : 0;
        EXPECT_EQ(countNonce(punches, 0xABCD), expected) << i;
        EXPECT_EQ(punches.size(), expected) << i;
    }
}

TEST_F(RendezvousTest, PeerMessagesArePunchedForOncePerNonceAndOnlyAFewAtATime) {
    // A viewer socket per nonce: what one run sends fits its receive buffer.
    std::vector<std::unique_ptr<LoopbackPeer>> viewer;
    for (std::uint64_t nonce = 1; nonce <= 10; ++nonce) {
        viewer.push_back(std::make_unique<LoopbackPeer>());
        server.send(Wire::Peer{nonce, true, viewer.back()->endpoint(), {}}, host());
    }
    server.send(Wire::Peer{1, true, viewer[0]->endpoint(), {}}, host());
    ASSERT_TRUE(loggedEnding(", not punching: too many attempts at once", 10 - HostSignaling::maxPunchRuns));
    ASSERT_TRUE(logged("… client " + viewer[0]->endpoint().description() + " wants to connect, already punched for"));
    advance(80 * HostSignaling::punchIntervalNs);
    for (std::uint64_t nonce = 1; nonce <= 10; ++nonce) {
        auto punches = punchesAt(*viewer[nonce - 1], 50ms);
        const std::size_t expected = nonce <= HostSignaling::maxPunchRuns ? HostSignaling::punchRounds : 0;
        EXPECT_EQ(countNonce(punches, nonce), expected) << nonce;
        EXPECT_EQ(punches.size(), expected) << nonce;
    }
    auto reported = events.values();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "knock"), static_cast<long>(HostSignaling::maxPunchRuns));
}

TEST_F(RendezvousTest, APunchIsAnsweredAtOnceOnItsPathAndAnAnswerIsNot) {
    LoopbackPeer viewer;
    viewer.sendTo(Wire(Wire::Punch{7, true, 99}).encode(), host());
    viewer.sendTo(Wire(Wire::Punch{8, false, 1234}).encode(), host());
    auto reply = viewer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, host());
    EXPECT_EQ(Wire::decode(reply->first), Wire(Wire::Punch{8, true, 1234}));
    EXPECT_FALSE(viewer.receive(50ms));
}

// Web-socket service -------------------------------------------------------------------------------

class WebSocketTest : public SignalingTest {
protected:
    void start(std::string turnHost = "") { make(SignalBackend::parse(signal.url()), std::move(turnHost)); }
    const std::string id = fixedHostKey().id();
    // The answers the service got from the host, by sid.
    std::map<std::string, json> answers() {
        std::map<std::string, json> found;
        for (const auto& m : signal.received())
            if (m.value("type", "") == "answer" && m.contains("sid")) found[m["sid"].get<std::string>()] = m;
        return found;
    }
    bool answered(const std::string& sid) {
        return waitUntil([&] { return answers().contains(sid); });
    }
    TestSignalService signal;
};

TEST_F(SignalingTest, LogsTheServersCloseReasonWithNothingThatCanRewriteTheLine) {
    RawWebSocketServer server("", "\x1B[2J\x1B]0;owned\x07\r\xE2\x9C\x93 online");
    make(SignalBackend::parse(server.url()));
    ASSERT_TRUE(loggedEnding("); retrying in 1 s", 1));
    const auto all = lines.values();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "⚠️  signaling disconnected (\\x1B[2J\\x1B]0;owned\\x07\\x0D\xE2\x9C\x93 online); retrying in 1 s"),
              all.end())
        << ::testing::PrintToString(all);
}

TEST_F(WebSocketTest, SignsInWithTheHostKeysSignatureOverLabelIdAndNonce) {
    start();
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    EXPECT_EQ(signal.badSignatures(), 0);
    ASSERT_TRUE(logged("✓ online at 127.0.0.1"));
    EXPECT_EQ(events.values(), std::vector<std::string>{"online 127.0.0.1"});
    EXPECT_EQ(lines.values().front(), "⚠️  cannot resolve ; only LAN candidates will be offered");
    EXPECT_EQ(HostSignaling::signalingURL(boost::urls::url("ws://h:1/base/"), "ABC").buffer(), "ws://h:1/base/v1/host/ABC");
    EXPECT_EQ(HostSignaling::signalingURL(boost::urls::url("ws://h:1/."), "ABC").buffer(), "ws://h:1/v1/host/ABC");
}

// The service above is only as strict as its check: a signature over anything but label, ID and
// the nonce sent, or a key that is not the ID's, is turned away.
TEST_F(WebSocketTest, TheTestServiceRefusesAWrongSignature) {
    SerialQueue queue("test.auth");
    const HostIdentity host = fixedHostKey();
    const HostIdentity other(crypto::Ed25519Key::fromRaw(Bytes(32, 0x43)));
    struct Attempt { const HostIdentity* key; bool sameNonce; };
    for (auto attempt : {Attempt{&host, false}, Attempt{&other, true}}) {
        // Counted before connecting: a quick refusal may come before the next line runs.
        const int before = signal.badSignatures();
        auto socket = queue.sync([&] {
            auto s = JSONWebSocket::create(boost::urls::url(signal.url() + "/v1/host/" + id), queue);
            std::weak_ptr<JSONWebSocket> weak = s;
            s->onMessage = [weak, attempt](const json& m) {
                auto self = weak.lock();
                if (!self || m.value("type", "") != "challenge") return;
                const std::string nonce = attempt.sameNonce ? m["nonce"].get<std::string>() : "other";
                self->send({{"type", "auth"},
                            {"pub", crypto::base64Encode(attempt.key->publicKey())},
                            {"sig", crypto::base64Encode(attempt.key->signSignIn(nonce))}});
            };
            s->connect();
            return s;
        });
        EXPECT_TRUE(waitUntil([&] { return signal.badSignatures() == before + 1; }));
        queue.sync([&] { socket.reset(); });
    }
    EXPECT_FALSE(signal.hostOnline(id));
}

TEST_F(WebSocketTest, ReconnectsAfterOneTwoAndFourSecondsAndFromOneAgainAfterReady) {
    signal.refuseSignIns(true);
    start();
    ASSERT_TRUE(loggedEnding("); retrying in 1 s", 1));
    EXPECT_EQ(signal.upgrades(), 1);
    advance(999 * ms);
    EXPECT_EQ(signal.upgrades(), 1);
    advance(1 * ms);
    ASSERT_TRUE(loggedEnding("); retrying in 2 s", 1));
    advance(2 * second);
    ASSERT_TRUE(loggedEnding("); retrying in 4 s", 1));
    EXPECT_EQ(signal.upgrades(), 3);
    signal.refuseSignIns(false);
    advance(4 * second);
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    ASSERT_TRUE(logged("✓ online at 127.0.0.1"));
    ASSERT_TRUE(signal.closeHost(id));
    ASSERT_TRUE(loggedEnding("); retrying in 1 s", 2));

    auto all = lines.values();
    std::vector<std::string> retries;
    for (const auto& l : all)
        if (l.starts_with("⚠️  signaling disconnected (")) retries.push_back(l.substr(l.rfind("retrying")));
    EXPECT_EQ(retries, (std::vector<std::string>{"retrying in 1 s", "retrying in 2 s", "retrying in 4 s", "retrying in 1 s"}));
    auto reported = events.values();
    EXPECT_EQ(std::count_if(reported.begin(), reported.end(), [](auto& e) { return e.starts_with("offline "); }), 4);
}

TEST_F(WebSocketTest, AnOfferIsAnsweredWithTheHostsCandidatesAndPunchedOnItsOwnRun) {
    start();
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    auto locals = localCandidates(socket->boundPort());
    const Endpoint mapped = locals.empty() ? Endpoint(0xC6336407, 4000) : locals.back();
    service->setMappedEndpoint(mapped);
    std::vector<Endpoint> expected{mapped};
    for (const auto& e : locals)
        if (e != mapped) expected.push_back(e);

    LoopbackPeer a, b;
    const json candidates{a.endpoint().description(), b.endpoint().description()};
    ASSERT_TRUE(signal.sendToHost(id, {{"type", "offer"}, {"sid", "s1"}, {"nonce", "42"}, {"candidates", candidates}}));
    ASSERT_TRUE(answered("s1"));
    EXPECT_EQ(answers()["s1"]["candidates"], json(candidateStrings(expected)));
    ASSERT_TRUE(logged("… client wants to connect (2 candidates), punching"));
    // A second offer while the first run goes on: a run of its own.
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "s2"}, {"nonce", "43"}, {"candidates", {a.endpoint().description()}}});
    ASSERT_TRUE(answered("s2"));

    advance(80 * HostSignaling::punchIntervalNs);
    auto atA = punchesAt(a);
    auto atB = punchesAt(b);
    EXPECT_EQ(countNonce(atA, 42), 75u);
    EXPECT_EQ(countNonce(atA, 43), 75u);
    EXPECT_EQ(countNonce(atB, 42), 75u);
    EXPECT_EQ(atB.size(), 75u);
}

TEST_F(WebSocketTest, EveryOfferIsAnsweredButOnlyAFewRunsArePunchedAtATimeAndWithinABudget) {
    start();
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    // Offer i names peer i % 5: what one run sends fits a socket's receive buffer.
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<LoopbackPeer>());
    const auto offer = [&](const std::string& sid, std::uint64_t nonce, int peer) {
        const json candidates{peers[peer]->endpoint().description()};
        signal.sendToHost(id, {{"type", "offer"}, {"sid", sid}, {"nonce", std::to_string(nonce)}, {"candidates", candidates}});
        return answered(sid);
    };
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(offer("s" + std::to_string(i), 1000 + i, i % 5));
    EXPECT_EQ(answers().size(), 100u);
    ASSERT_TRUE(loggedEnding(", not punching: too many attempts at once", 100 - HostSignaling::maxPunchRuns));
    // A second later the budget has room, but the runs still go on.
    advance(second);
    ASSERT_TRUE(offer("later", 2000, 4));
    ASSERT_TRUE(loggedEnding(", not punching: too many attempts at once", 100 - HostSignaling::maxPunchRuns + 1));
    advance(80 * HostSignaling::punchIntervalNs - second);
    for (int i = 0; i < 5; ++i) {
        auto punches = punchesAt(*peers[i], 50ms);
        const std::size_t expected = i < static_cast<int>(HostSignaling::maxPunchRuns) ? HostSignaling::punchRounds : 0;
        EXPECT_EQ(countNonce(punches, 1000 + i), expected) << i;
        EXPECT_EQ(punches.size(), expected) << i;
    }

    // Once they ended: a nonce punched for before is not punched for again, a new one is.
    ASSERT_TRUE(offer("again", 1000, 0));
    ASSERT_TRUE(logged("… client wants to connect (1 candidates), already punched for"));
    ASSERT_TRUE(offer("new", 3000, 4));
    advance(80 * HostSignaling::punchIntervalNs);
    EXPECT_TRUE(punchesAt(*peers[0], 50ms).empty());
    auto punches = punchesAt(*peers[4], 50ms);
    EXPECT_EQ(countNonce(punches, 3000), 75u);
    EXPECT_EQ(punches.size(), 75u);
}

TEST_F(WebSocketTest, OffersWithoutSidOrWithABadNonceAreIgnoredAndOneWithoutCandidatesOnlyKnocks) {
    start();
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    LoopbackPeer a;
    const json candidates{a.endpoint().description()};
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "bad1"}, {"nonce", "4x2"}, {"candidates", candidates}});
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "bad2"}, {"nonce", 42}, {"candidates", candidates}});
    signal.sendToHost(id, {{"type", "offer"}, {"nonce", "42"}, {"candidates", candidates}});
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "bad3"}, {"nonce", "18446744073709551616"}});
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "s9"}, {"nonce", "18446744073709551615"}});
    ASSERT_TRUE(answered("s9"));
    EXPECT_EQ(answers().size(), 1u);
    ASSERT_TRUE(logged("… client wants to connect (0 candidates), punching"));
    auto reported = events.values();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "knock"), 1);
    advance(80 * HostSignaling::punchIntervalNs);
    EXPECT_TRUE(punchesAt(a, 50ms).empty());
}

TEST_F(WebSocketTest, LearnsItsPublicEndpointFromTheTurnServerAndOffersIt) {
    Coturn coturn;
    ASSERT_TRUE(coturn.endpoint()) << coturn.error();
    start(coturn.endpoint()->description());
    const Endpoint expected(loopback, socket->boundPort());
    ASSERT_TRUE(logged("✓ public endpoint " + expected.description() + " (STUN)")) << coturn.log();
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    signal.sendToHost(id, {{"type", "offer"}, {"sid", "s1"}, {"nonce", "1"}});
    ASSERT_TRUE(answered("s1"));
    EXPECT_EQ(answers()["s1"]["candidates"][0], expected.description());
    // Learnt again every 20 s; an unchanged endpoint is not logged again.
    advance(HostSignaling::bindingIntervalNs);
    auto all = lines.values();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& l) { return l.starts_with("✓ public endpoint"); }), 1);
}

} // namespace

namespace {

// A STUN server of the test's own: answers every Binding request that comes within the wait with
// the endpoint given, and says how many transactions they were (retransmissions count once).
std::size_t answerBindings(const LoopbackPeer& stun, Endpoint mapped, std::chrono::milliseconds wait) {
    std::set<StunMessage::TransactionID> transactions;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        auto request = stun.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) + 1ms);
        if (!request) break;
        const StunMessage message = StunMessage::decode(request->first);
        if (message.method != StunMessage::Method::binding || message.cls != StunMessage::Class::request) continue;
        transactions.insert(message.transactionID);
        StunMessage success(StunMessage::Method::binding, StunMessage::Class::success, message.transactionID);
        success.add(StunMessage::Attr::xorMappedAddress, StunMessage::xorAddress(mapped));
        stun.sendTo(success.encode(), request->second);
    }
    return transactions.size();
}

} // namespace

// The public endpoint is asked for at start and again every 20 s, not sooner: a new one is logged
// and offered to the next viewer in place of the old one.
TEST_F(WebSocketTest, AsksForItsPublicEndpointEveryTwentySecondsAndOffersTheNewOne) {
    LoopbackPeer stun;
    const Endpoint first(0xC6336401, 4000), second(0xC6336402, 4001); // 198.51.100.1 and .2: never sent to
    start(stun.endpoint().description());
    // Asked at start and once signed in.
    ASSERT_TRUE(waitUntil([&] { return signal.hostOnline(id); }));
    EXPECT_GE(answerBindings(stun, first, 1500ms), 1u);
    ASSERT_TRUE(logged("✓ public endpoint " + first.description() + " (STUN)"));

    advance(HostSignaling::bindingIntervalNs - 1'000'000'000);
    EXPECT_EQ(answerBindings(stun, first, 500ms), 0u) << "asked again before 20 s";
    advance(1'000'000'000);
    EXPECT_EQ(answerBindings(stun, second, 1500ms), 1u) << "not asked again after 20 s";
    ASSERT_TRUE(logged("✓ public endpoint " + second.description() + " (STUN)"));

    signal.sendToHost(id, {{"type", "offer"}, {"sid", "s2"}, {"nonce", "2"}});
    ASSERT_TRUE(answered("s2"));
    const auto candidates = answers()["s2"]["candidates"];
    EXPECT_EQ(candidates[0], second.description());
    for (const auto& c : candidates) EXPECT_NE(c, first.description());
}
