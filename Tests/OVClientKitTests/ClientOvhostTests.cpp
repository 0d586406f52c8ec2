// ClientSession against the real host program: ovhost runs as a child process with its synthetic
// source, in a home of the test's own, never registering anywhere or asking a router
// (--no-server, --no-portmap), and the test is a headless front end on loopback that shows each
// frame at once.

#include "OVClientKit/ClientSession.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVHostKit/HostController.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;
using State = ClientSession::State;

namespace {

constexpr std::uint64_t second = 1'000'000'000;
const std::string hostPin = "246810";
// Small and slow enough for the sanitizer tree beside a loaded machine; still several
// fragments and two parity groups a frame.
const std::vector<std::string> smallStream{"--size", "640x360", "--fps", "30", "--bitrate", "4"};

std::uint16_t freePort() { return UDPSocket(0).boundPort(); }

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One ovhost in its own home. start() runs it (again) on the port of the first run, with the same
// key; its output of every run goes to one log.
class HostProgram {
public:
    HostProgram(const ScratchDir& home, std::vector<std::string> arguments) : home_(home), arguments_(std::move(arguments)) {
        start(freePort());
    }

    void start() { start(port_); }
    // Starts it again with another PIN, as a host whose PIN is drawn at each start does.
    void start(std::string pin) {
        pin_ = std::move(pin);
        start(port_);
    }
    // Sends signal and waits until the program has gone.
    void stop(int signal) { child_->stop(signal); }

    Endpoint endpoint() const { return Endpoint(0x7F000001, port_); }
    const std::string& id() const { return id_; }
    std::string output() const { return readFile(log()); }
    std::filesystem::path log() const { return home_ / "ovhost.log"; }
    std::size_t count(const std::string& text) const {
        const std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    void start(std::uint16_t port) {
        std::vector<std::string> argv{OV_OVHOST_PATH, "--no-server", "--no-portmap", "--source", "synthetic",
                                      "--pin",        pin_,          "--port",       std::to_string(port)};
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        const std::size_t from = output().size();
        child_.reset();
        child_ = std::make_unique<ChildProcess>(argv, log(),
                                                std::vector<std::string>{
                                                    "HOME=" + home_.path().string(),
                                                    "XDG_DATA_HOME=" + (home_ / "data").string(),
                                                    "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                                    "DISPLAY",
                                                    "ORVANE_SERVER",
                                                });
        child_->waitUntilAnswering([&] {
            const std::string text = output().substr(from);
            std::smatch match;
            if (!std::regex_search(text, std::regex("\nserver: [^\n]*\n")) ||
                !std::regex_search(text, match, std::regex("\nUDP :(\\d+) ")))
                return false;
            port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
            return true;
        }, "the banner of ovhost", 30s);
        id_ = HostIdentity::loadOrCreate(home_ / "data" / "Orvane" / "host-identity.key").id();
    }

    const ScratchDir& home_;
    std::vector<std::string> arguments_;
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
    std::string id_;
    std::string pin_ = hostPin;
};

// A headless front end: one session, everything it raises recorded, each frame shown at once.
// The session's clock is the real one plus the jumps the test makes.
class Viewer {
public:
    struct Shown {
        int width = 0, height = 0;
        std::uint64_t atNs = 0;
    };

    Viewer(const ScratchDir& dir, ClientSession::Target target, const std::string& pin = hostPin, double lossPercent = 0)
        : session(ClientSession::make(std::move(target), pin, false, lossPercent,
                                      [this] { return OVClock::nowNs() + jumpNs.load(); })) {
        session->playAudio = false;
        session->knownHostsDefaults = std::make_shared<UserDefaults>("ovclient", dir / "config");
        session->onStatus = [this](const std::string& text) { statuses.add(text); };
        session->onFatal = [this](const std::string& reason) { fatals.add(reason); };
        session->onConnected = [this](const PeerPath& path) { connected.add(path.description()); };
        session->onReconnecting = [this](bool on) { reconnecting.add(on); };
        session->onStats = [this](const std::string& line) { stats.add(line); };
        session->onFrame = [this](std::shared_ptr<const DecodedImage> image, ClientSession::Displayed displayed) {
            const std::uint64_t nowNs = OVClock::nowNs() + jumpNs.load();
            frames.add({image->width(), image->height(), nowNs});
            displayed(nowNs);
        };
    }
    ~Viewer() {
        session->stop();
        session->queue().sync([] {});
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool reaches(State state, std::chrono::milliseconds limit = 30s) const {
        return waitUntil([&] { return session->state() == state; }, limit);
    }
    std::size_t raised() {
        return statuses.size() + fatals.size() + connected.size() + reconnecting.size() + stats.size() + frames.size();
    }
    // The newest frame id the session has seen a fragment of.
    std::int64_t newestFrameId() {
        return session->queue().sync([&] {
            const auto id = session->assembler().newestSeen();
            return id ? static_cast<std::int64_t>(*id) : std::int64_t{-1};
        });
    }
    void jump(std::uint64_t ns) { jumpNs += ns; }

    std::atomic<std::uint64_t> jumpNs{0};
    const std::shared_ptr<ClientSession> session;
    Recorder<std::string> statuses, fatals, connected, stats;
    Recorder<bool> reconnecting;
    Recorder<Shown> frames;
};

bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// The fec and nack counts of a statistics line, or none when the line does not match.
std::optional<std::pair<int, int>> repairCounts(const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(  fec (\d+) nack (\d+) skip \d+$)"))) return std::nullopt;
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

class ClientOvhostTest : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedEnv data{"XDG_DATA_HOME", (dir / "viewer-data").string()}; // the viewer's device key
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "viewer-config").string()};
};

} // namespace

struct CodecCase {
    const char* option;
    const char* banner;
};
constexpr CodecCase codecCases[] = {{"h264", "H.264"}, {"hevc", "HEVC"}};

TEST_F(ClientOvhostTest, ShowsTheFirstFrameThenReportsEverySecondAndSummarisesInSevenLines) {
    for (const auto& c : codecCases) {
        ScratchDir home;
        std::vector<std::string> arguments = smallStream;
        arguments.insert(arguments.end(), {"--codec", c.option});
        HostProgram host(home, arguments);
        // Without a hardware HEVC encoder the host streams H.264 to a viewer that takes both, and
        // its banner says so.
        const std::string banner = std::string(c.banner) == "HEVC" && !HostController::probeHardwareHEVC() ? "H.264" : c.banner;
        ASSERT_NE(host.output().find("  " + banner + " 4.0 Mbps @30  FEC 1/8  input: off\n"),
                  std::string::npos)
            << host.output();

        Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()));
        const std::uint64_t startNs = OVClock::nowNs();
        viewer.session->start();
        ASSERT_TRUE(viewer.frames.waitForCount(1, 30s)) << c.option << "\n" << host.output();
        const auto first = viewer.frames.values().front();
        EXPECT_EQ(first.width, 640) << c.option;
        EXPECT_EQ(first.height, 360) << c.option;
        // How long the first picture took is a figure for the log, not a bound.
        std::cout << c.option << ": first frame " << static_cast<double>(first.atNs - startNs) / 1e6
                  << " ms after start\n";
        const std::string path = "direct " + host.endpoint().description();
        EXPECT_EQ(viewer.statuses.values(),
                  (std::vector<std::string>{"Path: " + path, "✓ Connected (" + path + ", end-to-end encrypted)"}));
        EXPECT_EQ(viewer.connected.values(), std::vector<std::string>{path});
        EXPECT_NE(host.output().find("first keyframe "), std::string::npos) << host.output();

        // Statistics lines every second, with the frames and the latency of that second.
        const std::regex statsLine(
            R"(^ *(\d+) fps +([\d.]+) Mbps  e2e +([\d.]+) ms \(p95 +([\d.]+)\)  enc +-?[\d.]+ net +-?[\d.]+ dec +-?[\d.]+ rtt +-?[\d.]+  fec \d+ nack \d+ skip \d+$)");
        ASSERT_TRUE(viewer.stats.waitForCount(4, 30s)) << c.option;
        int linesWithFrames = 0;
        for (const auto& line : viewer.stats.values()) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, statsLine)) << line;
            if (std::stoi(match[1]) == 0) continue;
            ++linesWithFrames;
            EXPECT_GT(std::stod(match[2]), 0.0) << line;
            EXPECT_GT(std::stod(match[3]), 0.0) << line;
            EXPECT_GE(std::stod(match[4]), std::stod(match[3]) * 0.5) << line;
        }
        EXPECT_GE(linesWithFrames, 2) << c.option;

        // Past the summary's first 1.5 s every shown frame is measured.
        std::string report;
        ASSERT_TRUE(waitUntil([&] {
            report = viewer.session->summaryReport();
            return report.find("\nframes measured 0 ") == std::string::npos;
        }, 20s)) << report;
        std::vector<std::string> lines;
        std::stringstream in(report);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 7u) << report;
        EXPECT_EQ(lines[0], "── summary (" + path + ") ──");
        const char* labels[] = {"end-to-end  ", "encode      ", "network     ", "decode      ", "rtt         "};
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i + 1)],
                                         std::regex(std::string(labels[i]) +
                                                    R"(avg -?[\d.]+ p50 -?[\d.]+ p95 -?[\d.]+ max -?[\d.]+ ms)")))
                << lines[static_cast<std::size_t>(i + 1)];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[6], match,
                                     std::regex(R"(frames measured (\d+) · FEC repairs \d+ · NACKs \d+ · skipped \d+ · gave up \d+ · keyframe requests \d+)")))
            << lines[6];
        EXPECT_GT(std::stoi(match[1]), 0);
        EXPECT_EQ(viewer.fatals.size(), 0u) << viewer.fatals.values().front();
    }
}

TEST_F(ClientOvhostTest, AHostThatNeverAnswersEndsTheFirstAttemptWithTheHandshakeTimeOut) {
    // Nobody reads the port: the datagrams only draw the system's port-unreachable answers.
    const Endpoint nobody(0x7F000001, freePort());
    Viewer viewer(dir, ClientSession::Target::direct(nobody));
    viewer.session->start();
    ASSERT_TRUE(viewer.reaches(State::handshaking));
    ASSERT_TRUE(viewer.fatals.waitForCount(1, 30s));
    EXPECT_EQ(viewer.fatals.values(),
              std::vector<std::string>{"Host did not answer the handshake on direct " + nobody.description() + "."});
    EXPECT_EQ(viewer.connected.size(), 0u);
}

namespace {
struct RefusalCase {
    const char* name;
    const char* pin;
    bool wrongID;
};
constexpr RefusalCase refusalCases[] = {
    {"a wrong PIN", "000000", false},
    {"a host that is not the pinned one", "246810", true},
};
} // namespace

TEST_F(ClientOvhostTest, ARefusalEndsTheSessionOnceWithItsReason) {
    ScratchDir home;
    HostProgram host(home, smallStream);
    const std::string wrong = "0000000000";
    for (const auto& c : refusalCases) {
        Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), c.wrongID ? wrong : host.id()), c.pin);
        viewer.session->start();
        ASSERT_TRUE(viewer.fatals.waitForCount(1, 30s)) << c.name;
        const std::string expected = c.wrongID ? "Host identity check failed: idMismatch(\"" + wrong + "\", \"" + host.id() +
                                                     "\"). Possible impersonation — not connecting."
                                               : "Wrong PIN.";
        EXPECT_EQ(viewer.fatals.values().front(), expected) << c.name;
        std::this_thread::sleep_for(700ms); // the sign-in would have gone out again
        EXPECT_EQ(viewer.fatals.size(), 1u) << c.name;
        EXPECT_EQ(viewer.connected.size(), 0u) << c.name;
        EXPECT_EQ(viewer.frames.size(), 0u) << c.name;
    }
    // The identity check ends it before any sign-in: the host heard one wrong PIN only.
    EXPECT_EQ(host.count("✗ wrong PIN from "), 1u) << host.output();
}

TEST_F(ClientOvhostTest, AfterFiveWrongPinsEvenTheRightOneHearsTheSecondsOfTheLockOut) {
    ScratchDir home;
    HostProgram host(home, smallStream);
    for (int i = 0; i < 5; ++i) {
        Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()), "000000");
        viewer.session->start();
        ASSERT_TRUE(viewer.fatals.waitForCount(1, 30s)) << i;
        EXPECT_EQ(viewer.fatals.values().front(), "Wrong PIN.") << i;
    }
    EXPECT_NE(host.output().find("⏳ too many wrong PINs: locked for 30 s\n"), std::string::npos) << host.output();

    Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()));
    viewer.session->start();
    ASSERT_TRUE(viewer.fatals.waitForCount(1, 30s));
    std::smatch match;
    const std::string text = viewer.fatals.values().front();
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(Too many wrong PINs: host locked for (\d+) s\.)"))) << text;
    // Rounded up; a slow machine spends some of the 30 s on the handshakes.
    EXPECT_LE(std::stoi(match[1]), 30);
    EXPECT_GE(std::stoi(match[1]), 15);
    EXPECT_EQ(viewer.frames.size(), 0u);
}

namespace {
struct LossCase {
    double percent;
    double shownAtLeast; // of the frames the host sent meanwhile
};
constexpr LossCase lossCases[] = {{5, 0.6}, {10, 0.5}};
} // namespace

TEST_F(ClientOvhostTest, FramesAreStillShownThroughLossWhileParityAndNacksRepairThem) {
    for (const auto& c : lossCases) {
        ScratchDir home;
        HostProgram host(home, smallStream);
        Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()), hostPin, c.percent);
        viewer.session->start();
        ASSERT_TRUE(viewer.frames.waitForCount(1, 30s)) << c.percent << "\n" << host.output();
        const std::size_t shownBefore = viewer.frames.size();
        const std::int64_t sentBefore = viewer.newestFrameId();
        ASSERT_TRUE(viewer.stats.waitForCount(viewer.stats.size() + 1, 30s)) << c.percent;
        const auto before = repairCounts(viewer.stats.values().back());
        ASSERT_TRUE(before) << viewer.stats.values().back();
        // The statistics lines count the repairs as they happen: both counts move within some
        // seconds (a NACK needs two losses in one parity group, a few times a second here).
        const bool moved = viewer.stats.waitForLatest([&](const std::string& line) {
            const auto now = repairCounts(line);
            return now && now->first > before->first && now->second > before->second;
        }, 60s);
        const std::string last = viewer.stats.values().back();
        EXPECT_TRUE(moved) << c.percent << "% from fec " << before->first << " nack " << before->second << " to: " << last;
        ASSERT_TRUE(viewer.stats.waitForCount(viewer.stats.size() + 2, 30s)) << c.percent;
        const std::size_t shown = viewer.frames.size() - shownBefore;
        const std::int64_t sent = viewer.newestFrameId() - sentBefore;
        ASSERT_GT(sent, 0) << c.percent;
        std::cout << c.percent << "% loss: " << shown << " of " << sent << " frames shown; " << last << "\n";
        EXPECT_GE(static_cast<double>(shown), c.shownAtLeast * static_cast<double>(sent))
            << c.percent << "%: " << shown << " of " << sent;
        const std::string report = viewer.session->summaryReport();
        EXPECT_NE(report.find(" · simulated drops "), std::string::npos) << report;
        EXPECT_EQ(viewer.fatals.size(), 0u) << viewer.fatals.values().front();
    }
}

TEST_F(ClientOvhostTest, AHostKilledAndStartedAgainIsShownAgainFromItsFirstFrame) {
    ScratchDir home;
    HostProgram host(home, smallStream);
    Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()));
    viewer.session->start();
    ASSERT_TRUE(viewer.frames.waitForCount(90, 60s)) << host.output();
    const std::int64_t newestBefore = viewer.newestFrameId();

    host.stop(SIGKILL);
    host.start(); // the same port and key; its frame ids start from 0 again
    ASSERT_TRUE(viewer.reconnecting.waitForCount(2, 60s)) << host.output();
    EXPECT_EQ(viewer.reconnecting.values(), (std::vector<bool>{true, false}));
    const std::size_t shownAtReconnect = viewer.frames.size();
    ASSERT_TRUE(viewer.frames.waitForCount(shownAtReconnect + 10, 30s)) << host.output();
    // Shown from the new host's first frames on: the assembler started over.
    EXPECT_LT(viewer.newestFrameId(), newestBefore);
    const std::string path = "direct " + host.endpoint().description();
    const auto statuses = viewer.statuses.values();
    EXPECT_TRUE(has(statuses, "Connection lost; reconnecting…"));
    EXPECT_TRUE(has(statuses, "✓ Reconnected (" + path + ", end-to-end encrypted)"));
    EXPECT_EQ(viewer.connected.size(), 1u);
    EXPECT_EQ(viewer.fatals.size(), 0u) << viewer.fatals.values().front();
    EXPECT_EQ(host.count("first keyframe "), 2u) << host.output();
}

// A viewer the host was asked to trust (--remember) gets back in with its device key after the
// host restarted with a new PIN, and its old PIN never counts as a wrong one there.
TEST_F(ClientOvhostTest, ATrustedViewerGetsBackToAHostRestartedWithANewPin) {
    ScratchDir home;
    HostProgram host(home, smallStream);
    Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()));
    viewer.session->rememberDevice = true;
    viewer.session->start();
    ASSERT_TRUE(viewer.frames.waitForCount(10, 60s)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return host.count("★ trusted device added: ") > 0; }, 10s)) << host.output();

    host.stop(SIGKILL);
    host.start("135790");
    ASSERT_TRUE(viewer.reconnecting.waitForCount(2, 60s)) << host.output();
    EXPECT_EQ(viewer.reconnecting.values(), (std::vector<bool>{true, false}));
    const std::size_t shownAtReconnect = viewer.frames.size();
    EXPECT_TRUE(viewer.frames.waitForCount(shownAtReconnect + 5, 30s)) << host.output();
    EXPECT_EQ(viewer.fatals.size(), 0u) << viewer.fatals.values().front();
    EXPECT_EQ(host.count("✗ wrong PIN"), 0u) << host.output();
    EXPECT_EQ(host.count(" signed in\n"), 1u) << "by its device key: " << host.output();
}

TEST_F(ClientOvhostTest, CtrlCAtTheHostEndsTheSessionOnceWithItsGoodbye) {
    ScratchDir home;
    HostProgram host(home, smallStream);
    Viewer viewer(dir, ClientSession::Target::direct(host.endpoint(), host.id()));
    viewer.session->start();
    ASSERT_TRUE(viewer.frames.waitForCount(1, 30s)) << host.output();
    host.stop(SIGINT);
    ASSERT_TRUE(viewer.fatals.waitForCount(1, 10s)) << host.output();
    // Past the link-loss time: three goodbyes, one end, no reconnect.
    viewer.jump(4 * second);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(viewer.fatals.values(), std::vector<std::string>{"The host ended the session."});
    EXPECT_FALSE(has(viewer.statuses.values(), "Connection lost; reconnecting…"));
}

enum class StopAt { handshaking, authenticating, streaming, retryBackOff };
struct StopCase {
    const char* name;
    StopAt at;
    State state;
};
constexpr StopCase stopCases[] = {
    {"handshaking", StopAt::handshaking, State::handshaking},
    {"authenticating", StopAt::authenticating, State::authenticating},
    {"streaming", StopAt::streaming, State::streaming},
    {"waiting to retry", StopAt::retryBackOff, State::signaling},
};

TEST_F(ClientOvhostTest, NothingIsRaisedOnceStoppedInAnyState) {
    for (const auto& c : stopCases) {
        ScratchDir home;
        std::optional<HostProgram> host;
        Endpoint endpoint(0x7F000001, freePort());
        if (c.at != StopAt::handshaking) {
            host.emplace(home, smallStream);
            endpoint = host->endpoint();
        }
        // Without a PIN and a device key the host leaves the sign-in unanswered.
        Viewer viewer(dir, ClientSession::Target::direct(endpoint), c.at == StopAt::authenticating ? "" : hostPin);
        if (c.at == StopAt::authenticating) viewer.session->device.reset();
        viewer.session->start();
        if (c.at == StopAt::retryBackOff) {
            ASSERT_TRUE(viewer.frames.waitForCount(1, 30s)) << host->output();
            host->stop(SIGKILL);
            viewer.jump(3 * second + 100'000'000); // the link is lost; the handshake starts again
            ASSERT_TRUE(viewer.reaches(State::handshaking)) << c.name;
            viewer.jump(6 * second + 100'000'000); // and fails: a retry waits
            ASSERT_TRUE(viewer.statuses.waitForLatest(
                [](const std::string& status) { return status.rfind("Reconnecting… (", 0) == 0; }, 10s));
        }
        ASSERT_TRUE(viewer.reaches(c.state)) << c.name;
        if (c.at == StopAt::streaming) {
            ASSERT_TRUE(viewer.frames.waitForCount(1, 30s)) << host->output();
        }
        viewer.session->stop();
        // A callback that was already running when stop() was called ends first.
        viewer.session->queue().sync([] {});
        const std::size_t before = viewer.raised();
        // Past every time-out and the retry; the host ends its session with a goodbye.
        viewer.jump(10 * second);
        if (host && c.at != StopAt::retryBackOff) host->stop(SIGINT);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(viewer.raised(), before) << c.name;
        EXPECT_EQ(viewer.session->state(), State::signaling) << c.name;
    }
}
