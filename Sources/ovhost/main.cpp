// ovhost: makes this machine a host from a terminal. It reads its options, starts the host engine,
// prints a banner with the host ID and PIN and then serves until Ctrl+C. Everything else it prints
// is the engine's own log and the statistics lines.
//
// Test hook: with ORVANE_TEST_POWER set (to anything), a viewer's power commands, the screen lock
// and the display's power are only logged ("power (test hook): /usr/bin/systemctl suspend"),
// never carried out; the screen reads as unlocked and no inhibitor is taken. Tests of the tools
// use it so that nothing ever sleeps, restarts or shuts down the machine they run on.

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "OVCore/AppVersion.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Text.hpp"
#include "OVHostKit/AccessList.hpp"
#include "OVHostKit/HostController.hpp"
#include "OVHostKit/HostOptions.hpp"
#include "OVHostKit/Power.hpp"
#include "OVHostKit/ScreenSource.hpp"
#include "OVHostKit/XTestInjector.hpp"

using namespace ov;

namespace {

constexpr std::uint64_t exitDelayNs = 300'000'000;
constexpr double invitationHours = 24;

void print(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Blanks after text up to `width` characters, or text cut to them.
std::string fit(std::string_view text, std::size_t width) {
    std::string fitted(Text::firstCharacters(text, width));
    const std::size_t count = Text::characterCount(fitted);
    if (count < width) fitted.append(width - count, ' ');
    return fitted;
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// The shortest decimal that reads back as the same number, always with a fractional part
// (20 -> "20.0", 12.5 -> "12.5").
template <class Number>
std::string shortest(Number value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string written(text, end);
    if (written.find_first_of(".eEn") == std::string::npos) written += ".0";
    return written;
}

// A viewer's text in quotes, fit for the terminal.
std::string quoted(const std::string& text) { return "\"" + Text::loggable(text) + "\""; }
std::string yesNo(bool value) { return value ? "true" : "false"; }

// The event kind's name with its labelled values: mouseMove(x: 0.5, y: 0.25).
std::string describe(const InputEvent& event) {
    struct Describe {
        std::string operator()(const InputEvent::MouseMove& e) const {
            return "mouseMove(x: " + shortest(e.x) + ", y: " + shortest(e.y) + ")";
        }
        std::string operator()(const InputEvent::MouseButton& e) const {
            return "mouseButton(button: " + std::to_string(e.button) + ", down: " + yesNo(e.down) +
                   ", x: " + shortest(e.x) + ", y: " + shortest(e.y) + ")";
        }
        std::string operator()(const InputEvent::Scroll& e) const {
            return "scroll(dx: " + shortest(e.dx) + ", dy: " + shortest(e.dy) + ")";
        }
        std::string operator()(const InputEvent::Key& e) const {
            return "key(code: " + std::to_string(e.code) + ", down: " + yesNo(e.down) +
                   ", flags: " + std::to_string(e.flags) + ")";
        }
        std::string operator()(const InputEvent::Text& e) const { return "text(text: " + quoted(e.text) + ")"; }
    };
    return std::visit(Describe{}, event.value);
}

// "2026-12-28 17:00:00 +0000" for seconds since 2001-01-01 00:00:00 UTC.
std::string dateText(double referenceSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(referenceSeconds + AccessList::referenceDateOffsetSeconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// The power controls of ORVANE_TEST_POWER: every change is a log line and nothing else.
class LoggedPower : public Power::System {
public:
    ProgramResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        std::string line = "power (test hook):";
        for (const auto& argument : argv) line += " " + argument;
        print(line);
        ProgramResult result;
        result.started = true;
        result.exitStatus = 0;
        return result;
    }
    std::string session() override { return {}; }
    std::optional<bool> lockedHint() override { return std::nullopt; }
    bool setDisplayPower(bool on) override {
        print(std::string("power (test hook): display ") + (on ? "on" : "off"));
        return true;
    }
    InhibitorLock inhibit(const std::string&, const std::string&, const std::string&) override { return {}; }
    void pause(std::chrono::milliseconds) override {}
};

void printUsage() {
    std::fputs("ovhost — Orvane Remote host\n"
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
               "  --log-input       print every input event received (works without --allow-input)\n",
               stdout);
}

// codec: what the usual viewer, which takes both codecs, is streamed. lastLine: what follows the
// server line, if anything.
void printBanner(const HostController& host, const HostController::Config& config, VideoCodec codec,
                 const std::string& lastLine) {
    std::string block;
    block += "╭" + repeat("─", 45) + "╮\n";
    block += "│  Orvane host " + fit(ovAppVersion, 31) + "│\n";
    block += "│  ID   " + fit(HostIdentity::format(host.identity().id()), 38) + "│\n";
    block += "│  PIN  " + fit(config.pin, 38) + "│\n";
    block += "╰" + repeat("─", 45) + "╯\n";
    block += "UDP :" + std::to_string(host.port()) + "  " + (codec == VideoCodec::h264 ? "H.264" : "HEVC") + " " +
             shortest(config.bitrateMbps) + " Mbps @" + std::to_string(config.fps) + "  FEC 1/" +
             std::to_string(config.fecGroup) + "  input: " + (config.allowInput ? "on" : "off") + "\n";
    block += "server: " + (config.backend ? config.backend->description()
                                          : std::string("none (LAN/VPN only: clients use --host <this-ip>)")) + "\n";
    if (!lastLine.empty()) block += lastLine + "\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    HostOptions options = HostOptions::parse(arguments);
    HostOptions::hideSecrets(argc, argv);

    if (options.version) {
        print("ovhost " + std::string(ovAppVersion));
        return 0;
    }
    if (options.help) {
        printUsage();
        return 0;
    }

    if (std::getenv("ORVANE_TEST_POWER")) Power::replaceSystem(std::make_shared<LoggedPower>());

    HostController::Config config = options.config;
    try {
        config.backend = options.backend();
    } catch (const std::exception& error) {
        print("Cannot use server " + *options.server + ": " + error.what());
        return 1;
    }

    for (const auto& warning : options.warnings) print(warning);

    if (config.allowInput && !XTestInjector::checkPermission())
        print("⚠️  XTest input unavailable (no X display with the XTest extension): input will be ignored.");

    std::shared_ptr<HostController> host;
    try {
        host = HostController::make(config);
    } catch (const std::exception& error) {
        print("Cannot start host: " + std::string(error.what()));
        return 1;
    }

    host->onStats = [](const std::string& line) { print(line); };
    if (options.invite) {
        const AccessList::Invite invite = host->access()->newInvite(invitationHours);
        print("guest invitation code: " + invite.code + " (once, until " + dateText(invite.expiresSeconds) + ")");
    }
    if (options.logInput) host->onInputEvent = [](const InputEvent& event) { print("input: " + describe(event)); };

    host->start();
    // Decided once, by the probe the pipelines use: without a hardware HEVC encoder the usual
    // viewer is streamed H.264.
    VideoCodec codec = config.codec;
    if (codec == VideoCodec::hevc && !HostController::probeHardwareHEVC()) codec = VideoCodec::h264;
    std::string lastLine;
    if (std::holds_alternative<HostController::Screen>(config.source)) {
        const char* display = std::getenv("DISPLAY");
        if (ScreenSource::mainDisplayID()) lastLine = "Screen capture starts when a client is authenticated.";
        else if (!display || !*display)
            lastLine = "⚠️  No X display to capture (DISPLAY is not set): viewers that connect are told screen capture "
                       "is unavailable. --source synthetic streams a test picture instead.";
        else
            lastLine = std::string("⚠️  No X display to capture (cannot open DISPLAY=") + display +
                       "): viewers that connect are told screen capture is unavailable. --source synthetic streams a "
                       "test picture instead.";
    }
    printBanner(*host, config, codec, lastLine);

    // Ctrl+C, kill, a service manager's stop and a closed terminal reach the main queue, never the
    // default action: end the session with its goodbye, remove the port mapping, and leave once
    // the goodbyes had time to go out.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_IGN);
    SerialQueue& mainQueue = SerialQueue::main();
    boost::asio::signal_set interrupt(mainQueue.context(), SIGINT, SIGTERM, SIGHUP);
    interrupt.async_wait([host, &mainQueue](const boost::system::error_code& error, int) {
        if (error) return;
        host->shutdown();
        mainQueue.after(exitDelayNs, [] {
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    mainQueue.run();
    return 0;
}
