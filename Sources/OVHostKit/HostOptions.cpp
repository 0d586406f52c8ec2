#include "OVHostKit/HostOptions.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "OVCore/CommandLine.hpp"

namespace ov {

namespace {

// Options that take the argument after them.
const std::set<std::string_view> valueOptions = {
    "--port", "--fps",    "--bitrate", "--fec",  "--codec",     "--pin",      "--server",
    "--max-inflight", "--identity", "--source", "--size", "--max-width", "--watchers",
};

} // namespace

std::optional<std::int64_t> HostOptions::parseInteger(std::string_view text) {
    return CommandLine::parseInteger(text);
}

std::optional<double> HostOptions::parseDecimal(std::string_view text) { return CommandLine::parseDecimal(text); }

std::pair<std::int64_t, std::int64_t> HostOptions::parseSize(std::string_view text) {
    constexpr std::pair<std::int64_t, std::int64_t> fallback{1920, 1080};
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('x', start), text.size());
        if (auto n = parseInteger(text.substr(start, end - start))) numbers.push_back(*n);
        start = end + 1;
    }
    std::pair<std::int64_t, std::int64_t> size = fallback;
    if (numbers.size() == 1) size = {numbers[0], 1080};
    else if (numbers.size() >= 2) size = {numbers[0], numbers[1]};
    auto fits = [](std::int64_t side) { return side >= minPictureSide && side <= maxPictureSide; };
    return fits(size.first) && fits(size.second) ? size : fallback;
}

HostOptions HostOptions::parse(std::span<const std::string> arguments) {
    const CommandLine args(arguments, valueOptions);
    HostOptions options;
    HostController::Config& config = options.config;

    options.version = args.has("--version");
    options.help = args.has("--help") || args.has("-h");
    options.invite = args.has("--invite");
    options.logInput = args.has("--log-input");

    if (auto port = args.integer("--port"); port && *port >= 0 && *port <= 65535)
        config.port = static_cast<std::uint16_t>(*port);
    if (auto fps = args.integer("--fps"); fps && *fps > 0) config.fps = *fps;
    if (auto text = args.value("--bitrate")) {
        if (auto bitrate = parseDecimal(*text); bitrate && std::isfinite(*bitrate) && *bitrate > 0)
            config.bitrateMbps = *bitrate;
    }
    if (auto fec = args.integer("--fec"); fec && *fec >= 0 && *fec <= maxFecGroup) config.fecGroup = *fec;
    config.codec = args.value("--codec") == "h264" ? VideoCodec::h264 : VideoCodec::hevc;
    config.allowInput = args.has("--allow-input");
    if (auto pin = args.value("--pin")) config.pin = *pin;

    if (!args.has("--no-server")) options.server = args.value("--server").value_or(defaultSignalServer());

    if (auto n = args.integer("--max-inflight"); n && *n >= 1) config.maxInFlight = *n;
    config.lowLatencyRC = !args.has("--no-ovrc");
    if (auto identity = args.value("--identity"); identity && !identity->empty())
        config.identityURL = std::filesystem::absolute(*identity);
    if (args.value("--source") == "synthetic") {
        auto [width, height] = parseSize(args.value("--size").value_or(""));
        config.source = HostController::Synthetic{width, height, args.has("--still")};
    } else {
        HostController::Screen screen;
        if (auto width = args.integer("--max-width"); width && *width >= minPictureSide) screen.maxWidth = *width;
        config.source = screen;
    }

    config.mapPort = !args.has("--no-portmap");
    config.onlyLocalNetwork = args.has("--only-lan");
    config.maxWatchers = std::clamp<std::int64_t>(args.integer("--watchers").value_or(0), 0, maxWatchers);
    config.lockWhenSessionEnds = args.has("--lock-on-end");
    return options;
}

std::optional<SignalBackend> HostOptions::backend() const {
    if (!server || server->empty()) return std::nullopt;
    return SignalBackend::parse(*server);
}

} // namespace ov
