#include "OVViewerUI/FrameMailbox.hpp"

#include <utility>

namespace ov {

bool FrameMailbox::put(Frame frame) {
    // Declared before the lock, so the replaced frame goes after it is released: letting go of its
    // image may free it.
    std::optional<Frame> replaced;
    std::lock_guard guard(lock_);
    ++frames_;
    const bool wasEmpty = !frame_;
    if (!wasEmpty) ++replaced_;
    replaced = std::exchange(frame_, std::move(frame));
    return wasEmpty;
}

std::optional<FrameMailbox::Frame> FrameMailbox::take() {
    std::lock_guard guard(lock_);
    return std::exchange(frame_, std::nullopt);
}

std::int64_t FrameMailbox::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

std::int64_t FrameMailbox::replaced() const {
    std::lock_guard guard(lock_);
    return replaced_;
}

} // namespace ov
