#include "OVHostKit/HostOptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Fixtures/ScopedEnv.hpp"

using namespace ov;
using namespace ov::test;

namespace {

using Config = HostController::Config;

struct OptionCase {
    std::vector<std::string> arguments;
    std::function<void(const HostOptions&)> check;
};

HostOptions parse(const std::vector<std::string>& arguments) { return HostOptions::parse(arguments); }

const HostController::Synthetic* synthetic(const HostOptions& o) { return std::get_if<HostController::Synthetic>(&o.config.source); }
const HostController::Screen* screen(const HostOptions& o) { return std::get_if<HostController::Screen>(&o.config.source); }

} // namespace

TEST(HostOptions, CommandLinesBuildTheirConfiguration) {
    const OptionCase cases[] = {
        // Defaults.
        {{}, [](const HostOptions& o) {
             EXPECT_EQ(o.config.port, 9000);
             EXPECT_EQ(o.config.fps, 60);
             EXPECT_EQ(o.config.bitrateMbps, 20);
             EXPECT_EQ(o.config.fecGroup, 8);
             EXPECT_EQ(o.config.codec, VideoCodec::hevc);
             EXPECT_FALSE(o.config.allowInput);
             EXPECT_EQ(o.config.pin.size(), 6u);
             EXPECT_EQ(o.config.maxInFlight, 1);
             EXPECT_TRUE(o.config.lowLatencyRC);
             EXPECT_EQ(o.config.identityURL, HostIdentity::defaultURL());
             ASSERT_TRUE(screen(o));
             EXPECT_FALSE(screen(o)->maxWidth);
             EXPECT_TRUE(o.config.mapPort);
             EXPECT_FALSE(o.config.onlyLocalNetwork);
             EXPECT_EQ(o.config.maxWatchers, 0);
             EXPECT_FALSE(o.config.lockWhenSessionEnds);
             EXPECT_FALSE(o.version || o.help || o.invite || o.logInput);
         }},
        // Every option given.
        {{"--port", "9100", "--fps", "30", "--bitrate", "12.5", "--fec", "0", "--codec", "h264", "--allow-input",
          "--pin", "0042", "--max-inflight", "2", "--no-ovrc", "--identity", "/tmp/key", "--source", "synthetic",
          "--size", "1280x720", "--still", "--no-portmap", "--only-lan", "--watchers", "2", "--lock-on-end",
          "--invite", "--log-input"},
         [](const HostOptions& o) {
             EXPECT_EQ(o.config.port, 9100);
             EXPECT_EQ(o.config.fps, 30);
             EXPECT_EQ(o.config.bitrateMbps, 12.5);
             EXPECT_EQ(o.config.fecGroup, 0);
             EXPECT_EQ(o.config.codec, VideoCodec::h264);
             EXPECT_TRUE(o.config.allowInput);
             EXPECT_EQ(o.config.pin, "0042");
             EXPECT_EQ(o.config.maxInFlight, 2);
             EXPECT_FALSE(o.config.lowLatencyRC);
             EXPECT_EQ(o.config.identityURL, "/tmp/key");
             ASSERT_TRUE(synthetic(o));
             EXPECT_EQ(*synthetic(o), (HostController::Synthetic{1280, 720, true}));
             EXPECT_FALSE(o.config.mapPort);
             EXPECT_TRUE(o.config.onlyLocalNetwork);
             EXPECT_EQ(o.config.maxWatchers, 2);
             EXPECT_TRUE(o.config.lockWhenSessionEnds);
             EXPECT_TRUE(o.invite && o.logInput);
         }},
        // Ports: out of range, not a number, given last.
        {{"--port", "70000"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9000); }},
        {{"--port", "abc"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9000); }},
        {{"--port", "-1"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9000); }},
        {{"--port"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9000); }},
        {{"--port", "+9001"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9001); }},
        {{"--port", " 9001"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9000); }},
        {{"--port", "9001", "--port", "9002"}, [](const HostOptions& o) { EXPECT_EQ(o.config.port, 9001); }},
        // Codec: only the exact text.
        {{"--codec", "H264"}, [](const HostOptions& o) { EXPECT_EQ(o.config.codec, VideoCodec::hevc); }},
        // A value option takes the next argument whatever it is; that argument is nothing else.
        {{"--pin", "--allow-input"}, [](const HostOptions& o) {
             EXPECT_EQ(o.config.pin, "--allow-input");
             EXPECT_FALSE(o.config.allowInput);
         }},
        {{"--pin", "--version"}, [](const HostOptions& o) { EXPECT_FALSE(o.version); }},
        {{"--pin", "-h"}, [](const HostOptions& o) { EXPECT_FALSE(o.help); }},
        {{"--server", "--no-server"}, [](const HostOptions& o) { EXPECT_EQ(o.server, "--no-server"); }},
        {{"--allow-input", "--pin"}, [](const HostOptions& o) {
             EXPECT_TRUE(o.config.allowInput);
             EXPECT_EQ(o.config.pin.size(), 6u);
         }},
        // Out-of-range values count as not parsing.
        {{"--fps", "0"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fps, 60); }},
        {{"--fps", "-30"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fps, 60); }},
        {{"--fps", "1"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fps, 1); }},
        {{"--bitrate", "0"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--bitrate", "-3"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--bitrate", "inf"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--bitrate", "nan"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--bitrate", "1e400"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--bitrate", "8"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 8); }},
        {{"--bitrate", "2.5x"}, [](const HostOptions& o) { EXPECT_EQ(o.config.bitrateMbps, 20); }},
        {{"--max-inflight", "0"}, [](const HostOptions& o) { EXPECT_EQ(o.config.maxInFlight, 1); }},
        {{"--max-inflight", "3"}, [](const HostOptions& o) { EXPECT_EQ(o.config.maxInFlight, 3); }},
        {{"--max-width", "15"}, [](const HostOptions& o) { EXPECT_FALSE(screen(o)->maxWidth); }},
        {{"--max-width", "16"}, [](const HostOptions& o) { EXPECT_EQ(screen(o)->maxWidth, 16); }},
        {{"--max-width", "wide"}, [](const HostOptions& o) { EXPECT_FALSE(screen(o)->maxWidth); }},
        {{"--fec", "256"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fecGroup, 8); }},
        {{"--fec", "-1"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fecGroup, 8); }},
        {{"--fec", "255"}, [](const HostOptions& o) { EXPECT_EQ(o.config.fecGroup, 255); }},
        // Watchers are clamped.
        {{"--watchers", "7"}, [](const HostOptions& o) { EXPECT_EQ(o.config.maxWatchers, 3); }},
        {{"--watchers", "-2"}, [](const HostOptions& o) { EXPECT_EQ(o.config.maxWatchers, 0); }},
        {{"--watchers", "many"}, [](const HostOptions& o) { EXPECT_EQ(o.config.maxWatchers, 0); }},
        // The synthetic source's options count only for it, and the screen's only for the screen.
        {{"--size", "640x480", "--still", "--max-width", "800"}, [](const HostOptions& o) {
             ASSERT_TRUE(screen(o));
             EXPECT_EQ(screen(o)->maxWidth, 800);
         }},
        {{"--source", "Synthetic"}, [](const HostOptions& o) { EXPECT_TRUE(screen(o)); }},
        {{"--source", "synthetic"}, [](const HostOptions& o) {
             EXPECT_EQ(*synthetic(o), (HostController::Synthetic{1920, 1080, false}));
         }},
        // Flags.
        {{"--version", "--help"}, [](const HostOptions& o) { EXPECT_TRUE(o.version && o.help); }},
        {{"-h"}, [](const HostOptions& o) { EXPECT_TRUE(o.help); }},
        {{"--unknown", "x", "--no-ovrc"}, [](const HostOptions& o) { EXPECT_FALSE(o.config.lowLatencyRC); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        c.check(parse(c.arguments));
    }
}

struct SizeCase {
    const char* text;
    std::int64_t width;
    std::int64_t height;
};
constexpr SizeCase sizeCases[] = {
    {"1280x720", 1280, 720}, {"800", 800, 1080},     {"x720", 720, 1080},     {"abc", 1920, 1080},
    {"", 1920, 1080},        {"640x480x3", 640, 480}, {"640xx480", 640, 480},  {"axbx300x200", 300, 200},
    {"15x720", 1920, 1080},  {"16x16", 16, 16},       {"8192x8192", 8192, 8192}, {"8193x720", 1920, 1080},
    {"1280x-720", 1920, 1080}, {"0x0", 1920, 1080},   {"9000", 1920, 1080},
};

TEST(HostOptions, SizesParseLikeTheCommandLineAndStayInRange) {
    for (const auto& c : sizeCases) {
        auto [width, height] = HostOptions::parseSize(c.text);
        EXPECT_EQ(width, c.width) << c.text;
        EXPECT_EQ(height, c.height) << c.text;
    }
}

TEST(HostOptions, NumbersMustBeWhole) {
    EXPECT_EQ(HostOptions::parseInteger("-12"), -12);
    EXPECT_EQ(HostOptions::parseInteger("+12"), 12);
    for (const char* text : {"", "+", "-", "+-1", "1.0", "1e3", "0x10", " 1", "1 ", "99999999999999999999"})
        EXPECT_FALSE(HostOptions::parseInteger(text)) << text;
    EXPECT_EQ(HostOptions::parseDecimal("12.5"), 12.5);
    EXPECT_EQ(HostOptions::parseDecimal("+1e1"), 10);
    for (const char* text : {"", "1.5.", "1,5", " 2", "0x1p3"}) EXPECT_FALSE(HostOptions::parseDecimal(text)) << text;
}

TEST(HostOptions, TheServerComesFromTheOptionThenTheEnvironmentThenTheBuiltInService) {
    {
        ScopedEnv server("ORVANE_SERVER", std::nullopt);
        EXPECT_EQ(parse({}).server, std::string(builtInSignalServer));
        EXPECT_EQ(parse({"--server", "wss://signal.test"}).server, "wss://signal.test");
        EXPECT_FALSE(parse({"--server", "wss://signal.test", "--no-server"}).server);
        EXPECT_FALSE(parse({"--no-server"}).backend());
        EXPECT_FALSE(parse({"--server", ""}).backend());
        auto backend = parse({"--server", "udp://127.0.0.1:4000"}).backend();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->description(), "udp://127.0.0.1:4000");
        EXPECT_THROW(parse({"--server", "https://exa mple"}).backend(), OVError);
    }
    {
        ScopedEnv server("ORVANE_SERVER", std::string());
        EXPECT_EQ(parse({}).server, "");
        EXPECT_FALSE(parse({}).backend());
    }
    {
        ScopedEnv server("ORVANE_SERVER", std::string("ws://127.0.0.1:8080"));
        EXPECT_EQ(parse({}).server, "ws://127.0.0.1:8080");
    }
}

TEST(HostOptions, ThePinComesFromTheOptionThenTheEnvironmentThenChance) {
    {
        ScopedEnv pin("ORVANE_PIN", std::nullopt);
        EXPECT_EQ(parse({}).config.pin.size(), 6u);
    }
    {
        ScopedEnv pin("ORVANE_PIN", std::string("8675309"));
        EXPECT_EQ(parse({}).config.pin, "8675309");
        EXPECT_EQ(parse({"--pin", "1234"}).config.pin, "1234");
    }
    {
        // Set but empty: no PIN signs in, as in the app.
        ScopedEnv pin("ORVANE_PIN", std::string());
        EXPECT_EQ(parse({}).config.pin, "");
    }
}

TEST(HostOptions, HidesOnlyThePinFromTheProcessesCommandLine) {
    std::vector<std::string> strings{"ovhost", "--pin", "314159", "--identity", "key", "--port", "9000"};
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    HostOptions::hideSecrets(static_cast<int>(strings.size()), argv.data());
    EXPECT_STREQ(argv[2], "xxxxxx");
    EXPECT_STREQ(argv[4], "key");
    EXPECT_STREQ(argv[6], "9000");
}

TEST(HostOptions, ARelativeKeyFileIsTakenFromTheCurrentFolder) {
    auto options = parse({"--identity", "keys/host.key"});
    EXPECT_EQ(options.config.identityURL, std::filesystem::current_path() / "keys/host.key");
}

// Each value that is not taken, and each argument that is not an option, is named by one line
// that says what is used instead; a command line of good values gives none.
TEST(HostOptions, IgnoredValuesAndUnknownArgumentsAreNamedWithWhatIsUsedInstead) {
    struct WarningCase {
        std::vector<std::string> arguments;
        std::vector<std::string> warnings;
    };
    const std::string sign = "\u26A0\uFE0F  ";
    const WarningCase cases[] = {
        {{"--port", "9100", "--fps", "30", "--codec", "hevc", "--source", "synthetic", "--size", "800", "--watchers", "3"}, {}},
        {{"--port", "70000"}, {sign + "--port 70000 is not a UDP port (0 to 65535): using 9000"}},
        {{"--port", "abc"}, {sign + "--port abc is not a UDP port (0 to 65535): using 9000"}},
        {{"--port"}, {sign + "--port has no value: using 9000"}},
        {{"--fps", "0"}, {sign + "--fps 0 is not a frame rate of 1 or more: using 60"}},
        {{"--bitrate", "fast"}, {sign + "--bitrate fast is not a number of Mbps above 0: using 20.0 Mbps"}},
        {{"--fec", "300"}, {sign + "--fec 300 is not a group of 0 to 255 packets: using 8"}},
        {{"--codec", "H264"}, {sign + "--codec H264 is not h264 or hevc: using hevc"}},
        {{"--source", "camera"}, {sign + "--source camera is not screen or synthetic: using screen"}},
        {{"--source", "synthetic", "--size", "abc"}, {sign + "--size abc is not a size from 16x16 to 8192x8192: using 1920x1080"}},
        {{"--max-inflight", "0"}, {sign + "--max-inflight 0 is not a count of 1 or more: using 1"}},
        {{"--max-width", "8"}, {sign + "--max-width 8 is not a width of 16 or more: using the full width"}},
        {{"--watchers", "7"}, {sign + "--watchers 7 is not a count from 0 to 3: using 3"}},
        {{"--watchers", "-2"}, {sign + "--watchers -2 is not a count from 0 to 3: using 0"}},
        {{"--watchers", "many"}, {sign + "--watchers many is not a count from 0 to 3: using 0"}},
        {{"--alow-input", "extra"},
         {sign + "--alow-input is not an option of ovhost: ignored (see --help)",
          sign + "extra is not an option of ovhost: ignored (see --help)"}},
        // A value that looks like an option is only that value.
        {{"--pin", "--allow-input"}, {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        EXPECT_EQ(parse(c.arguments).warnings, c.warnings) << line;
    }
}
