#pragma once

#include <cstdint>
#include <optional>

namespace ov {

// Lets a delivered frame reach the decoder only when it is a keyframe or directly follows the
// last decoded frame; otherwise the decoder's reference chain is broken and the viewer waits
// for (and asks for) a keyframe.
struct DecodeGate {
    struct Decision {
        bool decode = false;
        bool requestKeyframe = false;
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    std::optional<std::uint32_t> lastDecoded;
    bool waitingForKeyframe = true;

    Decision check(std::uint32_t frameId, bool isKeyframe);
    // After the decoder refused a frame: wait for a keyframe again (lastDecoded is kept).
    void reset() { waitingForKeyframe = true; }
};

} // namespace ov
