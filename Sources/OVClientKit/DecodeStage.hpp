#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "OVClientKit/VideoDecoder.hpp"
#include "OVCore/DecodeGate.hpp"
#include "OVCore/FrameAssembler.hpp"
#include "OVCore/SerialQueue.hpp"

namespace ov {

// Decodes a session's video on a queue of its own ("client.decode"), so that a slow decoder never
// holds up the network queue: its socket reads, pongs, repairs and timers.
//
// Frames come in as the assembler completes them, in frame order. A decoder needs every frame of
// a reference chain, so a late frame is never skipped for a newer one; but a keyframe starts a new
// chain, so when one comes in, the frames still waiting before it are dropped unseen and the
// keyframe goes next (latest first; a keyframe itself is never dropped). A stage more than
// maxWaiting frames behind drops what waits and asks for a keyframe instead of falling further
// behind.
//
// Each frame is let through by the ordering rule (DecodeGate), parsed and decoded here; its
// picture goes to onDecoded. A frame that the gate holds back (one that does not follow the last
// decoded frame), one the decoder refuses and one that decodes to nothing put the gate back to
// waiting and call onNeedKeyframe. A payload that does not parse is dropped without a word.
//
// put, reset, stop and the counters: any thread. The gate and the decoder belong to the stage's
// queue; the owner hops to its own queue in the callbacks. Made shared: work under way
// on the stage holds it, so an owner that goes meanwhile never pulls the decoder from under it.
class DecodeStage : public std::enable_shared_from_this<DecodeStage> {
public:
    struct Decoded {
        VideoFragmentHeader header;
        std::uint64_t completedNs = 0; // the frame's completion, from the assembler
        std::shared_ptr<const DecodedImage> image;
        std::uint64_t decodedNs = 0;
    };
    using Clock = std::function<std::uint64_t()>;

    // Half a second at 60 frames a second.
    static constexpr std::size_t maxWaiting = 30;

    // clock is OVClock::nowNs unless a test passes its own.
    static std::shared_ptr<DecodeStage> make(Clock clock = {});
    ~DecodeStage();
    DecodeStage(const DecodeStage&) = delete;
    DecodeStage& operator=(const DecodeStage&) = delete;

    // Callbacks, set before the first put; each runs on the stage's queue, except onNeedKeyframe
    // for a backlog that put dropped, which runs in that put.
    std::function<void(Decoded decoded)> onDecoded;
    std::function<void()> onNeedKeyframe;
    // For measurements and tests: runs on the stage's queue before each frame is decoded.
    std::function<void()> beforeDecode;

    void put(CompletedFrame frame);
    // A new connection: what waits is dropped and the gate waits for a keyframe again.
    void reset();
    // The size the window paints pictures at (0 x 0: the stream's own); frames decoded from now on
    // come out at that size (VideoDecoder::setOutputSize).
    void setOutputSize(int width, int height);
    // Nothing is decoded or raised once it returns (a frame under way finishes, unreported).
    void stop();

    // Whole-run counts: frames dropped for a keyframe that came after them, and for falling behind.
    std::int64_t superseded() const;
    std::int64_t overrun() const;

private:
    explicit DecodeStage(Clock clock);
    void schedule();
    void drain();
    void decode(const CompletedFrame& frame);
    void refuse();
    bool stopped() const;

    const Clock clock_;
    std::unique_ptr<SerialQueue> queue_;

    mutable std::mutex lock_; // put, reset and stop on any thread; drain on the stage's queue
    std::deque<CompletedFrame> waiting_;
    bool scheduled_ = false;   // a drain is queued or running
    bool resetPending_ = false; // the gate starts again before the next frame
    bool stopped_ = false;
    std::int64_t superseded_ = 0;
    std::int64_t overrun_ = 0;

    std::atomic<std::uint64_t> outputSize_{0}; // width << 32 | height

    // On the stage's queue only.
    DecodeGate gate_;
    VideoDecoder decoder_;
};

} // namespace ov
