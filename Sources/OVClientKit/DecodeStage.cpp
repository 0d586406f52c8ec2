#include "OVClientKit/DecodeStage.hpp"

#include <exception>
#include <utility>

#include "OVCore/EncodedFrame.hpp"
#include "OVCore/OVClock.hpp"

namespace ov {

std::shared_ptr<DecodeStage> DecodeStage::make(Clock clock) {
    return std::shared_ptr<DecodeStage>(new DecodeStage(std::move(clock)));
}

DecodeStage::DecodeStage(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(OVClock::nowNs)), queue_(std::make_unique<SerialQueue>("client.decode")) {}

DecodeStage::~DecodeStage() {
    stop();
    queue_->stop();
}

void DecodeStage::put(CompletedFrame frame) {
    bool askKeyframe = false;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        if (frame.header.isKeyframe) {
            // A new chain: nothing before it is needed to decode what follows.
            superseded_ += static_cast<std::int64_t>(waiting_.size());
            waiting_.clear();
        } else if (waiting_.size() >= maxWaiting) {
            // Too far behind to catch up frame by frame: start again from a keyframe.
            overrun_ += static_cast<std::int64_t>(waiting_.size()) + 1;
            waiting_.clear();
            resetPending_ = true;
            askKeyframe = true;
        }
        if (!askKeyframe) waiting_.push_back(std::move(frame));
    }
    // At once, from here: the stage may be busy with a slow frame for a while yet.
    if (askKeyframe && onNeedKeyframe) onNeedKeyframe();
    schedule();
}

void DecodeStage::reset() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        waiting_.clear();
        resetPending_ = true;
    }
    schedule();
}

void DecodeStage::setOutputSize(int width, int height) {
    if (width < 0 || height < 0) width = height = 0;
    outputSize_ = std::uint64_t(std::uint32_t(width)) << 32 | std::uint32_t(height);
}

void DecodeStage::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    waiting_.clear();
}

bool DecodeStage::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

std::int64_t DecodeStage::superseded() const {
    std::lock_guard guard(lock_);
    return superseded_;
}

std::int64_t DecodeStage::overrun() const {
    std::lock_guard guard(lock_);
    return overrun_;
}

void DecodeStage::schedule() {
    {
        std::lock_guard guard(lock_);
        if (scheduled_ || stopped_) return;
        scheduled_ = true;
    }
    queue_->async([self = shared_from_this()] { self->drain(); });
}

void DecodeStage::drain() {
    for (;;) {
        CompletedFrame frame;
        {
            std::lock_guard guard(lock_);
            if (std::exchange(resetPending_, false)) gate_ = DecodeGate{};
            if (stopped_ || waiting_.empty()) {
                scheduled_ = false;
                return;
            }
            frame = std::move(waiting_.front());
            waiting_.pop_front();
        }
        decode(frame);
    }
}

void DecodeStage::refuse() {
    gate_.reset();
    if (onNeedKeyframe && !stopped()) onNeedKeyframe();
}

void DecodeStage::decode(const CompletedFrame& frame) {
    const auto& header = frame.header;
    const auto decision = gate_.check(header.frameId, header.isKeyframe);
    if (!decision.decode) {
        if (decision.requestKeyframe && onNeedKeyframe && !stopped()) onNeedKeyframe();
        return;
    }
    EncodedFrame encoded;
    try {
        encoded = EncodedFrame::decode(frame.payload);
    } catch (const std::exception&) {
        return; // not a frame; the next one in sequence still decodes
    }
    if (beforeDecode) beforeDecode();
    const std::uint64_t size = outputSize_.load();
    decoder_.setOutputSize(int(size >> 32), int(size & 0xFFFF'FFFF));
    std::shared_ptr<const DecodedImage> picture;
    bool completed = false;
    // The decoder completes during the call, on this queue.
    const bool submitted = decoder_.decode(encoded, header.codec, header.captureNs,
                                           [&](std::shared_ptr<const DecodedImage> image) {
                                               picture = std::move(image);
                                               completed = true;
                                           });
    if (!submitted || !completed || !picture) {
        refuse();
        return;
    }
    if (stopped() || !onDecoded) return;
    onDecoded(Decoded{header, frame.completedNs, std::move(picture), clock_()});
}

} // namespace ov
