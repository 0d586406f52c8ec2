#include "OVHostKit/InputInjector.hpp"

#include <algorithm>
#include <cmath>

namespace ov {

ScreenPoint mapNormalised(const ScreenRect& bounds, float x, float y) {
    auto clamp = [](float v) { return v > 0 ? std::min(static_cast<double>(v), 1.0) : 0.0; };
    return {bounds.x + bounds.width * clamp(x), bounds.y + bounds.height * clamp(y)};
}

int ClickCounter::press(std::uint8_t button, ScreenPoint at, std::uint64_t nowNs) {
    bool continues = last_ && last_->button == button && nowNs - last_->timeNs < intervalNs &&
                     std::abs(last_->at.x - at.x) < slop && std::abs(last_->at.y - at.y) < slop;
    state_ = continues ? std::min(state_ + 1, 3) : 1;
    last_ = Press{button, at, nowNs};
    return state_;
}

int WheelAccumulator::add(float pixels) {
    if (!std::isfinite(pixels)) return 0;
    pending_ += pixels;
    double whole = std::trunc(pending_ / pixelsPerClick);
    pending_ = std::fmod(pending_, pixelsPerClick); // exact, also for deltas far past the cap
    return static_cast<int>(std::clamp(whole, -double(maxClicksPerEvent), double(maxClicksPerEvent)));
}

} // namespace ov
