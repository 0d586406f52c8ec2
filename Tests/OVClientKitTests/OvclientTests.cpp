// ovclient run as a user would, against a real ovhost: both in a home of the test's own, the host
// never registering anywhere or asking a router (--no-server, --no-portmap) and streaming its
// synthetic picture, every output read from a file.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/UDPSocket.hpp"
#include "ovclient/ClientOptions.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

// The environment of a program of the test: a home of its own, no X display, no signaling server
// that could be real.
std::vector<std::string> homeEnvironment(const std::filesystem::path& home, std::vector<std::string> more = {}) {
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "DISPLAY",
                                 "ORVANE_SERVER=ws://127.0.0.1:9",
                                 "ORVANE_TURN_HOST=127.0.0.1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// One run of ovclient; its output is the whole log (standard output and error).
class Ovclient {
public:
    Ovclient(const ScratchDir& home, const std::vector<std::string>& arguments, std::vector<std::string> env = {},
             std::vector<std::string> prefix = {})
        : log_(home / ("ovclient-" + std::to_string(++runs_) + ".log")) {
        std::vector<std::string> argv = prefix;
        argv.push_back(OV_OVCLIENT_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_.emplace(argv, log_, homeEnvironment(home.path() / "client", std::move(env)), true);
    }
    std::optional<int> wait(std::chrono::milliseconds limit = 30s) { return process_->wait(limit); }
    std::string output() const { return fileText(log_); }
    ChildProcess& process() { return *process_; }

private:
    static inline int runs_ = 0;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
};

// An ovhost on a free loopback port, running until the object goes.
class Ovhost {
public:
    explicit Ovhost(const ScratchDir& home, std::vector<std::string> arguments = {}, std::vector<std::string> env = {})
        : home_(home.path() / "host"), log_(home / "ovhost.log") {
        std::vector<std::string> argv{OV_OVHOST_PATH, "--no-server", "--no-portmap", "--source", "synthetic",
                                      "--size",       "320x240",     "--pin",        pin,     "--port",
                                      std::to_string(UDPSocket(0).boundPort())};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_.emplace(argv, log_, homeEnvironment(home_, std::move(env)), true);
        process_->waitUntilAnswering([&] { return output().find("Screen capture starts when") != std::string::npos; },
                                     "ovhost's banner", 30s);
        std::smatch match;
        const std::string banner = output();
        if (std::regex_search(banner, match, std::regex("\nUDP :(\\d+) "))) address = "127.0.0.1:" + match[1].str();
        if (std::regex_search(banner, match, std::regex("│  ID   ([0-9A-Z]{5}-[0-9A-Z]{5})"))) id = match[1];
    }

    static constexpr const char* pin = "246810";
    std::string address;
    std::string id;
    const std::filesystem::path& home() const { return home_; }
    std::string output() const { return fileText(log_); }
    // Waits until the host's output holds text.
    bool logs(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }

private:
    std::filesystem::path home_;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
};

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
    "  --pin P           session PIN (asked interactively when omitted)\n"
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

TEST(ClientOptions, TakesAScreenSizeOfExactlyTwoNumbers) {
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"1920x1080", std::pair{1920, 1080}}, {"x1920xx1080x", std::pair{1920, 1080}}, {"1920", std::nullopt},
        {"1920x1080x60", std::nullopt},       {"axb", std::nullopt},                   {"1920xfoox1080", std::pair{1920, 1080}},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(ClientOptions::parseScreen(text), size) << text;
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
        // No --pin and no terminal to ask on: nothing printed, nothing waited for.
        {{"--host", "127.0.0.1:9", "--headless"}, "", 1},
        // A mistyped ID never reaches a server.
        {{"--connect", "ABC", "--pin", "1", "--headless"}, "✗ Host is offline or the ID is wrong.\n", 2},
        {{"--wake", "abcde fghjk"}, "✗ ABCDE-FGHJK has not been reached from this Mac yet\n", 2},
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

TEST(Ovclient, SaysARunThatNeverSignedInWasNotConnected) {
    ScratchDir home;
    const UDPSocket silent(0); // a port that takes datagrams and never answers
    const std::string address = "127.0.0.1:" + std::to_string(silent.boundPort());
    Ovclient run(home, {"--host", address, "--pin", "1", "--headless", "--duration", "1.5"});
    EXPECT_EQ(run.wait(), 0);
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
