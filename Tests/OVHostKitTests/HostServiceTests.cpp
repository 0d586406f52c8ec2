#include "OVHostKit/HostService.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/CallbackRequests.hpp"
#include "Fixtures/TestViewer.hpp"
#include "OVCore/Wire.hpp"
#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using Route = TestViewer::Route;

namespace {

constexpr std::uint64_t second = 1'000'000'000;
const std::string pin = "482913";

HostIdentity fixedHostKey() { return HostIdentity(crypto::Ed25519Key::fromRaw(Bytes(32, 0x42))); }
HostIdentity newDevice() { return HostIdentity(crypto::Ed25519Key::generate()); }

// A started service on a loopback socket, with a clock and a wall clock the test moves, and every
// callback and log line written down (on the service's queue; read through onQueue).
class HostServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = HostService::make(socket, fixedHostKey(), std::nullopt, pin, [this] { return nowNs.load(); });
        service->access = access;
        service->log = [this](const std::string& line) { lines.push_back(line); };
        service->onKnock = [this] { events.push_back("knock"); };
        service->onActivated = [this](std::uint8_t codecs) { events.push_back("activated " + std::to_string(codecs)); };
        service->onDeactivated = [this] { events.push_back("deactivated"); };
        service->onControlEnded = [this] { events.push_back("control ended"); };
        service->onWatchersChanged = [this](std::int64_t n) { events.push_back("watchers " + std::to_string(n)); };
        service->onKeyframeRequest = [this] { events.push_back("keyframe"); };
        service->onInput = [this](const InputEvent&) { events.push_back("input"); };
        service->requests = requests;
        requests->onPower = [this](PowerCommand) { events.push_back("power"); };
        requests->onSelectDisplay = [this](std::uint32_t id) { events.push_back("display " + std::to_string(id)); };
        service->start();
    }
    void TearDown() override { service->stop(); }

    Endpoint host() const { return Endpoint(0x7F000001, socket->boundPort()); }
    template <class F>
    auto onQueue(F work) {
        return service->queue().sync(work);
    }
    void advance(std::uint64_t ns) { nowNs += ns; }
    // The owner's settings change on the service's queue.
    void watchers(std::int64_t places) {
        onQueue([&] { service->maxWatchers = places; });
    }
    void expire() { onQueue([&] { service->expire(); }); }
    std::vector<std::string> takeEvents() {
        return onQueue([&] { return std::exchange(events, {}); });
    }
    std::vector<std::string> takeLines() {
        return onQueue([&] { return std::exchange(lines, {}); });
    }
    // A viewer that has done its handshake.
    std::unique_ptr<TestViewer> viewer(Route route = Route::direct) {
        auto v = std::make_unique<TestViewer>(host(), route);
        EXPECT_TRUE(v->handshake());
        return v;
    }
    // A viewer admitted with the PIN.
    std::unique_ptr<TestViewer> signedIn(std::uint8_t codecs = 15) {
        auto v = viewer();
        auto result = v->signIn(pin, codecs);
        EXPECT_TRUE(result && result->ok);
        return v;
    }
    // True when the host answers a ping: everything the viewer sent before was handled.
    static bool answersPing(TestViewer& v, std::chrono::milliseconds wait = TestViewer::defaultWait) {
        static std::uint64_t next = 1000;
        auto id = ++next;
        v.send(Packet::Ping{id});
        auto pong = v.receiveOf<Packet::Pong>(wait);
        return pong && pong->clientNs == id;
    }
    static std::string described(const TestViewer& v) { return v.pathAtHost().description(); }
    // A sign-in on a fresh handshake: a session that does not sign in lasts only 6 s on the
    // host's clock, and these tests move that clock far.
    static std::optional<Packet::AuthResult> attempt(TestViewer& v, const std::string& code) {
        v.newHandshake();
        EXPECT_TRUE(v.handshake());
        return v.signIn(code);
    }

    std::atomic<std::uint64_t> nowNs{1'000 * second};
    std::atomic<double> wallSeconds = 789'000'000;
    ScratchDir dir;
    std::vector<std::string> accessLines;
    std::shared_ptr<AccessList> access = std::make_shared<AccessList>(
        dir / AccessList::fileName, [this](const std::string& line) { accessLines.push_back(line); },
        [this] { return wallSeconds.load(); });
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0);
    std::shared_ptr<HostService> service;
    std::shared_ptr<CallbackRequests> requests = std::make_shared<CallbackRequests>();
    std::vector<std::string> events; // on the queue
    std::vector<std::string> lines;  // on the queue
};

using Result = std::optional<Packet::AuthResult>;
bool ok(const Result& result) { return result && result->ok; }
Result refused(std::uint16_t retryAfterSeconds = 0) { return Packet::AuthResult{false, retryAfterSeconds}; }
Result granted() { return Packet::AuthResult{true, 0}; }

bool contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

} // namespace

TEST_F(HostServiceTest, ARepeatedHelloGetsTheByteIdenticalReplyAndChangesNothing) {
    TestViewer v(host());
    ASSERT_TRUE(v.handshake());
    v.sendRaw(v.helloDatagram());
    auto again = v.receiveRaw();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, v.lastHostHello());
    EXPECT_EQ(Wire::decode(*again).type(), WireType::hostHello);
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"knock"});

    ASSERT_TRUE(ok(v.signIn(pin)));
    takeEvents();
    // The repeated hello does not count as hearing the viewer: 4 s + 3 s of silence end it.
    advance(4 * second);
    v.sendRaw(v.helloDatagram());
    ASSERT_EQ(v.receiveRaw(), v.lastHostHello());
    advance(3 * second);
    expire();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"control ended", "deactivated"}));
}

TEST_F(HostServiceTest, ANewKeyOnTheSamePathIsANewSessionThatMustSignInAgain) {
    auto v = signedIn();
    takeEvents();
    Bytes first = v->lastHostHello();
    v->newHandshake();
    ASSERT_TRUE(v->handshake());
    EXPECT_NE(v->lastHostHello(), first);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "control ended"}));
    EXPECT_FALSE(answersPing(*v, 300ms));
    auto result = v->signIn(pin);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_TRUE(answersPing(*v));
}

TEST_F(HostServiceTest, ThePinAdmitsAController) {
    auto v = viewer();
    EXPECT_FALSE(service->active());
    auto result = v->signIn(pin, 11);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Packet::AuthResult{true, 0}));
    EXPECT_TRUE(service->active());
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "activated 11"}));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"🔴 REMOTE SESSION ACTIVE — " + described(*v) +
                                                    ". Press Ctrl+C to disconnect."});

    // Its repeated auth is answered again and changes nothing.
    EXPECT_EQ(v->signIn(pin, 11), granted());
    v->send(Packet::Ping{77});
    auto pong = v->receiveOf<Packet::Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (Packet::Pong{77, nowNs.load()}));
    v->send(Packet::Input{InputEvent::Key{12, true, 0}});
    v->send(Packet::SelectDisplay{5});
    ASSERT_TRUE(answersPing(*v));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"input", "display 5"}));
}

TEST_F(HostServiceTest, AnAuthWithoutPinGetsNoAnswer) {
    auto v = viewer();
    v->send(Packet::Auth{"", 9});
    EXPECT_FALSE(v->receiveOf<Packet::AuthResult>(300ms));
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(HostServiceTest, WrongPinsLockTheWholeHostOutAndEachLockOutDoubles) {
    TestViewer a(host()), b(host());
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(attempt(i % 2 ? a : b, "000000"), refused(0));
        advance(second);
    }
    // The fifth within a minute, from either viewer, starts the lock-out and hears 0 seconds.
    EXPECT_EQ(attempt(a, "000000"), refused(0));
    auto logged = takeLines();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0], "✗ wrong PIN from " + described(a) + " (1 in the last minute)");
    EXPECT_EQ(logged[1], "✗ wrong PIN from " + described(b) + " (2 in the last minute)");
    EXPECT_EQ(logged[4], "✗ wrong PIN from " + described(a) + " (5 in the last minute)");
    EXPECT_EQ(logged[5], "⏳ too many wrong PINs: locked for 30 s");

    // The right PIN is refused too, with the seconds left rounded up, on every viewer.
    advance(10 * second);
    EXPECT_EQ(attempt(a, pin), refused(21));
    advance(20 * second - 1);
    EXPECT_EQ(attempt(b, pin), refused(1));
    EXPECT_EQ(attempt(b, "000000"), refused(1));
    EXPECT_TRUE(takeLines().empty()); // an attempt during a lock-out is not another wrong PIN
    advance(1);

    // Open again; the next lock-out lasts 60 s, then 120 s, ... up to an hour.
    const std::string lockLine = "⏳ too many wrong PINs: locked for ";
    std::vector<std::uint64_t> lengths;
    for (int round = 0; round < 9; ++round) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(a, "000000"), refused(0));
        auto roundLines = takeLines();
        ASSERT_EQ(roundLines.size(), 6u);
        ASSERT_TRUE(roundLines.back().starts_with(lockLine)) << roundLines.back();
        lengths.push_back(std::stoull(roundLines.back().substr(lockLine.size())));
        advance(lengths.back() * second);
    }
    EXPECT_EQ(lengths, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));

    // Only a controller's admission starts over at 30 s and forgets earlier wrong PINs.
    for (int i = 0; i < 4; ++i) attempt(b, "000000");
    EXPECT_TRUE(ok(attempt(a, pin)));
    takeLines();
    for (int i = 0; i < 4; ++i) attempt(b, "000000");
    EXPECT_FALSE(contains(takeLines(), lockLine + "30 s"));
    attempt(b, "000000");
    EXPECT_TRUE(contains(takeLines(), lockLine + "30 s"));
}

TEST_F(HostServiceTest, WrongPinsMoreThanAMinuteApartNeverLock) {
    TestViewer v(host());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(attempt(v, "111111"), refused(0));
        advance(15 * second);
    }
    auto logged = takeLines();
    EXPECT_EQ(logged.back(), "✗ wrong PIN from " + described(v) + " (4 in the last minute)");
    for (const auto& line : logged) EXPECT_FALSE(line.starts_with("⏳")) << line;
    EXPECT_TRUE(ok(attempt(v, pin)));
}

TEST_F(HostServiceTest, AWatcherAdmissionDoesNotResetTheLockOut) {
    watchers(1);
    auto controller = signedIn();
    auto w = viewer();
    for (int i = 0; i < 4; ++i) w->signIn("999999");
    ASSERT_TRUE(ok(w->signIn(pin))); // a watcher
    auto x = viewer();
    x->signIn("999999");
    EXPECT_TRUE(contains(takeLines(), "⏳ too many wrong PINs: locked for 30 s"));
}

TEST_F(HostServiceTest, AGuestCodeAdmitsOnceAndNotAfterItExpired) {
    auto invite = access->newInvite(1);
    auto a = viewer();
    EXPECT_TRUE(ok(a->signIn(invite.code)));
    EXPECT_TRUE(contains(takeLines(), "★ guest invitation used"));
    auto b = viewer();
    EXPECT_FALSE(ok(b->signIn(invite.code)));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"✗ wrong PIN from " + described(*b) + " (1 in the last minute)"});

    auto late = access->newInvite(1);
    wallSeconds = wallSeconds + 3600.5;
    EXPECT_FALSE(ok(b->signIn(late.code)));
}

TEST_F(HostServiceTest, ATrustedDeviceSignsInWithoutThePinEvenDuringALockOut) {
    auto device = newDevice();
    access->trust(device.publicKey(), "Anna's phone");
    auto guesser = viewer();
    for (int i = 0; i < 5; ++i) guesser->signIn("000000");
    takeLines();
    takeEvents();

    auto v = viewer();
    auto result = v->signInWithDevice(device, "Anna's phone", 9);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "activated 9"}));
    auto logged = takeLines();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "★ trusted device Anna's phone signed in");
}

TEST_F(HostServiceTest, AnUnknownDeviceOrAForgedSignatureIsRefused) {
    auto stranger = newDevice();
    auto v = viewer();
    EXPECT_EQ(v->signInWithDevice(stranger, "Evil\x1B[2J\nPC"), refused(0));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"✗ unknown device Evil\\x1B[2J\\x0APC tried to sign in without a PIN"});

    auto trusted = newDevice();
    access->trust(trusted.publicKey(), "mine");
    // Signed over another session's transcript.
    v->send(Packet::DeviceAuth{trusted.publicKey(), trusted.signDevice(Bytes(32, 1)), false, "mine"});
    EXPECT_EQ(v->receiveOf<Packet::AuthResult>(), refused(0));
    EXPECT_FALSE(service->active());
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(HostServiceTest, OnlyAControllerAdmittedByThePinMayRememberItsDevice) {
    watchers(1);
    auto device = newDevice();

    // Not yet admitted: no answer, nothing stored.
    auto early = viewer();
    early->sendDeviceAuth(device, true, "early");
    EXPECT_FALSE(early->receiveOf<Packet::AuthResult>(300ms));
    EXPECT_FALSE(access->isTrusted(device.publicKey()));

    // A guest.
    auto guest = viewer();
    ASSERT_TRUE(ok(guest->signIn(access->newInvite(24).code)));
    takeLines();
    guest->sendDeviceAuth(device, true, "guest's laptop");
    ASSERT_TRUE(answersPing(*guest));
    EXPECT_FALSE(access->isTrusted(device.publicKey()));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"✗ device guest's laptop not remembered: only a controller "
                                                    "signed in with the PIN may add a trusted device"});

    // A watcher, even one that knows the PIN.
    auto watcher = viewer();
    ASSERT_TRUE(ok(watcher->signIn(pin)));
    ASSERT_EQ(onQueue([&] { return service->watchers().size(); }), 1u);
    watcher->sendDeviceAuth(device, true, "watcher");
    ASSERT_TRUE(answersPing(*watcher));
    EXPECT_FALSE(access->isTrusted(device.publicKey()));

    // A trusted device that signed in cannot bring in another key.
    auto known = newDevice();
    access->trust(known.publicKey(), "known");
    advance(3 * second); // the guest controller is no longer heard: the next viewer replaces it
    auto byDevice = viewer();
    ASSERT_TRUE(ok(byDevice->signInWithDevice(known)));
    byDevice->sendDeviceAuth(device, true, "another key");
    ASSERT_TRUE(answersPing(*byDevice));
    EXPECT_FALSE(access->isTrusted(device.publicKey()));

    // The PIN's controller may; the name goes to the log made safe and to the list as sent.
    advance(3 * second);
    auto owner = viewer();
    ASSERT_TRUE(ok(owner->signIn(pin)));
    takeLines();
    owner->sendDeviceAuth(device, true, "Büro\nPC");
    ASSERT_TRUE(answersPing(*owner));
    EXPECT_TRUE(access->isTrusted(device.publicKey()));
    EXPECT_EQ(access->trusted().back().name, "Büro\nPC");
    EXPECT_EQ(takeLines(), std::vector<std::string>{"★ trusted device added: Büro\\x0APC"});
}

struct LocalCase { const char* address; bool local; };
constexpr LocalCase localCases[] = {
    {"192.168.1.5:1", true}, {"172.31.0.9:1", true},   {"169.254.3.3:1", true},  {"127.0.0.1:1", true},
    {"10.200.0.1:1", true},  {"172.16.0.1:1", true},   {"172.32.0.1:1", false},  {"172.15.255.255:1", false},
    {"100.64.0.1:1", false}, {"8.8.8.8:1", false},     {"192.169.0.1:1", false}, {"169.253.0.1:1", false},
};

TEST(LocalNetwork, CoversThePrivateRangesLinkLocalAndLoopbackOnly) {
    for (const auto& c : localCases) EXPECT_EQ(isLocalNetwork(*Endpoint::parse(c.address)), c.local) << c.address;
}

// One viewer per route; the relay viewer is the host's rendezvous server, the TURN viewer its
// TURN server.
class HostServiceRouteTest : public HostServiceTest {
protected:
    std::unique_ptr<TestViewer> routed(Route route) {
        auto v = std::make_unique<TestViewer>(host(), route);
        onQueue([&] {
            if (route == Route::relay) service->transport().rendezvous = v->endpoint();
            if (route == Route::turn) (void)service->transport().makeTurn(v->endpoint(), std::nullopt);
        });
        EXPECT_TRUE(v->handshake());
        return v;
    }
};

TEST_F(HostServiceRouteTest, EveryRouteIsAdmittedWhenTheNetworkIsNotLimited) {
    for (Route route : {Route::direct, Route::relay, Route::turn}) {
        auto v = routed(route);
        auto result = v->signIn(pin);
        ASSERT_TRUE(result) << described(*v);
        EXPECT_TRUE(result->ok) << described(*v);
        EXPECT_EQ(onQueue([&] { return service->activePath(); }), v->pathAtHost());
    }
}

TEST_F(HostServiceRouteTest, OnlyLocalNetworkRefusesRelayedViewersForPinsAndDevicesAlike) {
    onQueue([&] { service->onlyLocalNetwork = true; });
    auto device = newDevice();
    access->trust(device.publicKey(), "phone");
    for (Route route : {Route::relay, Route::turn}) {
        auto v = routed(route);
        takeLines();
        EXPECT_EQ(v->signIn(pin), refused(0)) << described(*v);
        auto refusal = "✗ refused " + described(*v) + ": only viewers on this network are allowed";
        EXPECT_EQ(takeLines(), std::vector<std::string>{refusal});
        EXPECT_EQ(v->signInWithDevice(device), refused(0)) << described(*v);
        EXPECT_EQ(takeLines(), std::vector<std::string>{refusal});
    }
    EXPECT_FALSE(service->active());
    auto local = routed(Route::direct);
    EXPECT_TRUE(ok(local->signIn(pin)));
}

TEST_F(HostServiceTest, ANewcomerWatchesOnlyWhileTheControllerIsHeardAndAPlaceIsFree) {
    watchers(1);
    auto a = signedIn(11);
    advance(second);
    takeEvents();
    takeLines();
    auto b = viewer();
    EXPECT_TRUE(ok(b->signIn(pin, 9)));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "watchers 1", "keyframe"}));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"👀 " + described(*b) + " is watching (1 watcher)"});

    // A watcher's requests beyond ping, NACK and keyframe requests do nothing.
    b->send(Packet::Input{InputEvent::MouseMove{1, 2}});
    b->send(Packet::Power{PowerCommand::shutDown});
    b->send(Packet::SelectDisplay{3});
    b->send(Packet::KeyframeRequest{});
    ASSERT_TRUE(answersPing(*b));
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"keyframe"});

    // The place is taken: the third viewer replaces the controller.
    auto c = viewer();
    EXPECT_TRUE(ok(c->signIn(pin, 3)));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "control ended", "activated 3"}));
    EXPECT_TRUE(contains(takeLines(), "■ previous session " + described(*a) + " replaced"));
    EXPECT_FALSE(answersPing(*a, 300ms));
    EXPECT_TRUE(answersPing(*b));
}

struct ReplaceCase { const char* name; std::int64_t maxWatchers; std::uint64_t silenceNs; };
constexpr ReplaceCase replaceCases[] = {
    {"controller silent for 2 s", 1, 2 * second},
    {"no watchers allowed", 0, 0},
};

TEST_F(HostServiceTest, ANewcomerReplacesASilentControllerOrWhenNobodyMayWatch) {
    for (const auto& c : replaceCases) {
        watchers(c.maxWatchers);
        auto a = signedIn();
        advance(c.silenceNs);
        takeEvents();
        auto b = viewer();
        EXPECT_TRUE(ok(b->signIn(pin, 1))) << c.name;
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{"knock", "control ended", "activated 1"})) << c.name;
        EXPECT_EQ(onQueue([&] { return service->activePath(); }), b->pathAtHost()) << c.name;
        EXPECT_TRUE(onQueue([&] { return service->watchers().empty(); })) << c.name;
        advance(7 * second); // both gone before the next case
        expire();
        takeEvents();
        takeLines();
    }
}

TEST_F(HostServiceTest, WhenTheControllerFallsSilentTheOldestWatcherTakesOver) {
    watchers(2);
    auto a = signedIn(11);
    auto b = viewer();
    ASSERT_TRUE(ok(b->signIn(pin, 9)));
    auto c = viewer();
    ASSERT_TRUE(ok(c->signIn(pin, 3)));
    takeEvents();
    takeLines();

    advance(4 * second);
    b->send(Packet::Hello{});
    c->send(Packet::Hello{});
    ASSERT_TRUE(answersPing(*b) && answersPing(*c));
    advance(2 * second + 1);
    expire();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"control ended", "watchers 1", "activated 9"}));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"■ session " + described(*a) + " ended (timeout)",
                                                     "🔴 " + described(*b) + " takes over control"}));
    EXPECT_EQ(onQueue([&] { return service->watchers(); }), std::vector<PeerPath>{c->pathAtHost()});
    b->send(Packet::SelectDisplay{8});
    ASSERT_TRUE(answersPing(*b));
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"display 8"});

    // Silence all round: the watcher leaves, the controller ends, nobody takes over.
    advance(6 * second + 1);
    expire();
    auto ended = takeEvents();
    EXPECT_EQ(ended, (std::vector<std::string>{"watchers 0", "control ended", "deactivated"}));
    EXPECT_TRUE(contains(takeLines(), "👀 watcher " + described(*c) + " left"));
    EXPECT_FALSE(service->active());
    EXPECT_EQ(onQueue([&] { return service->sessionCount(); }), 0u);
}

TEST_F(HostServiceTest, ASessionThatNeverSignsInEndsSixSecondsAfterItsHandshakeWhateverItSends) {
    auto v = viewer();
    advance(4 * second);
    v->send(Packet::Hello{});
    v->send(Packet::Auth{"", 15});
    v->send(Packet::Ping{1});
    EXPECT_FALSE(v->receiveOf<Packet::Pong>(300ms));
    advance(2 * second);
    expire();
    EXPECT_EQ(onQueue([&] { return service->sessionCount(); }), 1u);
    advance(1);
    expire();
    EXPECT_EQ(onQueue([&] { return service->sessionCount(); }), 0u);
    EXPECT_TRUE(takeLines().empty());
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"knock"});
}

TEST_F(HostServiceTest, DisconnectTellsTheControllerAndEveryWatcherThreeTimes) {
    service->disconnect(ByeReason::byUser); // nobody there: nothing happens
    onQueue([] {});
    EXPECT_TRUE(takeLines().empty());

    watchers(1);
    auto a = signedIn();
    auto b = viewer();
    ASSERT_TRUE(ok(b->signIn(pin)));
    takeEvents();
    takeLines();
    service->disconnect(ByeReason::powerOff);
    for (auto* v : {a.get(), b.get()}) {
        auto packets = v->collect(500ms);
        std::vector<Packet> expected(3, Packet::Bye{ByeReason::powerOff});
        EXPECT_EQ(packets, expected) << described(*v);
    }
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"watchers 0", "control ended", "deactivated"}));
    EXPECT_EQ(takeLines(), std::vector<std::string>{"■ session " + described(*a) + " ended by host"});
    EXPECT_FALSE(service->active());
    EXPECT_FALSE(answersPing(*a, 200ms));
}

TEST_F(HostServiceTest, OneAddressHoldsAFewHalfOpenSessionsAndLosesItsOwnOldest) {
    auto controller = signedIn();
    std::vector<std::unique_ptr<TestViewer>> flood;
    for (int i = 0; i < 10; ++i) {
        flood.push_back(std::make_unique<TestViewer>(host()));
        ASSERT_TRUE(flood.back()->handshake());
    }
    EXPECT_EQ(onQueue([&] { return service->halfOpenCount(); }), HostService::maxHalfOpenPerSource);
    EXPECT_EQ(onQueue([&] { return service->sessionCount(); }), HostService::maxHalfOpenPerSource + 1);
    // The admitted controller is never pushed out, and the newest half-open sessions are kept.
    EXPECT_TRUE(answersPing(*controller));
    // The oldest was dropped: its repeated hello makes a new session with a new reply; the newest
    // still has its own.
    for (auto* v : {flood.front().get(), flood.back().get()}) {
        v->sendRaw(v->helloDatagram());
        auto again = v->receiveRaw();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again == v->lastHostHello(), v == flood.back().get());
    }
}

TEST_F(HostServiceTest, AHelloFloodFromOneAddressNeverPushesOutAnotherViewersHandshake) {
    auto v = viewer();
    std::vector<std::unique_ptr<TestViewer>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(TestViewer::from(0x7F000002, host())); // 127.0.0.2, a port each
        flood.back()->sendRaw(flood.back()->helloDatagram());
    }
    // Between the viewer's handshake and its PIN: it still signs in.
    auto result = v->signIn(pin);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(onQueue([&] { return service->halfOpenCount(); }), HostService::maxHalfOpenPerSource);
}

TEST_F(HostServiceTest, AnAddressStartsOnlyItsBudgetOfHandshakes) {
    const auto flood = [&](int count) {
        std::vector<std::unique_ptr<TestViewer>> senders;
        for (int i = 0; i < count; ++i) {
            senders.push_back(TestViewer::from(0x7F000002, host()));
            senders.back()->sendRaw(senders.back()->helloDatagram());
        }
        // Another address's handshake is answered after all of them were read.
        EXPECT_TRUE(TestViewer::from(0x7F000003, host())->handshake());
        int answered = 0;
        for (auto& s : senders)
            if (s->receiveRaw(std::chrono::milliseconds(20))) ++answered;
        return answered;
    };
    EXPECT_EQ(flood(40), static_cast<int>(HostService::handshakeBurst));
    EXPECT_EQ(flood(5), 0);
    // The budget comes back with time: one handshake per interval.
    advance(3 * HostService::handshakeIntervalNs);
    EXPECT_EQ(flood(5), 3);
    // A repeated hello is answered from its session whatever the budget.
    auto v = TestViewer::from(0x7F000002, host());
    advance(HostService::handshakeIntervalNs);
    ASSERT_TRUE(v->handshake());
    v->sendRaw(v->helloDatagram());
    EXPECT_EQ(v->receiveRaw(), v->lastHostHello());
}

TEST_F(HostServiceTest, BeyondTheCapAViewerThatAnsweredOutlastsHellosFromManyAddresses) {
    auto v = viewer();
    v->send(Packet::Hello{}); // opens at the host: this viewer heard the reply
    ASSERT_FALSE(v->receive(std::chrono::milliseconds(100)));
    std::vector<std::unique_ptr<TestViewer>> flood;
    for (std::uint32_t i = 0; i < 2 * HostService::maxHalfOpen; ++i) {
        flood.push_back(TestViewer::from(0x7F000100 + i, host())); // 127.0.1.0 on, one each
        flood.back()->sendRaw(flood.back()->helloDatagram());
    }
    auto result = v->signIn(pin);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(onQueue([&] { return service->halfOpenCount(); }), HostService::maxHalfOpen - 1);
}
