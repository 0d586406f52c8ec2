#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OVCore/SignalBackend.hpp"
#include "OVHostKit/HostController.hpp"

namespace ov {

// The command line of ovhost, read the way both command-line tools read theirs: a flag is on when
// an argument equals it; a value option takes the argument after its first occurrence (an option
// given last has no value); a value that does not parse, or is out of the option's range, counts
// as absent and the option's default applies; unknown arguments are ignored. Each of these is
// named by one line of warnings, which says what is used instead.
// An argument taken as an option's value is only that value: "--pin --allow-input" sets the PIN
// "--allow-input" and leaves input off.
struct HostOptions {
    bool version = false;    // --version
    bool help = false;       // --help, -h
    bool invite = false;     // --invite
    bool logInput = false;   // --log-input
    // The signaling server's text (--server, else ORVANE_SERVER when set, else the built-in
    // service); none with --no-server. An empty text means no backend as well.
    std::optional<std::string> server;
    // Everything but the backend, which backend() gives.
    HostController::Config config;
    // One line for each value ignored and each argument not understood, in the order of the
    // options, for the program to print before it starts.
    std::vector<std::string> warnings;

    // The options of a command line (without the program's name). The PIN is --pin's, else
    // ORVANE_PIN's when that is set (even to an empty text), else a random one.
    static HostOptions parse(std::span<const std::string> arguments);
    // Overwrites the value of --pin in the program's own argv (see CommandLine::blankValues),
    // once the arguments were copied and parsed.
    static void hideSecrets(int argc, char** argv);
    // The backend that `server` names, none for no text or an empty one. Throws what
    // SignalBackend::parse throws for a text it cannot use.
    std::optional<SignalBackend> backend() const;

    // The pieces of the rules, apart for the tests.
    // A complete decimal integer with an optional sign, nothing else.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    // A complete decimal floating-point number.
    static std::optional<double> parseDecimal(std::string_view text);
    // "WxH": the pieces between "x"s that are integers, in order; one number n is n x 1080, none
    // (or a size below 16 x 16 or above 8192 on a side) is 1920 x 1080.
    static std::pair<std::int64_t, std::int64_t> parseSize(std::string_view text);

    static constexpr std::int64_t minPictureSide = 16;
    static constexpr std::int64_t maxPictureSide = 8192;
    static constexpr std::int64_t maxFecGroup = 255;
    static constexpr std::int64_t maxWatchers = 3;
};

} // namespace ov
