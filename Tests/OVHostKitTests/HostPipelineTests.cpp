#include "OVHostKit/HostController.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "Fixtures/PulseServer.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestPictures.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/EncodedFrame.hpp"
#include "OVCore/OVClock.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t h264 = HostController::canH264, hevc = HostController::canHEVC,
                       chroma444 = HostController::can444, sound = HostController::canSound;

// A host of the test's own streaming the test picture: key in a scratch folder, no X display
// unless the test starts one, a port the system chooses.
struct HostFixture {
    ScratchDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv settings{"XDG_CONFIG_HOME", (dir / "config").string()};
    std::optional<ScopedEnv> display;
    Recorder<std::string> lines;
    Recorder<HostController::Status> statuses;

    HostFixture(bool withoutDisplay = true) {
        if (withoutDisplay) display.emplace("DISPLAY", std::nullopt);
    }

    HostController::Config config() const {
        HostController::Config config;
        config.source = HostController::Synthetic{320, 240, false};
        config.port = 0;
        config.pin = "424242";
        config.identityURL = dir / "data" / "Orvane" / "host-identity.key";
        return config;
    }

    std::shared_ptr<HostController> make(const HostController::Config& config, bool hardwareHEVC = false) {
        auto host = HostController::make(config);
        host->hasHardwareHEVC = [hardwareHEVC] { return hardwareHEVC; };
        host->onLog = [this](const std::string& line) { lines.add(line); };
        host->onStatus = [this](const HostController::Status& status) { statuses.add(status); };
        return host;
    }

    std::optional<std::string> waitForLine(const std::string& start, std::chrono::milliseconds limit = 20s) {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                for (const auto& line : lines.values())
                    if (line.rfind(start, 0) == 0) {
                        found = line;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    std::vector<std::string> linesStarting(const std::string& start) {
        std::vector<std::string> found;
        for (const auto& line : lines.values())
            if (line.rfind(start, 0) == 0) found.push_back(line);
        return found;
    }
};

Endpoint loopback(std::uint16_t port) { return Endpoint(0x7F000001, port); }

const std::string streaming = "\u25B6\uFE0E streaming ";

// The video packets of one frame put back together (data fragments only: loopback loses none).
struct Frames {
    struct Frame {
        VideoFragmentHeader header;
        std::map<std::uint16_t, Bytes> data;
        bool whole() const { return data.size() == header.fragCount; }
        Bytes payload() const {
            Bytes all;
            for (const auto& [index, bytes] : data) all.insert(all.end(), bytes.begin(), bytes.end());
            return all;
        }
    };
    std::map<std::uint32_t, Frame> byId;

    void add(const Packet::Video& video) {
        if (video.header.isParity()) return;
        auto& frame = byId[video.header.frameId];
        frame.header = video.header;
        frame.data[video.header.fragIndex] = video.data;
    }
    // Collects video packets for the time given.
    void collect(TestViewer& viewer, std::chrono::milliseconds wait) {
        for (const auto& packet : viewer.collect(wait))
            if (const auto* video = packet.as<Packet::Video>()) add(*video);
    }
    std::vector<const Frame*> whole() const {
        std::vector<const Frame*> out;
        for (const auto& [id, frame] : byId)
            if (frame.whole()) out.push_back(&frame);
        return out;
    }
};

// The picture size of a keyframe, decoded with FFmpeg; (0, 0) when it does not decode.
std::pair<int, int> decodedSize(const EncodedFrame& frame, VideoCodec codec) {
    const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return {0, 0};
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    std::pair<int, int> size{0, 0};
    if (context && avcodec_open2(context, decoder, nullptr) == 0) {
        // Annex B: a start code before each parameter set and each NAL unit of the sample.
        Bytes stream;
        const std::uint8_t startCode[] = {0, 0, 0, 1};
        for (const auto& set : frame.parameterSets) {
            stream.insert(stream.end(), startCode, startCode + 4);
            stream.insert(stream.end(), set.begin(), set.end());
        }
        for (std::size_t at = 0; at + 4 <= frame.sample.size();) {
            std::size_t length = std::size_t{frame.sample[at]} << 24 | std::size_t{frame.sample[at + 1]} << 16 |
                                 std::size_t{frame.sample[at + 2]} << 8 | frame.sample[at + 3];
            at += 4;
            if (at + length > frame.sample.size()) break;
            stream.insert(stream.end(), startCode, startCode + 4);
            stream.insert(stream.end(), frame.sample.begin() + static_cast<std::ptrdiff_t>(at),
                          frame.sample.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        AVPacket* packet = av_packet_alloc();
        AVFrame* picture = av_frame_alloc();
        if (packet && picture && av_new_packet(packet, static_cast<int>(stream.size())) == 0) {
            std::copy(stream.begin(), stream.end(), packet->data);
            if (avcodec_send_packet(context, packet) == 0) {
                avcodec_send_packet(context, nullptr);
                if (avcodec_receive_frame(context, picture) == 0) size = {picture->width, picture->height};
            }
        }
        av_frame_free(&picture);
        av_packet_free(&packet);
    }
    avcodec_free_context(&context);
    return size;
}

// A source whose pictures the test hands in, on the test's thread, with the capture times it
// chooses.
class HandedSource : public FrameSource {
public:
    HandedSource(int width, int height) : width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    void start(Handler handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    void stop() override {
        std::lock_guard guard(lock_);
        handler_ = nullptr;
    }
    bool started() {
        std::lock_guard guard(lock_);
        return handler_ != nullptr;
    }
    // Hands the picture to the pipeline; the capture time it was given.
    std::uint64_t deliver(PixelBufferRef picture) {
        Handler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        const std::uint64_t captureNs = OVClock::nowNs();
        if (handler) handler(std::move(picture), captureNs);
        return captureNs;
    }

private:
    const int width_, height_;
    std::mutex lock_;
    Handler handler_;
};

} // namespace

TEST(HostPipeline, TheStreamFollowsTheViewersCapabilityBits) {
    struct Case {
        VideoCodec configured;
        std::uint8_t codecs;
        bool hardwareHEVC;
        bool screen;
        HostController::StreamChoice expected;
    };
    using C = VideoCodec;
    const std::vector<Case> cases = {
        // A viewer that sends no bits gets the configured codec, no 4:4:4 and no sound.
        {C::hevc, 0, false, true, {C::hevc, false, false, false}},
        {C::h264, 0, true, true, {C::h264, false, false, false}},
        {C::hevc, h264, true, true, {C::h264, false, false, false}},
        {C::hevc, h264 | chroma444, true, true, {C::h264, false, false, false}},
        {C::hevc, hevc, false, true, {C::hevc, false, false, false}},
        {C::hevc, hevc | chroma444, false, true, {C::hevc, true, false, false}},
        {C::h264, hevc | sound, true, true, {C::hevc, false, true, false}},
        {C::h264, hevc | sound, true, false, {C::hevc, false, false, false}}, // the test picture has no sound
        {C::hevc, 15, true, true, {C::hevc, true, true, false}},
        // Without a hardware HEVC encoder a viewer that also takes H.264 gets H.264 4:2:0.
        {C::hevc, 15, false, true, {C::h264, false, true, true}},
        {C::hevc, h264 | hevc, false, true, {C::h264, false, false, true}},
        {C::h264, hevc | chroma444, false, true, {C::hevc, true, false, false}},
    };
    for (const auto& c : cases) {
        HostController::Config config;
        config.codec = c.configured;
        if (!c.screen) config.source = HostController::Synthetic{};
        EXPECT_EQ(HostController::chooseStream(config, c.codecs, c.hardwareHEVC), c.expected)
            << "bits " << int(c.codecs) << " hardware " << c.hardwareHEVC;
    }
    HostController::Config no444;
    no444.allow444 = false;
    EXPECT_FALSE(HostController::chooseStream(no444, 15, true).chroma444);
    HostController::Config noSound;
    noSound.audio = false;
    EXPECT_FALSE(HostController::chooseStream(noSound, 15, true).audio);
}

// A viewer of each kind signs in to a host streaming the test picture: the streaming line names
// the codec chosen and whether the warm pipeline was used, the first keyframe is logged, and the
// viewer decodes keyframes of the configured size.
TEST(HostPipeline, ASignedInViewerReceivesTheStreamInTheCodecChosenForIt) {
    struct Case {
        std::uint8_t codecs;
        bool hardwareHEVC;
        std::string line;
        bool fallBack;
    };
    const std::vector<Case> cases = {
        // Warmed with H.264 (no hardware HEVC here), which the usual viewer is streamed.
        {15, false, streaming + "320x240@60 H.264 20.0 Mbps (encoder ready ahead)", true},
        {h264, false, streaming + "320x240@60 H.264 20.0 Mbps (encoder ready ahead)", false},
        {0, false, streaming + "320x240@60 HEVC 20.0 Mbps", false},
        {hevc | chroma444, false, streaming + "320x240@60 HEVC 20.0 Mbps", false}, // the test picture is 4:2:0
        {h264 | hevc, true, streaming + "320x240@60 HEVC 20.0 Mbps (encoder ready ahead)", false},
        // 4:4:4 asked for: not the warm pipeline's key (the first session warms 4:2:0).
        {15, true, streaming + "320x240@60 HEVC 20.0 Mbps", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.codecs));
        HostFixture fixture;
        auto host = fixture.make(fixture.config(), c.hardwareHEVC);
        host->start();
        TestViewer viewer(loopback(host->port()));
        ASSERT_TRUE(viewer.handshake());
        if (c.line.find("ready ahead") != std::string::npos) {
            // The warm pipeline is made in the background; let it finish first.
            std::this_thread::sleep_for(1s);
        }
        ASSERT_TRUE(viewer.signIn("424242", c.codecs));
        auto line = fixture.waitForLine(streaming);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.line);
        EXPECT_EQ(fixture.linesStarting("HEVC hardware encoder not available").size(), c.fallBack ? 1u : 0u);

        // Ten whole frames, given up to 4 s on a loaded machine (the host waits 6 s for a silent viewer).
        Frames frames;
        for (int slice = 0; slice < 8 && frames.whole().size() < 10; ++slice) frames.collect(viewer, 500ms);
        auto whole = frames.whole();
        ASSERT_GE(whole.size(), 10u);
        const VideoCodec codec = c.line.find("HEVC") != std::string::npos ? VideoCodec::hevc : VideoCodec::h264;
        EXPECT_TRUE(whole.front()->header.isKeyframe);
        EXPECT_EQ(whole.front()->header.fecGroup, 8);
        for (const auto* frame : whole) EXPECT_EQ(frame->header.codec, codec);
        EXPECT_EQ(decodedSize(EncodedFrame::decode(whole.front()->payload()), codec), std::make_pair(320, 240));

        auto first = fixture.waitForLine("first keyframe ");
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::regex_match(*first, std::regex(R"(first keyframe \d+ KB, \d+ ms after the PIN check \(capture→encoded \d+ ms\))")))
            << *first;

        // A keyframe request forces one.
        std::set<std::uint32_t> before;
        for (const auto& [id, frame] : frames.byId) before.insert(id);
        viewer.send(Packet(Packet::KeyframeRequest{}));
        Frames later;
        later.collect(viewer, 500ms);
        bool keyframe = false;
        for (const auto* frame : later.whole()) keyframe = keyframe || (frame->header.isKeyframe && !before.count(frame->header.frameId));
        EXPECT_TRUE(keyframe);
    }
}

TEST(HostPipeline, AStillPictureIsRefinedAtMostTheConfiguredNumberOfTimes) {
    HostFixture fixture;
    auto config = fixture.config();
    config.source = HostController::Synthetic{320, 240, true}; // a new picture only every 2 s
    config.refineAfterMs = 150;
    config.refinePasses = 3;
    config.codec = VideoCodec::h264;
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264));
    ASSERT_TRUE(fixture.waitForLine(streaming));
    Frames frames;
    frames.collect(viewer, 1200ms); // within the first picture's 2 s
    auto whole = frames.whole();
    ASSERT_EQ(whole.size(), 4u); // the picture, then three refinements, then nothing
    for (std::size_t i = 1; i < whole.size(); ++i) EXPECT_EQ(whole[i]->header.frameId, whole[i - 1]->header.frameId + 1);
    // Each refinement comes more than 150 ms after the picture, and shows it: it carries the
    // picture's capture time.
    EXPECT_GT(whole[1]->header.sentNs - whole[0]->header.captureNs, 150'000'000u);
    for (const auto* frame : whole) EXPECT_EQ(frame->header.captureNs, whole[0]->header.captureNs);
    // A new picture resets the count.
    Frames next;
    next.collect(viewer, 2000ms);
    EXPECT_GE(next.whole().size(), 4u);
}

// A change captured while a refinement pass of the still picture is inside the encoder goes out
// right after that pass, with its own capture time, instead of waiting for the next refinement.
// At one frame a second the refine timer stays out of the way; the test fires it itself.
TEST(HostPipeline, AChangeCapturedDuringARefinementPassIsSentWithinOneFrameInterval) {
    HostFixture fixture;
    auto config = fixture.config();
    config.fps = 1;
    config.bitrateMbps = 1; // frames small enough that loopback loses none of a burst
    config.refineAfterMs = 1;
    config.codec = VideoCodec::h264;
    constexpr std::uint64_t frameIntervalNs = 1'000'000'000; // at 1 fps
    auto source = std::make_shared<HandedSource>(1280, 720);
    auto host = fixture.make(config);
    host->makeSource = [source] { return source; };
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264));
    ASSERT_TRUE(fixture.waitForLine(streaming));
    ASSERT_TRUE(waitUntil([&] { return source->started(); }, 20s));

    Frames frames;
    auto shown = [&](std::uint64_t captureNs) -> const Frames::Frame* {
        for (const auto* frame : frames.whole())
            if (frame->header.captureNs == captureNs) return frame;
        return nullptr;
    };
    const std::uint64_t still = source->deliver(makePicture(PixelFormat::nv12, 1280, 720, 0));
    ASSERT_TRUE(waitUntil([&] {
        frames.collect(viewer, 50ms);
        return shown(still) != nullptr;
    }, 20s));
    std::this_thread::sleep_for(5ms); // still for longer than refineAfterMs
    host->refineIfStill();
    const std::uint64_t change = source->deliver(makePicture(PixelFormat::nv12, 1280, 720, 1));
    waitUntil(
        [&] {
            frames.collect(viewer, 50ms);
            return shown(change) != nullptr;
        },
        3s);
    const auto* changed = shown(change);
    ASSERT_NE(changed, nullptr) << "the change never went out with its own capture time";
    EXPECT_LT(changed->header.sentNs - change, frameIntervalNs);
    // Whatever went out between the still picture and the change showed the still picture.
    for (const auto* frame : frames.whole()) {
        if (frame->header.frameId < changed->header.frameId) {
            EXPECT_EQ(frame->header.captureNs, still) << "frame " << frame->header.frameId;
        }
    }
}

// The last picture of a burst, dropped because the encoder was busy with the one before it, goes
// out as soon as the encoder is free, not after the still time that refinement waits for.
TEST(HostPipeline, ALastPictureDroppedAsBusyIsSentOnceTheEncoderIsFree) {
    HostFixture fixture;
    auto config = fixture.config();
    config.bitrateMbps = 2;
    config.refineAfterMs = 5000;
    config.codec = VideoCodec::h264;
    auto source = std::make_shared<HandedSource>(1280, 720);
    auto host = fixture.make(config);
    host->makeSource = [source] { return source; };
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264));
    ASSERT_TRUE(fixture.waitForLine(streaming));
    ASSERT_TRUE(waitUntil([&] { return source->started(); }, 20s));

    Frames frames;
    auto shown = [&](std::uint64_t captureNs) -> const Frames::Frame* {
        for (const auto* frame : frames.whole())
            if (frame->header.captureNs == captureNs) return frame;
        return nullptr;
    };
    source->deliver(makePicture(PixelFormat::nv12, 1280, 720, 0));
    const std::uint64_t last = source->deliver(makePicture(PixelFormat::nv12, 1280, 720, 1)); // the first is inside
    waitUntil(
        [&] {
            frames.collect(viewer, 50ms);
            return shown(last) != nullptr;
        },
        4s);
    const auto* frame = shown(last);
    ASSERT_NE(frame, nullptr) << "the last picture never went out with its own capture time";
    EXPECT_LT(frame->header.sentNs - last, 2'000'000'000u) << "well before the 5 s of stillness";
}

TEST(HostPipeline, RefinementOffSendsAStillPictureOnce) {
    HostFixture fixture;
    auto config = fixture.config();
    config.source = HostController::Synthetic{320, 240, true};
    config.refinePasses = 0;
    config.codec = VideoCodec::h264;
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264));
    ASSERT_TRUE(fixture.waitForLine(streaming));
    Frames frames;
    frames.collect(viewer, 1200ms);
    EXPECT_EQ(frames.whole().size(), 1u);
}

// A capture that cannot start says why, in the log and the status, and ends the session.
TEST(HostPipeline, AFailedCaptureStartReportsItsCauseAndEndsTheSession) {
    HostFixture fixture; // no X display
    auto config = fixture.config();
    config.source = HostController::Screen{};
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264));
    auto bye = viewer.receiveOf<Packet::Bye>(10s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, 1);
    auto line = fixture.waitForLine("\u2717 ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "\u2717 screen capture unavailable: no display");
    auto statuses = fixture.statuses.values();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        HostController::Status(HostController::Offline{"screen capture unavailable: no display"})),
              statuses.end());
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(),
                        HostController::Status(HostController::Offline{"Screen Recording permission needed"})),
              statuses.end());
    EXPECT_TRUE(fixture.linesStarting(streaming).empty());
}

// The screen of an X server of the test's own, with 4:4:4 for a viewer that takes it.
TEST(HostPipeline, TheScreenIsStreamedWith444ToAViewerThatTakesIt) {
    HostFixture fixture(false);
    Xvfb xvfb(640, 480);
    ScopedEnv display("DISPLAY", xvfb.display());
    auto config = fixture.config();
    config.source = HostController::Screen{};
    config.audio = false;
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", hevc | chroma444));
    auto line = fixture.waitForLine(streaming);
    ASSERT_TRUE(line) << xvfb.logTail();
    EXPECT_EQ(*line, streaming + "640x480@60 HEVC 4:4:4 20.0 Mbps");
    Frames frames;
    frames.collect(viewer, 1000ms);
    auto whole = frames.whole();
    ASSERT_GE(whole.size(), 1u);
    EXPECT_TRUE(whole.front()->header.isKeyframe);
    EXPECT_EQ(decodedSize(EncodedFrame::decode(whole.front()->payload()), VideoCodec::hevc), std::make_pair(640, 480));
}

TEST(HostPipeline, TheScreenIsStreamedFromTheWarmPipeline) {
    HostFixture fixture(false);
    Xvfb xvfb(640, 480);
    ScopedEnv display("DISPLAY", xvfb.display());
    auto config = fixture.config();
    config.source = HostController::Screen{};
    config.audio = false;
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(viewer.signIn("424242", 15 & ~sound));
    auto line = fixture.waitForLine(streaming);
    ASSERT_TRUE(line) << xvfb.logTail();
    EXPECT_EQ(*line, streaming + "640x480@60 H.264 20.0 Mbps (encoder ready ahead)");
    EXPECT_EQ(fixture.linesStarting("HEVC hardware encoder not available").size(), 1u);
}

// A viewer that takes control from another: with the same capabilities it joins the running
// stream at a forced keyframe; with others, capture starts again in the codec chosen for it.
TEST(HostPipeline, ANewControllerJoinsTheRunningStreamOrRestartsItForOtherCapabilities) {
    HostFixture fixture;
    auto host = fixture.make(fixture.config());
    host->start();
    TestViewer first(loopback(host->port()));
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(first.signIn("424242", h264));
    ASSERT_TRUE(fixture.waitForLine(streaming));

    TestViewer same(loopback(host->port()));
    ASSERT_TRUE(same.handshake());
    ASSERT_TRUE(same.signIn("424242", h264));
    Frames frames;
    frames.collect(same, 1000ms);
    auto whole = frames.whole();
    // Frames already on their way when the viewer signed in may come before the forced keyframe.
    while (!whole.empty() && !whole.front()->header.isKeyframe) whole.erase(whole.begin());
    ASSERT_GE(whole.size(), 5u);
    EXPECT_EQ(fixture.linesStarting(streaming).size(), 1u); // no new capture

    TestViewer other(loopback(host->port()));
    ASSERT_TRUE(other.handshake());
    ASSERT_TRUE(other.signIn("424242", hevc));
    ASSERT_TRUE(waitUntil([&] { return fixture.linesStarting(streaming).size() == 2; }, 20s));
    EXPECT_EQ(fixture.linesStarting(streaming).back(), streaming + "320x240@60 HEVC 20.0 Mbps");
    Frames restarted;
    restarted.collect(other, 1000ms);
    auto next = restarted.whole();
    // The old stream's last frames, sent to the new controller between its sign-in and the
    // restart, may come first.
    while (!next.empty() && next.front()->header.codec == VideoCodec::h264) next.erase(next.begin());
    ASSERT_GE(next.size(), 5u);
    EXPECT_TRUE(next.front()->header.isKeyframe);
    for (const auto* frame : next) EXPECT_EQ(frame->header.codec, VideoCodec::hevc);
    // Frame numbers go on across the restart.
    EXPECT_GT(next.front()->header.frameId, whole.back()->header.frameId);
}

// A viewer that takes sound gets the system sound as Opus packets beside the picture.
TEST(HostPipeline, TheSystemSoundGoesToAViewerThatTakesIt) {
    HostFixture fixture(false);
    Xvfb xvfb(640, 480);
    ScopedEnv display("DISPLAY", xvfb.display());
    PulseServer pulse;
    ScopedEnv server("PULSE_SERVER", pulse.server());
    auto config = fixture.config();
    config.source = HostController::Screen{};
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264 | sound));
    auto line = fixture.waitForLine(streaming);
    ASSERT_TRUE(line);
    // The streaming line names the monitor recorded.
    EXPECT_TRUE(std::regex_match(*line, std::regex(".* Mbps \\+ sound from \\S+\\.monitor( \\(encoder ready ahead\\))?"))) << *line;
    std::vector<Packet::Audio> packets;
    for (int i = 0; i < 5; ++i) {
        auto audio = viewer.receiveOf<Packet::Audio>(5s);
        ASSERT_TRUE(audio) << "no sound packet";
        packets.push_back(*audio);
    }
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].seq, packets[i - 1].seq + 1);
        EXPECT_GT(packets[i].captureNs, packets[i - 1].captureNs);
    }
    for (const auto& packet : packets) {
        EXPECT_FALSE(packet.opus.empty());
        EXPECT_LE(packet.opus.size(), 1500u);
    }
}

// Sound that cannot be recorded: the picture streams, and the streaming line, one log line and the
// session's status say why there is no sound, once for the session.
TEST(HostPipeline, SoundThatCannotBeRecordedIsReportedOncePerSession) {
    HostFixture fixture(false);
    Xvfb xvfb(640, 480);
    ScopedEnv display("DISPLAY", xvfb.display());
    ScopedEnv server("PULSE_SERVER", "unix:" + (fixture.dir / "no-pulse").string());
    auto config = fixture.config();
    config.source = HostController::Screen{};
    auto host = fixture.make(config);
    host->start();
    TestViewer viewer(loopback(host->port()));
    ASSERT_TRUE(viewer.handshake());
    ASSERT_TRUE(viewer.signIn("424242", h264 | sound));
    auto line = fixture.waitForLine(streaming);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" Mbps, no sound: "), std::string::npos) << *line;
    auto failure = fixture.waitForLine("\u2717 sound unavailable: ");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& status : fixture.statuses.values())
            if (const auto* s = std::get_if<HostController::InSession>(&status); s && s->note.starts_with("sound unavailable: "))
                return true;
        return false;
    })) << "no status says why";
    Frames frames;
    frames.collect(viewer, 1000ms);
    EXPECT_GE(frames.whole().size(), 1u);

    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fixture.linesStarting("\u2717 sound unavailable: ").size(), 1u);

    // The next session is told again.
    host->disconnect();
    TestViewer next(loopback(host->port()));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.signIn("424242", h264 | sound));
    EXPECT_TRUE(waitUntil([&] { return fixture.linesStarting("\u2717 sound unavailable: ").size() == 2; }, 20s));
}
