#include "OVHostKit/HostOptions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "OVCore/CommandLine.hpp"

namespace ov {

namespace {

// Options that take the argument after them.
const std::set<std::string_view> valueOptions = {
    "--port", "--fps",    "--bitrate", "--fec",  "--codec",     "--pin",      "--server",
    "--max-inflight", "--identity", "--source", "--size", "--max-width", "--watchers",
};

// Flags, which take no value.
const std::set<std::string_view> flagOptions = {
    "--version", "--help", "-h", "--allow-input", "--no-server", "--no-ovrc", "--still",
    "--no-portmap", "--only-lan", "--lock-on-end", "--invite", "--log-input",
};

// Reads the value options and says which values were not taken, and why.
class Reader {
public:
    Reader(std::span<const std::string> arguments, std::vector<std::string>& warnings)
        : args_(arguments, valueOptions), warnings_(warnings) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (valueOptions.contains(argument)) {
                if (i + 1 == arguments.size()) given_.insert(argument);
                ++i; // its value
            } else if (!flagOptions.contains(argument)) {
                unknown_.push_back(argument);
            }
        }
    }
    const CommandLine& args() const { return args_; }
    const std::vector<std::string>& unknown() const { return unknown_; }

    // The value of an option, or none; an option given last, without its value, is named.
    std::optional<std::string> value(std::string_view option, const std::string& instead) {
        auto text = args_.value(option);
        if (!text && given_.contains(std::string(option)))
            warnings_.push_back("\u26A0\uFE0F  " + std::string(option) + " has no value: using " + instead);
        return text;
    }
    // A whole number that `fits`, or none with a line that says what is used instead.
    std::optional<std::int64_t> integer(std::string_view option, const std::function<bool(std::int64_t)>& fits,
                                        const std::string& expected, const std::string& instead) {
        auto text = value(option, instead);
        if (!text) return std::nullopt;
        auto number = CommandLine::parseInteger(*text);
        if (number && fits(*number)) return number;
        reject(option, *text, expected, instead);
        return std::nullopt;
    }
    void reject(std::string_view option, const std::string& text, const std::string& expected, const std::string& instead) {
        warnings_.push_back("\u26A0\uFE0F  " + std::string(option) + " " + text + " is not " + expected + ": using " + instead);
    }

private:
    CommandLine args_;
    std::vector<std::string>& warnings_;
    std::set<std::string> given_; // value options given last
    std::vector<std::string> unknown_;
};

} // namespace

std::optional<std::int64_t> HostOptions::parseInteger(std::string_view text) {
    return CommandLine::parseInteger(text);
}

std::optional<double> HostOptions::parseDecimal(std::string_view text) { return CommandLine::parseDecimal(text); }

namespace {

// The size a "WxH" text gives, or none when it gives none that fits.
std::optional<std::pair<std::int64_t, std::int64_t>> readSize(std::string_view text) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('x', start), text.size());
        if (auto n = CommandLine::parseInteger(text.substr(start, end - start))) numbers.push_back(*n);
        start = end + 1;
    }
    if (numbers.empty()) return std::nullopt;
    const std::pair<std::int64_t, std::int64_t> size =
        numbers.size() == 1 ? std::pair<std::int64_t, std::int64_t>{numbers[0], 1080} : std::pair{numbers[0], numbers[1]};
    auto fits = [](std::int64_t side) { return side >= HostOptions::minPictureSide && side <= HostOptions::maxPictureSide; };
    if (!fits(size.first) || !fits(size.second)) return std::nullopt;
    return size;
}

} // namespace

std::pair<std::int64_t, std::int64_t> HostOptions::parseSize(std::string_view text) {
    return readSize(text).value_or(std::pair<std::int64_t, std::int64_t>{1920, 1080});
}

HostOptions HostOptions::parse(std::span<const std::string> arguments) {
    HostOptions options;
    Reader reader(arguments, options.warnings);
    const CommandLine& args = reader.args();
    HostController::Config& config = options.config;

    options.version = args.has("--version");
    options.help = args.has("--help") || args.has("-h");
    options.invite = args.has("--invite");
    options.logInput = args.has("--log-input");

    if (auto port = reader.integer("--port", [](std::int64_t n) { return n >= 0 && n <= 65535; }, "a UDP port (0 to 65535)",
                                   std::to_string(config.port)))
        config.port = static_cast<std::uint16_t>(*port);
    if (auto fps = reader.integer("--fps", [](std::int64_t n) { return n > 0; }, "a frame rate of 1 or more",
                                  std::to_string(config.fps)))
        config.fps = *fps;
    if (auto text = reader.value("--bitrate", "20.0 Mbps")) {
        if (auto bitrate = parseDecimal(*text); bitrate && std::isfinite(*bitrate) && *bitrate > 0)
            config.bitrateMbps = *bitrate;
        else reader.reject("--bitrate", *text, "a number of Mbps above 0", "20.0 Mbps");
    }
    if (auto fec = reader.integer("--fec", [](std::int64_t n) { return n >= 0 && n <= maxFecGroup; },
                                  "a group of 0 to " + std::to_string(maxFecGroup) + " packets", std::to_string(config.fecGroup)))
        config.fecGroup = *fec;
    if (auto codec = reader.value("--codec", "hevc"); codec && *codec != "h264" && *codec != "hevc")
        reader.reject("--codec", *codec, "h264 or hevc", "hevc");
    config.codec = args.value("--codec") == "h264" ? VideoCodec::h264 : VideoCodec::hevc;
    config.allowInput = args.has("--allow-input");
    if (auto pin = reader.value("--pin", "a random PIN")) config.pin = *pin;
    else if (const char* pin = std::getenv("ORVANE_PIN")) config.pin = pin;

    if (!args.has("--no-server")) {
        options.server = reader.value("--server", "the default server").value_or(defaultSignalServer());
    }

    if (auto n = reader.integer("--max-inflight", [](std::int64_t n) { return n >= 1; }, "a count of 1 or more",
                                std::to_string(config.maxInFlight)))
        config.maxInFlight = *n;
    config.lowLatencyRC = !args.has("--no-ovrc");
    if (auto identity = reader.value("--identity", "the default key file"); identity && !identity->empty())
        config.identityURL = std::filesystem::absolute(*identity);
    auto source = reader.value("--source", "screen");
    if (source && *source != "synthetic" && *source != "screen") reader.reject("--source", *source, "screen or synthetic", "screen");
    if (source == "synthetic") {
        auto text = reader.value("--size", "1920x1080");
        auto [width, height] = parseSize(text.value_or(""));
        if (text && !readSize(*text))
            reader.reject("--size", *text, "a size from 16x16 to 8192x8192", "1920x1080");
        config.source = HostController::Synthetic{width, height, args.has("--still")};
    } else {
        HostController::Screen screen;
        if (auto width = reader.integer("--max-width", [](std::int64_t n) { return n >= minPictureSide; },
                                        "a width of " + std::to_string(minPictureSide) + " or more", "the full width"))
            screen.maxWidth = *width;
        config.source = screen;
    }

    config.mapPort = !args.has("--no-portmap");
    config.onlyLocalNetwork = args.has("--only-lan");
    if (auto text = reader.value("--watchers", "0")) {
        if (auto n = parseInteger(*text)) {
            config.maxWatchers = std::clamp<std::int64_t>(*n, 0, maxWatchers);
            if (config.maxWatchers != *n)
                reader.reject("--watchers", *text, "a count from 0 to " + std::to_string(maxWatchers),
                              std::to_string(config.maxWatchers));
        } else {
            reader.reject("--watchers", *text, "a count from 0 to " + std::to_string(maxWatchers), "0");
        }
    }
    config.lockWhenSessionEnds = args.has("--lock-on-end");

    for (const auto& argument : reader.unknown())
        options.warnings.push_back("\u26A0\uFE0F  " + argument + " is not an option of ovhost: ignored (see --help)");
    return options;
}

void HostOptions::hideSecrets(int argc, char** argv) { CommandLine::blankValues(argc, argv, valueOptions, {"--pin"}); }

std::optional<SignalBackend> HostOptions::backend() const {
    if (!server || server->empty()) return std::nullopt;
    return SignalBackend::parse(*server);
}

} // namespace ov
