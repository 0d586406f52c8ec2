#include "OVClientKit/PictureWatch.hpp"

#include <algorithm>
#include <cmath>

namespace ov {

void PictureWatch::restart(std::uint64_t nowNs) {
    frames_.clear();
    waitingSinceNs_ = nowNs;
    reported_ = false;
}

void PictureWatch::forgetBefore(std::uint64_t nowNs) {
    while (!frames_.empty() && nowNs - frames_.front().firstNs > silentNs) frames_.pop_front();
}

void PictureWatch::fragment(const VideoFragmentHeader& header, std::uint64_t nowNs) {
    forgetBefore(nowNs);
    if (!waitingSinceNs_) waitingSinceNs_ = nowNs;
    // Fragments come mostly in frame order, so the frame is near the back.
    auto it = std::find_if(frames_.rbegin(), frames_.rend(), [&](const Frame& f) { return f.id == header.frameId; });
    if (it == frames_.rend()) {
        if (frames_.size() >= maxFrames) frames_.pop_front();
        frames_.push_back(Frame{header.frameId, nowNs,
                                static_cast<std::uint32_t>(header.fragCount) + static_cast<std::uint32_t>(header.parityCount()), 0});
        it = frames_.rbegin();
    }
    it->arrived = std::min(it->arrived + 1, it->expected);
}

double PictureWatch::lostShare(std::uint64_t nowNs) {
    forgetBefore(nowNs);
    if (frames_.empty()) return 1;
    double expected = 0, arrived = 0;
    std::uint32_t lowest = frames_.front().id, highest = frames_.front().id;
    for (const auto& f : frames_) {
        expected += f.expected;
        arrived += f.arrived;
        // Ids within half the range of each other, read across a wrap.
        if (static_cast<std::int32_t>(f.id - lowest) < 0) lowest = f.id;
        if (static_cast<std::int32_t>(f.id - highest) > 0) highest = f.id;
    }
    const double span = static_cast<double>(highest - lowest) + 1;
    const double unheard = std::max(0.0, span - static_cast<double>(frames_.size()));
    expected += unheard * expected / static_cast<double>(frames_.size());
    return expected > 0 ? 1 - arrived / expected : 1;
}

std::optional<std::string> PictureWatch::picture(std::uint64_t) {
    waitingSinceNs_.reset();
    if (!reported_) return std::nullopt;
    reported_ = false;
    return "✓ The picture is back";
}

std::optional<std::string> PictureWatch::check(std::uint64_t nowNs) {
    if (reported_ || !waitingSinceNs_ || nowNs - *waitingSinceNs_ < silentNs) return std::nullopt;
    forgetBefore(nowNs);
    if (frames_.empty()) return std::nullopt; // nothing sent: an unchanging screen, or silence
    reported_ = true;
    const auto percent = static_cast<int>(std::lround(lostShare(nowNs) * 100));
    return "⚠️ No picture for 2 s: " + std::to_string(percent) + " % of video datagrams lost";
}

} // namespace ov
