// ovclient run as a user would, against a real ovhost: both in a home of the test's own, the host
// never registering anywhere or asking a router (--no-server, --no-portmap) and streaming its
// synthetic picture, every output read from a file.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/ProgramRuns.hpp"
#include "Fixtures/RawWebSocketServer.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestHost.hpp"
#include "Fixtures/TestXApp.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/KnownHosts.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"
#include "OVCore/WakeOnLAN.hpp"
#include "OVHostKit/Pasteboard.hpp"
#include "OVPlatform/X11Connection.hpp"
#include "ovclient/ClientOptions.hpp"
#include "ovclient/ClientRun.hpp"

extern char** environ;

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

const std::string usageText =
    "ovclient — Orvane Remote client\n"
    "\n"
    "Connect by ID (over the internet):\n"
    "  ovclient --connect ABCDE-FGHJK [--server S] [--pin 123456]\n"
    "    --server (default $ORVANE_SERVER, else the project's Worker) is the Cloudflare Worker URL\n"
    "    (https://orvane-signal.example.workers.dev) or a self-hosted Node rendezvous host[:21116]\n"
    "\n"
    "Connect directly (LAN, Tailscale/VPN, or a forwarded port):\n"
    "  ovclient --host 192.168.1.20[:9000] [--id ABCDE-FGHJK] [--pin 123456]\n"
    "    --id pins the host identity (recommended)\n"
    "\n"
    "Options:\n"
    "  --pin P           session PIN (asked interactively when omitted); other users of this computer\n"
    "                    can read the command line: ORVANE_PIN=P in the environment keeps it private\n"
    "  --relay           only try relay paths (testing)\n"
    "  --loss PCT        drop PCT% of incoming video datagrams (loss simulation)\n"
    "  --headless        decode only, no window\n"
    "  --duration S      exit after S seconds and print a summary\n"
    "  --no-input        do not send mouse/keyboard\n"
    "  --send-file PATH  send a file to the host once connected (saved in its Downloads/Orvane)\n"
    "  --clipboard TEXT  put TEXT on the host's clipboard once connected\n"
    "  --remember        after the PIN is accepted, ask the host to trust this device (then --pin \"\" works)\n"
    "  --screen WxH      ask the host for a virtual screen of that size (needs control allowed there)\n"
    "  --window APP      stream only the first window of the app whose name contains APP\n"
    "  --unlock PW       type PW on the host's lock screen (only acts if the host is locked and allows control)\n"
    "  --power CMD       once connected, ask the host to lock|sleep|restart|shutdown (needs control allowed there)\n"
    "  --wake ID         send a Wake-on-LAN packet to a host reached before (same network), then exit\n"
    "  --downloads DIR   save files the host sends here; prints clipboard text received from the host\n";

const std::string summaryLines = "end-to-end  .*\nencode      .*\nnetwork     .*\ndecode      .*\nrtt         .*\n"
                                 "frames measured \\d+ · FEC repairs \\d+ · NACKs \\d+ · skipped \\d+ · gave up \\d+ · "
                                 "keyframe requests \\d+.*\n";

// What a run without a host prints and how it ends.
struct RunCase {
    std::vector<std::string> arguments;
    std::string output;
    int status;
};

} // namespace

// The command line ---------------------------------------------------------------------------------

TEST(ClientOptions, ReadsTheCommandLineLikeTheHostTool) {
    auto parse = [](std::vector<std::string> arguments) { return ClientOptions::parse(arguments); };
    EXPECT_TRUE(parse({}).help);
    EXPECT_FALSE(parse({"--headless"}).help);
    EXPECT_TRUE(parse({"--pin"}).help == false && !parse({"--pin"}).pin) << "an option given last has no value";
    EXPECT_EQ(parse({"--pin", ""}).pin, "") << "an empty PIN is a PIN";
    EXPECT_EQ(parse({"--pin", "--headless"}).pin, "--headless");
    EXPECT_FALSE(parse({"--pin", "--headless"}).headless);
    EXPECT_EQ(parse({"--loss", "12.5"}).lossPercent, 12.5);
    EXPECT_EQ(parse({"--loss", "lots"}).lossPercent, 0);
    EXPECT_EQ(parse({"--duration", "2.5"}).durationSeconds, 2.5);
    EXPECT_FALSE(parse({"--duration", "soon"}).durationSeconds);
    EXPECT_FALSE(parse({"--duration", "inf"}).durationSeconds);
    EXPECT_EQ(parse({"--duration", "-3"}).durationSeconds, 0);
    EXPECT_EQ(parse({"--send-file", "a/b.txt"}).sendFile, std::filesystem::absolute("a/b.txt"));
}

TEST(ClientOptions, TakesThePinFromTheEnvironmentWhenTheCommandLineHasNone) {
    auto parse = [](std::vector<std::string> arguments) { return ClientOptions::parse(arguments); };
    {
        ScopedEnv pin("ORVANE_PIN", std::string("97531"));
        EXPECT_EQ(parse({"--headless"}).pin, "97531");
        EXPECT_EQ(parse({"--pin", "1"}).pin, "1");
    }
    {
        ScopedEnv pin("ORVANE_PIN", std::string());
        EXPECT_EQ(parse({"--headless"}).pin, "") << "an empty PIN is a PIN";
    }
    {
        ScopedEnv pin("ORVANE_PIN", std::nullopt);
        EXPECT_FALSE(parse({"--headless"}).pin);
    }
}

TEST(ClientOptions, HidesThePinAndTheUnlockPasswordFromTheProcessesCommandLine) {
    std::vector<std::string> strings{"ovclient", "--unlock", "hunter2", "--host", "127.0.0.1", "--pin", "4711"};
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    ClientOptions::hideSecrets(static_cast<int>(strings.size()), argv.data());
    EXPECT_STREQ(argv[2], "xxxxxxx");
    EXPECT_STREQ(argv[4], "127.0.0.1");
    EXPECT_STREQ(argv[6], "xxxx");
}

// A value that is not taken is named by one line that says what is done instead.
TEST(ClientOptions, NamesTheValuesItDoesNotTake) {
    const std::string sign = "\u26A0\uFE0F  ";
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"--host", "127.0.0.1:9100", "--duration", "2", "--power", "sleep"}, {}},
        {{"--host", "::9100"}, {}},
        {{"--duration", "abc"}, {sign + "--duration abc is not a number of seconds: running until Ctrl+C"}},
        {{"--power", "reboot"}, {sign + "--power reboot is not lock, sleep, restart or shutdown: no power command is sent"}},
        {{"--host", "127.0.0.1:70000"}, {sign + "--host 127.0.0.1:70000: 70000 is not a UDP port (0 to 65535): using 9000"}},
        {{"--host", "box:port"}, {sign + "--host box:port: port is not a UDP port (0 to 65535): using 9000"}},
    };
    for (const auto& [arguments, warnings] : cases)
        EXPECT_EQ(ClientOptions::parse(arguments).warnings, warnings) << arguments.front() << " " << arguments[1];
}

TEST(ClientOptions, TakesAScreenSizeOfExactlyTwoNumbers) {
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"1920x1080", std::pair{1920, 1080}}, {"x1920xx1080x", std::pair{1920, 1080}}, {"1920", std::nullopt},
        {"1920x1080x60", std::nullopt},       {"axb", std::nullopt},                   {"1920xfoox1080", std::pair{1920, 1080}},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(ClientOptions::parseScreen(text), size) << text;
}

// The session's queue may still report a status or a statistics line while the program ends: once
// the summary or the fatal line is out, nothing follows it.
TEST(ClientRun, WritesNothingAfterItsLastWords) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    int captured[2];
    ASSERT_EQ(pipe(captured), 0);
    dup2(captured[1], STDOUT_FILENO);
    ClientRun run(ClientOptions{}, nullptr);
    ClientRun::print("· first frame decoded");
    EXPECT_TRUE(run.reportFatal("the host closed the session"));
    ClientRun::print("  60 fps  20.0 Mbps  e2e 12 ms");
    EXPECT_FALSE(run.reportFatal("again"));
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(captured[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(captured[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    close(captured[0]);
    EXPECT_EQ(out, "· first frame decoded\n✗ the host closed the session\n");
}

TEST(ClientOptions, TakesOnlyTheFourPowerCommandsInLowerCase) {
    const std::pair<const char*, std::optional<PowerCommand>> cases[] = {
        {"lock", PowerCommand::lock},       {"sleep", PowerCommand::sleep}, {"restart", PowerCommand::restart},
        {"shutdown", PowerCommand::shutDown}, {"Lock", std::nullopt},      {"shutDown", std::nullopt},
        {"off", std::nullopt},
    };
    for (const auto& [text, command] : cases) EXPECT_EQ(ClientOptions::parsePower(text), command) << text;
}

// Runs that end before any host is reached -------------------------------------------------------

TEST(Ovclient, EndsAsItsCommandLineSays) {
    const RunCase cases[] = {
        {{"--help", "--version", "--wake", "x"}, "ovclient 0.5.0\n", 0},
        {{}, usageText, 0},
        {{"--help"}, usageText, 0},
        {{"--pin", "1", "-h", "--host", "127.0.0.1"}, usageText, 0},
        {{"--pin", "1", "--headless"}, "Pass --connect <ID> or --host <ip>. See --help.\n", 1},
        {{"--connect", "ABCDE-FGHJK", "--server", "https://exa mple", "--pin", "1"},
         "Cannot resolve address: invalid(\"bad server URL https://exa mple\")\n", 1},
        {{"--connect", "ABCDE-FGHJK", "--server", "", "--pin", "1"}, "Cannot resolve address: resolve(\"\")\n", 1},
        // No --pin and no terminal to ask on: nothing waited for, and the way out told.
        {{"--host", "127.0.0.1:9", "--headless"},
         "No terminal to ask for the PIN on: pass --pin <PIN> (an empty one signs in as a trusted device).\n", 1},
        // A mistyped ID never reaches a server.
        {{"--connect", "ABC", "--pin", "1", "--headless"}, "✗ Host is offline or the ID is wrong.\n", 2},
        // --connect wins over --host.
        {{"--host", "127.0.0.1:9", "--connect", "ABC", "--pin", "1", "--headless"},
         "✗ Host is offline or the ID is wrong.\n", 2},
        {{"--wake", "abcde fghjk"}, "✗ ABCDE-FGHJK has not been reached from this computer yet\n", 2},
    };
    for (const auto& c : cases) {
        ScratchDir home;
        Ovclient run(home, c.arguments);
        std::string arguments;
        for (const auto& a : c.arguments) arguments += " " + a;
        EXPECT_EQ(run.wait(), c.status) << arguments;
        EXPECT_EQ(run.output(), c.output) << arguments;
    }
}

// Against a host ------------------------------------------------------------------------------------

TEST(Ovclient, StreamsForItsDurationAndPrintsTheSummaryOnce) {
    ScratchDir home;
    Ovhost host(home);
    Ovclient run(home, {"--host", host.address, "--id", host.id, "--pin", Ovhost::pin, "--headless", "--duration", "4"});
    EXPECT_EQ(run.wait(), 0);
    const std::string out = run.output();
    EXPECT_NE(out.find("· Path: direct " + host.address + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("· ✓ Connected (direct " + host.address + ", end-to-end encrypted)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not verified"), std::string::npos) << "--id pins the host: " << out;
    EXPECT_EQ(occurrences(out, "· first frame decoded\n"), 1u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n +\\d+ fps +[\\d.]+ Mbps  e2e "))) << out;
    EXPECT_EQ(occurrences(out, "── summary ("), 1u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("── summary \\(direct " + host.address + "\\) ──\n" + summaryLines + "$")))
        << out;
}

TEST(Ovclient, ShowsNoSecretInItsCommandLineAndTakesThePinFromTheEnvironment) {
    ScratchDir home;
    Ovhost host(home);
    {
        Ovclient run(home, {"--host", host.address, "--pin", Ovhost::pin, "--unlock", "hunter2", "--headless", "--duration", "3"});
        // Read once the options are parsed: the path line comes after.
        ASSERT_TRUE(waitUntil([&] { return run.output().find("· Path: ") != std::string::npos; }, 20s)) << run.output();
        const std::string cmdline = fileText("/proc/" + std::to_string(run.process().pid()) + "/cmdline");
        EXPECT_NE(cmdline.find("--headless"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find(Ovhost::pin), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
        EXPECT_EQ(run.wait(), 0) << run.output();
    }
    Ovclient fromEnvironment(home, {"--host", host.address, "--headless", "--duration", "2"},
                             {std::string("ORVANE_PIN=") + Ovhost::pin});
    EXPECT_EQ(fromEnvironment.wait(), 0) << fromEnvironment.output();
    EXPECT_NE(fromEnvironment.output().find("· ✓ Connected (direct " + host.address), std::string::npos)
        << fromEnvironment.output();
}

TEST(Ovclient, SaysARunThatNeverSignedInWasNotConnectedAndFails) {
    ScratchDir home;
    const UDPSocket silent(0); // a port that takes datagrams and never answers
    const std::string address = "127.0.0.1:" + std::to_string(silent.boundPort());
    Ovclient run(home, {"--host", address, "--pin", "1", "--headless", "--duration", "1.5"});
    EXPECT_EQ(run.wait(), 2) << "a run that never signed in did not do what it was asked";
    EXPECT_TRUE(std::regex_search(run.output(), std::regex("^· Path: direct " + address + "\n── summary \\(not connected\\) ──\n" +
                                                           summaryLines + "$")))
        << run.output();
}

TEST(Ovclient, ExitsTwoWhenTheHostDoesNotAnswer) {
    ScratchDir home;
    const UDPSocket silent(0);
    const std::string address = "127.0.0.1:" + std::to_string(silent.boundPort());
    Ovclient run(home, {"--host", address, "--pin", "1", "--headless"});
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.output(), "· Path: direct " + address + "\n✗ Host did not answer the handshake on direct " + address + ".\n");
}

TEST(Ovclient, ExitsTwoOnAWrongPin) {
    ScratchDir home;
    Ovhost host(home);
    Ovclient run(home, {"--host", host.address, "--pin", "135791", "--headless", "--duration", "20"});
    EXPECT_EQ(run.wait(), 2);
    EXPECT_NE(run.output().find("\n✗ Wrong PIN.\n"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("── summary"), std::string::npos) << run.output();
    EXPECT_TRUE(host.logs("✗ wrong PIN from direct 127.0.0.1:")) << host.output();
}

TEST(Ovclient, ExitsTwoWhenTheHostIsNotThePinnedOne) {
    ScratchDir home;
    Ovhost host(home);
    Ovclient run(home, {"--host", host.address, "--id", "00000-00000", "--pin", Ovhost::pin, "--headless"});
    EXPECT_EQ(run.wait(), 2);
    EXPECT_NE(run.output().find("\n✗ Host identity check failed: "), std::string::npos) << run.output();
}

TEST(Ovclient, SignsInWithoutAPinOnceTheHostWasAskedToRememberIt) {
    ScratchDir home;
    Ovhost host(home);
    const std::vector<std::string> direct{"--host", host.address, "--headless"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), direct.begin(), direct.end());
        return more;
    };
    // An empty PIN is a PIN (a device sign-in), not a reason to ask for one.
    Ovclient untrusted(home, with({"--pin", ""}));
    EXPECT_EQ(untrusted.wait(), 2);
    EXPECT_NE(untrusted.output().find("\n✗ This device is not trusted by the host yet: connect once with the PIN and "
                                      "\"Remember\".\n"),
              std::string::npos)
        << untrusted.output();

    Ovclient remembering(home, with({"--pin", Ovhost::pin, "--remember", "--duration", "3"}));
    EXPECT_EQ(remembering.wait(), 0) << remembering.output();
    EXPECT_TRUE(host.logs("★ trusted device added: ")) << host.output();

    Ovclient trusted(home, with({"--pin", "", "--duration", "2"}));
    EXPECT_EQ(trusted.wait(), 0) << trusted.output();
    EXPECT_NE(trusted.output().find("· ✓ Connected (direct "), std::string::npos) << trusted.output();
    EXPECT_TRUE(host.logs(" signed in")) << host.output();
}

TEST(Ovclient, SimulatesLossOfTheVideoThatArrives) {
    ScratchDir home;
    Ovhost host(home);
    Ovclient lossy(home, {"--host", host.address, "--pin", Ovhost::pin, "--headless", "--loss", "10", "--duration", "4"});
    EXPECT_EQ(lossy.wait(), 0);
    EXPECT_TRUE(std::regex_search(lossy.output(), std::regex(" · simulated drops [1-9]\\d*"))) << lossy.output();
    // All video lost: the session still signs in (the PIN's answer is no video), and shows nothing.
    Ovclient blind(home, {"--host", host.address, "--pin", Ovhost::pin, "--headless", "--loss", "100", "--duration", "3"});
    EXPECT_EQ(blind.wait(), 0);
    EXPECT_NE(blind.output().find("· ✓ Connected (direct "), std::string::npos) << blind.output();
    EXPECT_EQ(blind.output().find("first frame decoded"), std::string::npos) << blind.output();
    EXPECT_TRUE(std::regex_search(blind.output(), std::regex(" · simulated drops [1-9]\\d*"))) << blind.output();
}

TEST(Ovclient, PrintsTheSummaryOnCtrlC) {
    ScratchDir home;
    Ovhost host(home);
    Ovclient run(home, {"--host", host.address, "--pin", Ovhost::pin, "--headless"});
    ASSERT_TRUE(waitUntil([&] { return run.output().find("· first frame decoded") != std::string::npos; }, 20s))
        << run.output();
    ::kill(run.process().pid(), SIGINT);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(occurrences(run.output(), "── summary (direct " + host.address + ") ──\n"), 1u) << run.output();
}

// The one-shot actions, each seen where the host shows it --------------------------------------

namespace {

// One run with one action: what the host logs for it, and how the viewer ends.
struct ActionCase {
    std::vector<std::string> arguments;
    std::vector<std::string> hostLines;
    int status;
    std::string viewerLine; // a line the viewer prints, when there is one to look for
};

// Runs each case against one host (a new viewer replaces the one before) and checks it.
void runActions(const ScratchDir& home, Ovhost& host, const std::vector<ActionCase>& cases) {
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--host", host.address, "--pin", Ovhost::pin, "--headless", "--duration", "3"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string named;
        for (const auto& a : c.arguments) named += " " + a;
        Ovclient run(home, arguments);
        EXPECT_EQ(run.wait(), c.status) << named << "\n" << run.output();
        EXPECT_NE(run.output().find("· ✓ Connected (direct "), std::string::npos) << named << "\n" << run.output();
        if (!c.viewerLine.empty()) {
            EXPECT_NE(run.output().find("\n" + c.viewerLine + "\n"), std::string::npos) << named << "\n" << run.output();
        }
        for (const auto& line : c.hostLines) EXPECT_TRUE(host.logs(line)) << named << ": " << line << "\n" << host.output();
    }
}

} // namespace

TEST(Ovclient, SendsAFileThatTheHostSavesInItsDownloads) {
    ScratchDir home;
    Ovhost host(home, {"--allow-input"});
    const auto file = home / "notes for the host.txt";
    std::ofstream(file) << "line one\nline two\n";
    runActions(home, host,
               {{{"--send-file", file.string()},
                 {"⇣ receiving notes for the host.txt (18 bytes)", "✓ saved " + (host.home() / "Downloads/Orvane/notes for the host.txt").string()},
                 0,
                 "· ✓ sent notes for the host.txt"}});
    EXPECT_EQ(fileText(host.home() / "Downloads/Orvane/notes for the host.txt"), "line one\nline two\n");
}

TEST(Ovclient, AsksTheHostToUnlockAndForAVirtualScreen) {
    ScratchDir home;
    Ovhost host(home, {"--allow-input"}, {"ORVANE_TEST_POWER=1"});
    runActions(home, host,
               {
                   // The test hook's screen is never locked.
                   {{"--unlock", "secret"}, {"unlock ignored: the screen is not locked"}, 0, ""},
                   // Without an X display the host has no screen to add.
                   {{"--screen", "1280x720"}, {"✗ the X server refused to create a virtual screen"}, 0, ""},
               });
    EXPECT_EQ(host.output().find("secret"), std::string::npos) << "a password is never logged";
}

TEST(Ovclient, SendsEachPowerCommandAndNothingForAnyOtherWord) {
    ScratchDir home;
    Ovhost host(home, {"--allow-input"}, {"ORVANE_TEST_POWER=1"});
    const std::string goingAway = "✗ The host is going to sleep, restart or shut down.";
    runActions(home, host,
               {
                   {{"--power", "Lock"}, {}, 0, ""},
                   {{"--power", "lock"}, {"⏻ viewer asked: Lock Screen", "power (test hook): /usr/bin/loginctl lock-session"}, 0, ""},
                   {{"--power", "sleep"}, {"⏻ viewer asked: Sleep", "power (test hook): /usr/bin/systemctl suspend"}, 2, goingAway},
                   {{"--power", "restart"}, {"power (test hook): /usr/bin/systemctl reboot"}, 2, goingAway},
                   {{"--power", "shutdown"}, {"power (test hook): /usr/bin/systemctl poweroff"}, 2, goingAway},
               });
    // "Lock" sent nothing: the only lock the host was asked for is the one after it.
    EXPECT_EQ(occurrences(host.output(), "⏻ viewer asked: Lock Screen"), 1u) << host.output();
}

TEST(Ovclient, DoesNotRepeatItsActionsAfterAReconnection) {
    ScratchDir home;
    const std::string port = std::to_string(UDPSocket(0).boundPort());
    const auto file = home / "once.txt";
    std::ofstream(file) << "once\n";
    std::optional<Ovhost> host(std::in_place, home, std::vector<std::string>{"--allow-input", "--port", port});
    Ovclient run(home, {"--host", host->address, "--pin", Ovhost::pin, "--headless", "--send-file", file.string()});
    ASSERT_TRUE(host->logs("✓ saved ")) << host->output() << run.output();

    // The same host (its home, so its key) vanishes and starts again on the same port: the viewer
    // gets back in.
    host->vanish();
    host.reset();
    host.emplace(home, std::vector<std::string>{"--allow-input", "--port", port});
    ASSERT_TRUE(waitUntil([&] { return run.output().find("· ✓ Reconnected (direct ") != std::string::npos; }, 30s))
        << run.output();
    ASSERT_TRUE(host->logs("🔴 REMOTE SESSION ACTIVE")) << host->output();
    ASSERT_TRUE(host->logs("\nhost  ")) << "a statistics line, 2 s into the session: " << host->output();
    EXPECT_EQ(host->output().find("receiving"), std::string::npos) << host->output();
}

TEST(Ovclient, PutsTextOnTheHostsClipboardAndPrintsTheHostsText) {
    Xvfb display;
    ScratchDir home;
    Ovhost host(home, {"--allow-input"}, {"DISPLAY=" + display.display(), "ORVANE_TEST_POWER=1"});
    X11Connection connection(display.display());
    ASSERT_TRUE(connection);
    Pasteboard clipboard(connection);

    Ovclient run(home, {"--host", host.address, "--pin", Ovhost::pin, "--headless", "--clipboard", "from the viewer"});
    ASSERT_TRUE(waitUntil([&] { return clipboard.text() == "from the viewer"; }, 20s)) << run.output() << host.output();

    // Text with a line break and quotes comes back escaped on one line, with its whole size.
    const std::string text = "first line\nsecond \"quoted\" line";
    ASSERT_TRUE(clipboard.setText(text));
    const std::string expected = "· clipboard from host: \"first line\\nsecond \\\"quoted\\\" line\" (31 bytes)\n";
    EXPECT_TRUE(waitUntil([&] {
        clipboard.processEvents(); // we own the text now: the host asks us for it
        return run.output().find(expected) != std::string::npos;
    }, 20s)) << run.output();
}

TEST(Ovclient, ListsTheHostsWindowsAndShowsTheFirstOneItNames) {
    Xvfb display;
    TestXApp app(display.display());
    // The host lists the windows from the top down: the two editors come last, below nine
    // terminals, and the one on top of the other first.
    app.createWindow({0, 300, 300, 200, "Gedit", "other.txt", {}, {}, 1, false, true, {}});
    const auto editor = app.createWindow({300, 0, 300, 200, "Gedit", "notes.txt", {}, {}, 1, false, true, {}});
    for (int i = 0; i < 9; ++i)
        app.createWindow({10 * i, 10 * i, 300, 200, "Term", "shell " + std::to_string(i), {}, {}, 1, false, true, {}});
    ScratchDir home;
    Ovhost host(home, {"--source", "screen"}, {"DISPLAY=" + display.display(), "ORVANE_TEST_POWER=1"});
    Ovclient run(home, {"--host", host.address, "--pin", Ovhost::pin, "--headless", "--window", "gEDIT"});
    ASSERT_TRUE(waitUntil([&] { return run.output().find("· showing ") != std::string::npos; }, 20s)) << run.output();
    const std::string out = run.output();
    // Eight windows printed, all of them searched.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n· host windows: Term – shell 8( \\| Term – shell \\d){7}\n"))) << out;
    EXPECT_NE(out.find("\n· showing Gedit – notes.txt\n"), std::string::npos) << out;
    EXPECT_TRUE(host.logs("showing window " + std::to_string(editor) + " only")) << host.output();
}

// What a host or a server says, printed -------------------------------------------------------

namespace {

// A line that would clear the screen, retitle the terminal and start over with a forged status.
const std::string forged = "\x1B[2J\x1B]0;owned\x07\r\xE2\x80\xAE\xE2\x9C\x93 Connected";
const std::string forgedShown = "\\x1B[2J\\x1B]0;owned\\x07\\x0D\\u{202E}\xE2\x9C\x93 Connected";

} // namespace

TEST(Ovclient, PrintsTheHostsDisplayAndWindowNamesWithNothingThatCanRewriteTheTerminal) {
    ScratchDir home;
    ScriptedHost host;
    Ovclient run(home, {"--host", host.endpoint().description(), "--pin", testHostPin, "--headless", "--window", "app"});
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 20s)) << run.output();
    ASSERT_TRUE(host.sendPacket(Packet::Displays{1, {{1, 800, 600, "Main" + forged}, {2, 640, 480, "Side"}}}));
    ASSERT_TRUE(host.sendPacket(Packet::Windows{{{7, "App" + forged, "Title" + forged}}}));
    ASSERT_TRUE(waitUntil([&] { return run.output().find("· showing ") != std::string::npos; }, 20s)) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("\n· host displays: Main" + forgedShown + " 800x600 (shown), Side 640x480\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n· host windows: App" + forgedShown + " – Title" + forgedShown + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n· showing App" + forgedShown + " – Title" + forgedShown + "\n"), std::string::npos) << out;
    for (const char raw : {'\x1B', '\x07', '\r'}) EXPECT_EQ(out.find(raw), std::string::npos) << int(raw);
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
}

TEST(Ovclient, PrintsAServersErrorCodeAndCloseReasonEscaped) {
    struct Case {
        std::string message;
        std::optional<std::string> closeReason;
        std::string line;
    };
    const Case cases[] = {
        {nlohmann::json{{"type", "error"}, {"code", forged}}.dump(), std::nullopt, "✗ Signaling error: " + forgedShown + "\n"},
        {"", forged, "✗ Signaling closed: " + forgedShown + "\n"},
    };
    for (const auto& c : cases) {
        ScratchDir home;
        RawWebSocketServer server(c.message, c.closeReason);
        Ovclient run(home, {"--connect", "ABCDE-FGHJK", "--server", server.url(), "--pin", "1", "--headless"});
        EXPECT_EQ(run.wait(), 2) << run.output();
        const std::string out = run.output();
        EXPECT_TRUE(out.ends_with(c.line)) << out;
        for (const char raw : {'\x1B', '\x07', '\r'}) EXPECT_EQ(out.find(raw), std::string::npos) << out;
    }
}

// The PIN asked on the terminal ---------------------------------------------------------------

namespace {

// ovclient on a pseudo-terminal of the test's own, its controlling terminal; its output goes to a
// file, the terminal shows only what the program writes to it.
class OnTerminal {
public:
    OnTerminal(const ScratchDir& home, const std::vector<std::string>& arguments) : log_(home / "ovclient-tty.log") {
        std::vector<std::string> argv{OV_OVCLIENT_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("HOME=") && !std::string(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
        env.push_back("HOME=" + (home / "client").string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "client/config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "client/data").string());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        // The test's own hold on the terminal, so that its settings can be read after the program.
        terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~OnTerminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
        if (master_ >= 0) ::close(master_);
    }
    // Whether the terminal echoes what is typed.
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }
    // What the terminal shows, read for up to limit until it holds text.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] {
            char buffer[256];
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 0) == 1) {
                const auto n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
            }
            return screen_.find(text) != std::string::npos;
        }, limit);
    }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
    const std::string& screen() const { return screen_; }
    std::string output() const { return fileText(log_); }
    pid_t pid() const { return pid_; }
    std::optional<int> wait(std::chrono::milliseconds limit) {
        waitUntil([&] {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_.has_value();
        }, limit);
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int master_ = -1;
    int terminal_ = -1;
    std::string screen_;
    std::optional<int> status_;
};

} // namespace

TEST(Ovclient, AsksForThePinOnTheTerminalWithoutEchoingIt) {
    ScratchDir home;
    Ovhost host(home);
    OnTerminal run(home, {"--host", host.address, "--headless"});
    ASSERT_TRUE(run.shows("PIN: ")) << run.screen();
    EXPECT_FALSE(run.echoes());
    run.type(std::string(Ovhost::pin) + "\n");
    ASSERT_TRUE(waitUntil([&] { return run.output().find("· ✓ Connected (direct ") != std::string::npos; }, 20s))
        << run.output();
    EXPECT_EQ(run.screen().find(Ovhost::pin), std::string::npos) << "echoed: " << run.screen();
    EXPECT_TRUE(run.echoes());
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(10s), 0);
}

TEST(Ovclient, PutsTheTerminalsEchoBackWhenInterruptedAtThePrompt) {
    ScratchDir home;
    OnTerminal run(home, {"--host", "127.0.0.1:9", "--headless"});
    ASSERT_TRUE(run.shows("PIN: ")) << run.screen();
    ASSERT_FALSE(run.echoes());
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(10s), 128 + SIGINT);
    EXPECT_TRUE(run.echoes());
}

// Wake-on-LAN ---------------------------------------------------------------------------------

TEST(Ovclient, WakesAHostItReachedBeforeInsideANetworkOfItsOwn) {
    ScratchDir home;
    const Bytes mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    UserDefaults defaults("ovclient", home / "client/config/Orvane");
    ASSERT_TRUE(KnownHosts::save("ABCDE-FGHJK", mac, {0x0A4D00FF}, defaults)); // 10.77.0.255

    // The magic packets go out in a namespace of the test's own, on a veth pair whose two ends are
    // both in it.
    NetworkNamespace ns("ovwake");
    ns.ip("link set lo up");
    ns.ip("link add wake0 type veth peer name wake1");
    ns.ip("addr add 10.77.0.1/24 broadcast 10.77.0.255 dev wake0");
    ns.ip("link set wake1 up");
    ns.ip("link set wake0 up");
    ns.ip("route add default dev wake0");
    const int listener = ns.inside([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(9);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind 9");
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    });

    Ovclient run(home, {"--wake", "abcde-fghjk"}, {}, {"ip", "netns", "exec", ns.name()});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.output(), "wake ABCDE-FGHJK 00:1a:2b:3c:4d:5e: 4 datagrams sent\n");
    // Both broadcasts reach port 9 of this network (a broadcast is also delivered here).
    for (int i = 0; i < 2; ++i) {
        std::uint8_t packet[256];
        const auto n = ::recv(listener, packet, sizeof packet, 0);
        ASSERT_GT(n, 0) << "packet " << i;
        EXPECT_EQ(Bytes(packet, packet + n), WakeOnLAN::magicPacket(mac));
    }
    ::close(listener);
}
