#include "OVClientKit/ClientSession.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestHost.hpp"
#include "Fixtures/TestPictures.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/OVClock.hpp"
#include "OVHostKit/AudioEncoder.hpp"
#include "OVHostKit/VideoEncoder.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using State = ClientSession::State;

namespace {

constexpr std::uint64_t second = 1'000'000'000;

// A short H.264 stream with a keyframe every tenth frame, encoded once for the whole program.
struct EncodedStream {
    std::vector<VideoEncoder::Output> outputs;
};
const EncodedStream& stream() {
    static const EncodedStream encoded = [] {
        constexpr int width = 640, height = 360, frames = 40;
        VideoEncoder encoder(width, height, VideoCodec::h264, 60, 12.0, true, false);
        Recorder<VideoEncoder::Output> collector;
        encoder.onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        EncodedStream s;
        for (int start = 0; start < frames; start += 10) {
            std::vector<PixelBufferRef> pictures;
            for (int i = start; i < start + 10; ++i) pictures.push_back(makePicture(PixelFormat::nv12, width, height, i));
            if (start > 0) encoder.setForceKeyframe();
            auto out = encodeInTurn(encoder, collector, pictures, 1000 + static_cast<std::uint64_t>(start));
            s.outputs.insert(s.outputs.end(), out.begin(), out.end());
        }
        return s;
    }();
    return encoded;
}

// Everything a session raises, recorded from its queue; the viewer's clock runs with the real one
// plus a jump the test makes.
class ClientSessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& s : sessions) s->stop();
        // What the queues were doing ends; then the sessions end here, on the test's thread.
        for (auto& s : sessions) s->queue().sync([] {});
        sessions.clear();
    }

    std::shared_ptr<ClientSession> session(ClientSession::Target target, const std::string& pin = testHostPin,
                                           double lossPercent = 0) {
        auto s = ClientSession::make(std::move(target), pin, false, lossPercent,
                                     [this] { return OVClock::nowNs() + jumpNs.load(); });
        s->playAudio = false;
        s->reconnectWindowSeconds = 60;
        s->onStatus = [this](const std::string& text) { statuses.add(text); };
        s->onFatal = [this](const std::string& reason) { fatals.add(reason); };
        s->onConnected = [this](const PeerPath& path) { connected.add(path.description()); };
        s->onReconnecting = [this](bool on) { reconnecting.add(on); };
        s->onStats = [this](const std::string& line) { stats.add(line); };
        s->onFrame = [this](std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed) {
            frames.add(image->width());
            displayed(OVClock::nowNs() + jumpNs.load());
        };
        sessions.push_back(s);
        return s;
    }
    static ClientSession::Target direct(Endpoint endpoint, std::optional<std::string> id = std::nullopt) {
        return ClientSession::Target::direct(endpoint, std::move(id));
    }
    // Moves the viewer's clock on, past a time-out.
    void jump(std::uint64_t ns) { jumpNs += ns; }
    static bool reaches(const ClientSession& s, State state) {
        return waitUntil([&] { return s.state() == state; }, 10s);
    }
    // Waits until every one of count frames was shown or, still waiting for the decoder when a
    // later keyframe came, dropped for it.
    bool shownOrSuperseded(const ClientSession& s, std::size_t count) {
        return waitUntil([&] { return frames.size() + std::size_t(s.decodeStage().superseded()) >= count; }, 5s);
    }
    // Every callback a session raised, counted.
    std::size_t raised() {
        return statuses.size() + fatals.size() + connected.size() + reconnecting.size() + stats.size() + frames.size();
    }
    // Sends frames [first, last) of the stream, numbered from firstId, paced like a 100 fps source.
    // captureNs: every frame's capture time, when given; the host's clock at sending otherwise.
    void sendFrames(ScriptedHost& host, std::size_t first, std::size_t last, std::uint32_t firstId, int fecGroup,
                    std::optional<std::uint64_t> captureNs = std::nullopt) {
        const auto& outputs = stream().outputs;
        for (std::size_t i = first; i < last && i < outputs.size(); ++i) {
            const auto& o = outputs[i];
            host.sendFrame(firstId + static_cast<std::uint32_t>(i - first), VideoCodec::h264, o.isKeyframe, fecGroup,
                           o.frame.encode(),
                           captureNs.value_or(OVClock::nowNs() + static_cast<std::uint64_t>(host.clockSkewNs.load())));
            std::this_thread::sleep_for(10ms);
        }
    }

    ScratchDir dir;
    ScopedEnv home{"XDG_DATA_HOME", dir.path().string()}; // the device key goes here
    std::atomic<std::uint64_t> jumpNs{0};
    Recorder<std::string> statuses, fatals, connected, stats;
    Recorder<bool> reconnecting, locked;
    Recorder<int> frames;
    std::vector<std::shared_ptr<ClientSession>> sessions;
};

bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}
bool hasPrefix(const std::vector<std::string>& all, const std::string& prefix) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

} // namespace

struct MaskCase {
    bool withhold444;
    bool sound;
    int mask;
};
constexpr MaskCase maskCases[] = {{false, true, 15}, {true, true, 11}, {false, false, 7}, {true, false, 3}};

TEST(ClientCodecMask, HasEveryCapabilityBitUnlessWithheld) {
    for (const auto& c : maskCases) EXPECT_EQ(codecMask(c.withhold444, c.sound), c.mask) << c.withhold444 << c.sound;
}

TEST_F(ClientSessionTest, SignsInWithThePinAndStreamsOnlyAfterTheHostProvesThePinnedID) {
    for (bool pinned : {true, false}) {
        TestHost host;
        const std::size_t statusesBefore = statuses.size(), connectedBefore = connected.size();
        auto s = session(direct(host.endpoint(), pinned ? std::optional(host.id()) : std::nullopt));
        s->start();
        ASSERT_TRUE(connected.waitForCount(connectedBefore + 1, 10s));
        EXPECT_TRUE(reaches(*s, State::streaming));
        const std::string described = "direct " + host.endpoint().description();
        EXPECT_EQ(s->path(), PeerPath::direct(host.endpoint()));
        EXPECT_EQ(connected.values().back(), described);
        // No sound player: the sign-in offers every video capability but no sound.
        ASSERT_TRUE(host.activations.waitForCount(1, 5s));
        EXPECT_EQ(host.activations.values().front(), 7);
        auto all = statuses.waitFor(statusesBefore + 3, 2s);
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(statusesBefore));
        std::vector<std::string> expected{"Path: " + described};
        if (!pinned) expected.push_back("Host ID " + HostIdentity::format(host.id()) + " (not verified: pass --id to pin it)");
        expected.push_back("✓ Connected (" + described + ", end-to-end encrypted)");
        EXPECT_EQ(all, expected) << pinned;
        EXPECT_EQ(fatals.size(), 0u);

        s->stop();
        s->queue().sync([] {});
        sessions.clear();
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(ClientSessionTest, ARefusedSignInEndsOnceWithTheHostsReason) {
    TestHost host;
    // Four wrong PINs, then the fifth starts the lock-out (it still hears 0 s), then the right PIN
    // is refused with the seconds that remain.
    for (int i = 0; i < 5; ++i) {
        auto s = session(direct(host.endpoint(), host.id()), "000000");
        s->start();
        ASSERT_TRUE(fatals.waitForCount(static_cast<std::size_t>(i + 1), 10s)) << i;
        EXPECT_EQ(fatals.values().back(), "Wrong PIN.") << i;
    }
    auto s = session(direct(host.endpoint(), host.id()));
    s->start();
    ASSERT_TRUE(fatals.waitForCount(6, 10s));
    std::smatch match;
    const std::string last = fatals.values().back();
    ASSERT_TRUE(std::regex_match(last, match, std::regex(R"(Too many wrong PINs: host locked for (\d+) s\.)"))) << last;
    EXPECT_GE(std::stoi(match[1]), 29);
    EXPECT_LE(std::stoi(match[1]), 30);
    // The host hears the sign-in again every 0.5 s: the end stays one.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(fatals.size(), 6u);
    EXPECT_EQ(connected.size(), 0u);
}

TEST_F(ClientSessionTest, AHostThatIsNotThePinnedOneEndsTheSessionBeforeAnySignIn) {
    TestHost host;
    const std::string wrong = "0000000000";
    auto s = session(direct(host.endpoint(), wrong));
    s->start();
    ASSERT_TRUE(fatals.waitForCount(1, 10s));
    EXPECT_EQ(fatals.values().front(), "Host identity check failed: idMismatch(\"" + wrong + "\", \"" + host.id() +
                                            "\"). Possible impersonation — not connecting.");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s->state(), State::handshaking);
    EXPECT_EQ(host.activations.size(), 0u);
    EXPECT_FALSE(hasPrefix(host.lines.values(), "✗ wrong PIN"));
}

TEST_F(ClientSessionTest, AHostThatNeverAnswersTimesOutWithTheStepItStoppedAt) {
    // The handshake: nobody reads this socket.
    {
        UDPSocket silent(0);
        const Endpoint endpoint(0x7F000001, silent.boundPort());
        auto s = session(direct(endpoint));
        s->start();
        ASSERT_TRUE(reaches(*s, State::handshaking));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(fatals.size(), 0u);
        jump(6 * second + 100'000'000);
        ASSERT_TRUE(fatals.waitForCount(1, 5s));
        EXPECT_EQ(fatals.values().front(), "Host did not answer the handshake on direct " + endpoint.description() + ".");
    }
    // The sign-in: a host that answers the handshake and never the PIN.
    {
        ScriptedHost host;
        host.answerSignIn = false;
        auto s = session(direct(host.endpoint()));
        s->start();
        ASSERT_TRUE(reaches(*s, State::authenticating));
        jump(6 * second + 100'000'000);
        ASSERT_TRUE(fatals.waitForCount(2, 5s));
        EXPECT_EQ(fatals.values().back(), "Host did not answer the PIN check.");
    }
}

struct ByeCase {
    std::uint8_t reason;
    const char* text;
};
constexpr ByeCase byeCases[] = {
    {ByeReason::byUser, "The host ended the session."},
    {ByeReason::powerOff, "The host is going to sleep, restart or shut down."},
    {0, "The host ended the session."},
};

TEST_F(ClientSessionTest, TheHostsGoodbyeEndsTheSessionOnceWithItsReason) {
    for (const auto& c : byeCases) {
        TestHost host;
        auto s = session(direct(host.endpoint(), host.id()));
        s->start();
        ASSERT_TRUE(reaches(*s, State::streaming));
        const std::size_t before = fatals.size();
        host.service().disconnect(c.reason);
        ASSERT_TRUE(fatals.waitForCount(before + 1, 5s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fatals.size(), before + 1) << "three goodbyes, one end";
        EXPECT_EQ(fatals.values().back(), c.text);
        // No reconnect follows a goodbye, whatever the window.
        jump(4 * second);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(hasPrefix(statuses.values(), "Connection lost"));
    }
}

TEST_F(ClientSessionTest, AGoodbyeWhileSigningInEndsTheAttemptAtOnce) {
    ScriptedHost host;
    host.answerSignIn = false;
    auto s = session(direct(host.endpoint()));
    s->start();
    ASSERT_TRUE(reaches(*s, State::authenticating));
    host.sendBye(ByeReason::byUser);
    // Without moving the clock: the 6 s sign-in time-out is not what ends it.
    ASSERT_TRUE(fatals.waitForCount(1, 2s));
    EXPECT_EQ(fatals.values(), std::vector<std::string>{"The host ended the session."});
}

TEST_F(ClientSessionTest, NothingIsRaisedOnceStopped) {
    UDPSocket silent(0);
    ScriptedHost mute;
    mute.answerSignIn = false;
    TestHost host;
    struct StopCase {
        Endpoint endpoint;
        State state;
    };
    const StopCase cases[] = {
        {Endpoint(0x7F000001, silent.boundPort()), State::handshaking},
        {mute.endpoint(), State::authenticating},
        {host.endpoint(), State::streaming},
    };
    for (const auto& c : cases) {
        auto s = session(direct(c.endpoint));
        s->start();
        ASSERT_TRUE(reaches(*s, c.state));
        s->stop();
        const std::size_t before = raised();
        // Past every time-out; a host that goes away; a goodbye.
        jump(10 * second);
        if (c.state == State::streaming) host.service().disconnect(ByeReason::byUser);
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(raised(), before) << static_cast<int>(c.state);
        EXPECT_EQ(s->state(), State::signaling);
    }
}

TEST_F(ClientSessionTest, FramesStillArriveThroughSimulatedLossWithParityAndNacksRepairingThem) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()), testHostPin, 10);
    s->start();
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 10s));
    ASSERT_TRUE(reaches(*s, State::streaming));
    const std::size_t count = stream().outputs.size();
    sendFrames(host, 0, count, 0, 4);
    // Most frames are shown: parity rebuilds single losses, NACKs fetch the rest again (keyframes
    // of many fragments take several rounds on a loaded machine).
    EXPECT_TRUE(frames.waitForCount(count * 3 / 4, 15s)) << frames.size() << " of " << count;
    std::this_thread::sleep_for(300ms);
    const auto counts = s->queue().sync([&] {
        return std::array<std::int64_t, 3>{s->assembler().recoveredByFEC(), s->assembler().nacksSent(),
                                           s->simulatedDrops()};
    });
    EXPECT_GT(counts[0], 0) << "parity repairs";
    EXPECT_GT(counts[1], 0) << "NACKs";
    EXPECT_GT(counts[2], 0) << "simulated drops";
    EXPECT_GT(host.nacks.load(), 0);
    const std::string report = s->summaryReport();
    EXPECT_NE(report.find(" · simulated drops " + std::to_string(counts[2])), std::string::npos) << report;
    EXPECT_NE(report.find(" · NACKs "), std::string::npos) << report;
}

// A signed-in viewer that gets no complete frame for 2 s says so once, with the loss, and once
// more when the picture is back.
TEST_F(ClientSessionTest, TwoSecondsWithoutAPictureAreReportedOnceAndSoIsItsReturn) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()));
    s->start();
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 10s));
    ASSERT_TRUE(reaches(*s, State::streaming));
    sendFrames(host, 0, 10, 0, 0);
    ASSERT_TRUE(frames.waitForCount(10, 5s));
    // A decoder that is slow to show its first picture (as under ThreadSanitizer) may already have
    // said so, truly: only what is said from here on is this gap's.
    const std::size_t before = statuses.values().size();
    auto since = [&] {
        const auto all = statuses.values();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    // Frame 10 (a keyframe) never comes: what follows cannot be shown until the next keyframe.
    sendFrames(host, 11, 15, 11, 0);
    jump(2'100'000'000);
    sendFrames(host, 15, 20, 15, 0);
    const std::string missing = "⚠️ No picture for 2 s: 0 % of video datagrams lost";
    ASSERT_TRUE(waitUntil([&] { return has(since(), missing); }, 5s)) << "no report of the missing picture";
    EXPECT_EQ(frames.size(), 10u);
    sendFrames(host, 20, 25, 20, 0);
    ASSERT_TRUE(waitUntil([&] { return has(since(), "✓ The picture is back"); }, 5s));
    const auto all = since();
    EXPECT_EQ(std::count(all.begin(), all.end(), missing), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("✓ The picture is back")), 1);
}

TEST_F(ClientSessionTest, StreamsAndReportsEverySecondAndSummarisesTheRun) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()));
    EXPECT_EQ(s->summaryReport(),
              "── summary (not connected) ──\nend-to-end  -\nencode      -\nnetwork     -\ndecode      -\nrtt         -\n"
              "frames measured 0 · FEC repairs 0 · NACKs 0 · skipped 0 · gave up 0 · keyframe requests 0");
    s->start();
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 10s));
    ASSERT_TRUE(reaches(*s, State::streaming));
    const std::size_t count = stream().outputs.size();
    sendFrames(host, 0, count, 0, 0);
    ASSERT_TRUE(shownOrSuperseded(*s, count)) << frames.size();
    EXPECT_EQ(frames.size() + std::size_t(s->decodeStage().superseded()), count);
    EXPECT_EQ(frames.values().front(), 640);
    ASSERT_TRUE(stats.waitForLatest([](const std::string& line) { return line.find(" fps ") != std::string::npos; }, 3s));
    EXPECT_TRUE(std::regex_search(stats.values().front(),
                                  std::regex(R"(^ *\d+ fps +[\d.]+ Mbps  e2e +[\d.]+ ms \(p95 +[\d.]+\)  enc .* fec 0 nack \d+ skip \d+$)")))
        << stats.values().front();
    // Pongs set the round trip; the clock offset of one machine stays within it.
    ASSERT_TRUE(waitUntil([&] { return s->queue().sync([&] { return s->srttNs() != ClientSession::initialSrttNs; }); }, 3s));
    EXPECT_LT(std::abs(s->queue().sync([&] { return s->offsetNs(); })), std::int64_t{50'000'000});
    const std::string report = s->summaryReport();
    EXPECT_EQ(report.rfind("── summary (direct " + host.endpoint().description() + ") ──\nend-to-end  ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 6);
}

TEST_F(ClientSessionTest, TheNetworkQueueGoesOnWhileAFrameIsBeingDecoded) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()));
    // The first frame's decoding takes as long as the test wants.
    std::mutex lock;
    std::condition_variable changed;
    bool decoding = false, release = false;
    s->beforeDecode = [&] {
        std::unique_lock guard(lock);
        decoding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    };
    const auto letGo = [&] {
        std::lock_guard guard(lock);
        release = true;
        changed.notify_all();
    };
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    sendFrames(host, 0, 3, 0, 0);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return decoding; }));
    }
    // Meanwhile the queue still reads the socket and answers: pings go out and pongs come back.
    std::atomic<bool> ran{false};
    s->queue().async([&] { ran = true; });
    const bool queueRan = waitUntil([&] { return ran.load(); }, 5s);
    const int pingsBefore = host.pings.load();
    const bool pinged = waitUntil([&] { return host.pings.load() >= pingsBefore + 2; }, 5s);
    letGo();
    EXPECT_TRUE(queueRan);
    EXPECT_TRUE(pinged) << host.pings.load();
    EXPECT_TRUE(frames.waitForCount(3, 10s)) << frames.size();
}

// Frames that show the same picture again (a still screen sharpened) carry its capture time;
// only the first of them counts in the latency figures.
TEST_F(ClientSessionTest, APictureShownAgainIsMeasuredOnce) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()));
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    jump(ClientSession::totalWarmUpNs + second); // past the start, which the summary leaves out
    sendFrames(host, 0, 5, 0, 0, OVClock::nowNs());
    ASSERT_TRUE(frames.waitForCount(5, 5s));
    ASSERT_TRUE(waitUntil([&] { return s->summaryReport().find("frames measured 1 ") != std::string::npos; }, 3s))
        << s->summaryReport();
    std::this_thread::sleep_for(200ms); // the rest of the five, were they measured
    EXPECT_NE(s->summaryReport().find("frames measured 1 "), std::string::npos) << s->summaryReport();
}

TEST_F(ClientSessionTest, AHostClockBehindOursGivesANegativeOffsetAndSmallLatencies) {
    ScriptedHost host;
    const std::int64_t skew = -static_cast<std::int64_t>(OVClock::nowNs()) - 5 * static_cast<std::int64_t>(second);
    host.clockSkewNs = skew; // the host's clock reads less than ours, by more than our clock itself
    auto s = session(direct(host.endpoint()));
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    ASSERT_TRUE(waitUntil([&] { return s->queue().sync([&] { return s->offsetNs() != 0; }); }, 3s));
    EXPECT_LT(std::abs(s->queue().sync([&] { return s->offsetNs(); }) - skew), std::int64_t{50'000'000});
    sendFrames(host, 0, 10, 0, 0);
    ASSERT_TRUE(frames.waitForCount(10, 5s));
    // The latencies measured across the two clocks come out as on one clock.
    const std::size_t lines = stats.size();
    ASSERT_TRUE(stats.waitForCount(lines + 1, 3s));
    std::smatch match;
    bool sawFrames = false;
    for (const auto& line : stats.values()) {
        if (!std::regex_search(line, match, std::regex(R"(^ *(\d+) fps .* e2e +([\d.]+) ms .* net +([\d.]+) )"))) continue;
        if (std::stoi(match[1]) == 0) continue;
        sawFrames = true;
        EXPECT_LT(std::stod(match[2]), 1000.0) << line;
        EXPECT_LT(std::stod(match[3]), 1000.0) << line;
    }
    EXPECT_TRUE(sawFrames);
}

TEST_F(ClientSessionTest, AStopDuringTheRetryBackOffReconnectsNothing) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    host.stop();
    jump(3 * second + 100'000'000);
    ASSERT_TRUE(reaches(*s, State::handshaking));
    jump(6 * second + 100'000'000);
    ASSERT_TRUE(statuses.waitForLatest([](const std::string& status) { return status.rfind("Reconnecting… (", 0) == 0; }, 5s));
    s->stop();
    const std::size_t before = raised();
    std::this_thread::sleep_for(1500ms); // past the first retry's delay
    EXPECT_EQ(raised(), before);
    EXPECT_EQ(s->state(), State::signaling);
}

TEST_F(ClientSessionTest, AHostThatStartedAgainIsShownAgainFromItsFirstFrame) {
    auto first = std::make_unique<ScriptedHost>();
    const std::uint16_t port = first->port();
    auto s = session(direct(first->endpoint()));
    s->start();
    ASSERT_TRUE(waitUntil([&] { return first->signedIn(); }, 10s));
    ASSERT_TRUE(reaches(*s, State::streaming));
    sendFrames(*first, 0, 20, 0, 0);
    ASSERT_TRUE(shownOrSuperseded(*s, 20)) << frames.size();

    // The host goes away and a new one (a new key, frame ids from 0 again) takes its port.
    first.reset();
    ScriptedHost next(port);
    jump(3 * second + 100'000'000);
    ASSERT_TRUE(reconnecting.waitForCount(2, 10s));
    EXPECT_EQ(reconnecting.values(), (std::vector<bool>{true, false}));
    ASSERT_TRUE(reaches(*s, State::streaming));
    EXPECT_TRUE(has(statuses.values(), "Connection lost; reconnecting…"));
    EXPECT_TRUE(has(statuses.values(),
                    "✓ Reconnected (direct " + next.endpoint().description() + ", end-to-end encrypted)"));
    EXPECT_EQ(connected.size(), 1u);
    sendFrames(next, 0, 20, 0, 0);
    EXPECT_TRUE(shownOrSuperseded(*s, 40)) << frames.size();
    EXPECT_EQ(frames.size() + std::size_t(s->decodeStage().superseded()), 40u);
    EXPECT_EQ(fatals.size(), 0u);
}

TEST_F(ClientSessionTest, AReconnectNeverResendsASpentGuestCode) {
    for (bool trusted : {false, true}) {
        TestHost host;
        const std::string code = host.access().newInvite(1).code;
        auto s = session(direct(host.endpoint(), host.id()), code);
        ASSERT_TRUE(s->device);
        if (trusted) host.access().trust(s->device->publicKey(), "viewer");
        s->start();
        ASSERT_TRUE(reaches(*s, State::streaming));
        const std::size_t fatalsBefore = fatals.size();

        host.restart(); // the session is gone on the host; the code stays spent
        jump(3 * second + 100'000'000);
        if (trusted) {
            ASSERT_TRUE(host.activations.waitForCount(2, 10s));
            EXPECT_TRUE(reaches(*s, State::streaming));
            EXPECT_TRUE(hasPrefix(host.lines.values(), "★ trusted device"));
        } else {
            ASSERT_TRUE(fatals.waitForCount(fatalsBefore + 1, 10s));
            EXPECT_EQ(fatals.values().back(), "Connection lost (no data from the host for 3 s).");
        }
        EXPECT_FALSE(hasPrefix(host.lines.values(), "✗ wrong PIN")) << trusted;
        s->stop();
        s->queue().sync([] {});
        sessions.clear();
    }
}

TEST_F(ClientSessionTest, RememberIsSentAgainSoALostDatagramDoesNotLeaveTheDeviceUntrusted) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->rememberDevice = true;
    ASSERT_TRUE(s->device);
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    ASSERT_TRUE(waitUntil([&] {
        auto lines = host.lines.values();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("★ trusted device added", 0) == 0; }) >= 2;
    }, 5s));
    EXPECT_TRUE(host.access().isTrusted(s->device->publicKey()));

    // The next session signs in by the key alone.
    auto again = session(direct(host.endpoint(), host.id()), "");
    again->start();
    EXPECT_TRUE(reaches(*again, State::streaming));
}

// A device the host was asked to trust signs in again by its key; when the host no longer knows
// it, the PIN is tried once more, and is then the right one.
TEST_F(ClientSessionTest, AReconnectTriesTheDeviceKeyFirstAndThePinWhenTheHostForgotTheDevice) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->rememberDevice = true;
    ASSERT_TRUE(s->device);
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    ASSERT_TRUE(waitUntil([&] { return host.access().isTrusted(s->device->publicKey()); }, 5s));
    for (const auto& device : host.access().trusted()) host.access().remove(device);

    host.restart();
    jump(3 * second + 100'000'000);
    ASSERT_TRUE(reconnecting.waitForCount(2, 10s));
    EXPECT_TRUE(reaches(*s, State::streaming));
    EXPECT_EQ(fatals.size(), 0u);
    EXPECT_TRUE(hasPrefix(host.lines.values(), "✗ unknown device "));
    EXPECT_FALSE(hasPrefix(host.lines.values(), "✗ wrong PIN"));
}

TEST_F(ClientSessionTest, AnUnreachableSignalingServiceEndsTheFirstAttemptWithItsReason) {
    auto s = session(ClientSession::Target::byID(SignalBackend::cloudflare(boost::urls::url("ws://127.0.0.1:9")),
                                                 "ABCDEFGHJK"));
    s->start();
    ASSERT_TRUE(fatals.waitForCount(1, 5s));
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_TRUE(hasPrefix(fatals.values(), "Signaling closed: ")) << fatals.values().front();
    EXPECT_EQ(s->path(), std::nullopt);
}

TEST_F(ClientSessionTest, AViewerWithoutAKeyframeAsksForOneThroughTheThrottleUntilItComes) {
    ScriptedHost host;
    auto s = session(direct(host.endpoint()));
    s->start();
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 10s));
    ASSERT_TRUE(reaches(*s, State::streaming));
    // Frames that follow no keyframe are not shown, and the requests keep their distance: the
    // sign-in's own, then one per max(2 x smoothed round trip, 150 ms) at most.
    sendFrames(host, 1, 9, 1, 0);
    auto times = host.keyframeRequestTimes.waitFor(5, 3s);
    ASSERT_GE(times.size(), 5u);
    for (std::size_t i = 2; i < times.size(); ++i)
        EXPECT_GT(times[i] - times[i - 1], 140'000'000u) << i; // the host's arrival times jitter a little
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_GE(s->queue().sync([&] { return s->keyRequests(); }), 4);
    // A keyframe opens the gate; the requests stop.
    sendFrames(host, 10, 15, 20, 0);
    ASSERT_TRUE(frames.waitForCount(5, 5s)) << frames.size();
    std::this_thread::sleep_for(100ms);
    const std::size_t after = host.keyframeRequestTimes.size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(host.keyframeRequestTimes.size(), after);
}

TEST_F(ClientSessionTest, TheHostServicesStreamIsShownThroughLossWithItsResendsAndLockState) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()), testHostPin, 5);
    s->onHostLocked = [this](bool on) { locked.add(on); };
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    const auto& outputs = stream().outputs;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        host.sendFrame(static_cast<std::uint32_t>(i), VideoCodec::h264, outputs[i].isKeyframe, 0, outputs[i].frame.encode());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(frames.waitForCount(outputs.size() * 3 / 4, 5s)) << frames.size() << " of " << outputs.size();
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(s->queue().sync([&] { return s->assembler().nacksSent(); }), 0);
    EXPECT_GT(host.service().takeRetransmitted(), 0);

    // Sent a few times: the simulated loss drops any kind of packet.
    for (int i = 0; i < 4; ++i) host.service().sendToClient(Packet::HostState{true});
    ASSERT_TRUE(locked.waitForCount(1, 10s));
    EXPECT_TRUE(locked.values().front());
    EXPECT_TRUE(waitUntil([&] { return s->hostLocked(); }, 10s));
}

TEST_F(ClientSessionTest, RetriesAfterALossWaitLongerEachTimeUntilTheWindowCloses) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->reconnectWindowSeconds = 50;
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    host.stop();
    jump(3 * second + 100'000'000);
    ASSERT_TRUE(reaches(*s, State::handshaking));
    const std::string failure = "Host did not answer the handshake on direct " + host.endpoint().description() + ".";
    // Each failure inside the window waits 1, 2, 4, 5 and 5 s before the next attempt; a second
    // failure while one waits changes nothing.
    for (std::uint64_t delaySeconds : {1, 2, 4, 5, 5}) {
        jump(6 * second + 100'000'000);
        ASSERT_TRUE(reaches(*s, State::signaling)) << delaySeconds;
        EXPECT_EQ(statuses.waitFor(statuses.size()).back(), "Reconnecting… (" + failure + ")");
        // Our clock runs on meanwhile: half a second short of the wait leaves room for a slow machine.
        jump(delaySeconds * second - 500'000'000);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(s->state(), State::signaling) << delaySeconds;
        jump(600'000'000);
        ASSERT_TRUE(reaches(*s, State::handshaking)) << delaySeconds;
    }
    // 5 x 6.1 s of handshakes and 17.5 s of waiting since the loss: the next failure, past the
    // window of 50 s, ends it.
    EXPECT_EQ(fatals.size(), 0u);
    jump(6 * second + 100'000'000);
    ASSERT_TRUE(fatals.waitForCount(1, 5s));
    EXPECT_EQ(fatals.values(), std::vector<std::string>{failure});
    EXPECT_EQ(reconnecting.values(), std::vector<bool>{true});
}

TEST_F(ClientSessionTest, SoundPacketsAreCountedWithoutAPlayerAndSummarised) {
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    for (std::uint32_t i = 0; i < 3; ++i) host.service().sendToAll(Packet::Audio{i, 0, Bytes(40, 0xF8)});
    EXPECT_TRUE(waitUntil([&] {
        return s->summaryReport().find(" · audio packets 3 (decoded 0, concealed 0, late 0, overflow 0, undecodable 0, "
                                       "trimmed 0 ms)") != std::string::npos;
    }, 3s)) << s->summaryReport();
}

// 20 ms Opus packets of a quiet tone, as the host's encoder makes them.
std::vector<Bytes> soundPackets(int count) {
    AudioEncoder encoder(96000);
    std::vector<Bytes> packets;
    encoder.onPacket = [&](ByteView p, std::uint64_t) { packets.emplace_back(p.begin(), p.end()); };
    AudioSampleBuffer buffer;
    buffer.frames = 960 * count;
    buffer.buffers.emplace_back(static_cast<std::size_t>(buffer.frames) * 2 * sizeof(float));
    auto* samples = reinterpret_cast<float*>(buffer.buffers[0].data());
    for (std::int64_t i = 0; i < buffer.frames * 2; ++i) samples[i] = 0.1f * static_cast<float>((i / 48) % 2 ? 1 : -1);
    encoder.add(buffer);
    return packets;
}

TEST_F(ClientSessionTest, ASoundOutputThatCannotOpenIsSaidOnceAndTheNextSignInAsksForNoSound) {
    ScratchDir nowhere;
    ScopedEnv server("PULSE_SERVER", "unix:" + (nowhere / "no-sound-server").string());
    TestHost host;
    auto s = session(direct(host.endpoint(), host.id()));
    s->playAudio = true;
    s->start();
    ASSERT_TRUE(reaches(*s, State::streaming));
    ASSERT_TRUE(host.activations.waitForCount(1, 5s));
    EXPECT_EQ(host.activations.values().front() & 8, 8) << "the player exists: sound is asked for";

    // An undecodable packet, then sound: the first packet that decodes finds no output.
    host.service().sendToAll(Packet::Audio{0, 0, Bytes{}});
    auto packets = soundPackets(3);
    for (std::uint32_t i = 0; i < packets.size(); ++i) host.service().sendToAll(Packet::Audio{i + 1, 0, packets[i]});
    const std::string report = " · audio packets 4 (decoded 1, concealed 0, late 0, overflow 0, undecodable 1, trimmed 0 ms)";
    EXPECT_TRUE(waitUntil([&] { return s->summaryReport().find(report) != std::string::npos; }, 5s)) << s->summaryReport();
    const std::string said = "no sound output: cannot reach the sound server: Connection refused";
    auto timesSaid = [&] {
        const auto all = statuses.values();
        return std::count(all.begin(), all.end(), said);
    };
    EXPECT_TRUE(waitUntil([&] { return timesSaid() >= 1; }, 5s));
    EXPECT_EQ(timesSaid(), 1);

    // Signed in again (the host started anew): without the sound bit, and nothing said again.
    host.restart();
    jump(3 * second + 100'000'000);
    ASSERT_TRUE(host.activations.waitForCount(2, 10s));
    EXPECT_EQ(host.activations.values().back() & 8, 0);
    EXPECT_TRUE(reaches(*s, State::streaming));
    for (std::uint32_t i = 0; i < packets.size(); ++i) host.service().sendToAll(Packet::Audio{i, 0, packets[i]});
    s->queue().sync([] {});
    EXPECT_EQ(timesSaid(), 1);
}

TEST_F(ClientSessionTest, SimulatedLossDropsVideoOnlyAndSoundLossSoundOnly) {
    struct Case {
        double videoLossPercent, soundLossPercent;
        bool framesShown, soundCounted;
    };
    const Case cases[] = {{100, 0, false, true}, {0, 100, true, false}};
    for (const auto& c : cases) {
        TestHost host;
        const std::size_t framesBefore = frames.size();
        auto s = session(direct(host.endpoint(), host.id()), testHostPin, c.videoLossPercent);
        s->soundLossPercent = c.soundLossPercent;
        s->start();
        // The sign-in's answer and the host's state are no video: they arrive whatever the loss.
        ASSERT_TRUE(reaches(*s, State::streaming)) << c.videoLossPercent;
        const auto& outputs = stream().outputs;
        for (std::size_t i = 0; i < 10; ++i) {
            host.sendFrame(static_cast<std::uint32_t>(i), VideoCodec::h264, outputs[i].isKeyframe, 0, outputs[i].frame.encode());
            std::this_thread::sleep_for(10ms);
        }
        auto packets = soundPackets(3);
        for (std::uint32_t i = 0; i < packets.size(); ++i) host.service().sendToAll(Packet::Audio{i, 0, packets[i]});
        host.service().sendToClient(Packet::HostState{true});
        EXPECT_TRUE(waitUntil([&] { return s->hostLocked(); }, 5s)) << c.videoLossPercent;
        EXPECT_EQ(waitUntil([&] { return frames.size() > framesBefore; }, 1s), c.framesShown) << c.videoLossPercent;
        const std::string report = s->summaryReport();
        EXPECT_EQ(report.find(" · audio packets 3 ") != std::string::npos, c.soundCounted) << report;
        EXPECT_GT(s->queue().sync([&] { return s->simulatedDrops(); }), 0) << report;
        s->stop();
        s->queue().sync([] {});
        sessions.clear();
    }
}

TEST_F(ClientSessionTest, WithoutAPinOnlyATrustedDeviceKeyGetsIn) {
    TestHost host;
    // A device the host does not know is refused with its own text.
    auto untrusted = session(direct(host.endpoint(), host.id()), "");
    untrusted->start();
    ASSERT_TRUE(fatals.waitForCount(1, 10s));
    EXPECT_EQ(fatals.values().back(),
              "This device is not trusted by the host yet: connect once with the PIN and \"Remember\".");
    // Without a device key there is nothing to sign in with: the host leaves the empty PIN
    // unanswered and the sign-in times out.
    auto keyless = session(direct(host.endpoint(), host.id()), "");
    keyless->device.reset();
    keyless->start();
    ASSERT_TRUE(reaches(*keyless, State::authenticating));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fatals.size(), 1u);
    jump(6 * second + 100'000'000);
    ASSERT_TRUE(fatals.waitForCount(2, 5s));
    EXPECT_EQ(fatals.values().back(), "Host did not answer the PIN check.");
    EXPECT_EQ(host.activations.size(), 0u);
}
