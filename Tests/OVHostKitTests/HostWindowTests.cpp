// What the host streams when the controlling viewer picks another display or one window, and
// where the viewer's clicks land while a shared window moves: a host on an X server of the test's
// own, a test viewer on loopback that decodes the stream as a viewer does, clicks replayed with
// XTest.
#include "OVHostKit/HostController.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/TestXApp.hpp"
#include "Fixtures/TestXClient.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVClientKit/VideoDecoder.hpp"
#include "OVCore/DecodeGate.hpp"
#include "OVCore/FrameAssembler.hpp"
#include "OVCore/OVClock.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

Endpoint loopback(std::uint16_t port) { return Endpoint(0x7F000001, port); }

const std::string streaming = "\u25B6\uFE0E streaming ";

// The viewer's side of the picture: frames put back together, gated and decoded as a viewer
// does, the latest picture kept.
class Picture {
public:
    explicit Picture(TestViewer& viewer) : viewer_(viewer) {}

    // Takes in what the host sends until the latest decoded picture satisfies done, or the limit.
    bool waitFor(const std::function<bool(const DecodedImage&)>& done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (latest_ && done(*latest_)) return true;
            pump();
        }
        return latest_ && done(*latest_);
    }
    const DecodedImage* latest() const { return latest_.get(); }

private:
    void pump() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPing_) {
            viewer_.send(Packet::Ping{OVClock::nowNs()});
            nextPing_ = now + 250ms;
        }
        if (auto packet = viewer_.receive(20ms)) {
            if (const auto* video = packet->as<Packet::Video>())
                for (auto& frame : assembler_.add(video->header, video->data, OVClock::nowNs())) show(frame);
        }
        auto poll = assembler_.poll(OVClock::nowNs(), 2'000'000);
        for (auto& frame : poll.deliver) show(frame);
        if (poll.needKeyframe) viewer_.send(Packet::KeyframeRequest{});
    }
    void show(const CompletedFrame& frame) {
        if (!gate_.check(frame.header.frameId, frame.header.isKeyframe).decode) return;
        decoder_.decode(EncodedFrame::decode(frame.payload), frame.header.codec, 0,
                        [&](std::shared_ptr<const DecodedImage> image) {
                            if (image) latest_ = std::move(image);
                        });
    }

    TestViewer& viewer_;
    FrameAssembler assembler_;
    DecodeGate gate_;
    VideoDecoder decoder_;
    std::shared_ptr<const DecodedImage> latest_;
    std::chrono::steady_clock::time_point nextPing_{};
};

struct Colour {
    int r = 0, g = 0, b = 0;
};

// Whether the picture shows about that colour at (x, y) (a flat area survives compression
// within a few steps).
bool shows(const DecodedImage& image, int x, int y, Colour colour) {
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return false;
    const std::uint8_t* px = image.pixels() + static_cast<std::ptrdiff_t>(y) * image.stride() + x * 4;
    return std::abs(px[2] - colour.r) < 24 && std::abs(px[1] - colour.g) < 24 && std::abs(px[0] - colour.b) < 24;
}

bool sized(const DecodedImage& image, int width, int height) { return image.width() == width && image.height() == height; }

std::string describe(const DecodedImage* image) {
    if (!image) return "nothing decoded";
    return "decoded " + std::to_string(image->width()) + "x" + std::to_string(image->height());
}

// A host of the test's own on its own X server (key and folders in a scratch folder) streaming
// the screen in H.264, with a signed-in controller.
class HostWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        viewer.reset();
        host.reset();
    }

    void startHost(std::int64_t watchers = 0) {
        HostController::Config config;
        config.maxWatchers = watchers;
        config.source = HostController::Screen{};
        config.codec = VideoCodec::h264;
        config.audio = false;
        config.shareClipboard = false;
        config.allowInput = true;
        config.port = 0;
        config.pin = "424242";
        config.identityURL = dir / "data" / "Orvane" / "host-identity.key";
        host = HostController::make(config);
        host->hasHardwareHEVC = [] { return false; };
        host->onLog = [this](const std::string& line) { lines.add(line); };
        host->start();
        viewer = std::make_unique<TestViewer>(loopback(host->port()));
        ASSERT_TRUE(viewer->handshake());
        ASSERT_TRUE(viewer->signIn("424242", HostController::canH264));
        ASSERT_TRUE(waitForStreams(1)) << log();
    }

    // Until the host has logged this many capture starts.
    bool waitForStreams(std::size_t count) {
        return waitUntil([&] { return streams().size() >= count; }, 20s);
    }
    std::vector<std::string> streams() {
        std::vector<std::string> found;
        for (const auto& line : lines.values())
            if (line.starts_with(streaming)) found.push_back(line);
        return found;
    }
    bool logged(const std::string& line) {
        return waitUntil([&] {
            auto all = lines.values();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }
    std::string log() {
        std::string all;
        for (const auto& line : lines.values()) all += line + "\n";
        return all;
    }

    ScratchDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv settings{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv noSound{"PULSE_SERVER", "unix:" + (dir / "no-pulse").string()};
    Xvfb xvfb{1280, 720};
    ScopedEnv display{"DISPLAY", xvfb.display()};
    Recorder<std::string> lines; // before the host, which logs until it goes
    std::shared_ptr<HostController> host;
    std::unique_ptr<TestViewer> viewer;
};

} // namespace

// What is streamed ----------------------------------------------------------------------------------------------

// The left half of the screen is red and the right half blue; a second display, the main one,
// covers the right half; a green window sits on the left half. Each choice of the viewer changes
// the picture it decodes: its size and what it shows.
TEST_F(HostWindowTest, ChoosingADisplayOrAWindowChangesThePictureTheViewerDecodes) {
    const Colour red{200, 30, 30}, blue{30, 30, 200}, green{30, 200, 30};
    TestXApp app(xvfb.display());
    TestXApp::AppWindow halves;
    halves.x = 0, halves.y = 0, halves.width = 1280, halves.height = 720;
    halves.background = {30, 30, 200};
    const std::uint32_t desktop = app.createWindow(halves);
    app.fill(desktop, 0, 0, 640, 720, {200, 30, 30});
    TestXApp::AppWindow look;
    look.x = 160, look.y = 240, look.width = 320, look.height = 240;
    look.title = "Green";
    look.background = {30, 200, 30};
    const std::uint32_t window = app.createWindow(look);
    const std::uint32_t right = app.addMonitor("right", 640, 0, 640, 720, true);
    const auto displays = HostController::displays();
    ASSERT_EQ(displays.size(), 2u);
    ASSERT_EQ(displays[0].id, right); // the main display comes first
    const std::uint32_t whole = displays[1].id;

    startHost();
    Picture picture(*viewer);
    EXPECT_TRUE(picture.waitFor([&](const DecodedImage& i) {
        return sized(i, 640, 720) && shows(i, 100, 100, blue) && shows(i, 540, 600, blue);
    })) << describe(picture.latest());

    viewer->send(Packet::SelectDisplay{whole});
    EXPECT_TRUE(picture.waitFor([&](const DecodedImage& i) {
        return sized(i, 1280, 720) && shows(i, 100, 100, red) && shows(i, 1100, 100, blue) && shows(i, 320, 360, green);
    })) << describe(picture.latest()) << "\n" << log();

    viewer->send(Packet::SelectWindow{window});
    EXPECT_TRUE(picture.waitFor([&](const DecodedImage& i) {
        return sized(i, 320, 240) && shows(i, 10, 10, green) && shows(i, 310, 230, green);
    })) << describe(picture.latest()) << "\n" << log();

    // The display again: the one chosen before, not the main one.
    viewer->send(Packet::SelectWindow{0});
    EXPECT_TRUE(picture.waitFor([&](const DecodedImage& i) {
        return sized(i, 1280, 720) && shows(i, 100, 100, red) && shows(i, 1100, 100, blue);
    })) << describe(picture.latest()) << "\n" << log();
    EXPECT_EQ(streams().size(), 4u) << log();
}

// Pointer positions and a moving window -------------------------------------------------------------------------

// A click at a quarter of the shared picture's width and half its height lands a quarter and a
// half into the window, before and after the window moves: the injector follows the window.
TEST_F(HostWindowTest, ClicksOnASharedWindowLandOnTheSamePointAfterItMoves) {
    TestXClient client(xvfb.display());
    TestXApp app(xvfb.display());
    const std::uint32_t window = client.createWindow(100, 100, 400, 300, true);
    startHost();
    viewer->send(Packet::SelectWindow{window});
    ASSERT_TRUE(waitForStreams(2)) << log();
    EXPECT_EQ(streams().back(), streaming + "400x300@60 H.264 20.0 Mbps") << log();

    // Whether a click of the viewer reaches the window at (100, 150) of its own, within a while.
    auto clickLands = [&](std::chrono::milliseconds wait) {
        client.clear();
        viewer->send(Packet::Input{InputEvent::MouseButton{0, true, 0.25f, 0.5f}});
        viewer->send(Packet::Input{InputEvent::MouseButton{0, false, 0.25f, 0.5f}});
        bool pressed = client.waitFor(
            [](const std::vector<TestXClient::Event>& events) {
                return std::any_of(events.begin(), events.end(),
                                   [](const auto& e) { return e.kind == TestXClient::Event::Kind::release; });
            },
            static_cast<int>(wait.count()));
        if (!pressed) return false;
        for (const auto& e : client.events())
            if (e.kind == TestXClient::Event::Kind::press)
                return e.window == window && e.windowX == 100 && e.windowY == 150;
        return false;
    };
    EXPECT_TRUE(clickLands(5s)) << "before the move";

    app.move(window, 700, 350);
    // The follow timer picks the new place up within a second or so; until then clicks may still
    // go to the old place.
    EXPECT_TRUE(waitUntil([&] { return clickLands(1s); }, 15s)) << "the clicks never followed the window";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(clickLands(5s)) << "after the move, click " << i;
    EXPECT_EQ(client.pointer(), std::make_pair(800, 500));
}

// Another viewer after the first ------------------------------------------------------------------------------

// A click of this viewer at (x, y) of the picture, as fractions; whether it reaches the window at
// (windowX, windowY) of its own.
bool clickLands(TestViewer& viewer, TestXClient& client, std::uint32_t window, float x, float y, int windowX,
                int windowY) {
    client.clear();
    viewer.send(Packet::Input{InputEvent::MouseButton{0, true, x, y}});
    viewer.send(Packet::Input{InputEvent::MouseButton{0, false, x, y}});
    const bool released = client.waitFor(
        [](const std::vector<TestXClient::Event>& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.kind == TestXClient::Event::Kind::release; });
        },
        5000);
    if (!released) return false;
    for (const auto& e : client.events())
        if (e.kind == TestXClient::Event::Kind::press)
            return e.window == window && e.windowX == windowX && e.windowY == windowY;
    return false;
}

// Nothing moves on the screen: the newcomer that replaces the controller is sent a keyframe of the
// picture as it is, the running capture goes on, and the old controller is told goodbye, so that
// its viewer does not sign in again to take the host back.
TEST_F(HostWindowTest, AViewerThatReplacesTheControllerOfAStillScreenSeesItAndTheOldOneHearsGoodbye) {
    startHost();
    Picture first(*viewer);
    ASSERT_TRUE(first.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); })) << describe(first.latest());
    std::this_thread::sleep_for(1500ms); // the still picture's refinements are over

    TestViewer next(loopback(host->port()));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.signIn("424242", HostController::canH264));
    Picture picture(next);
    EXPECT_TRUE(picture.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); }, 5s))
        << describe(picture.latest()) << "\n" << log();
    EXPECT_EQ(streams().size(), 1u) << log();

    auto bye = viewer->receiveOf<Packet::Bye>(3s);
    ASSERT_TRUE(bye) << "the replaced controller heard no goodbye";
    EXPECT_EQ(bye->reason, ByeReason::byUser);
}

// The shared window stays shared for the next controller: it sees the window, and its clicks map
// onto the window, not the whole display.
TEST_F(HostWindowTest, AViewerThatReplacesTheControllerOfASharedWindowSeesTheWindowAndClicksOnIt) {
    TestXClient client(xvfb.display());
    const std::uint32_t window = client.createWindow(100, 100, 400, 300, true);
    startHost();
    viewer->send(Packet::SelectWindow{window});
    ASSERT_TRUE(waitForStreams(2)) << log();
    ASSERT_TRUE(clickLands(*viewer, client, window, 0.25f, 0.5f, 100, 150));

    TestViewer next(loopback(host->port()));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.signIn("424242", HostController::canH264));
    Picture picture(next);
    EXPECT_TRUE(picture.waitFor([](const DecodedImage& i) { return sized(i, 400, 300); }, 5s))
        << describe(picture.latest()) << "\n" << log();
    EXPECT_TRUE(clickLands(next, client, window, 0.25f, 0.5f, 100, 150)) << "the click missed the window";
    EXPECT_EQ(streams().size(), 2u) << log();
}

// The controller's viewer is silent for 4 s (less than the host's limit) and then starts over with
// a new handshake on the same path: it is streamed the still screen again.
TEST_F(HostWindowTest, AViewerThatReconnectsAfterAPauseSeesTheScreenAgain) {
    startHost();
    {
        Picture first(*viewer);
        ASSERT_TRUE(first.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); })) << describe(first.latest());
    }
    std::this_thread::sleep_for(4s);
    while (viewer->receive(10ms)) {
    }
    viewer->newHandshake();
    ASSERT_TRUE(viewer->handshake());
    ASSERT_TRUE(viewer->signIn("424242", HostController::canH264));
    Picture again(*viewer);
    EXPECT_TRUE(again.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); }, 5s))
        << describe(again.latest()) << "\n" << log();
}

// A watcher that joins while nothing on the screen changes gets the picture at once.
TEST_F(HostWindowTest, AWatcherThatJoinsAStillScreenSeesIt) {
    startHost(1);
    Picture first(*viewer);
    ASSERT_TRUE(first.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); })) << describe(first.latest());
    std::this_thread::sleep_for(1s); // the refinements are over; the controller pinged within the last 2 s
    viewer->send(Packet::Ping{OVClock::nowNs()});

    TestViewer watcher(loopback(host->port()));
    ASSERT_TRUE(watcher.handshake());
    ASSERT_TRUE(watcher.signIn("424242", HostController::canH264));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : lines.values())
            if (line.find(" is watching (1 watcher)") != std::string::npos) return true;
        return false;
    })) << log();
    Picture picture(watcher);
    EXPECT_TRUE(picture.waitFor([](const DecodedImage& i) { return sized(i, 1280, 720); }, 3s))
        << describe(picture.latest()) << "\n" << log();
}
