// ovclient: a viewer in a terminal. It connects to one host, by its ID through a signaling server
// or directly by address, prints the session's statuses, runs the one-shot actions it was given
// once connected, and prints the latency summary when it ends: on Ctrl+C, after --duration (with
// status 2 when it never signed in), or with status 2 when the session fails. It can also wake a host it reached before, and exit.

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/AppVersion.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/KnownHosts.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/WakeOnLAN.hpp"
#include "ovclient/ClientOptions.hpp"
#include "ovclient/ClientRun.hpp"
#include "ovclient/PinPrompt.hpp"
#include "ovclient/WindowMode.hpp"

using namespace ov;

namespace {

constexpr std::uint16_t defaultHostPort = 9000;
constexpr std::size_t clipboardShownCharacters = 80;
constexpr std::size_t windowsShown = 8;

void print(const std::string& text) { ClientRun::print(text); }

void printUsage() {
    std::fputs("ovclient — Orvane Remote client\n"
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
               "  --downloads DIR   save files the host sends here; prints clipboard text received from the host\n",
               stdout);
}

// Text as a quoted literal on one line: in double quotes, with quotes, backslashes and control
// characters (and the characters that could end or rewrite a terminal line) escaped.
std::string quotedLiteral(std::string_view text) {
    const std::string valid = Text::decodeLenient(Text::bytes(text));
    std::string literal = "\"";
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view piece(valid.data() + i, std::min(length, valid.size() - i));
        i += piece.size();
        std::uint32_t scalar = lead;
        if (length > 1) {
            scalar = lead & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < piece.size(); ++k) scalar = scalar << 6 | (piece[k] & 0x3F);
        }
        switch (scalar) {
        case '\0': literal += "\\0"; continue;
        case '\t': literal += "\\t"; continue;
        case '\n': literal += "\\n"; continue;
        case '\r': literal += "\\r"; continue;
        case '"': literal += "\\\""; continue;
        case '\'': literal += "\\'"; continue;
        case '\\': literal += "\\\\"; continue;
        default: break;
        }
        const bool control = scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0) || scalar == 0x2028 ||
                             scalar == 0x2029 || (scalar >= 0x202A && scalar <= 0x202E) ||
                             (scalar >= 0x2066 && scalar <= 0x2069);
        if (control) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(scalar));
            literal += escaped;
        } else {
            literal += piece;
        }
    }
    return literal + "\"";
}

// A window as the host names it, fit for the terminal.
std::string windowText(const WindowInfo& window) { return Text::loggable(window.app) + " – " + Text::loggable(window.title); }

// Whether name contains part, whatever the case of either.
bool containsIgnoringCase(std::string_view name, std::string_view part) {
    return Text::upper(Text::decodeLenient(Text::bytes(name))).find(Text::upper(Text::decodeLenient(Text::bytes(part)))) !=
           std::string::npos;
}

int wake(const std::string& typed) {
    const std::string id = HostIdentity::format(HostIdentity::normalize(typed));
    const auto info = KnownHosts::wakeInfo(id);
    if (!info) {
        print("✗ " + id + " has not been reached from this computer yet");
        return 2;
    }
    const int sent = WakeOnLAN::wake(info->mac, info->broadcasts);
    print("wake " + id + " " + WakeOnLAN::format(info->mac) + ": " + std::to_string(sent) + " datagrams sent");
    return 0;
}

// The target the options name; throws what the server text or the address throws.
std::optional<ClientSession::Target> target(const ClientOptions& options) {
    if (options.connect) {
        const std::string server = options.server ? *options.server : defaultSignalServer();
        return ClientSession::Target::byID(SignalBackend::parse(server), HostIdentity::normalize(*options.connect));
    }
    if (options.host) {
        std::optional<std::string> expected;
        if (options.id) expected = HostIdentity::normalize(*options.id);
        return ClientSession::Target::direct(resolveEndpoint(*options.host, defaultHostPort), expected);
    }
    return std::nullopt;
}

// The callbacks of both modes. Each runs on the session's queue and prints one line.
void setCallbacks(ClientRun& run) {
    const ClientOptions& options = run.options();
    ClientSession& session = *run.session();
    std::weak_ptr<ClientSession> weak = run.session();

    // Statuses carry texts from the host and the servers (error codes, close reasons, file names).
    session.onStatus = [](const std::string& status) { print("· " + Text::loggable(status)); };
    session.onClipboardText = [](const std::string& text) {
        print("· clipboard from host: " + quotedLiteral(Text::firstCharacters(text, clipboardShownCharacters)) + " (" +
              std::to_string(text.size()) + " bytes)");
    };
    session.onFileReceived = [](const std::filesystem::path& file) { print("· file from host saved: " + Text::loggable(file.string())); };
    session.onWindows = [weak, app = options.window](const std::vector<WindowInfo>& windows) {
        std::string line = "· host windows: ";
        for (std::size_t i = 0; i < windows.size() && i < windowsShown; ++i)
            line += (i ? " | " : "") + windowText(windows[i]);
        print(line);
        if (!app) return;
        for (const auto& window : windows) {
            if (!containsIgnoringCase(window.app, *app)) continue;
            print("· showing " + windowText(window));
            if (auto session = weak.lock()) session->selectWindow(window.id);
            return;
        }
    };
    session.onHostLocked = [](bool locked) { print(std::string("· host screen ") + (locked ? "locked" : "unlocked")); };
    session.onDisplays = [](const std::vector<DisplayInfo>& displays, std::uint32_t current) {
        std::string line = "· host displays: ";
        for (std::size_t i = 0; i < displays.size(); ++i) {
            const auto& d = displays[i];
            line += (i ? ", " : "") + Text::loggable(d.name) + " " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                    (d.id == current ? " (shown)" : "");
        }
        print(line);
    };
    // The one-shot actions, on the first sign-in only: a reconnection does not repeat them.
    session.onConnected = [weak, options, &run, done = false](const PeerPath&) mutable {
        run.signedIn();
        auto session = weak.lock();
        if (done || !session) return;
        done = true;
        if (options.sendFile) session->sendFile(*options.sendFile);
        if (options.clipboard) session->sendClipboardText(*options.clipboard);
        if (options.unlock) session->unlock(*options.unlock);
        if (options.window) session->requestWindows();
        if (options.screen) session->requestScreen(options.screen->first, options.screen->second);
        if (options.power) session->sendPower(*options.power);
    };
    session.onFatal = [&run](const std::string& message) {
        if (run.reportFatal(message)) ClientRun::exitNow(2);
    };
}

// Headless mode: frames are decoded and counted as shown at once, the statistics lines printed.
int runHeadless(ClientRun& run) {
    ClientSession& session = *run.session();
    session.onStats = [](const std::string& line) { print(line); };
    session.onFrame = [first = true](std::shared_ptr<const DecodedImage>, ClientSession::Displayed displayed) mutable {
        displayed(OVClock::nowNs());
        if (!first) return;
        first = false;
        print("· first frame decoded");
    };
    session.start();
    SerialQueue::main().run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const ClientOptions options = ClientOptions::parse(arguments);
    ClientOptions::hideSecrets(argc, argv);

    if (options.version) {
        print("ovclient " + std::string(ovAppVersion));
        return 0;
    }
    if (options.help) {
        printUsage();
        return 0;
    }
    for (const auto& warning : options.warnings) print(warning);
    if (options.wake) return wake(*options.wake);

    std::optional<ClientSession::Target> chosen;
    try {
        chosen = target(options);
    } catch (const std::exception& error) {
        print("Cannot resolve address: " + std::string(error.what()));
        return 1;
    }
    if (!chosen) {
        print("Pass --connect <ID> or --host <ip>. See --help.");
        return 1;
    }

    std::optional<std::string> pin = options.pin;
    if (!pin) pin = PinPrompt::read("PIN: ");
    if (!pin) {
        print("No terminal to ask for the PIN on: pass --pin <PIN> (an empty one signs in as a trusted device).");
        return 1;
    }

    std::shared_ptr<ClientSession> session;
    try {
        session = ClientSession::make(*chosen, *pin, options.relay, options.lossPercent);
    } catch (const std::exception& error) {
        print("Cannot start the session: " + std::string(error.what()));
        return 1;
    }
    session->rememberDevice = options.remember;
    ClientRun run(options, session);
    setCallbacks(run);
    session->downloadsDirectory = options.downloads;

    SerialQueue& mainQueue = SerialQueue::main();
    if (options.durationSeconds) {
        const double ns = std::min(*options.durationSeconds * 1e9, 1e18);
        mainQueue.after(static_cast<std::uint64_t>(ns), [&run] { run.endAfterDuration(); });
    }
    // Ctrl+C reaches the main queue, never the default action.
    std::signal(SIGINT, SIG_IGN);
    boost::asio::signal_set interrupt(mainQueue.context(), SIGINT);
    interrupt.async_wait([&run](const boost::system::error_code& error, int) {
        if (!error) run.endWithSummary();
    });

    // Without a display the stream is only decoded, as with --headless.
    if (!options.headless && WindowMode::available()) return WindowMode::run(run);
    return runHeadless(run);
}
