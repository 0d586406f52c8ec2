#pragma once

#include <cstdint>

#include "OVCore/VideoCodec.hpp"

namespace ov {

// The host engine. The settings below are those of the capture and encode pipeline; the rest of
// the controller builds on them.
class HostController {
public:
    struct Config {
        VideoCodec codec = VideoCodec::hevc; // preferred; the viewer's capability bits may switch it
        std::int64_t fps = 60;               // capture rate, encoder frame rate, refine timer rate
        double bitrateMbps = 20;             // average encoder bit rate
        std::int64_t fecGroup = 8;           // data fragments per parity fragment; 0 sends no parity
        std::int64_t maxInFlight = 1;        // frames the encoder may hold at once
        bool lowLatencyRC = true;            // one-frame VBV at the bit rate
        bool allow444 = true;                // HEVC 4:4:4 when the viewer can take it
    };
};

} // namespace ov
