#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "OVCore/HostIdentity.hpp"
#include "OVCore/SignalBackend.hpp"
#include "OVCore/VideoCodec.hpp"

namespace ov {

// What a front end sets up a host with (HostController::Config): what is captured, how it is
// encoded and sent, who may watch, and where the host listens.
struct HostConfig {
    // What is captured.
    struct Screen {
        std::optional<std::int64_t> maxWidth; // the display or window scaled down to at most this width
        friend bool operator==(const Screen&, const Screen&) = default;
    };
    struct Synthetic {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        bool still = false; // a new picture only every 2 s
        friend bool operator==(const Synthetic&, const Synthetic&) = default;
    };
    using Source = std::variant<Screen, Synthetic>;

    // Six decimal digits, a number drawn uniformly below 1,000,000 from the system's cryptographic
    // generator, leading zeros kept.
    static std::string randomPin();
    // The user's download folder + "Orvane".
    static std::filesystem::path defaultDownloadsDirectory();

    Source source = Screen{};
    VideoCodec codec = VideoCodec::hevc; // preferred; the viewer's capability bits may switch it
    std::int64_t fps = 60;               // capture rate, encoder frame rate, refine timer rate
    double bitrateMbps = 20;             // average encoder bit rate
    std::int64_t fecGroup = 8;           // data fragments per parity fragment; 0 sends no parity
    std::int64_t maxInFlight = 1;        // frames the encoder may hold at once
    bool lowLatencyRC = true;            // a VBV of a few frames at the bit rate
    bool allow444 = true;                // HEVC 4:4:4 when the viewer can take it
    std::int64_t refineAfterMs = 150;    // unchanged this long before a re-encode; below 1: never
    std::int64_t refinePasses = 6;       // re-encodes of one unchanged picture
    bool mapPort = true;                 // ask the router for a port mapping (only with a backend)
    std::int64_t maxWatchers = 0;        // view-only viewers besides the controller
    bool onlyLocalNetwork = false;       // admit only viewers from private IPv4 ranges, directly
    bool lockWhenSessionEnds = false;
    bool audio = true;                   // stream the system sound when the viewer asks for it
    bool shareClipboard = true;          // clipboard text both ways (incoming text also needs control)
    std::filesystem::path downloadsDirectory = defaultDownloadsDirectory();
    std::uint16_t port = 9000;
    std::optional<SignalBackend> backend; // none: reachable only directly ("LAN only")
    std::string pin = randomPin();
    bool allowInput = false;             // the control setting's initial value
    std::filesystem::path identityURL = HostIdentity::defaultURL();
};

} // namespace ov
