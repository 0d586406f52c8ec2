#include "OVHostKit/HostController.hpp"
#include "OVHostKit/HostSignaling.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include <cctype>
#include <regex>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/RouterGateway.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestSignalService.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace ov {
void PrintTo(const HostController::Status& status, std::ostream* out) { *out << HostController::describe(status); }
} // namespace ov

namespace {

// A host of the test's own: its key and trusted devices in a scratch folder, no X display (a small
// test picture is streamed instead), no signaling service, a port the system chooses.
struct HostFixture {
    ScratchDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv settings{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv display{"DISPLAY", std::nullopt};

    HostController::Config config() const {
        HostController::Config config;
        config.source = HostController::Synthetic{320, 240, false};
        config.port = 0;
        config.pin = "424242";
        config.identityURL = dir / "data" / "Orvane" / "host-identity.key";
        return config;
    }
};

Endpoint loopback(std::uint16_t port) { return Endpoint(0x7F000001, port); }

} // namespace

TEST(HostController, RandomPinsAreSixDecimalDigits) {
    bool sawLeadingZero = false;
    for (int i = 0; i < 2000; ++i) {
        const std::string pin = HostController::randomPin();
        ASSERT_EQ(pin.size(), 6u) << pin;
        for (char c : pin) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << pin;
        sawLeadingZero = sawLeadingZero || pin[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero); // one in ten PINs starts with 0; 2000 draws without one are not chance
    EXPECT_EQ(HostController::Config{}.pin.size(), 6u);
}

TEST(HostController, ConfigDefaults) {
    const HostController::Config config;
    EXPECT_EQ(config.source, HostController::Source(HostController::Screen{}));
    EXPECT_EQ(config.codec, VideoCodec::hevc);
    EXPECT_EQ(config.fps, 60);
    EXPECT_EQ(config.bitrateMbps, 20);
    EXPECT_EQ(config.fecGroup, 8);
    EXPECT_EQ(config.maxInFlight, 1);
    EXPECT_TRUE(config.lowLatencyRC);
    EXPECT_TRUE(config.allow444);
    EXPECT_EQ(config.refineAfterMs, 150);
    EXPECT_EQ(config.refinePasses, 6);
    EXPECT_TRUE(config.mapPort);
    EXPECT_EQ(config.maxWatchers, 0);
    EXPECT_FALSE(config.onlyLocalNetwork);
    EXPECT_FALSE(config.lockWhenSessionEnds);
    EXPECT_TRUE(config.audio);
    EXPECT_TRUE(config.shareClipboard);
    EXPECT_EQ(config.downloadsDirectory.filename(), "Orvane");
    EXPECT_EQ(config.port, 9000);
    EXPECT_FALSE(config.backend);
    EXPECT_FALSE(config.allowInput);
    EXPECT_EQ(config.identityURL, HostIdentity::defaultURL());
}

struct RefineCase {
    std::int64_t fps;
    std::uint64_t periodMs;
};
constexpr RefineCase refineCases[] = {
    {60, 16}, {30, 33}, {1, 1000}, {0, 1000}, {-5, 1000}, {1000, 1}, {1001, 1}, {240000, 1},
};

TEST(HostController, RefinePeriodFollowsTheFrameRateAndNeverReachesZero) {
    for (const auto& c : refineCases) EXPECT_EQ(HostController::refinePeriodMs(c.fps), c.periodMs) << c.fps;
}

TEST(HostController, StatisticsLineFormat) {
    const Summary encode{4, 4.25, 3.9, 7.5, 12};
    EXPECT_EQ(HostController::statsLine(120, 5'000'000, encode, 2, 17, 3),
              "host  60.0 fps   20.0 Mbps  encode avg 4.2 p50 3.9 p95 7.5 max 12.0 ms  busy-drops 2  resent 17  sharpen 3");
    EXPECT_EQ(HostController::statsLine(1, 250'000'000, Summary::empty(), 0, 0, 0),
              "host   0.5 fps  1000.0 Mbps  encode -  busy-drops 0  resent 0  sharpen 0");
}

TEST(HostController, FallsBackToAPortTheSystemChoosesWhenTheConfiguredOneIsTaken) {
    HostFixture fixture;
    UDPSocket taken(0);
    auto config = fixture.config();
    config.port = taken.boundPort();
    auto host = HostController::make(config);
    EXPECT_NE(host->port(), taken.boundPort());
    EXPECT_NE(host->port(), 0);
    EXPECT_EQ(host->config().port, taken.boundPort());

    // It says so, naming both ports, and answers there.
    Recorder<std::string> lines;
    host->onLog = [&](const std::string& line) { lines.add(line); };
    host->start();
    const std::string said = "UDP port " + std::to_string(taken.boundPort()) + " is taken: using port " +
                             std::to_string(host->port()) + " instead";
    auto all = lines.values();
    EXPECT_EQ(std::count(all.begin(), all.end(), said), 1) << said;
    TestViewer viewer(loopback(host->port()));
    EXPECT_TRUE(viewer.handshake());
}

TEST(HostController, WithoutABackendSaysLanOnlyAtStartAndAfterEverySession) {
    HostFixture fixture;
    auto config = fixture.config();
    config.mapPort = true; // no mapper without a backend all the same
    Recorder<HostController::Status> statuses;
    auto host = HostController::make(config);
    host->onStatus = [&](const HostController::Status& status) { statuses.add(status); };
    host->onLog = [](const std::string&) {};
    host->start();
    EXPECT_FALSE(host->hasPortMapper());
    ASSERT_EQ(statuses.values(), std::vector<HostController::Status>{HostController::Offline{"LAN only"}});

    for (int round = 0; round < 2; ++round) {
        TestViewer viewer(loopback(host->port()));
        ASSERT_TRUE(viewer.handshake());
        auto result = viewer.signIn("424242");
        ASSERT_TRUE(result && result->ok);
        ASSERT_TRUE(statuses.waitForCount(2 + 2 * round));
        EXPECT_EQ(statuses.values().back(),
                  HostController::Status(HostController::InSession{viewer.pathAtHost().description()}));

        host->disconnect();
        auto bye = viewer.receiveOf<Packet::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, ByeReason::byUser);
        ASSERT_TRUE(statuses.waitForCount(3 + 2 * round));
        EXPECT_EQ(statuses.values().back(), HostController::Status(HostController::Offline{"LAN only"}));
    }
    EXPECT_EQ(statuses.size(), 5u);
}

TEST(HostController, SignalingChangesAreReportedOnlyBetweenSessions) {
    HostFixture fixture;
    auto config = fixture.config();
    config.mapPort = false;
    config.backend = SignalBackend::udp(loopback(9)); // nothing answers there; only the status rules count
    Recorder<HostController::Status> statuses;
    auto host = HostController::make(config);
    host->onStatus = [&](const HostController::Status& status) { statuses.add(status); };
    host->onLog = [](const std::string&) {};
    // The service's queue is where signaling changes and sessions are reported from.
    auto onQueue = [&](std::function<void()> work) { host->service().queue().sync(work); };

    onQueue([&] { host->signalingChanged(true, ""); });
    onQueue([&] { host->sessionStarted(15); });
    onQueue([&] { host->signalingChanged(false, "connection lost"); });
    onQueue([&] { host->sessionEnded(); });
    onQueue([&] { host->sessionStarted(15); });
    onQueue([&] { host->signalingChanged(false, "connection lost"); });
    onQueue([&] { host->signalingChanged(true, ""); });
    onQueue([&] { host->sessionEnded(); });
    onQueue([&] { host->signalingChanged(false, "server said no"); });

    using S = HostController::Status;
    EXPECT_EQ(statuses.values(), (std::vector<S>{HostController::Online{}, HostController::InSession{"?"},
                                                 HostController::Offline{"reconnecting"}, HostController::InSession{"?"},
                                                 HostController::Online{}, HostController::Offline{"server said no"}}));
}

// The built-in service is only a placeholder: the status says that the server cannot be reached,
// not what looking its name up failed with. Another server's reason is shown as it is. (The host
// is never started: nothing is looked up or sent.)
TEST(HostController, ThePlaceholderServerIsReportedAsUnreachable) {
    HostFixture fixture;
    struct ServerCase {
        SignalBackend backend;
        std::string reason;
    };
    const ServerCase cases[] = {
        {SignalBackend::parse(builtInSignalServer),
         "the signaling server cannot be reached (signal.orvane.example is a placeholder: name a server with --server or "
         "ORVANE_SERVER)"},
        {SignalBackend::udp(loopback(9)), "Host not found (authoritative)"},
    };
    for (const auto& c : cases) {
        auto config = fixture.config();
        config.mapPort = false;
        config.backend = c.backend;
        Recorder<HostController::Status> statuses;
        auto host = HostController::make(config);
        host->onStatus = [&](const HostController::Status& status) { statuses.add(status); };
        host->service().queue().sync([&] { host->signalingChanged(false, "Host not found (authoritative)"); });
        EXPECT_EQ(statuses.values(), std::vector<HostController::Status>{HostController::Offline{c.reason}});
    }
}

TEST(HostController, StatisticsAreReportedOnlyWhileAControllerStreamsAndCountersRestart) {
    HostFixture fixture;
    Recorder<std::string> lines;
    auto host = HostController::make(fixture.config());
    host->onStats = [&](const std::string& line) { lines.add(line); };
    host->onLog = [](const std::string&) {};
    host->countSent(1'000'000, 30);
    host->reportStats(); // nobody in control: nothing, and the period's counts are dropped
    TestViewer viewer(loopback(host->port()));
    host->start();
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242"));
    ASSERT_TRUE(waitUntil([&] { return host->service().active(); }));
    host->reportStats(); // in control, but no encoder runs yet
    EXPECT_EQ(lines.size(), 0u);
}

// While the test picture streams, every 2 s a line of that period alone: the frames and bytes of
// the period before the session, and of each earlier period, are not counted again.
TEST(HostController, StatisticsLinesReportEachPeriodOfAStream) {
    HostFixture fixture;
    Recorder<std::string> lines;
    auto host = HostController::make(fixture.config());
    host->onStats = [&](const std::string& line) { lines.add(line); };
    host->onLog = [](const std::string&) {};
    host->countSent(100'000'000, 3000); // before any session: dropped by the first report
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", HostController::canH264));
    // The viewer keeps the session alive and takes in what comes.
    auto heard = [&](std::size_t count) {
        return waitUntil([&] {
            viewer.send(Packet::Ping{0});
            viewer.collect(std::chrono::milliseconds(100));
            return lines.size() >= count;
        }, 15s);
    };
    ASSERT_TRUE(heard(3));
    const std::regex line(R"(host  ?(\d+\.\d) fps +(\d+\.\d) Mbps  encode .+ ms  busy-drops \d+  resent \d+  sharpen \d+)");
    for (const auto& text : lines.values()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        const double fps = std::stod(match[1]), mbps = std::stod(match[2]);
        EXPECT_GT(fps, 0) << text;
        EXPECT_LE(fps, 75) << text; // 60 frames a second, never the sum of two periods
        EXPECT_GT(mbps, 0) << text;
        EXPECT_LT(mbps, 200) << text;
    }
    // Once the session is over, no more lines.
    host->disconnect();
    std::this_thread::sleep_for(500ms);
    const std::size_t after = lines.size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(lines.size(), after);
}

TEST(HostController, TheRefineTimerRunsOnlyWhenRefinementIsOn) {
    HostFixture fixture;
    for (std::int64_t refineAfterMs : {0, -1, 1, 150}) {
        auto config = fixture.config();
        config.refineAfterMs = refineAfterMs;
        auto host = HostController::make(config);
        host->onLog = [](const std::string&) {};
        host->start();
        EXPECT_EQ(host->hasRefineTimer(), refineAfterMs >= 1) << refineAfterMs;
    }
}

TEST(HostController, EveryInputEventReachesTheCallbackWhateverTheControlSetting) {
    HostFixture fixture;
    Recorder<InputEvent> events; // before the host, which may call back until it goes
    auto host = HostController::make(fixture.config());
    EXPECT_EQ(host->injector(), nullptr); // no X display: nothing to replay input on
    EXPECT_FALSE(host->inputAllowed());
    host->onInputEvent = [&](const InputEvent& event) { events.add(event); };
    host->onLog = [](const std::string&) {};
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242"));
    const InputEvent move{InputEvent::MouseMove{0.25f, 0.75f}};
    viewer.send(Packet::Input{move});
    ASSERT_TRUE(events.waitForCount(1));
    host->setInputAllowed(true);
    EXPECT_TRUE(host->inputAllowed());
    viewer.send(Packet::Input{move});
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.values()[0], move);
}

TEST(HostController, SettersReachTheServiceFromAnyThread) {
    HostFixture fixture;
    auto host = HostController::make(fixture.config());
    host->onLog = [](const std::string&) {};
    host->start();
    std::thread([&] {
        host->setPin("777000");
        host->setMaxWatchers(2);
        host->setOnlyLocalNetwork(true);
        host->setLockWhenSessionEnds(true);
    }).join();
    EXPECT_EQ(host->pin(), "777000");
    EXPECT_EQ(host->maxWatchers(), 2);
    EXPECT_TRUE(host->onlyLocalNetwork());
    EXPECT_TRUE(host->lockWhenSessionEnds());
    EXPECT_EQ(host->service().queue().sync([&] { return host->service().maxWatchers; }), 2);
    EXPECT_TRUE(host->service().queue().sync([&] { return host->service().onlyLocalNetwork; }));

    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    auto refused = viewer.signIn("424242");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    viewer.newHandshake();
    ASSERT_TRUE(viewer.handshake());
    auto granted = viewer.signIn("777000");
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->ok);
}

TEST(HostController, ShutdownSaysGoodbyeBeforeItReturns) {
    HostFixture fixture;
    auto host = HostController::make(fixture.config());
    host->onLog = [](const std::string&) {};
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242"));
    host->shutdown();
    EXPECT_FALSE(host->service().active());
    auto bye = viewer.receiveOf<Packet::Bye>(100ms); // already sent when shutdown returned
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, ByeReason::byUser);
}

TEST(HostController, LogLinesGoToTheCallbackWhenSet) {
    HostFixture fixture;
    Recorder<std::string> lines;
    auto host = HostController::make(fixture.config());
    host->onLog = [&](const std::string& line) { lines.add(line); };
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242"));
    // Other lines (the stream starting) may come after it.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : lines.values())
            if (line.find("REMOTE SESSION ACTIVE") != std::string::npos) return true;
        return false;
    }));
}

TEST(HostController, ShutdownEndsTheSessionThenRemovesTheRouterMapping) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startMiniupnpd(/*natPmp=*/true);
    HostFixture fixture;
    auto config = fixture.config();
    config.port = 40010;
    // A rendezvous server "on the internet" that never answers: a backend, so the port is mapped.
    config.backend = SignalBackend::udp(Endpoint(*parseIPv4(RouterGateway::otherAddress), 21116));
    Recorder<std::string> lines;
    Recorder<HostController::Status> statuses;
    // Made inside the home network: every thread and socket of the host belongs there.
    auto host = network.host().inside([&] {
        auto host = HostController::make(config);
        host->onLog = [&](const std::string& line) { lines.add(line); };
        host->onStatus = [&](const HostController::Status& status) { statuses.add(status); };
        host->start();
        return host;
    });
    auto viewer = network.host().inside([&] { return std::make_unique<TestViewer>(loopback(host->port())); });
    EXPECT_TRUE(host->hasPortMapper());
    ASSERT_TRUE(lines.waitForLatest([](const std::string& line) { return line.starts_with("✓ router forwards"); }))
        << ::testing::PrintToString(lines.values());
    auto forwarded = [&] { return network.forwardRules().find("40010") != std::string::npos; };
    ASSERT_TRUE(forwarded()) << network.forwardRules();

    ASSERT_TRUE(viewer->handshake());
    auto result = viewer->signIn("424242");
    ASSERT_TRUE(result && result->ok);
    host->shutdown();

    auto bye = viewer->receiveOf<Packet::Bye>(std::chrono::milliseconds(100)); // sent before the mapping went
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, ByeReason::byUser);
    EXPECT_FALSE(forwarded()) << network.forwardRules();
    EXPECT_FALSE(host->hasPortMapper());
    // With a backend the status comes from the service, never "LAN only".
    for (const auto& status : statuses.values()) EXPECT_NE(status, HostController::Status(HostController::Offline{"LAN only"}));
}

TEST(HostController, WithABackendTheServiceSaysWhetherTheHostIsOnlineBetweenSessions) {
    HostFixture fixture;
    TestSignalService signal;
    auto config = fixture.config();
    config.mapPort = false;
    config.backend = SignalBackend::parse(signal.url());
    Recorder<HostController::Status> statuses;
    auto host = HostController::make(config);
    host->service().signaling()->turnHost = ""; // no STUN server to ask
    host->onStatus = [&](const HostController::Status& status) { statuses.add(status); };
    host->onLog = [](const std::string&) {};
    host->start();
    using S = HostController::Status;
    ASSERT_TRUE(statuses.waitForCount(1));
    EXPECT_EQ(statuses.values().front(), S(HostController::Online{}));

    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242"));
    ASSERT_TRUE(statuses.waitForCount(2));
    EXPECT_EQ(statuses.values()[1], S(HostController::InSession{viewer.pathAtHost().description()}));

    // The service goes and stays away during the session: nothing is said until it ends.
    signal.refuseSignIns(true);
    ASSERT_TRUE(signal.closeHost(host->identity().id()));
    ASSERT_TRUE(waitUntil([&] { return signal.upgrades() >= 2; })); // its first retry was refused
    EXPECT_EQ(statuses.size(), 2u);
    host->disconnect();
    ASSERT_TRUE(statuses.waitForCount(3));
    EXPECT_EQ(statuses.values()[2], S(HostController::Offline{"reconnecting"}));

    // Back online between sessions: said at once.
    signal.refuseSignIns(false);
    EXPECT_TRUE(statuses.waitForLatest([](const S& status) { return status == S(HostController::Online{}); }));
    for (const auto& status : statuses.values()) EXPECT_NE(status, S(HostController::Offline{"LAN only"}));
}
