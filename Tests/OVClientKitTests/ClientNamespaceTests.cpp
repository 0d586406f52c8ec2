// The viewer reaching a real ovhost by its ID across a routed network of the test's own: the host,
// the viewer and the servers each in a network namespace, joined by a router namespace in which
// nftables drops what a test blocks. Nothing leaves these namespaces: the router has no route
// beyond them, and every server a test names lives in the server's namespace.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/Coturn.hpp"
#include "Fixtures/LoopbackPeer.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestRendezvousServer.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/Wait.hpp"
#include "OVClientKit/ClientSession.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/KnownHosts.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVCore/WakeOnLAN.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using Side = RoutedNetwork::Side;

namespace {

constexpr const char* pin = "482913";
constexpr std::uint64_t ms = 1'000'000;

Endpoint hostAt(std::uint16_t port) { return Endpoint(RoutedNetwork::address(Side::host), port); }

// The host program, started inside the host's namespace with a home of its own, never asking a
// router for a port mapping; its TURN server (for its public address) is the one given, so that
// nothing is looked up outside.
class NamespacedOvhost {
public:
    NamespacedOvhost(const NetworkNamespace& ns, const std::string& server, const std::string& turnHost)
        : process_(
              {"ip", "netns", "exec", ns.name(), OV_OVHOST_PATH, "--server", server, "--no-portmap", "--pin", pin,
               "--source", "synthetic", "--size", "320x240", "--fps", "30", "--port", "9000"},
              home_ / "ovhost.log",
              {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
               "XDG_CONFIG_HOME=" + (home_ / "config").string(), "ORVANE_TURN_HOST=" + turnHost, "ORVANE_SERVER",
               "ORVANE_PIN", "DISPLAY"}) {
        // The banner ends with the server line.
        process_.waitUntilAnswering([&] { return std::regex_search(output(), std::regex("\nserver: [^\n]*\n")); },
                                    "ovhost banner");
        std::smatch match;
        const std::string text = output();
        if (!std::regex_search(text, match, std::regex("ID   ([0-9A-Z]{5}-[0-9A-Z]{5})")))
            throw std::runtime_error("no host ID in the banner:\n" + text);
        formattedID_ = match[1];
    }

    // "ABCDE-FGHJK", as the banner shows it, and the ten characters.
    const std::string& formattedID() const { return formattedID_; }
    std::string id() const { return HostIdentity::normalize(formattedID_); }
    std::string output() const {
        std::ifstream in(process_.log());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string logTail() const { return process_.logTail(); }

private:
    ScratchDir home_;
    ChildProcess process_;
    std::string formattedID_;
};

// One viewer, made and started inside the viewer's namespace: its socket, its queue and every
// thread the queue starts (the web socket's, the TURN name's lookup) stay there.
struct Viewer {
    Recorder<std::string> statuses, fatals;
    std::shared_ptr<ClientSession> session;

    Viewer(const RoutedNetwork& net, ClientSession::Target target, bool forceRelay,
           const std::function<void(ClientSession&)>& configure = {}) {
        session = net.ns(Side::viewer).inside([&] {
            auto s = ClientSession::make(std::move(target), pin, forceRelay, 0);
            s->playAudio = false;
            s->onStatus = [this](const std::string& text) { statuses.add(text); };
            s->onFatal = [this](const std::string& reason) { fatals.add(reason); };
            if (configure) configure(*s);
            s->start();
            return s;
        });
    }
    ~Viewer() {
        session->stop();
        session->queue().sync([] {});
    }
    bool streams() {
        return waitUntil([&] { return session->state() == ClientSession::State::streaming; }, 30s);
    }
    std::string story() {
        return "statuses " + ::testing::PrintToString(statuses.values()) + "\nfatals " +
               ::testing::PrintToString(fatals.values());
    }
    bool said(const std::string& text) {
        const auto seen = statuses.values();
        return std::find(seen.begin(), seen.end(), text) != seen.end();
    }
    bool saidContaining(const std::string& piece) {
        const auto seen = statuses.values();
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& t) { return t.find(piece) != std::string::npos; });
    }
    bool saidStartingWith(const std::string& start) {
        const auto seen = statuses.values();
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
    }
};

class ClientInNamespaces : public ::testing::Test {
protected:
    // The viewer's device key and remembered hosts stay in the test's own folders.
    ScratchDir viewerHome_;
    ScopedEnv data_{"XDG_DATA_HOME", (viewerHome_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (viewerHome_ / "config").string()};

    void SetUp() override {
        try {
            net_.emplace();
        } catch (const std::exception& error) {
            GTEST_SKIP() << "network namespaces cannot be made here (needs root): " << error.what();
        }
    }

    // A rendezvous server on port 21116 of the server's namespace.
    std::unique_ptr<RelayingRendezvousServer> rendezvous() {
        auto socket = net_->ns(Side::server).inside(
            [] { return std::make_unique<LoopbackPeer>(RoutedNetwork::address(Side::server), 21116); });
        return std::make_unique<RelayingRendezvousServer>(std::move(socket));
    }
    std::unique_ptr<TestSignalService> signalService() {
        return net_->ns(Side::server).inside(
            [] { return std::make_unique<TestSignalService>(nullptr, RoutedNetwork::address(Side::server)); });
    }
    // ovhost registered with the rendezvous server.
    std::unique_ptr<NamespacedOvhost> hostWith(const RelayingRendezvousServer& server) {
        auto host = std::make_unique<NamespacedOvhost>(net_->ns(Side::host), server.endpoint().description(),
                                                       "turn.orvane.invalid");
        EXPECT_TRUE(waitUntil([&] { return server.hostRegistered(host->id()); }, 20s)) << host->logTail();
        return host;
    }

    std::optional<RoutedNetwork> net_;
};

} // namespace

TEST_F(ClientInNamespaces, ThroughTheRendezvousServerTheDirectPathIsTakenAndWithoutItTheRelay) {
    auto server = rendezvous();
    auto host = hostWith(*server);
    struct Case {
        const char* what;
        bool forceRelay;
        bool blockDirect;
        bool relayed;
    };
    const Case cases[] = {
        {"open network", false, false, false},
        {"open network, relay forced", true, false, true},
        {"direct traffic dropped", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.blockDirect) net_->block(Side::host, Side::viewer);
        Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::udp(server->endpoint()), host->formattedID()),
                      c.forceRelay);
        ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host->logTail();
        const auto path = viewer.session->path();
        ASSERT_TRUE(path);
        if (!c.relayed) {
            EXPECT_EQ(*path, PeerPath::direct(hostAt(9000))) << path->description();
        } else {
            const auto* relay = std::get_if<RelayPath>(&path->cases());
            ASSERT_TRUE(relay) << path->description();
            EXPECT_EQ(relay->server, server->endpoint());
            EXPECT_GT(server->relayed.load(), 0);
        }
    }
}

TEST_F(ClientInNamespaces, ThroughTheSignalingServiceTheTurnRelayCarriesTheSessionWhenDirectTrafficIsDropped) {
    Coturn coturn(net_->ns(Side::server), RoutedNetwork::address(Side::server));
    ASSERT_TRUE(coturn.endpoint()) << coturn.error();
    auto service = signalService();
    service->setTurnCredentials(Coturn::user, Coturn::password);
    NamespacedOvhost host(net_->ns(Side::host), service->url(), coturn.endpoint()->description());
    ASSERT_TRUE(waitUntil([&] { return service->hostOnline(host.id()); }, 20s)) << host.logTail();
    net_->block(Side::host, Side::viewer);

    Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::parse(service->url()), host.formattedID()), false,
                  [&](ClientSession& s) { s.turnHost = coturn.endpoint()->description(); });
    ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host.logTail();
    const auto path = viewer.session->path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, PeerPath::turn(hostAt(9000))) << path->description();
    EXPECT_TRUE(viewer.saidStartingWith("Public " + Endpoint(RoutedNetwork::address(Side::viewer), 0).ipString()))
        << viewer.story();
}

TEST_F(ClientInNamespaces, OfTwoWorkingPathsTheFasterWinsAndTheRelayPaysItsCost) {
    // This kernel has no netem, so the paths' extra delay is added to what the viewer measures on
    // them: the probes still travel both paths for real, and the choice is the session's own.
    auto server = rendezvous();
    auto host = hostWith(*server);
    struct Case {
        const char* what;
        std::uint64_t directExtraNs, relayExtraNs;
        bool relayWins;
    };
    const Case cases[] = {
        {"a slow direct path loses to the relay", 30 * ms, 0, true},
        {"a relay a little faster than the direct path still loses", 20 * ms, 17 * ms, false},
        {"both fast: the direct path", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::udp(server->endpoint()), host->formattedID()),
                      false, [&](ClientSession& s) {
                          s.measuredRoundTrip = [c](const PeerPath& path, std::uint64_t rttNs) {
                              return rttNs + (path.isRelay() ? c.relayExtraNs : c.directExtraNs);
                          };
                      });
        ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host->logTail();
        const auto path = viewer.session->path();
        ASSERT_TRUE(path);
        EXPECT_EQ(std::holds_alternative<RelayPath>(path->cases()), c.relayWins)
            << path->description() << "\n" << viewer.story();
        // Both paths answered and were weighed.
        EXPECT_TRUE(viewer.saidStartingWith("Paths: direct " + hostAt(9000).description() + ": ")) << viewer.story();
        EXPECT_TRUE(viewer.saidContaining(", relay via " + server->endpoint().description() + ": ")) << viewer.story();
    }
}

TEST_F(ClientInNamespaces, GatheringSaysWhenTheTurnServerCannotBeResolvedHasNoRelayRefusesOrIsSilent) {
    Coturn coturn(net_->ns(Side::server), RoutedNetwork::address(Side::server));
    ASSERT_TRUE(coturn.endpoint()) << coturn.error();
    auto service = signalService();
    NamespacedOvhost host(net_->ns(Side::host), service->url(), coturn.endpoint()->description());
    ASSERT_TRUE(waitUntil([&] { return service->hostOnline(host.id()); }, 20s)) << host.logTail();

    const std::string viewerIP = Endpoint(RoutedNetwork::address(Side::viewer), 0).ipString();
    struct Case {
        const char* what;
        std::optional<std::string> credential; // the service's TURN credential for the viewer
        std::string turnHost;
        std::optional<std::string> status; // none: no word of the relay at all
        bool publicKnown;                  // the binding answered
    };
    const std::string silentTurn = Endpoint(RoutedNetwork::address(Side::server), 3479).description();
    // The service cannot take its credentials back: the case without them goes first.
    const Case cases[] = {
        {"no credentials", std::nullopt, coturn.endpoint()->description(),
         "Server has no TURN relay configured: direct paths only", true},
        {"a wrong credential", "not-the-secret", coturn.endpoint()->description(),
         "TURN allocation failed: TURN allocate rejected (401)", true},
        // A reserved name that no resolver knows; the viewer's namespace has no way out anyway.
        {"a TURN server name that does not resolve", Coturn::password, "turn.orvane.invalid",
         "Cannot resolve turn.orvane.invalid; offering LAN candidates only", false},
        // Nothing listens there: the offer goes after 2 s without the public address, and the
        // allocation still waiting when the direct path is chosen is given up without a word.
        {"a TURN server that does not answer", Coturn::password, silentTurn, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.credential) service->setTurnCredentials(Coturn::user, *c.credential);
        const std::size_t offersBefore = service->received().size();
        Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::parse(service->url()), host.formattedID()),
                      false, [&](ClientSession& s) { s.turnHost = c.turnHost; });
        // The session goes on without the relay, straight to the host.
        ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host.logTail();
        if (c.status) EXPECT_TRUE(waitUntil([&] { return viewer.said(*c.status); }, 30s)) << viewer.story();
        else EXPECT_FALSE(viewer.saidStartingWith("TURN allocation failed")) << viewer.story();
        EXPECT_EQ(viewer.saidStartingWith("Public " + viewerIP + ":"), c.publicKnown) << viewer.story();
        EXPECT_EQ(viewer.said("Public ?; sending offer"), !c.publicKnown) << viewer.story();
        EXPECT_EQ(viewer.session->path(), PeerPath::direct(hostAt(9000)));
        EXPECT_FALSE(viewer.saidContaining(", relay ")) << viewer.story();

        // The offer carried no relayed address.
        const auto received = service->received();
        std::vector<nlohmann::json> offers;
        for (std::size_t i = offersBefore; i < received.size(); ++i)
            if (received[i].value("type", "") == "offer") offers.push_back(received[i]);
        ASSERT_EQ(offers.size(), 1u);
        for (const auto& candidate : offers[0]["candidates"])
            EXPECT_EQ(candidate.get<std::string>().rfind(viewerIP + ":", 0), 0u) << candidate;
    }
}

TEST_F(ClientInNamespaces, TheHostsWakeDataIsRememberedAndAWakeReachesItsBroadcastAddress) {
    auto server = rendezvous();
    auto host = hostWith(*server);
    ScratchDir defaultsDir;
    auto defaults = std::make_shared<UserDefaults>("ovclient", defaultsDir.path());
    {
        Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::udp(server->endpoint()), host->id()), false,
                      [&](ClientSession& s) { s.knownHostsDefaults = defaults; });
        ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host->logTail();
        ASSERT_TRUE(waitUntil([&] { return KnownHosts::wakeInfo(host->formattedID(), *defaults).has_value(); }, 20s));
    }
    // Stored under the formatted ID: the host's eth0 and its subnet's broadcast address.
    const auto info = KnownHosts::wakeInfo(host->formattedID(), *defaults);
    ASSERT_TRUE(info);
    const Bytes mac(RoutedNetwork::hostMAC.begin(), RoutedNetwork::hostMAC.end());
    EXPECT_EQ(info->mac, mac);
    EXPECT_EQ(info->broadcasts, std::vector<std::uint32_t>{RoutedNetwork::broadcast(Side::host)});

    // A wake from the viewer's network reaches the host's, through the router, on both ports.
    std::vector<std::unique_ptr<LoopbackPeer>> listeners;
    for (std::uint16_t port : WakeOnLAN::ports)
        listeners.push_back(net_->ns(Side::host).inside([port] { return std::make_unique<LoopbackPeer>(0, port); }));
    const int sent = net_->ns(Side::viewer).inside([&] { return WakeOnLAN::wake(info->mac, info->broadcasts); });
    EXPECT_EQ(sent, 4); // the limited broadcast stays on the viewer's own link
    for (const auto& listener : listeners) {
        const auto got = listener->receive(10s);
        ASSERT_TRUE(got) << "port " << listener->endpoint().port;
        EXPECT_EQ(got->first, WakeOnLAN::magicPacket(mac));
        EXPECT_EQ(got->second.ip, RoutedNetwork::address(Side::viewer));
    }
}

TEST_F(ClientInNamespaces, AHostBehindANATIsReachedOnThePathItsOwnPunchesOpen) {
    // The router lets nothing new in to the host: neither its public address as the server saw it
    // nor its local one answers the viewer; the host's punches open the way, from the router's
    // address on the viewer's link.
    net_->hideBehindNAT(Side::host);
    auto server = rendezvous();
    auto host = hostWith(*server);
    Viewer viewer(*net_, ClientSession::Target::byID(SignalBackend::udp(server->endpoint()), host->formattedID()),
                  false);
    ASSERT_TRUE(viewer.streams()) << viewer.story() << "\n" << host->logTail();
    EXPECT_TRUE(viewer.said("Host answered with 2 candidate(s); probing paths")) << viewer.story();
    const auto path = viewer.session->path();
    ASSERT_TRUE(path);
    const auto* direct = std::get_if<DirectPath>(&path->cases());
    ASSERT_TRUE(direct) << path->description();
    EXPECT_EQ(direct->peer.ip, RoutedNetwork::address(Side::viewer) - 1) << path->description();
}
