#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "OVClientKit/VideoDecoder.hpp"

namespace ov {

// The newest decoded frame on its way from the session to the thread that paints it: one slot,
// latest wins. Frames that come faster than the painter takes them replace one another instead of
// queueing up behind it, so a slow paint costs frames, never delay. A replaced frame was never
// shown: its displayed is dropped uncalled.
//
// The front end's onFrame puts; only when the box was empty does it schedule one take on its own
// thread, which then gets whatever is newest by the time it runs:
//
//     session->onFrame = [box, view](auto image, auto displayed) {
//         if (box->put({std::move(image), std::move(displayed)}))
//             post to the view's thread: if (auto frame = box->take()) view->show(...);
//     };
//
// Any thread; the box locks its own slot.
class FrameMailbox {
public:
    using Displayed = std::function<void(std::uint64_t displayNs)>;
    struct Frame {
        std::shared_ptr<const DecodedImage> image;
        Displayed displayed;
    };

    // True when the box was empty: the caller schedules one take() on the painting thread.
    bool put(Frame frame);
    // The newest frame, emptying the box; none when it is empty.
    std::optional<Frame> take();

    // Whole-run counts: frames put, and frames replaced before they were taken.
    std::int64_t frames() const;
    std::int64_t replaced() const;

private:
    mutable std::mutex lock_; // put on the session's queue, take on the painting thread
    std::optional<Frame> frame_;
    std::int64_t frames_ = 0;
    std::int64_t replaced_ = 0;
};

} // namespace ov
