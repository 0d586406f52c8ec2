#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "OVCore/Packet.hpp"

namespace ov {

// The command line of ovclient, read like ovhost's (OVCore/CommandLine.hpp): a value that does not
// parse falls back to the option's default without a message. Only reading happens here; what
// the values name (the server, the address) is looked up by target().
struct ClientOptions {
    bool version = false;   // --version
    bool help = false;      // --help, -h, or no arguments at all
    bool headless = false;  // --headless
    bool noInput = false;   // --no-input
    bool relay = false;     // --relay
    bool remember = false;  // --remember
    std::optional<std::string> wake;     // --wake ID, as typed
    std::optional<std::string> connect;  // --connect ID, as typed; wins over --host
    std::optional<std::string> server;   // --server S
    std::optional<std::string> host;     // --host ADDR[:PORT]
    std::optional<std::string> id;       // --id ID, as typed
    std::optional<std::string> pin;      // --pin P, else ORVANE_PIN when set; none: ask on the terminal
    double lossPercent = 0;              // --loss PCT
    std::optional<std::filesystem::path> downloads;  // --downloads DIR
    std::optional<double> durationSeconds;           // --duration S, when it is a finite number
    // One-shot actions, once connected.
    std::optional<std::filesystem::path> sendFile;   // --send-file PATH
    std::optional<std::string> clipboard;            // --clipboard TEXT
    std::optional<std::string> unlock;               // --unlock PW
    std::optional<std::string> window;               // --window APP
    std::optional<std::pair<int, int>> screen;       // --screen WxH, exactly two numbers
    std::optional<PowerCommand> power;               // --power lock|sleep|restart|shutdown
    // One line for each value that is not taken, saying what is done instead, to print first.
    std::vector<std::string> warnings;

    // The options of a command line (without the program's name).
    static ClientOptions parse(std::span<const std::string> arguments);
    // Overwrites the values of --pin and --unlock in the program's own argv (see
    // CommandLine::blankValues), once the arguments were copied and parsed.
    static void hideSecrets(int argc, char** argv);

    // "WxH": the pieces between "x"s, empty ones dropped, that are integers; a size only when
    // there are exactly two.
    static std::optional<std::pair<int, int>> parseScreen(std::string_view text);
    // "lock", "sleep", "restart", "shutdown", exactly; anything else is none.
    static std::optional<PowerCommand> parsePower(std::string_view text);
};

} // namespace ov
