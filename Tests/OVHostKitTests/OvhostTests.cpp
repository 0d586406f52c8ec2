// ovhost run as a user would: in a home of the test's own, never registering anywhere or asking a
// router (--no-server, --no-portmap), its output read from a file.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVHostKit/HostController.hpp"

extern char** environ;

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

// One run of the program with its standard output and error in a file, killed if it is still
// running when the object goes.
class Ovhost {
public:
    // program: ovhost, or another of the tree's programs run the same way (the viewer, ovclient).
    Ovhost(const ScratchDir& home, std::vector<std::string> arguments, std::vector<std::string> environment = {},
           std::string program = OV_OVHOST_PATH, const std::string& name = "ovhost")
        : log_(home / (name + "-" + std::to_string(++runs_) + ".log")) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "DISPLAY=", "ORVANE_SERVER=", "ORVANE_PIN="})
                if (entry.starts_with(drop)) entry.clear();
            if (!entry.empty()) env.push_back(entry);
        }
        env.push_back("HOME=" + home.path().string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.insert(env.end(), environment.begin(), environment.end());

        std::vector<char*> argp, envp;
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int failed = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Ovhost() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The exit status, or nothing when the program is still running after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else if (std::chrono::steady_clock::now() >= until) break;
            else std::this_thread::sleep_for(10ms);
        }
        return status_;
    }
    // Waits until the banner is out; false (the output says why) when it does not come.
    bool waitForBanner() {
        static const std::regex banner("\nserver: [^\n]*\n");
        return waitUntil([&] { return std::regex_search(output(), banner) || wait(0ms); }, 15s) && !status_;
    }

private:
    static inline int runs_ = 0;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

const std::string usageText =
    "ovhost — Orvane Remote host\n"
    "\n"
    "Connection:\n"
    "  --server S        signaling for connect-by-ID over the internet\n"
    "                    (default: $ORVANE_SERVER, else the project's Cloudflare Worker):\n"
    "                    https://<name>.workers.dev    Cloudflare Worker (STUN + TURN relay)\n"
    "                    host[:21116]                  self-hosted Node rendezvous/relay\n"
    "  --no-server       LAN/VPN only: do not register anywhere\n"
    "  --pin P           session PIN (default: $ORVANE_PIN, else random 6 digits per run); other users\n"
    "                    of this computer can read the command line: ORVANE_PIN=P keeps it private\n"
    "  --port N          local UDP port (default 9000)\n"
    "  --invite          print a one-time guest code (valid 24 h) usable instead of the PIN\n"
    "  --watchers N      let up to N more people watch (picture + sound) while one is in control (max 3)\n"
    "  --only-lan        accept viewers only from private / local addresses\n"
    "  --lock-on-end     lock the screen when a session ends\n"
    "  --no-portmap      do not ask the router (NAT-PMP/UPnP) to forward the UDP port\n"
    "  --identity FILE   host key file (default ~/.local/share/Orvane/host-identity.key)\n"
    "\n"
    "Video:\n"
    "  --source S        screen | synthetic (default screen; synthetic has no sound)\n"
    "  --codec C         h264 | hevc (default hevc)\n"
    "  --fps N           target frame rate (default 60)\n"
    "  --bitrate N       Mbps (default 20)\n"
    "  --fec K           one parity packet per K data packets, 0 = off (default 8)\n"
    "  --max-width N     downscale capture to this width (screen source)\n"
    "  --size WxH        synthetic source size (default 1920x1080)\n"
    "  --still           synthetic source changes only every 2 s, like a still screen (tests sharpening)\n"
    "  --max-inflight N  frames inside the encoder before new ones are dropped (default 1)\n"
    "  --no-ovrc         disable low-latency rate control (for comparison)\n"
    "\n"
    "Control:\n"
    "  --allow-input     replay the client's mouse/keyboard (needs the X display's XTest extension)\n"
    "  --log-input       print every input event received (works without --allow-input)\n";

const std::vector<std::string> quiet{"--no-server", "--no-portmap", "--source", "synthetic"};

std::vector<std::string> with(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), quiet.begin(), quiet.end());
    return arguments;
}

std::uint16_t freePort() { return UDPSocket(0).boundPort(); }

// What the usual viewer is streamed by default on this machine: HEVC with a hardware encoder, else H.264.
const char* streamedCodec() { return HostController::probeHardwareHEVC() ? "HEVC" : "H.264"; }

// The port the banner's UDP line names (another than asked for, should something take it first).
Endpoint bannerEndpoint(const std::string& output) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("\nUDP :(\\d+) "))) return Endpoint(0x7F000001, 0);
    return Endpoint(0x7F000001, static_cast<std::uint16_t>(std::stoi(match[1])));
}

std::string bannerBox(const std::string& id, const std::string& pin) {
    auto pad = [](std::string text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
    return "╭─────────────────────────────────────────────╮\n"
           "│  Orvane host 0.5.0                          │\n"
           "│  ID   " + pad(id, 38) + "│\n"
           "│  PIN  " + pad(pin, 38) + "│\n"
           "╰─────────────────────────────────────────────╯\n";
}

} // namespace

TEST(Ovhost, PrintsItsVersionBeforeAnythingElse) {
    ScratchDir home;
    Ovhost run(home, {"--help", "--version", "--port", "abc"});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.output(), "ovhost 0.5.0\n");
}

TEST(Ovhost, PrintsTheUsageText) {
    ScratchDir home;
    for (const char* flag : {"--help", "-h"}) {
        Ovhost run(home, {"--pin", "1", flag});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(run.output(), usageText) << flag;
    }
}

TEST(Ovhost, RefusesAServerTextItCannotUse) {
    ScratchDir home;
    Ovhost run(home, {"--no-portmap", "--server", "https://exa mple"});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.output(), "Cannot use server https://exa mple: invalid(\"bad server URL https://exa mple\")\n");
}

TEST(Ovhost, ShowsTheBannerWithThePortItActuallyBound) {
    ScratchDir home;
    // 9000 is taken, by this test (or by another program, which may let it go at any moment: then
    // only the port shown is checked): the host binds another.
    std::optional<UDPSocket> blocker;
    waitUntil([&] {
        try {
            blocker.emplace(9000);
        } catch (const SocketError&) {
        }
        return blocker.has_value();
    }, 3s);
    Ovhost run(home, with({"--pin", "314159", "--bitrate", "12.5", "--fps", "30", "--fec", "0", "--codec", "h264"}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    const std::string output = run.output();

    const auto identity = HostIdentity::loadOrCreate(home / "data" / "Orvane" / "host-identity.key");
    const std::string id = HostIdentity::format(identity.id());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("\nUDP :(\\d+)  H\\.264 12\\.5 Mbps @30  FEC 1/0  input: off\n"))) << output;
    const int port = std::stoi(match[1]);
    if (blocker) {
        EXPECT_NE(port, 9000);
    }
    // The box comes first, after the line that names the port used instead of 9000.
    const std::string taken = port == 9000 ? "" : "UDP port 9000 is taken: using port " + std::to_string(port) + " instead\n";
    EXPECT_EQ(output.find(taken + bannerBox(id, "314159")), 0u) << output;
    // The last line of the banner: nothing about screen capture for the test picture.
    EXPECT_NE(output.find("\nserver: none (LAN/VPN only: clients use --host <this-ip>)\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Screen capture starts"), std::string::npos) << output;

    // The host answers on the port the banner names.
    TestViewer viewer(Endpoint(0x7F000001, static_cast<std::uint16_t>(port)));
    EXPECT_TRUE(viewer.handshake());
}

TEST(Ovhost, CutsALongPinInTheBannerButUsesItWhole) {
    ScratchDir home;
    const std::string pin(45, '7');
    const std::uint16_t port = freePort();
    Ovhost run(home, with({"--pin", pin, "--port", std::to_string(port)}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    EXPECT_NE(run.output().find("│  PIN  " + pin.substr(0, 38) + "│\n"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find(std::string(streamedCodec()) + " 20.0 Mbps @60  FEC 1/8  input: off"), std::string::npos)
        << run.output();

    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    auto result = viewer.signIn(pin);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
}

TEST(Ovhost, ShowsNoPinInItsCommandLineAndTakesOneFromTheEnvironment) {
    ScratchDir home;
    {
        Ovhost run(home, with({"--pin", "314159", "--port", std::to_string(freePort())}));
        ASSERT_TRUE(run.waitForBanner()) << run.output();
        std::ifstream file("/proc/" + std::to_string(run.pid()) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(cmdline.find("--no-portmap"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("314159"), std::string::npos) << cmdline;
    }
    Ovhost run(home, with({"--port", std::to_string(freePort())}), {"ORVANE_PIN=8675309"});
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    EXPECT_NE(run.output().find("│  PIN  8675309 "), std::string::npos) << run.output();
    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    auto result = viewer.signIn("8675309");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
}

TEST(Ovhost, PrintsAGuestCodeThatLetsAViewerIn) {
    ScratchDir home;
    const std::uint16_t port = freePort();
    Ovhost run(home, with({"--invite", "--port", std::to_string(port)}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    const std::string output = run.output();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match,
                                  std::regex("^guest invitation code: (\\d{8}) \\(once, until "
                                             "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) \\+0000\\)\n")))
        << output;

    // Valid 24 hours from now.
    std::tm until{};
    ASSERT_TRUE(strptime(match[2].str().c_str(), "%Y-%m-%d %H:%M:%S", &until));
    const double hoursLeft = static_cast<double>(timegm(&until) - std::time(nullptr)) / 3600;
    EXPECT_NEAR(hoursLeft, 24, 0.1);

    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    auto result = viewer.signIn(match[1]);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
}

TEST(Ovhost, CtrlCSaysGoodbyeToTheViewerAndExitsWithZero) {
    ScratchDir home;
    const std::uint16_t port = freePort();
    Ovhost run(home, with({"--pin", "271828", "--port", std::to_string(port), "--log-input"}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();

    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    auto result = viewer.signIn("271828");
    ASSERT_TRUE(result && result->ok) << run.output();
    viewer.send(Packet::Input{InputEvent{InputEvent::Key{12, true, 0}}});
    ASSERT_TRUE(waitUntil([&] { return run.output().find("input: key(code: 12, down: true, flags: 0)\n") != std::string::npos; }))
        << run.output();

    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    auto bye = viewer.receiveOf<Packet::Bye>();
    ASSERT_TRUE(bye) << run.output();
    EXPECT_EQ(bye->reason, ByeReason::byUser);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

TEST(Ovhost, LogsAControllersTextWithNothingThatCanRewriteTheTerminal) {
    ScratchDir home;
    const std::uint16_t port = freePort();
    Ovhost run(home, with({"--pin", "271828", "--port", std::to_string(port), "--log-input"}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    auto result = viewer.signIn("271828");
    ASSERT_TRUE(result && result->ok) << run.output();
    viewer.send(Packet::Input{InputEvent{InputEvent::Text{"\x1B[2J\x1B]0;owned\x07\r\xE2\x80\xAE" "done"}}});
    const std::string line = "input: text(text: \"\\x1B[2J\\x1B]0;owned\\x07\\x0D\\u{202E}done\")\n";
    EXPECT_TRUE(waitUntil([&] { return run.output().find(line) != std::string::npos; })) << run.output();
    EXPECT_EQ(run.output().find('\x1B'), std::string::npos);
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

TEST(Ovhost, WarnsThatInputCannotBeReplayedWithoutADisplay) {
    ScratchDir home;
    const std::uint16_t port = freePort();
    Ovhost run(home, {"--no-server", "--no-portmap", "--port", std::to_string(port), "--allow-input"});
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    EXPECT_EQ(run.output().find("⚠️  XTest input unavailable (no X display with the XTest extension): input will be ignored.\n"), 0u)
        << run.output();
    EXPECT_NE(run.output().find("  input: on\n"), std::string::npos) << run.output();
    // Without a display, the screen source says so at once, and the host keeps serving: a viewer
    // that signs in is told that capture is unavailable.
    EXPECT_NE(run.output().find("\n⚠️  No X display to capture (DISPLAY is not set): viewers that connect are told screen "
                                "capture is unavailable. --source synthetic streams a test picture instead.\n"),
              std::string::npos)
        << run.output();
    TestViewer viewer(bannerEndpoint(run.output()));
    ASSERT_TRUE(viewer.handshake());
    std::smatch match;
    const std::string output = run.output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex("PIN  (\\d{6})"))) << output;
    ASSERT_TRUE(viewer.signIn(match[1]));
    auto bye = viewer.receiveOf<Packet::Bye>(10s);
    EXPECT_TRUE(bye) << run.output();
    EXPECT_TRUE(waitUntil([&] { return run.output().find("✗ screen capture unavailable: no display") != std::string::npos; }))
        << run.output();
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

// kill, a service manager's stop and a closed terminal end the host as Ctrl+C does: the viewer
// hears the goodbye and the program exits with 0.
TEST(Ovhost, SigtermAndSighupSayGoodbyeLikeCtrlC) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir home;
        Ovhost run(home, with({"--pin", "271828", "--port", std::to_string(freePort())}));
        ASSERT_TRUE(run.waitForBanner()) << run.output();
        TestViewer viewer(bannerEndpoint(run.output()));
        ASSERT_TRUE(viewer.handshake());
        auto result = viewer.signIn("271828");
        ASSERT_TRUE(result && result->ok) << run.output();
        ASSERT_EQ(kill(run.pid(), signal), 0);
        auto bye = viewer.receiveOf<Packet::Bye>();
        ASSERT_TRUE(bye) << run.output();
        EXPECT_EQ(bye->reason, ByeReason::byUser);
        EXPECT_EQ(run.wait(), 0) << run.output();
    }
}

// A port that another program holds: the host says which one it uses instead, and the banner
// names that one.
TEST(Ovhost, SaysWhichPortItUsesWhenTheOneAskedForIsTaken) {
    ScratchDir home;
    UDPSocket taken(0);
    const std::uint16_t asked = taken.boundPort();
    Ovhost run(home, with({"--port", std::to_string(asked)}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    const Endpoint bound = bannerEndpoint(run.output());
    EXPECT_NE(bound.port, asked);
    EXPECT_NE(run.output().find("UDP port " + std::to_string(asked) + " is taken: using port " + std::to_string(bound.port) +
                                " instead\n"),
              std::string::npos)
        << run.output();
}

// Values that are not taken are named with what is used instead, before the banner; the banner
// names the codec the usual viewer is streamed, and nothing else is printed before it.
TEST(Ovhost, NamesIgnoredValuesAndTheCodecItStreams) {
    ScratchDir home;
    Ovhost run(home, with({"--watchers", "7", "--fps", "abc", "--port", std::to_string(freePort()), "--verbose"}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    const std::string output = run.output();
    EXPECT_EQ(output.find("⚠️  --fps abc is not a frame rate of 1 or more: using 60\n"
                          "⚠️  --watchers 7 is not a count from 0 to 3: using 3\n"
                          "⚠️  --verbose is not an option of ovhost: ignored (see --help)\n"
                          "╭"),
              0u)
        << output;
    EXPECT_NE(output.find("  " + std::string(streamedCodec()) + " 20.0 Mbps @60  FEC 1/8  input: off\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("encoder:"), std::string::npos) << output;
}

// Two viewers with the one PIN: the second takes the host, the first is told goodbye and ends,
// and control does not go back and forth.
TEST(Ovhost, AReplacedViewerEndsInsteadOfTakingTheHostBack) {
    ScratchDir home;
    Ovhost run(home, with({"--pin", "271828", "--port", std::to_string(freePort()), "--size", "320x240"}));
    ASSERT_TRUE(run.waitForBanner()) << run.output();
    const std::string address = "127.0.0.1:" + std::to_string(bannerEndpoint(run.output()).port);
    auto viewer = [&](const std::string& name) {
        return std::make_unique<Ovhost>(home, std::vector<std::string>{"--host", address, "--pin", "271828", "--headless",
                                                                        "--duration", "25"},
                                        std::vector<std::string>{}, OV_OVCLIENT_PATH, name);
    };
    auto first = viewer("ovclient-first");
    ASSERT_TRUE(waitUntil([&] { return run.output().find("REMOTE SESSION ACTIVE") != std::string::npos; }, 15s))
        << run.output();
    std::this_thread::sleep_for(1s);
    auto second = viewer("ovclient-second");
    ASSERT_TRUE(waitUntil([&] { return run.output().find(" replaced\n") != std::string::npos; }, 15s)) << run.output();
    std::this_thread::sleep_for(15s);
    const std::string output = run.output();
    std::size_t replacements = 0;
    for (std::size_t at = output.find("■ previous session "); at != std::string::npos; at = output.find("■ previous session ", at + 1))
        ++replacements;
    EXPECT_EQ(replacements, 1u) << output;
    EXPECT_TRUE(first->wait(5s)) << "the replaced viewer did not end\n" << first->output();
    EXPECT_NE(first->output().find("The host ended the session."), std::string::npos) << first->output();
}

TEST(Ovhost, CannotStartWithoutAKeyFile) {
    ScratchDir home;
    std::filesystem::create_directories(home / "key-is-a-folder");
    Ovhost run(home, with({"--identity", (home / "key-is-a-folder").string()}));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.output().rfind("Cannot start host: ", 0), 0u) << run.output();
}

// The run command of the README while another program holds port 9000 (this test, or whoever
// holds it already): the viewer reaches the host on the port the host bound instead, checks its
// ID and decodes the test picture.
TEST(Ovhost, TheRunCommandWorksWhilePort9000IsTaken) {
    ScratchDir home;
    std::optional<UDPSocket> holder;
    try {
        holder.emplace(9000);
    } catch (const SocketError&) {
        // Held by another program already.
    }
    const std::filesystem::path tree = std::filesystem::path(OV_OVHOST_PATH).parent_path();
    Ovhost run(home, {std::string(OV_SOURCE_DIR) + "/scripts/run"},
               {"ORVANE_RUN_TREE=" + tree.string(), "ORVANE_RUN_SECONDS=3", "ORVANE_RUN_PORT=9000"}, "/bin/bash", "run");
    ASSERT_EQ(run.wait(60s), 0) << run.output();
    const std::string output = run.output();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("UDP port 9000 is taken; the host listens on (\\d+)\\.\n"))) << output;
    EXPECT_NE(match[1], "9000");
    EXPECT_NE(output.find("Host "), std::string::npos) << output;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("frames measured (\\d+)"))) << output;
    EXPECT_GT(std::stoi(match[1]), 0) << output;
    EXPECT_EQ(output.find("mismatch"), std::string::npos) << output;
}
