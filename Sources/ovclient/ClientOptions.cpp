#include "ovclient/ClientOptions.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "OVCore/CommandLine.hpp"

namespace ov {

namespace {

// A path as given, made absolute against the working folder (an empty text stays empty).
std::filesystem::path absolute(const std::string& text) {
    if (text.empty()) return {};
    return std::filesystem::absolute(text);
}

// Options that take the argument after them.
const std::set<std::string_view> valueOptions = {
    "--wake",      "--connect",   "--server", "--host",   "--id",     "--pin",    "--loss",  "--downloads",
    "--duration",  "--send-file", "--clipboard", "--unlock", "--window", "--screen", "--power",
};

} // namespace

std::optional<std::pair<int, int>> ClientOptions::parseScreen(std::string_view text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('x', start), text.size());
        auto n = CommandLine::parseInteger(text.substr(start, end - start));
        if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max())
            numbers.push_back(static_cast<int>(*n));
        start = end + 1;
    }
    if (numbers.size() != 2) return std::nullopt;
    return std::pair{numbers[0], numbers[1]};
}

std::optional<PowerCommand> ClientOptions::parsePower(std::string_view text) {
    if (text == "lock") return PowerCommand::lock;
    if (text == "sleep") return PowerCommand::sleep;
    if (text == "restart") return PowerCommand::restart;
    if (text == "shutdown") return PowerCommand::shutDown;
    return std::nullopt;
}

void ClientOptions::hideSecrets(int argc, char** argv) {
    CommandLine::blankValues(argc, argv, valueOptions, {"--pin", "--unlock"});
}

ClientOptions ClientOptions::parse(std::span<const std::string> arguments) {
    const CommandLine args(arguments, valueOptions);
    ClientOptions options;
    options.version = args.has("--version");
    options.help = arguments.empty() || args.has("--help") || args.has("-h");
    options.headless = args.has("--headless");
    options.noInput = args.has("--no-input");
    options.relay = args.has("--relay");
    options.remember = args.has("--remember");

    options.wake = args.value("--wake");
    options.connect = args.value("--connect");
    options.server = args.value("--server");
    options.host = args.value("--host");
    options.id = args.value("--id");
    options.pin = args.value("--pin");
    if (const char* pin = std::getenv("ORVANE_PIN"); !options.pin && pin) options.pin = pin;
    if (auto loss = args.decimal("--loss"); loss && !std::isnan(*loss)) options.lossPercent = *loss;
    if (auto folder = args.value("--downloads")) options.downloads = absolute(*folder);
    if (auto seconds = args.decimal("--duration"); seconds && std::isfinite(*seconds))
        options.durationSeconds = std::max(*seconds, 0.0);
    else if (auto text = args.value("--duration"))
        options.warnings.push_back("\u26A0\uFE0F  --duration " + *text + " is not a number of seconds: running until Ctrl+C");
    // The port after the address's colon (as resolveEndpoint reads it) must be one.
    if (options.host) {
        std::string_view rest = *options.host;
        while (rest.starts_with(':')) rest.remove_prefix(1);
        if (auto colon = rest.find(':'); colon != std::string_view::npos) {
            std::string_view port = rest.substr(colon + 1);
            while (port.starts_with(':')) port.remove_prefix(1);
            auto number = CommandLine::parseInteger(port);
            if (!port.empty() && (!number || *number < 0 || *number > 65535))
                options.warnings.push_back("\u26A0\uFE0F  --host " + *options.host + ": " + std::string(port) +
                                           " is not a UDP port (0 to 65535): using 9000");
        }
    }

    if (auto file = args.value("--send-file")) options.sendFile = absolute(*file);
    options.clipboard = args.value("--clipboard");
    options.unlock = args.value("--unlock");
    options.window = args.value("--window");
    if (auto size = args.value("--screen")) options.screen = parseScreen(*size);
    if (auto command = args.value("--power")) {
        options.power = parsePower(*command);
        if (!options.power)
            options.warnings.push_back("\u26A0\uFE0F  --power " + *command +
                                       " is not lock, sleep, restart or shutdown: no power command is sent");
    }
    return options;
}

} // namespace ov
