// ovclient in its window, on an X server of the test's own, against a real ovhost that prints the
// input it receives (--log-input). The test looks at the window as a user would: its title, the
// picture on the screen, and what a click and a key typed into it do.

#include <gtest/gtest.h>

#include <csignal>

#include <X11/keysym.h>

#include "Fixtures/ProgramRuns.hpp"
#include "Fixtures/TestXUser.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

const std::string connectingTitle = "Orvane Remote — connecting…";
const std::string statsTitle = "Orvane — ";

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// The mean colour of a 9 x 9 grid of points 4 pixels apart around a point (the host's picture has
// thin dark strokes; the mean keeps its colour).
TestXUser::Colour meanAround(TestXUser& user, int x, int y) {
    int r = 0, g = 0, b = 0, n = 0;
    for (int dy = -16; dy <= 16; dy += 4)
        for (int dx = -16; dx <= 16; dx += 4, ++n) {
            auto c = user.pixel(x + dx, y + dy);
            r += c.r, g += c.g, b += c.b;
        }
    return {static_cast<std::uint8_t>(r / n), static_cast<std::uint8_t>(g / n), static_cast<std::uint8_t>(b / n)};
}

// A viewer's X server with ovclient's window on it.
class WindowModeTest : public ::testing::Test {
protected:
    ScratchDir home;
    Xvfb screen{1280, 800};
    TestXUser user{screen.display()};

    std::unique_ptr<Ovclient> client(const std::string& address, const std::string& pin,
                                     std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--host", address, "--pin", pin};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<Ovclient>(home, arguments,
                                          std::vector<std::string>{"DISPLAY=" + screen.display(), "QT_QPA_PLATFORM=xcb"});
    }
    // The window once its title starts with prefix; 0 when it does not come.
    std::uint32_t windowFrom(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
        std::uint32_t window = 0;
        waitUntil([&] { return (window = user.windowTitledFrom(prefix)) != 0; }, limit);
        return window;
    }
};

TEST_F(WindowModeTest, ShowsTheStreamTitledWithTheStatisticsAndPrintsTheSummaryOnceWhenClosed) {
    Ovhost host(home);
    auto run = client(host.address, Ovhost::pin);

    const std::uint32_t window = windowFrom(connectingTitle);
    ASSERT_NE(window, 0u) << run->output();
    EXPECT_EQ(user.title(window), connectingTitle);
    const auto frame = user.geometry(window);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);

    // The first statistics line becomes the title, as ovclient printed it.
    ASSERT_TRUE(waitUntil([&] { return user.title(window).value_or("").starts_with(statsTitle); }, 30s))
        << run->output();
    const std::string line = user.title(window)->substr(statsTitle.size());
    EXPECT_NE(line.find(" fps "), std::string::npos) << line;
    EXPECT_NE(run->output().find("\n" + line + "\n"), std::string::npos) << line << "\n" << run->output();

    // The host's 320 x 240 picture fills the window's height, 960 x 720 in the middle, on black. Its
    // colour runs from red at the top left to blue at the bottom right.
    const int left = frame.x + 160, top = frame.y;
    EXPECT_TRUE(user.pixel(frame.x + 80, frame.y + 360) == (TestXUser::Colour{0, 0, 0}));
    EXPECT_TRUE(user.pixel(frame.x + 1200, frame.y + 360) == (TestXUser::Colour{0, 0, 0}));
    const auto topLeft = meanAround(user, left + 120, top + 90);
    const auto bottomRight = meanAround(user, left + 840, top + 630);
    EXPECT_GT(int(topLeft.r) + topLeft.g + topLeft.b, 150);
    EXPECT_GT(int(topLeft.r) - topLeft.b, int(bottomRight.r) - bottomRight.b + 30)
        << int(topLeft.r) << "," << int(topLeft.b) << " " << int(bottomRight.r) << "," << int(bottomRight.b);

    user.close(window);
    EXPECT_EQ(run->wait(30s), 0) << run->output();
    EXPECT_EQ(occurrences(run->output(), "── summary"), 1u) << run->output();
    EXPECT_NE(run->output().find("── summary (direct 127.0.0.1:"), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("Sanitizer"), std::string::npos) << run->output(); // in the sanitizer build
}

TEST_F(WindowModeTest, AClickAndAKeyInTheWindowReachTheHost) {
    Ovhost host(home, {"--log-input"});
    auto run = client(host.address, Ovhost::pin);
    const std::uint32_t window = windowFrom(statsTitle);
    ASSERT_NE(window, 0u) << run->output();
    const auto frame = user.geometry(window);

    // The middle of the window is the middle of the picture.
    user.moveTo(frame.x + 640, frame.y + 360);
    user.click(1);
    user.tap(XK_a);
    EXPECT_TRUE(host.logs("input: mouseButton(button: 0, down: true, x: 0.5, y: 0.5)\n")) << host.output();
    EXPECT_TRUE(host.logs("input: mouseButton(button: 0, down: false, x: 0.5, y: 0.5)\n")) << host.output();
    EXPECT_TRUE(host.logs("input: key(code: 0, down: true, flags: 0)\n")) << host.output();
    EXPECT_TRUE(host.logs("input: key(code: 0, down: false, flags: 0)\n")) << host.output();
}

TEST_F(WindowModeTest, WithoutInputNothingReachesTheHostAndTheWindowsCloseKeyWorks) {
    Ovhost host(home, {"--log-input"});
    auto run = client(host.address, Ovhost::pin, {"--no-input"});
    const std::uint32_t window = windowFrom(statsTitle);
    ASSERT_NE(window, 0u) << run->output();
    const auto frame = user.geometry(window);

    user.moveTo(frame.x + 640, frame.y + 360);
    user.click(1);
    user.tap(XK_a);
    // Control+W is the window's own again: it closes, and ovclient ends as after a close.
    user.key(XK_Control_L, true);
    user.tap(XK_w);
    user.key(XK_Control_L, false);
    EXPECT_EQ(run->wait(30s), 0) << run->output();
    EXPECT_EQ(occurrences(run->output(), "── summary"), 1u) << run->output();
    EXPECT_EQ(host.output().find("\ninput: "), std::string::npos) << host.output();
}

TEST_F(WindowModeTest, AFatalErrorIsShownInAnAlertAndExitsTwoOnceDismissed) {
    Ovhost host(home);
    auto run = client(host.address, "135791");
    std::uint32_t alert = 0;
    ASSERT_TRUE(waitUntil([&] { return (alert = user.windowTitled("Orvane Remote")) != 0; }, 30s)) << run->output();
    EXPECT_NE(run->output().find("\n✗ Wrong PIN.\n"), std::string::npos) << run->output();
    // The program waits for the user.
    EXPECT_FALSE(run->wait(500ms)) << run->output();

    user.focus(alert);
    user.tap(XK_Return);
    EXPECT_EQ(run->wait(30s), 2) << run->output();
    EXPECT_EQ(occurrences(run->output(), "✗ "), 1u) << run->output();
    EXPECT_EQ(run->output().find("── summary"), std::string::npos) << run->output();
}

// The window leaves the main queue its ends: --duration and Ctrl+C print the summary and exit 0.
TEST_F(WindowModeTest, EndsAfterItsDurationAndOnCtrlCWithTheSummary) {
    Ovhost host(home);
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl+C" : "--duration");
        const std::vector<std::string> duration{"--duration", "3"};
        auto run = client(host.address, Ovhost::pin, interrupt ? std::vector<std::string>{} : duration);
        const std::uint32_t window = windowFrom(statsTitle);
        ASSERT_NE(window, 0u) << run->output();
        if (interrupt) {
            ASSERT_EQ(::kill(run->process().pid(), SIGINT), 0);
        }
        EXPECT_EQ(run->wait(30s), 0) << run->output();
        EXPECT_EQ(occurrences(run->output(), "── summary (direct 127.0.0.1:"), 1u) << run->output();
        EXPECT_TRUE(waitUntil([&] { return user.windowTitledFrom(statsTitle) == 0; })) << "the window stayed";
    }
}

TEST_F(WindowModeTest, ClosingTheWindowWhileConnectingPrintsTheSummaryAndExitsZero) {
    const UDPSocket silent(0); // takes datagrams and never answers
    const std::string address = "127.0.0.1:" + std::to_string(silent.boundPort());
    auto run = client(address, "1");
    const std::uint32_t window = windowFrom(connectingTitle);
    ASSERT_NE(window, 0u) << run->output();
    user.close(window);
    EXPECT_EQ(run->wait(30s), 0) << run->output();
    EXPECT_NE(run->output().find("── summary (not connected) ──\n"), std::string::npos) << run->output();
    EXPECT_EQ(occurrences(run->output(), "── summary"), 1u) << run->output();
}

} // namespace

// On a screen smaller than the window, the window is fitted into the screen and centred there,
// and says "Connecting…" in the middle of the picture until the first frame.
TEST(WindowModeSmallScreen, FitsTheWindowIntoTheScreenAndCentresIt) {
    constexpr int width = 1024, height = 600;
    ScratchDir home;
    Xvfb screen{width, height};
    TestXUser user{screen.display()};
    const UDPSocket silent(0); // never answers: the window stays at "Connecting…"
    Ovclient run(home, {"--host", "127.0.0.1:" + std::to_string(silent.boundPort()), "--pin", "1"},
                 {"DISPLAY=" + screen.display(), "QT_QPA_PLATFORM=xcb"});
    std::uint32_t window = 0;
    ASSERT_TRUE(waitUntil([&] { return (window = user.windowTitledFrom(connectingTitle)) != 0; }, 30s)) << run.output();
    const auto frame = user.geometry(window);
    EXPECT_EQ(frame.x, 0);
    EXPECT_EQ(frame.width, width);
    EXPECT_LE(frame.height, height);
    EXPECT_EQ(frame.y, (height - frame.height) / 2);
    // Light text on black in the middle of the picture, nothing anywhere else.
    waitUntil([&] { return false; }, 500ms); // painted
    int lit = 0;
    for (int y = frame.y + frame.height / 2 - 20; y < frame.y + frame.height / 2 + 20; y += 2)
        for (int x = frame.x + frame.width / 2 - 120; x < frame.x + frame.width / 2 + 120; x += 2) {
            const auto colour = user.pixel(x, y);
            lit += int(colour.r) + colour.g + colour.b > 300;
        }
    EXPECT_GT(lit, 20) << "no status text in the middle";
    EXPECT_TRUE(user.pixel(frame.x + 20, frame.y + 20) == (TestXUser::Colour{0, 0, 0}));
}
