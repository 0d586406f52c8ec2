#include "OVHostKit/ScreenSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "Fixtures/PulseServer.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/TestXApp.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/OVError.hpp"

using namespace ov;
using ov::test::ScopedEnv;
using ov::test::TestXApp;
using ov::test::Xvfb;
using Colour = TestXApp::Colour;

namespace {

constexpr int screenWidth = 640;
constexpr int screenHeight = 480;

// What a source delivered, for the test thread to wait on. It keeps only the latest pictures, so
// that the source's pool never runs dry because of the test. The handler shares what it records,
// since a picture being delivered while the source stops may still arrive after the test moved on.
class Pictures {
public:
    static constexpr std::size_t kept = 3;

    FrameSource::Handler handler() {
        return [state = state_](PixelBufferRef picture, std::uint64_t captureNs) {
            std::lock_guard guard(state->lock);
            state->latest.emplace_back(state->times.size(), std::move(picture));
            if (state->latest.size() > kept) state->latest.pop_front();
            state->times.push_back(captureNs);
            state->changed.notify_all();
        };
    }
    // The first picture delivered after the first `after` for which done holds.
    PixelBufferRef waitFor(const std::function<bool(const PixelBuffer&)>& done, std::size_t after = 0,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(state_->lock);
        PixelBufferRef found;
        std::size_t checked = after;
        state_->changed.wait_for(guard, limit, [&] {
            for (const auto& [index, picture] : state_->latest) {
                if (index < checked) continue;
                checked = index + 1;
                if (done(*picture)) return static_cast<bool>(found = picture);
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard guard(state_->lock);
        return state_->times.size();
    }
    std::vector<std::uint64_t> times() {
        std::lock_guard guard(state_->lock);
        return state_->times;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::pair<std::size_t, PixelBufferRef>> latest;
        std::vector<std::uint64_t> times;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// BT.601 video range, as the encoder expects it and the stream says.
struct YCbCr {
    double y, cb, cr;
};
YCbCr bt601(Colour c) {
    double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {16 + 219 * y, 128 + 224 * (b - y) / 1.772, 128 + 224 * (r - y) / 1.402};
}

YCbCr sample(const PixelBuffer& p, int x, int y) {
    int cx = p.format() == PixelFormat::nv24 ? x : x / 2, cy = p.format() == PixelFormat::nv24 ? y : y / 2;
    const std::uint8_t* chroma = p.plane(1) + cy * p.stride(1) + 2 * cx;
    return {static_cast<double>(p.plane(0)[y * p.stride(0) + x]), static_cast<double>(chroma[0]), static_cast<double>(chroma[1])};
}

bool near(const YCbCr& a, const YCbCr& b, double tolerance = 2.5) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.cb - b.cb) <= tolerance && std::abs(a.cr - b.cr) <= tolerance;
}

std::string text(const YCbCr& v) {
    return "(" + std::to_string(v.y) + ", " + std::to_string(v.cb) + ", " + std::to_string(v.cr) + ")";
}

constexpr Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, grey{128, 128, 128}, black{0, 0, 0}, white{255, 255, 255};

// An X server of the test's own with an application on it; $DISPLAY names the server.
struct Desktop {
    explicit Desktop(const std::vector<std::string>& serverArguments = {}) : xvfb(screenWidth, screenHeight, serverArguments) {}

    Xvfb xvfb;
    ScopedEnv display{"DISPLAY", xvfb.display()};
    TestXApp app{xvfb.display()};

    // A window over the whole screen in four flat quadrants: red, green / blue, grey.
    std::uint32_t quadrants() {
        auto w = app.createWindow({0, 0, screenWidth, screenHeight, "Quadrants", "quadrants", {}, {}, 1, false, true, black});
        int hw = screenWidth / 2, hh = screenHeight / 2;
        app.fill(w, 0, 0, hw, hh, red);
        app.fill(w, hw, 0, hw, hh, green);
        app.fill(w, 0, hh, hw, hh, blue);
        app.fill(w, hw, hh, hw, hh, grey);
        app.warpPointer(screenWidth - 1, screenHeight - 1);
        return w;
    }
};

// Where each quadrant's centre lands in a picture of the given size.
struct Probe {
    double fx, fy;
    Colour colour;
};
constexpr Probe quadrantProbes[] = {{0.25, 0.25, red}, {0.75, 0.25, green}, {0.25, 0.75, blue}, {0.75, 0.75, grey}};

bool showsQuadrants(const PixelBuffer& p) {
    for (const auto& probe : quadrantProbes) {
        int x = static_cast<int>(probe.fx * p.width()) / 2 * 2, y = static_cast<int>(probe.fy * p.height()) / 2 * 2;
        if (!near(sample(p, x, y), bt601(probe.colour))) return false;
    }
    return true;
}

struct ConversionCase {
    bool chroma444;
    std::optional<int> maxWidth;
    PixelFormat format;
    int width, height;
};
constexpr ConversionCase conversionCases[] = {
    {false, std::nullopt, PixelFormat::nv12, 640, 480},
    {true, std::nullopt, PixelFormat::nv24, 640, 480},
    {false, 321, PixelFormat::nv12, 320, 240}, // 480 * 321 / 640 = 240.75, then even
    {true, 1000, PixelFormat::nv24, 640, 480},
};

TEST(ScreenSource, ADisplayPictureHasTheDrawnColoursAfterConversion) {
    Desktop desktop;
    desktop.quadrants();
    for (const auto& c : conversionCases) {
        auto source = ScreenSource::forDisplay(30, c.maxWidth, c.chroma444);
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        EXPECT_EQ(source->pixelFormat(), c.format);
        EXPECT_EQ(ScreenSource::currentSize(c.maxWidth, std::nullopt), std::make_pair(c.width, c.height));
        Pictures pictures;
        source->start(pictures.handler());
        auto picture = pictures.waitFor([](const PixelBuffer&) { return true; });
        source->stop();
        ASSERT_TRUE(picture) << "no picture";
        EXPECT_EQ(picture->format(), c.format);
        EXPECT_EQ(picture->width(), c.width);
        EXPECT_EQ(picture->height(), c.height);
        for (const auto& probe : quadrantProbes) {
            int x = static_cast<int>(probe.fx * c.width) / 2 * 2, y = static_cast<int>(probe.fy * c.height) / 2 * 2;
            auto got = sample(*picture, x, y), want = bt601(probe.colour);
            EXPECT_TRUE(near(got, want)) << "at " << x << "," << y << ": " << text(got) << " for " << text(want)
                                         << " (444 " << c.chroma444 << ", width " << c.width << ")";
        }
    }
}

TEST(ScreenSource, AnXServerThatCannotShareMemoryIsReadThroughTheConnection) {
    Desktop desktop({"-extension", "MIT-SHM"});
    auto window = desktop.quadrants();
    std::vector<std::shared_ptr<ScreenSource>> sources{ScreenSource::forDisplay(30, 321, false),
                                                       ScreenSource::forWindow(30, 321, true, window)};
    for (const auto& source : sources) {
        Pictures pictures;
        source->start(pictures.handler());
        EXPECT_TRUE(pictures.waitFor(showsQuadrants)) << (source->windowID() ? "window" : "display");
        desktop.app.warpPointer(5, 5); // the pointer drawn into the picture read last
        desktop.app.warpPointer(screenWidth - 1, screenHeight - 1);
        source->stop();
    }
}

TEST(ScreenSource, AStillScreenSendsNothingUntilItChanges) {
    Desktop desktop;
    auto window = desktop.quadrants();
    auto source = ScreenSource::forDisplay(60, std::nullopt, false);
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor(showsQuadrants));
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // 24 frame periods
    EXPECT_EQ(pictures.count(), 1u) << "a screen where nothing changed sent again";

    desktop.app.fill(window, 0, 0, screenWidth / 2, screenHeight / 2, white);
    auto changed = pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 160, 120), bt601(white)); }, 1);
    EXPECT_TRUE(changed) << "the drawn change did not come";
    auto times = pictures.times();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
    source->stop();
}

// A change is read as soon as the server reports it, not at the source's next look at the
// pointer; and one right after a picture waits for its place in the schedule, so that the source
// stays at its frame rate (a picture up to half an interval early, never more).
TEST(ScreenSource, AChangeIsReadWhenTheServerReportsItAndKeepsToTheFrameRate) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t intervalNs = 1'000'000'000; // one frame a second
    Desktop desktop;
    auto window = desktop.quadrants();
    auto source = ScreenSource::forDisplay(1, std::nullopt, false);
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor(showsQuadrants));
    std::this_thread::sleep_for(1300ms); // past the next picture's place, between two ticks
    const std::uint64_t paintedNs = OVClock::nowNs();
    desktop.app.fill(window, 0, 0, screenWidth / 2, screenHeight / 2, white);
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 160, 120), bt601(white)); }, 1));
    auto times = pictures.times();
    EXPECT_LT(times.back() - paintedNs, intervalNs / 3) << "the change waited for the next tick";

    const std::size_t before = times.size();
    desktop.app.fill(window, 0, 0, screenWidth / 2, screenHeight / 2, red);
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 160, 120), bt601(red)); }, before));
    times = pictures.times();
    EXPECT_GE(times.back() - times[before - 1], intervalNs / 2) << "a picture came sooner than the frame rate allows";
    source->stop();
}

TEST(ScreenSource, AChangeThatFoundEveryPictureHeldIsSentOnceOneIsFree) {
    Desktop desktop;
    auto window = desktop.quadrants();
    auto source = ScreenSource::forDisplay(60, std::nullopt, false);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PixelBufferRef> held; // a consumer that lets go of nothing
    source->start([&](PixelBufferRef picture, std::uint64_t) {
        std::lock_guard guard(lock);
        held.push_back(std::move(picture));
        changed.notify_all();
    });
    auto waitHeld = [&](std::size_t n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return held.size() >= n; });
    };
    ASSERT_TRUE(waitHeld(1));
    const std::size_t full = ScreenSource::picturesHeldAtMost;
    for (std::size_t i = 1; i < full; ++i) {
        desktop.app.fill(window, 0, 0, screenWidth / 2, screenHeight / 2, Colour{static_cast<std::uint8_t>(10 * i), 0, 0});
        ASSERT_TRUE(waitHeld(i + 1)) << "change " << i;
    }
    desktop.app.fill(window, 0, 0, screenWidth / 2, screenHeight / 2, white);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(held.size(), full);
        held.clear();
    }
    ASSERT_TRUE(waitHeld(1)) << "the last change never came";
    std::lock_guard guard(lock);
    EXPECT_TRUE(near(sample(*held.back(), 160, 120), bt601(white)));
    source->stop();
}

TEST(ScreenSource, AChangeOutsideTheCapturedAreaSendsNothing) {
    Desktop desktop;
    auto window = desktop.quadrants();
    // Nothing but the damage of a window no one sees: unmapped windows have none, so draw on a
    // window moved off the screen.
    auto offscreen = desktop.app.createWindow({screenWidth + 10, 0, 200, 150, "Off", "off", {}, {}, 1, false, true, black});
    auto source = ScreenSource::forDisplay(60, std::nullopt, false);
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor(showsQuadrants));
    desktop.app.fill(offscreen, 0, 0, 200, 150, white);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pictures.count(), 1u);
    (void)window;
    source->stop();
}

TEST(ScreenSource, ThePointerIsDrawnInAndItsMovesAreSent) {
    Desktop desktop;
    auto window = desktop.app.createWindow({0, 0, screenWidth, screenHeight, "Black", "black", {}, {}, 1, false, true, black});
    desktop.app.setPointer(window, 16, white);
    desktop.app.warpPointer(100, 100);
    auto source = ScreenSource::forDisplay(60, std::nullopt, true);
    Pictures pictures;
    source->start(pictures.handler());
    auto pointerAt = [](int px, int py) {
        return [=](const PixelBuffer& p) {
            return near(sample(p, px + 8, py + 8), bt601(white)) && near(sample(p, px + 20, py + 20), bt601(black)) &&
                   near(sample(p, px - 4, py - 4), bt601(black));
        };
    };
    EXPECT_TRUE(pictures.waitFor(pointerAt(100, 100))) << "no white pointer at 100,100";
    auto before = pictures.count();
    desktop.app.warpPointer(300, 200);
    auto moved = pictures.waitFor(pointerAt(300, 200), before);
    ASSERT_TRUE(moved) << "the pointer's move was not sent";
    EXPECT_TRUE(near(sample(*moved, 108, 108), bt601(black))) << "the pointer's old place shows what is beneath";
    source->stop();
}

// Pictures come back from the pool with what they showed frames ago; each is brought up to date
// where the screen changed since (a band and the pointer's old and new places) and nowhere else.
TEST(ScreenSource, EveryPictureShowsTheWholeScreenAsItIsNowAfterChangesInParts) {
    Desktop desktop;
    auto window = desktop.quadrants();
    desktop.app.setPointer(window, 16, white);
    desktop.app.warpPointer(40, 40);
    auto source = ScreenSource::forDisplay(60, std::nullopt, false);
    Pictures pictures; // keeps three: the pool goes round
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 160, 120), bt601(red)); }));
    for (int step = 1; step <= 12; ++step) {
        SCOPED_TRACE(step);
        const Colour shade{static_cast<std::uint8_t>(20 * step), 0, static_cast<std::uint8_t>(255 - 20 * step)};
        const std::size_t before = pictures.count();
        // A band in the blue quadrant, and the pointer down across the red one.
        desktop.app.fill(window, 40, 380 + 6 * step, 200, 6, shade);
        desktop.app.warpPointer(40 + 16 * step, 40 + 12 * step);
        auto picture = pictures.waitFor(
            [&](const PixelBuffer& p) {
                return near(sample(p, 100, 382 + 6 * step), bt601(shade)) &&
                       near(sample(p, 48 + 16 * step, 48 + 12 * step), bt601(white));
            },
            before);
        ASSERT_TRUE(picture) << "the change did not come";
        for (int earlier = 1; earlier < step; ++earlier) {
            const Colour old{static_cast<std::uint8_t>(20 * earlier), 0, static_cast<std::uint8_t>(255 - 20 * earlier)};
            EXPECT_TRUE(near(sample(*picture, 100, 382 + 6 * earlier), bt601(old))) << "band " << earlier;
        }
        for (int place = 0; place < step; ++place)
            EXPECT_TRUE(near(sample(*picture, 48 + 16 * place, 48 + 12 * place), bt601(red))) << "the pointer's place " << place;
        EXPECT_TRUE(showsQuadrants(*picture));
    }
    source->stop();
}

TEST(ScreenSource, AWindowSourceFollowsItsWindowsSize) {
    Desktop desktop;
    auto window = desktop.app.createWindow({50, 60, 200, 150, "Editor", "notes", {}, {}, 1, false, true, black});
    desktop.app.fill(window, 0, 0, 100, 150, red);
    desktop.app.fill(window, 100, 0, 100, 150, blue);
    desktop.app.warpPointer(screenWidth - 1, screenHeight - 1);
    auto source = ScreenSource::forWindow(60, std::nullopt, false, window);
    EXPECT_EQ(source->width(), 200);
    EXPECT_EQ(source->height(), 150);
    EXPECT_EQ(source->windowID(), window);
    Pictures pictures;
    source->start(pictures.handler());
    auto halves = [](Colour left, Colour right) {
        return [=](const PixelBuffer& p) {
            return p.width() == 200 && p.height() == 150 && near(sample(p, 40, 74), bt601(left)) &&
                   near(sample(p, 160, 74), bt601(right));
        };
    };
    ASSERT_TRUE(pictures.waitFor(halves(red, blue))) << "the window's picture";

    // Twice as large, repainted: the whole window is scaled into the source's size.
    desktop.app.resize(window, 400, 300);
    desktop.app.fill(window, 0, 0, 200, 300, green);
    desktop.app.fill(window, 200, 0, 200, 300, white);
    EXPECT_TRUE(pictures.waitFor(halves(green, white), 1)) << "the resized window is not shown whole";

    // And smaller than at the start.
    auto before = pictures.count();
    desktop.app.resize(window, 100, 76);
    desktop.app.fill(window, 0, 0, 50, 76, red);
    desktop.app.fill(window, 50, 0, 50, 76, green);
    EXPECT_TRUE(pictures.waitFor(halves(red, green), before)) << "the shrunk window is not shown whole";
    source->stop();
}

TEST(ScreenSource, AWindowSourceDrawsThePointerWhereItIsOverTheWindow) {
    Desktop desktop;
    auto window = desktop.app.createWindow({50, 60, 200, 150, "Editor", "notes", {}, {}, 1, false, true, black});
    desktop.app.setPointer(window, 16, white);
    desktop.app.warpPointer(100, 100); // 50, 40 in the window
    auto source = ScreenSource::forWindow(60, std::nullopt, false, window);
    Pictures pictures;
    source->start(pictures.handler());
    EXPECT_TRUE(pictures.waitFor([](const PixelBuffer& p) {
        return near(sample(p, 58, 48), bt601(white)) && near(sample(p, 74, 60), bt601(black));
    }));
    source->stop();
}

TEST(ScreenSource, AWindowSourceWaitsWhileItsWindowIsUnmapped) {
    Desktop desktop;
    auto window = desktop.app.createWindow({50, 60, 200, 150, "Editor", "notes", {}, {}, 1, false, true, grey});
    desktop.app.warpPointer(screenWidth - 1, screenHeight - 1);
    auto source = ScreenSource::forWindow(60, std::nullopt, false, window);
    std::atomic<bool> failed{false};
    source->onError = [&](const std::exception&) { failed = true; };
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 100, 74), bt601(grey)); }));
    desktop.app.unmap(window);
    desktop.app.map(window);
    auto before = pictures.count();
    desktop.app.fill(window, 0, 0, 200, 150, blue);
    EXPECT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 100, 74), bt601(blue)); }, before));
    source->stop();
    EXPECT_FALSE(failed);
}

TEST(ScreenSource, AWindowIsReadEvenWhenCovered) {
    Desktop desktop;
    auto window = desktop.app.createWindow({50, 60, 200, 150, "Editor", "notes", {}, {}, 1, false, true, green});
    desktop.app.fill(window, 0, 0, 200, 150, green);
    auto source = ScreenSource::forWindow(60, std::nullopt, false, window);
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 100, 74), bt601(green)); }));
    desktop.app.createWindow({0, 0, screenWidth, screenHeight, "Cover", "cover", {}, {}, 1, false, true, red});
    desktop.app.fill(window, 0, 0, 200, 150, blue);
    EXPECT_TRUE(pictures.waitFor([](const PixelBuffer& p) { return near(sample(p, 100, 74), bt601(blue)); }, 1));
    source->stop();
}

TEST(ScreenSource, AWindowThatGoesAwayStopsItsSourceWithWindowGone) {
    Desktop desktop;
    auto window = desktop.app.createWindow({10, 10, 200, 150, "Editor", "notes", {}, {}, 1, false, true, grey});
    auto source = ScreenSource::forWindow(60, std::nullopt, false, window);
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> error;
    source->onError = [&](const std::exception& e) {
        std::lock_guard guard(lock);
        error = e.what();
        changed.notify_all();
    };
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer&) { return true; }));
    desktop.app.destroy(window);
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return error.has_value(); }));
    EXPECT_EQ(*error, OVError::invalid("window gone").what());
}

TEST(ScreenSource, AWindowSourceNeedsAMappedWindow) {
    Desktop desktop;
    auto hidden = desktop.app.createWindow({10, 10, 200, 150, "Editor", "hidden", {}, {}, 1, false, false, grey});
    for (std::uint32_t id : {hidden, 0u, 0x7ffffffu}) {
        try {
            ScreenSource::forWindow(30, std::nullopt, false, id);
            ADD_FAILURE() << "made a source for window " << id;
        } catch (const OVError& e) {
            EXPECT_EQ(e, OVError::invalid("window gone")) << id;
        }
    }
}

TEST(ScreenSource, WithoutADisplayTheScreenSourceFailsWithNoDisplay) {
    const std::optional<std::string> displays[] = {std::nullopt, "", "/nonexistent/socket:0"};
    for (const auto& display : displays) {
        ScopedEnv variable("DISPLAY", display);
        try {
            ScreenSource::forDisplay(30, std::nullopt, false);
            ADD_FAILURE() << "made a display source";
        } catch (const OVError& e) {
            EXPECT_EQ(e, OVError::invalid("no display"));
        }
        try {
            ScreenSource::forWindow(30, std::nullopt, false, 1);
            ADD_FAILURE() << "made a window source";
        } catch (const OVError& e) {
            EXPECT_EQ(e, OVError::invalid("no display"));
        }
        EXPECT_TRUE(ScreenSource::appWindows().empty());
        EXPECT_FALSE(ScreenSource::frame(1));
        EXPECT_EQ(ScreenSource::currentSize(std::nullopt, std::nullopt), std::make_pair(0, 0));
        EXPECT_TRUE(ScreenSource::displays().empty());
        EXPECT_FALSE(ScreenSource::mainDisplayID());
        EXPECT_FALSE(ScreenSource::captureAllowed());
    }
}

TEST(ScreenSource, TheDisplayListNamesTheScreensMonitor) {
    Desktop desktop;
    EXPECT_TRUE(ScreenSource::captureAllowed());
    auto list = ScreenSource::displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, screenWidth);
    EXPECT_EQ(list[0].height, screenHeight);
    EXPECT_FALSE(list[0].name.empty());
    EXPECT_EQ(ScreenSource::mainDisplayID(), list[0].id);
    auto source = ScreenSource::forDisplay(30, std::nullopt, false, 12345); // unknown: the main display
    EXPECT_EQ(source->displayID(), list[0].id);
    EXPECT_EQ(ScreenSource::forDisplay(30, std::nullopt, false, list[0].id)->displayID(), list[0].id);
}

TEST(ScreenSource, EachMonitorIsADisplayOfItsOwnAndThePrimaryComesFirst) {
    Desktop desktop;
    desktop.quadrants();
    auto left = desktop.app.addMonitor("LEFT", 0, 0, 320, 480, false);
    auto right = desktop.app.addMonitor("RIGHT", 320, 0, 320, 480, true);
    auto list = ScreenSource::displays();
    ASSERT_EQ(list.size(), 3u); // and the output's own monitor over the whole screen
    EXPECT_EQ(list[0].id, right);
    EXPECT_EQ(list[0].name, "RIGHT");
    EXPECT_EQ(list[0].width, 320);
    EXPECT_EQ(ScreenSource::mainDisplayID(), right);
    EXPECT_EQ(ScreenSource::currentSize(std::nullopt, left), std::make_pair(320, 480));
    EXPECT_EQ(ScreenSource::currentSize(200, left), std::make_pair(200, 300));

    struct Case {
        std::optional<std::uint32_t> asked;
        std::uint32_t chosen;
        Colour top, bottom;
    };
    const Case cases[] = {{left, left, red, blue}, {right, right, green, grey}, {std::nullopt, right, green, grey}, {99, right, green, grey}};
    for (const auto& c : cases) {
        auto source = ScreenSource::forDisplay(30, std::nullopt, false, c.asked);
        EXPECT_EQ(source->displayID(), c.chosen);
        EXPECT_EQ(source->width(), 320);
        Pictures pictures;
        source->start(pictures.handler());
        auto shows = [&](const PixelBuffer& p) {
            return near(sample(p, 160, 120), bt601(c.top)) && near(sample(p, 160, 360), bt601(c.bottom));
        };
        EXPECT_TRUE(pictures.waitFor(shows)) << "display " << c.chosen;
        source->stop();
    }

    // A window belongs to the first display that holds its centre, else to the main one.
    auto inLeft = desktop.app.createWindow({40, 40, 200, 150, "Editor", "left", {}, {}, 1, false, true, grey});
    auto outside = desktop.app.createWindow({700, 40, 200, 150, "Editor", "outside", {}, {}, 1, false, true, grey});
    EXPECT_EQ(ScreenSource::forWindow(30, std::nullopt, false, inLeft)->displayID(), left);
    EXPECT_EQ(ScreenSource::forWindow(30, std::nullopt, false, outside)->displayID(), right);
}

TEST(ScreenSource, ADisplayThatGoesAwayStopsItsSource) {
    Desktop desktop;
    desktop.quadrants();
    auto left = desktop.app.addMonitor("LEFT", 0, 0, 320, 480, true);
    auto source = ScreenSource::forDisplay(60, std::nullopt, false, left);
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> error;
    source->onError = [&](const std::exception& e) {
        std::lock_guard guard(lock);
        error = e.what();
        changed.notify_all();
    };
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor([](const PixelBuffer& p) {
        return p.width() == 320 && near(sample(p, 80, 120), bt601(red)) && near(sample(p, 240, 120), bt601(red));
    })) << "the left half";
    desktop.app.removeMonitor("LEFT");
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return error.has_value(); }));
    EXPECT_EQ(*error, "the display is gone");
}

TEST(ScreenSource, AnXServerThatGoesAwayStopsItsSourceAndNotTheHost) {
    Desktop desktop;
    desktop.quadrants();
    auto source = ScreenSource::forDisplay(60, std::nullopt, false);
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> error;
    source->onError = [&](const std::exception& e) {
        std::lock_guard guard(lock);
        error = e.what();
        changed.notify_all();
    };
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(pictures.waitFor(showsQuadrants));
    desktop.xvfb.stop();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return error.has_value(); }));
    }
    EXPECT_EQ(*error, "the connection to the X server was lost");
    source->stop();
    EXPECT_TRUE(ScreenSource::appWindows().empty());
}

TEST(ScreenSource, AWindowsFrameIsItsRectangleOnTheScreen) {
    Desktop desktop;
    auto window = desktop.app.createWindow({30, 40, 300, 200, "Editor", "notes", {}, {}, 1, false, true, grey});
    EXPECT_EQ(ScreenSource::frame(window), (ScreenRect{30, 40, 300, 200}));
    desktop.app.move(window, 70, 90);
    desktop.app.resize(window, 320, 210);
    EXPECT_EQ(ScreenSource::frame(window), (ScreenRect{70, 90, 320, 210}));
    EXPECT_EQ(ScreenSource::forWindow(30, std::nullopt, false, window)->displayID(), ScreenSource::mainDisplayID());
    desktop.app.unmap(window);
    EXPECT_FALSE(ScreenSource::frame(window));
    EXPECT_FALSE(ScreenSource::frame(0x7ffffff));
}

struct WindowSizeCase {
    int width, height;
    std::optional<int> maxWidth;
    int sourceWidth, sourceHeight;
};
constexpr WindowSizeCase windowSizeCases[] = {
    {202, 102, std::nullopt, 202, 102},
    {201, 101, std::nullopt, 200, 100},
    {20, 20, std::nullopt, 64, 64},
    {400, 301, 200, 200, 150}, // 301 * 200 / 400 = 150.5
};

TEST(ScreenSource, AWindowSourceIsEvenAndAtLeast64) {
    Desktop desktop;
    for (const auto& c : windowSizeCases) {
        auto window = desktop.app.createWindow({10, 10, c.width, c.height, "Editor", "notes", {}, {}, 1, false, true, grey});
        auto source = ScreenSource::forWindow(30, c.maxWidth, false, window);
        EXPECT_EQ(source->width(), c.sourceWidth) << c.width << "x" << c.height;
        EXPECT_EQ(source->height(), c.sourceHeight) << c.width << "x" << c.height;
        desktop.app.destroy(window);
    }
}

TEST(ScreenSource, AppWindowsListsNormalWindowsOfOtherProcessesFrontToBack) {
    Desktop desktop;
    auto& app = desktop.app;
    long self = static_cast<long>(::getpid());
    auto editor = app.createWindow({0, 0, 300, 200, "Editor", "main.cpp \xe2\x80\x94 Editor", {}, {}, 1, false, true, grey});
    auto terminal = app.createWindow({10, 10, 120, 80, "Term", {}, "Caf\xe9", {}, 2, false, true, grey});
    app.createWindow({20, 20, 119, 200, "Narrow", "narrow", {}, {}, 1, false, true, grey});
    app.createWindow({20, 20, 300, 79, "Flat", "flat", {}, {}, 1, false, true, grey});
    app.createWindow({20, 20, 300, 200, "Hidden", "hidden", {}, {}, 1, false, false, grey});
    app.createWindow({20, 20, 300, 200, "Self", "ours", {}, {}, self, false, true, grey});
    app.createWindow({20, 20, 300, 200, "Menu", "pop-up", {}, {}, 1, true, true, grey});
    app.createWindow({20, 20, 300, 200, "Panel", "dock", {}, "DOCK", 1, false, true, grey});
    auto nameless = app.createWindow({20, 20, 300, 200, {}, {}, {}, {}, 0, false, true, grey});
    auto dialog = app.createWindow({20, 20, 300, 200, "Editor", "Save as", {}, "DIALOG", 1, false, true, grey});

    std::vector<WindowInfo> expected = {
        {dialog, "Editor", "Save as"},
        {nameless, "?", ""},
        {terminal, "Term", "Caf\xc3\xa9"},
        {editor, "Editor", "main.cpp \xe2\x80\x94 Editor"},
    };
    EXPECT_EQ(ScreenSource::appWindows(), expected);
}

TEST(ScreenSource, AppWindowsFollowTheWindowManagersClientList) {
    Desktop desktop;
    auto& app = desktop.app;
    auto first = app.createWindow({0, 0, 300, 200, "First", "one", {}, {}, 1, false, true, grey});
    auto second = app.createWindow({0, 0, 300, 200, "Second", "two", {}, {}, 1, false, true, grey});
    auto small = app.createWindow({0, 0, 100, 50, "Small", "small", {}, {}, 1, false, true, grey});
    app.createWindow({0, 0, 300, 200, "Unlisted", "three", {}, {}, 1, false, true, grey});
    app.setClientList({second, small, first});
    std::vector<WindowInfo> expected = {{second, "Second", "two"}, {first, "First", "one"}};
    EXPECT_EQ(ScreenSource::appWindows(), expected);
}

TEST(ScreenSource, AStopBeforeOrDuringStartWins) {
    Desktop desktop;
    desktop.quadrants();
    for (int round = 0; round < 4; ++round) {
        auto source = ScreenSource::forDisplay(60, std::nullopt, false);
        Pictures pictures;
        if (round == 0) {
            source->stop();
            source->start(pictures.handler());
        } else {
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(round - 1));
                source->stop();
            });
            source->start(pictures.handler());
            stopper.join();
        }
        auto delivered = pictures.count();
        for (int move = 1; move <= 3; ++move) { // changes a running source would send
            desktop.app.warpPointer(10 * move, 10 * move);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        EXPECT_LE(pictures.count(), delivered + 1) << "round " << round << ": still capturing after stop";
        if (round == 0) {
            EXPECT_EQ(pictures.count(), 0u);
        }
    }
}

// Sound ----------------------------------------------------------------------------------------

// What the sound capture delivered: the left channel, and whether every buffer was as promised.
class Sound {
public:
    std::function<void(const AudioSampleBuffer&)> handler() {
        return [this](const AudioSampleBuffer& b) {
            std::lock_guard guard(lock_);
            bool ok = b.sampleRate == 48000 && b.format == AudioSampleBuffer::SampleFormat::float32 && b.channels == 2 &&
                      !b.nonInterleaved && b.buffers.size() == 1 &&
                      b.buffers[0].size() == static_cast<std::size_t>(b.frames) * 2 * sizeof(float);
            if (!ok) {
                wellFormed_ = false;
                return;
            }
            if (b.ptsNs < lastPtsNs_) ordered_ = false;
            lastPtsNs_ = b.ptsNs;
            const auto* samples = reinterpret_cast<const float*>(b.buffers[0].data());
            for (std::int64_t i = 0; i < b.frames; ++i) left_.push_back(samples[2 * i]);
        };
    }
    // The samples from the first loud one on, once there are `count` of them.
    std::vector<float> waitForLoud(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard guard(lock_);
                auto first = std::find_if(left_.begin(), left_.end(), [](float v) { return std::abs(v) > 0.1f; });
                if (left_.end() - first >= static_cast<std::ptrdiff_t>(count)) return {first, first + static_cast<std::ptrdiff_t>(count)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    bool wellFormed() {
        std::lock_guard guard(lock_);
        return wellFormed_ && ordered_;
    }

private:
    std::mutex lock_;
    std::vector<float> left_;
    bool wellFormed_ = true;
    bool ordered_ = true;
    std::int64_t lastPtsNs_ = 0;
};

// The frequency of a tone from its upward zero crossings.
double frequencyOf(const std::vector<float>& samples) {
    int crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) firstCrossing = i;
            lastCrossing = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * 48000.0 / static_cast<double>(lastCrossing - firstCrossing);
}

TEST(ScreenSource, SoundPlayedOnTheDefaultSinkIsCapturedAtItsFrequency) {
    Desktop desktop;
    test::PulseServer pulse;
    ScopedEnv server{"PULSE_SERVER", pulse.server()};
    constexpr double toneHz = 1000;

    // Two seconds of the tone, as a player would send it to the sink.
    auto tone = pulse.dir() / "tone.raw";
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 2 * 48000; ++i) {
            float v = static_cast<float>(0.5 * std::sin(2 * M_PI * toneHz * i / 48000.0));
            float frame[2] = {v, v};
            out.write(reinterpret_cast<const char*>(frame), sizeof frame);
        }
    }

    Sound sound; // outlives the source, whose sound thread calls it until the source is gone
    auto source = ScreenSource::forDisplay(30, std::nullopt, false);
    source->onAudio = sound.handler();
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_FALSE(source->soundError()) << source->soundError().value_or("");
    std::thread player([&] {
        pulse.tool("pacat --server=" + pulse.server() +
                   " --playback --device=ovnull --raw --format=float32le --rate=48000 --channels=2 '" + tone.string() + "'");
    });
    auto samples = sound.waitForLoud(48000 / 2);
    player.join();
    source->stop();
    ASSERT_EQ(samples.size(), 48000u / 2) << "the tone was not captured";
    EXPECT_NEAR(frequencyOf(samples), toneHz, toneHz * 0.01);
    EXPECT_TRUE(sound.wellFormed()) << "48 kHz interleaved stereo float, in capture order";
}

TEST(ScreenSource, WithoutASoundServerThePictureRunsWithoutSound) {
    Desktop desktop;
    desktop.quadrants();
    ScopedEnv server{"PULSE_SERVER", std::string("unix:/nonexistent/pulse/native")};
    Sound sound; // outlives the source, whose sound thread calls it until the source is gone
    auto source = ScreenSource::forDisplay(30, std::nullopt, false);
    source->onAudio = sound.handler();
    Pictures pictures;
    source->start(pictures.handler());
    ASSERT_TRUE(source->soundError());
    EXPECT_EQ(source->soundError()->rfind("sound capture: cannot reach the sound server: ", 0), 0u) << *source->soundError();
    EXPECT_TRUE(pictures.waitFor(showsQuadrants));
    source->stop();
}

} // namespace
