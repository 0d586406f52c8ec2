#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "OVCore/SerialQueue.hpp"
#include "OVHostKit/FrameSource.hpp"

namespace ov {

// The host's test picture, for hosts without a screen to share: a grey ramp with a field of dark
// diagonal strokes and smooth colour, crossed by a white bar 48 pixels wide that moves 12 pixels
// to the right on every frame and wraps. nv12 pictures at fps frames per second on the queue
// "synthetic". In still mode it delivers only every 2 s, like a screen where nothing moves.
class SyntheticSource : public FrameSource {
public:
    // Width and height are rounded down to even numbers; an fps below 1 runs at 1.
    SyntheticSource(int width, int height, std::int64_t fps, bool still);
    ~SyntheticSource() override;
    SyntheticSource(const SyntheticSource&) = delete;
    SyntheticSource& operator=(const SyntheticSource&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    std::int64_t fps() const { return fps_; }
    bool still() const { return still_; }

    // A timer on the queue, firing at once and then every 1/fps s, runs tick() with the handler.
    void start(Handler handler) override;
    void stop() override;

    // One firing of the timer, on the caller's thread: delivers the next picture to the handler
    // (or, in still mode between two pictures, nothing) and counts the frame. Not to be called
    // while the timer runs.
    void tick(const Handler& handler);
    // Ticks so far.
    std::int64_t frame() const;

    struct Painter; // the prebuilt pattern, the buffer pool and the frame count (SyntheticSource.cpp)

private:
    int width_;
    int height_;
    std::int64_t fps_;
    bool still_;
    std::shared_ptr<Painter> painter_; // shared with the timer's work, which may outlive a stop()
    std::unique_ptr<SerialQueue> queue_; // "synthetic"
    std::mutex lock_; // guards timer_ and stopped_: start() and stop() may run on two threads at once
    Timer timer_;
    bool stopped_ = false;
};

} // namespace ov
