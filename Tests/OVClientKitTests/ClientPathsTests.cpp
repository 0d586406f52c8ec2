#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Coturn.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/RawWebSocketServer.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/Wait.hpp"
#include "OVClientKit/ClientSession.hpp"
#include "OVCore/Crypto.hpp"
#include "OVHostKit/HostService.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using Probe = ClientSignaling::Probe;

namespace {

constexpr std::uint64_t ms = 1'000'000;

const PeerPath lan = PeerPath::direct(Endpoint(0xC0A80114, 9000));
const PeerPath wan = PeerPath::direct(Endpoint(0xCB007105, 9000));
const PeerPath rendezvous = PeerPath::relay(Endpoint(0xC6336407, 21116), 42);
const PeerPath turn = PeerPath::turn(Endpoint(0xCB007105, 9000));

} // namespace

struct PickCase {
    const char* what;
    std::vector<Probe> probes;
    std::optional<PeerPath> picked;
};

TEST(ClientPathPick, TheCheapestAnsweredPathWinsWithRelaysPayingTheirCost) {
    const PickCase cases[] = {
        {"nothing answered", {{lan, 0}, {turn, 0}}, std::nullopt},
        {"the faster direct path", {{lan, 20 * ms}, {wan, 8 * ms}}, wan},
        {"a relay a little faster still loses", {{lan, 20 * ms}, {rendezvous, 17 * ms}}, lan},
        {"a TURN relay clearly faster wins", {{lan, 20 * ms}, {turn, 15 * ms}}, turn},
        {"equal costs keep the first", {{wan, 10 * ms}, {lan, 10 * ms}}, wan},
        {"an unanswered fast path is no path", {{lan, 0}, {rendezvous, 50 * ms}}, rendezvous},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientSignaling::pickPath(c.probes), c.picked) << c.what;
    EXPECT_EQ(ClientSignaling::pathCost({turn, 15 * ms}), 19'500'000u);
    EXPECT_EQ(ClientSignaling::pathCost({lan, 15 * ms}), 15 * ms);
}

struct SettleCase {
    const char* what;
    std::vector<Probe> probes;
    std::uint64_t sinceFirstNs;
    bool settled;
};

TEST(ClientPathPick, TheChoiceWaitsForBetterAnswersOnlyAsLongAsTheBestRoundTripSays) {
    const SettleCase cases[] = {
        {"no answer", {{lan, 0}}, 10'000 * ms, false},
        {"a direct answer within 5 ms settles at once", {{lan, 3 * ms}}, 0, true},
        {"a relay answer within 5 ms does not", {{rendezvous, 3 * ms}}, 0, false},
        {"20 ms then 15 ms: 125 ms is not yet past", {{lan, 20 * ms}, {turn, 15 * ms}}, 125 * ms, false},
        {"20 ms then 15 ms: just after 125 ms", {{lan, 20 * ms}, {turn, 15 * ms}}, 126 * ms, true},
        {"a slow path waits at most 600 ms", {{turn, 400 * ms}}, 601 * ms, true},
        {"a slow path still waiting", {{turn, 400 * ms}}, 599 * ms, false},
    };
    const std::uint64_t first = 1'000 * ms;
    for (const auto& c : cases)
        EXPECT_EQ(ClientSignaling::pathSettled(c.probes, first + c.sinceFirstNs, first), c.settled) << c.what;
}

TEST(ClientPathPick, TheTurnRelayGoesToTheHostsFirstPublicCandidate) {
    const Endpoint home(0xC0A80114, 9000), office(0x0A000005, 9000), documentation(0xC0000202, 9000),
        publicOne(0x5DB8D822, 40000), publicTwo(0x08080808, 9000);
    EXPECT_EQ(ClientSignaling::turnPeer({home, office, documentation, publicOne, publicTwo}), publicOne);
    EXPECT_EQ(ClientSignaling::turnPeer({home, office, documentation}), home);
    EXPECT_EQ(ClientSignaling::turnPeer({}), std::nullopt);
}

struct IDCase {
    const char* typed;
    std::optional<std::string> id;
};

TEST(ClientPathPick, OnlyTenCharactersAfterNormalizingMakeAnID) {
    const IDCase cases[] = {
        {"ABCDE-FGHJK", "ABCDEFGHJK"}, {"abcde fghjk", "ABCDEFGHJK"}, {"ABCDE-FGHJ", std::nullopt},
        {"ABCDE-FGHJKM", std::nullopt}, {"", std::nullopt},           {"ABCDÉ-FGHJ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientSignaling::dialledID(c.typed), c.id) << c.typed;
}

TEST(ClientPathPick, AMistypedIDEndsTheSessionWithoutAskingAnyServer) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    LoopbackPeer server; // a rendezvous server that hears everything sent to it
    for (const char* typed : {"ABCDE-FGHJ", "ABCDE-FGHJKM"}) {
        Recorder<std::string> fatals;
        auto s = ClientSession::make(ClientSession::Target::byID(SignalBackend::udp(server.endpoint()), typed), "1",
                                     false, 0);
        s->playAudio = false;
        s->onFatal = [&](const std::string& reason) { fatals.add(reason); };
        s->start();
        ASSERT_TRUE(fatals.waitForCount(1, 5s)) << typed;
        EXPECT_EQ(fatals.values(), std::vector<std::string>{"Host is offline or the ID is wrong."});
        s->stop();
        s->queue().sync([] {});
    }
    EXPECT_EQ(server.receive(300ms), std::nullopt);
}

TEST(ClientByID, AskingARendezvousServerSaysSoBeforeTheFirstRequest) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    LoopbackPeer server;
    Recorder<std::string> statuses;
    auto s = ClientSession::make(ClientSession::Target::byID(SignalBackend::udp(server.endpoint()), "ABCDE-FGHJK"),
                                 "1", false, 0);
    s->playAudio = false;
    s->onStatus = [&](const std::string& text) { statuses.add(text); };
    s->start();
    ASSERT_TRUE(server.receive(10s));
    EXPECT_EQ(statuses.waitFor(1, 5s), std::vector<std::string>{"Asking rendezvous " + server.endpoint().description()});
    s->stop();
    s->queue().sync([] {});
}

TEST(ClientByID, RendezvousAnswersCountOnlyFromTheServersAddressAndPort) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    LoopbackPeer server;
    const LoopbackPeer otherPort, otherAddress(0x7F000002, server.endpoint().port);
    struct Case {
        const char* what;
        const LoopbackPeer& sender;
        bool peer; // a peer introduction with the connect's nonce, else a bad-request error
    };
    const Case cases[] = {
        {"an error from another port", otherPort, false},
        {"an error from another address", otherAddress, false},
        {"an introduction from another port", otherPort, true},
        {"an introduction from another address", otherAddress, true},
    };
    for (const auto& c : cases) {
        Recorder<std::string> fatals;
        auto s = ClientSession::make(ClientSession::Target::byID(SignalBackend::udp(server.endpoint()), "ABCDEFGHJK"),
                                     "1", false, 0);
        s->playAudio = false;
        s->onFatal = [&](const std::string& reason) { fatals.add(reason); };
        s->start();
        std::optional<std::pair<Bytes, Endpoint>> connect;
        std::uint64_t nonce = 0;
        while (!nonce && (connect = server.receive(10s))) {
            const Wire wire = Wire::decode(connect->first);
            if (const auto* m = std::get_if<Wire::Connect>(&wire.message)) nonce = m->nonce;
        }
        ASSERT_NE(nonce, 0u) << c.what;
        const Wire forged = c.peer ? Wire(Wire::Peer{nonce, false, c.sender.endpoint(), {}})
                                   : Wire(Wire::Error{RendezvousError::badRequest});
        ASSERT_TRUE(c.sender.sendTo(forged.encode(), connect->second));
        // Queued behind the stranger's datagram, the server's own answer is the one that counts.
        ASSERT_TRUE(server.sendTo(Wire(Wire::Error{RendezvousError::hostOffline}).encode(), connect->second));
        ASSERT_TRUE(fatals.waitForCount(1, 10s)) << c.what;
        EXPECT_EQ(fatals.values(), std::vector<std::string>{"Host is offline or the ID is wrong."}) << c.what;
        s->stop();
        s->queue().sync([] {});
    }
}

namespace {

// A rendezvous server that pairs a viewer's connect with the host registered under its ID, as the
// real one does, but hands out only the addresses it saw (never the machine's other interfaces).
class PairingServer {
public:
    PairingServer() : thread_([this] { run(); }) {}
    ~PairingServer() {
        stop_ = true;
        thread_.join();
    }
    Endpoint endpoint() const { return socket_.endpoint(); }
    std::atomic<int> connects{0};

private:
    void run() {
        std::map<std::string, Endpoint> hosts;
        while (!stop_) {
            auto datagram = socket_.receive(50ms);
            if (!datagram) continue;
            const Endpoint from = datagram->second;
            try {
                const Wire wire = Wire::decode(datagram->first);
                if (const auto* r = std::get_if<Wire::Register>(&wire.message)) {
                    hosts[r->id] = from;
                    socket_.sendTo(Wire(Wire::Registered{from}).encode(), from);
                } else if (const auto* c = std::get_if<Wire::Connect>(&wire.message)) {
                    ++connects;
                    const auto host = hosts.find(c->id);
                    if (host == hosts.end()) {
                        socket_.sendTo(Wire(Wire::Error{RendezvousError::hostOffline}).encode(), from);
                        continue;
                    }
                    socket_.sendTo(Wire(Wire::Peer{c->nonce, false, host->second, {host->second}}).encode(), from);
                    socket_.sendTo(Wire(Wire::Peer{c->nonce, true, from, {}}).encode(), host->second);
                }
            } catch (const std::exception&) {
            }
        }
    }

    LoopbackPeer socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(ClientByID, ARendezvousServerIntroducesBothSidesAndTheDirectPathIsTaken) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    PairingServer server;
    const HostIdentity identity(crypto::Ed25519Key::generate());
    auto host = HostService::make(std::make_shared<UDPSocket>(0), identity, SignalBackend::udp(server.endpoint()),
                                  "482913");
    host->log = [](const std::string&) {};
    host->start();
    const std::uint16_t hostPort = host->transport().port();

    Recorder<std::string> statuses, fatals;
    for (const std::string& id : {HostIdentity::format(identity.id()), std::string("ABCDEFGHJK")}) {
        auto s = ClientSession::make(ClientSession::Target::byID(SignalBackend::udp(server.endpoint()), id), "482913",
                                     false, 0);
        s->playAudio = false;
        s->onStatus = [&](const std::string& text) { statuses.add(text); };
        s->onFatal = [&](const std::string& reason) { fatals.add(reason); };
        s->start();
        if (id == "ABCDEFGHJK") {
            // Nobody registered under it: the server says so.
            ASSERT_TRUE(fatals.waitForCount(1, 10s));
            EXPECT_EQ(fatals.values(), std::vector<std::string>{"Host is offline or the ID is wrong."});
        } else {
            ASSERT_TRUE(waitUntil([&] { return s->state() == ClientSession::State::streaming; }, 30s));
            EXPECT_EQ(s->path(), PeerPath::direct(Endpoint(0x7F000001, hostPort)));
            const auto seen = statuses.values();
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& t) {
                return t.rfind("Paths: direct 127.0.0.1:" + std::to_string(hostPort) + ": ", 0) == 0;
            }));
        }
        s->stop();
        s->queue().sync([] {});
    }
    EXPECT_GE(server.connects.load(), 2);
    host->stop();
}

TEST(ClientByID, TheSignalingServiceWithCoturnGivesTheTurnPathUnderForceRelayAndSaysWhenTheHostIsOffline) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    Coturn coturn;
    ASSERT_TRUE(coturn.endpoint()) << coturn.error();
    TestSignalService service;
    service.setTurnCredentials(Coturn::user, Coturn::password);
    const HostIdentity identity(crypto::Ed25519Key::generate());
    auto host = HostService::make(std::make_shared<UDPSocket>(0), identity, SignalBackend::parse(service.url()),
                                  "482913");
    host->log = [](const std::string&) {};
    host->signaling()->turnHost = coturn.endpoint()->description();
    host->start();
    ASSERT_TRUE(waitUntil([&] { return service.hostOnline(identity.id()); }, 10s));

    struct Case {
        std::string id;
        bool forceRelay;
    };
    for (const auto& c : {Case{"ABCDEFGHJK", false}, Case{HostIdentity::format(identity.id()), true}}) {
        Recorder<std::string> statuses, fatals;
        auto s = ClientSession::make(ClientSession::Target::byID(SignalBackend::parse(service.url()), c.id), "482913",
                                     c.forceRelay, 0);
        s->playAudio = false;
        s->turnHost = coturn.endpoint()->description();
        s->onStatus = [&](const std::string& text) { statuses.add(text); };
        s->onFatal = [&](const std::string& reason) { fatals.add(reason); };
        s->start();
        if (!c.forceRelay) {
            ASSERT_TRUE(fatals.waitForCount(1, 10s));
            EXPECT_EQ(fatals.values(), std::vector<std::string>{"Host is offline or the ID is wrong."});
        } else {
            ASSERT_TRUE(waitUntil([&] { return s->state() == ClientSession::State::streaming; }, 15s))
                << ::testing::PrintToString(statuses.values()) << ::testing::PrintToString(fatals.values());
            ASSERT_TRUE(s->path());
            EXPECT_TRUE(std::holds_alternative<TurnPath>(s->path()->cases())) << s->path()->description();
            const auto seen = statuses.values();
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                    [](const std::string& t) { return t.find(", relay ") != std::string::npos; }));
        }
        s->stop();
        s->queue().sync([] {});
    }
    host->stop();
}

TEST(ClientByID, TheTurnAllocationIsReleasedWhenTheSessionStopsOrTakesAnotherPath) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    Coturn coturn;
    ASSERT_TRUE(coturn.endpoint()) << coturn.error();
    TestSignalService service;
    service.setTurnCredentials(Coturn::user, Coturn::password);
    const HostIdentity identity(crypto::Ed25519Key::generate());
    auto host = HostService::make(std::make_shared<UDPSocket>(0), identity, SignalBackend::parse(service.url()),
                                  "482913");
    host->log = [](const std::string&) {};
    host->signaling()->turnHost = coturn.endpoint()->description();
    host->start();
    ASSERT_TRUE(waitUntil([&] { return service.hostOnline(identity.id()); }, 10s));

    struct Case {
        const char* what;
        bool forceRelay;
        int allocationsWhileStreaming; // the relay carries the session, or a direct path does
    };
    for (const auto& c : {Case{"through the relay", true, 1}, Case{"on the direct path", false, 0}}) {
        auto s = ClientSession::make(
            ClientSession::Target::byID(SignalBackend::parse(service.url()), HostIdentity::format(identity.id())),
            "482913", c.forceRelay, 0);
        s->playAudio = false;
        s->turnHost = coturn.endpoint()->description();
        s->start();
        ASSERT_TRUE(waitUntil([&] { return s->state() == ClientSession::State::streaming; }, 15s)) << c.what;
        EXPECT_EQ(s->path()->isRelay(), c.forceRelay) << c.what;
        // The server lets a released allocation go on its next timer round, about a second on.
        EXPECT_TRUE(waitUntil([&] { return coturn.allocations() == c.allocationsWhileStreaming; }, 10s))
            << c.what << ": " << coturn.allocations();
        EXPECT_EQ(s->state(), ClientSession::State::streaming) << c.what;
        s->stop();
        s->queue().sync([] {});
        EXPECT_TRUE(waitUntil([&] { return coturn.allocations() == 0; }, 10s)) << c.what << ": " << coturn.allocations();
    }
    host->stop();
}

TEST(ClientByID, TheServicesErrorCodesEndTheSessionWithTheirOwnTexts) {
    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()};
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"error","code":"offline"})", "Host is offline or the ID is wrong."},
        {R"({"type":"error","code":"host-gone"})", "Host went offline."},
        {R"({"type":"error","code":"rate-limited"})", "Too many connection attempts to this host; try again in a minute."},
        {R"({"type":"error","code":"full"})", "Signaling error: full"},
        {R"({"type":"error"})", "Signaling error: ?"},
        {R"({"type":"error","code":7})", "Signaling error: ?"},
    };
    for (const auto& [message, reason] : cases) {
        RawWebSocketServer server(message);
        Recorder<std::string> fatals;
        auto s = ClientSession::make(
            ClientSession::Target::byID(SignalBackend::parse(server.url()), "ABCDE-FGHJK"), "482913", false, 0);
        s->playAudio = false;
        s->onFatal = [&](const std::string& text) { fatals.add(text); };
        s->start();
        EXPECT_EQ(fatals.waitFor(1, 10s), std::vector<std::string>{reason}) << message;
        s->stop();
        s->queue().sync([] {});
    }
}
