#include "OVCore/DecodeGate.hpp"

namespace ov {

DecodeGate::Decision DecodeGate::check(std::uint32_t frameId, bool isKeyframe) {
    if (isKeyframe) {
        lastDecoded = frameId;
        waitingForKeyframe = false;
        return {true, false};
    }
    if (!waitingForKeyframe) {
        if (!lastDecoded || frameId == static_cast<std::uint32_t>(*lastDecoded + 1)) {
            lastDecoded = frameId;
            return {true, false};
        }
        waitingForKeyframe = true;
    }
    return {false, true};
}

} // namespace ov
