#include "OVClientKit/DecodeStage.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/TestPictures.hpp"
#include "Fixtures/Wait.hpp"
#include "OVHostKit/VideoEncoder.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

// Twenty H.264 frames with keyframes at 0 and 10, encoded once for the whole program.
const std::vector<VideoEncoder::Output>& stream() {
    static const std::vector<VideoEncoder::Output> encoded = [] {
        constexpr int width = 320, height = 180;
        VideoEncoder encoder(width, height, VideoCodec::h264, 60, 4.0, true, false);
        Recorder<VideoEncoder::Output> collector;
        encoder.onOutput = [&](const VideoEncoder::Output& o) { collector.add(o); };
        std::vector<VideoEncoder::Output> all;
        for (int start = 0; start < 20; start += 10) {
            std::vector<PixelBufferRef> pictures;
            for (int i = start; i < start + 10; ++i) pictures.push_back(makePicture(PixelFormat::nv12, width, height, i));
            if (start > 0) encoder.setForceKeyframe();
            auto out = encodeInTurn(encoder, collector, pictures, 1000 + static_cast<std::uint64_t>(start));
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }();
    return encoded;
}

// Frame `index` of the stream, sent as frame `id`.
CompletedFrame frame(std::size_t index, std::uint32_t id) {
    const auto& output = stream().at(index);
    CompletedFrame f;
    f.header.frameId = id;
    f.header.fragCount = 1;
    f.header.codec = VideoCodec::h264;
    f.header.isKeyframe = output.isKeyframe;
    f.header.captureNs = 1000 + index;
    f.payload = output.frame.encode();
    f.completedNs = 5;
    return f;
}

// Holds the stage's queue in beforeDecode until opened.
class Latch {
public:
    void wait() {
        std::unique_lock lock(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Until the stage is held in it.
    bool held() {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

struct Harness {
    Harness() {
        stage->onDecoded = [this](DecodeStage::Decoded d) {
            ASSERT_TRUE(d.image);
            decoded.add(d.header.frameId);
        };
        stage->onNeedKeyframe = [this] { ++keyframeRequests; };
    }
    ~Harness() { stage->stop(); }
    // The stage decodes the first frame only once the latch opens.
    void holdFirst() {
        stage->beforeDecode = [this] {
            if (!first.exchange(false)) return;
            latch.wait();
        };
    }

    std::shared_ptr<DecodeStage> stage = DecodeStage::make();
    Recorder<std::uint32_t> decoded;
    std::atomic<int> keyframeRequests{0};
    std::atomic<bool> first{true};
    Latch latch;
};

} // namespace

TEST(DecodeStage, AFrameThatDoesNotFollowTheLastIsHeldBackWithTheRestUntilAKeyframe) {
    Harness h;
    // 2 goes missing: 3 and 4 cannot be decoded without it.
    for (std::uint32_t id : {0, 1, 3, 4}) h.stage->put(frame(id, id));
    EXPECT_TRUE(waitUntil([&] { return h.keyframeRequests.load() >= 1; }, 10s));
    EXPECT_EQ(h.decoded.waitFor(2, 10s), (std::vector<std::uint32_t>{0, 1}));
    // Even once the ids follow each other again, only a keyframe opens the gate.
    h.stage->put(frame(5, 5));
    h.stage->put(frame(10, 10));
    h.stage->put(frame(11, 11));
    EXPECT_EQ(h.decoded.waitFor(4, 10s), (std::vector<std::uint32_t>{0, 1, 10, 11}));
}

TEST(DecodeStage, AKeyframeTakesThePlaceOfTheFramesWaitingBeforeIt) {
    Harness h;
    h.holdFirst();
    h.stage->put(frame(0, 0));
    ASSERT_TRUE(h.latch.held());
    for (std::uint32_t id = 1; id <= 5; ++id) h.stage->put(frame(id, id));
    h.stage->put(frame(10, 10));
    h.stage->put(frame(11, 11));
    h.latch.open();
    EXPECT_EQ(h.decoded.waitFor(3, 10s), (std::vector<std::uint32_t>{0, 10, 11}));
    EXPECT_EQ(h.stage->superseded(), 5);
    EXPECT_EQ(h.keyframeRequests.load(), 0);
}

TEST(DecodeStage, AStageTooFarBehindDropsWhatWaitsAndStartsAgainFromAKeyframe) {
    Harness h;
    h.holdFirst();
    h.stage->put(frame(0, 0));
    ASSERT_TRUE(h.latch.held());
    // One more than may wait: the whole backlog goes and a keyframe is asked for.
    for (std::uint32_t id = 1; id <= DecodeStage::maxWaiting + 1; ++id) h.stage->put(frame(1 + (id - 1) % 9, id));
    EXPECT_TRUE(waitUntil([&] { return h.keyframeRequests.load() >= 1; }, 10s));
    // What follows the backlog cannot be decoded: it waits for the keyframe.
    h.stage->put(frame(1, DecodeStage::maxWaiting + 2));
    h.stage->put(frame(10, 100));
    h.latch.open();
    EXPECT_EQ(h.decoded.waitFor(2, 10s), (std::vector<std::uint32_t>{0, 100}));
    EXPECT_EQ(h.stage->overrun(), std::int64_t(DecodeStage::maxWaiting) + 1);
}

TEST(DecodeStage, ANewConnectionWaitsForItsOwnKeyframe) {
    Harness h;
    h.stage->put(frame(0, 0));
    ASSERT_EQ(h.decoded.waitFor(1, 10s).size(), 1u);
    h.stage->reset();
    // Frame 1 would follow frame 0, but it belongs to the connection before.
    h.stage->put(frame(1, 1));
    h.stage->put(frame(10, 0));
    EXPECT_EQ(h.decoded.waitFor(2, 10s), (std::vector<std::uint32_t>{0, 0}));
}

TEST(DecodeStage, NothingIsDecodedOrRaisedOnceStopped) {
    Harness h;
    h.holdFirst();
    h.stage->put(frame(0, 0));
    ASSERT_TRUE(h.latch.held());
    h.stage->put(frame(1, 1));
    h.stage->stop();
    h.latch.open();
    h.stage->put(frame(10, 10));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.decoded.size(), 0u);
}
