#include "OVHostKit/InputInjector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <X11/X.h>
#include <X11/keysym.h>

#include "Fixtures/TestXClient.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVPlatform/X11KeyMap.hpp"
#include "OVHostKit/XTestInjector.hpp"

using namespace ov;
using ov::test::TestXClient;
using ov::test::Xvfb;
using Kind = TestXClient::Event::Kind;

namespace {

constexpr std::uint64_t ms = 1'000'000;

// Rules of the injector that need no display -------------------------------------------------

struct MapCase {
    float x, y;
    ScreenPoint expected;
};
constexpr ScreenRect mapBounds{100, 50, 200, 100};
constexpr MapCase mapCases[] = {
    {0, 0, {100, 50}}, {1, 1, {300, 150}}, {0.5f, 0.5f, {200, 100}}, {-3, 7, {100, 150}}, {2, -0.25f, {300, 50}},
};

TEST(InputMapping, NormalisedPointsLandInBoundsAndOutsidersOnTheEdge) {
    for (const auto& c : mapCases) EXPECT_EQ(mapNormalised(mapBounds, c.x, c.y), c.expected) << c.x << "," << c.y;
}

struct ClickCase {
    const char* what;
    std::uint8_t button;
    ScreenPoint at;
    std::uint64_t atNs;
    int state;
};
// One press sequence after another, each starting from the state the rows before it left.
constexpr ClickCase clickCases[] = {
    {"first press", 0, {10, 10}, 1000 * ms, 1},
    {"300 ms later", 0, {10, 10}, 1300 * ms, 2},
    {"within 450 ms", 0, {15.9, 4.1}, 1749 * ms, 3},
    {"a fourth stays at 3", 0, {10, 10}, 2100 * ms, 3},
    {"450 ms after", 0, {10, 10}, 2550 * ms, 1},
    {"again soon", 0, {10, 10}, 2600 * ms, 2},
    {"6 px away", 0, {16, 10}, 2700 * ms, 1},
    {"other button", 1, {16, 10}, 2750 * ms, 1},
    {"same button again", 1, {16, 10}, 2800 * ms, 2},
};

TEST(ClickCounter, CountsPressesOfOneButtonCloseInTimeAndPlace) {
    ClickCounter counter;
    for (const auto& c : clickCases) EXPECT_EQ(counter.press(c.button, c.at, c.atNs), c.state) << c.what;
    EXPECT_EQ(counter.state(), 2);
}

TEST(WheelAccumulator, KeepsSmallDeltasAndNeverMultipliesLargeOnes) {
    WheelAccumulator wheel;
    constexpr double click = WheelAccumulator::pixelsPerClick;
    EXPECT_EQ(wheel.add(float(click * 0.4)), 0);
    EXPECT_EQ(wheel.add(float(click * 0.4)), 0);
    EXPECT_EQ(wheel.add(float(click * 0.4)), 1); // 1.2 clicks so far
    EXPECT_EQ(wheel.add(float(click * 3)), 3);
    EXPECT_EQ(wheel.add(float(-click * 0.2)), 0); // back to nothing pending
    EXPECT_EQ(wheel.add(float(-click * 2)), -2);
    wheel.reset();
    EXPECT_EQ(wheel.add(float(click * 0.99)), 0);
    wheel.reset();
    EXPECT_EQ(wheel.add(float(click * 0.5)), 0);
}

TEST(WheelAccumulator, DropsWhatIsNotANumberAndCapsHugeDeltas) {
    WheelAccumulator wheel;
    EXPECT_EQ(wheel.add(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(wheel.add(std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(wheel.add(std::numeric_limits<float>::max()), WheelAccumulator::maxClicksPerEvent);
    EXPECT_EQ(wheel.add(-std::numeric_limits<float>::max()), -WheelAccumulator::maxClicksPerEvent);
    // What was over the cap is gone, not posted later.
    EXPECT_EQ(wheel.add(1), 0);
}

// Replaying on a real X server ----------------------------------------------------------------

constexpr int screenWidth = 1280, screenHeight = 800;

struct Host {
    Xvfb xvfb{screenWidth, screenHeight};
    TestXClient client{xvfb.display()};
    std::uint64_t nowNs = 10'000 * ms;
    XTestInjector injector{xvfb.display(), [this] { return nowNs; }};

    // Injects and waits until the client has seen `count` events of the kind.
    bool injectAndWait(std::initializer_list<InputEvent> events, Kind kind, std::size_t count) {
        for (const auto& e : events) injector.inject(e);
        return client.waitFor([&](const auto& seen) {
            return std::size_t(std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == kind; })) >= count;
        });
    }
    std::vector<TestXClient::Event> of(Kind kind) const {
        std::vector<TestXClient::Event> out;
        for (const auto& e : client.events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Where the pointer is once the move has been replayed: a key typed after it marks the point
    // at which the server has handled it.
    std::pair<int, int> movedTo(InputEvent::MouseMove move) {
        injector.inject(move);
        injector.inject(InputEvent::Key{0x7A, true, 0}); // F1
        injector.inject(InputEvent::Key{0x7A, false, 0});
        client.waitFor([](const auto& seen) {
            return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.kind == Kind::keyRelease && e.keysym == XK_F1; });
        });
        client.clear();
        return client.pointer();
    }
};

struct MoveCase {
    float x, y;
    int px, py;
};
constexpr MoveCase moveCases[] = {
    {0, 0, 0, 0}, {0.5f, 0.5f, 640, 400}, {1, 1, 1279, 799}, {-1, 2, 0, 799}, {0.25f, 0.75f, 320, 600},
};

TEST(XTestInjector, MovesThePointerToTheMappedPixel) {
    Host host;
    for (const auto& c : moveCases)
        EXPECT_EQ(host.movedTo({c.x, c.y}), (std::pair{c.px, c.py})) << c.x << "," << c.y;
}

TEST(XTestInjector, MapsIntoTheSharedAreaAndBackIntoTheDisplay) {
    Host host;
    host.injector.setArea(ScreenRect{100, 50, 200, 100});
    EXPECT_EQ(host.movedTo({0.5f, 0.5f}), (std::pair{200, 100}));
    EXPECT_EQ(host.movedTo({1, 1}), (std::pair{299, 149}));
    host.injector.setDisplayID(host.injector.displayID()); // the display again, the area kept
    EXPECT_EQ(host.movedTo({0.5f, 0.5f}), (std::pair{640, 400}));
    EXPECT_TRUE(host.injector.area());
    host.injector.setArea(ScreenRect{100, 50, 200, 100});
    host.injector.setArea(std::nullopt);
    EXPECT_EQ(host.movedTo({0.5f, 0.5f}), (std::pair{640, 400}));
}

TEST(XTestInjector, MapsIntoASharedWindowsFrameAndForgetsAVanishedWindow) {
    Host host;
    auto window = host.client.createWindow(400, 300, 100, 60);
    ASSERT_TRUE(host.injector.setWindow(window));
    EXPECT_EQ(host.injector.area(), (ScreenRect{400, 300, 100, 60}));
    EXPECT_EQ(host.movedTo({0.5f, 0.5f}), (std::pair{450, 330}));
    host.client.destroyWindow(window);
    EXPECT_FALSE(host.injector.setWindow(window));
    EXPECT_FALSE(host.injector.area());
    EXPECT_EQ(host.movedTo({0.5f, 0.5f}), (std::pair{640, 400}));
}

TEST(XTestInjector, TheMainDisplayIsTheScreensMonitor) {
    Host host;
    EXPECT_NE(host.injector.displayID(), 0u);
    host.injector.setDisplayID(12345); // unknown: the whole screen
    EXPECT_EQ(host.movedTo({1, 1}), (std::pair{1279, 799}));
}

TEST(XTestInjector, ClicksAndDoubleClicksPressAtThePointAndCount) {
    Host host;
    InputEvent down = InputEvent::MouseButton{0, true, 0.5f, 0.25f}, up = InputEvent::MouseButton{0, false, 0.5f, 0.25f};
    host.injector.inject(down);
    host.injector.inject(up);
    EXPECT_EQ(host.injector.clickState(), 1);
    host.nowNs += 300 * ms;
    ASSERT_TRUE(host.injectAndWait({down, up}, Kind::release, 2));
    EXPECT_EQ(host.injector.clickState(), 2);
    auto presses = host.of(Kind::press), releases = host.of(Kind::release);
    ASSERT_EQ(presses.size(), 2u);
    for (const auto& e : presses) {
        EXPECT_EQ(e.button, 1u);
        EXPECT_EQ(std::pair(e.x, e.y), (std::pair{640, 200}));
    }
    EXPECT_EQ(releases[0].button, 1u);
    EXPECT_TRUE(releases[0].state & Button1Mask); // released while it was down

    host.nowNs += 500 * ms;
    host.injector.inject(InputEvent::MouseButton{0, true, 0.5f, 0.25f});
    EXPECT_EQ(host.injector.clickState(), 1);
    host.injector.inject(InputEvent::MouseButton{0, false, 0.5f, 0.25f});
}

TEST(XTestInjector, ButtonsBecomeXButtons) {
    struct Case {
        std::uint8_t button;
        unsigned x;
    };
    constexpr Case cases[] = {{0, 1}, {1, 3}, {2, 2}, {3, 8}, {4, 9}};
    Host host;
    for (const auto& c : cases) {
        host.client.clear();
        ASSERT_TRUE(host.injectAndWait({InputEvent::MouseButton{c.button, true, 0.1f, 0.1f},
                                        InputEvent::MouseButton{c.button, false, 0.1f, 0.1f}},
                                       Kind::release, 1))
            << int(c.button);
        EXPECT_EQ(host.of(Kind::press).at(0).button, c.x) << int(c.button);
    }
    // A button X does not have is dropped, and what follows still arrives.
    host.client.clear();
    ASSERT_TRUE(host.injectAndWait({InputEvent::MouseButton{200, true, 0.1f, 0.1f}, InputEvent::MouseButton{200, false, 0.1f, 0.1f},
                                    InputEvent::MouseButton{0, true, 0.1f, 0.1f}, InputEvent::MouseButton{0, false, 0.1f, 0.1f}},
                                   Kind::release, 1));
    EXPECT_EQ(host.of(Kind::press).size(), 1u);
}

TEST(XTestInjector, DragsMoveWithTheButtonHeld) {
    Host host;
    ASSERT_TRUE(host.injectAndWait({InputEvent::MouseButton{0, true, 0.1f, 0.1f}, InputEvent::MouseMove{0.3f, 0.2f},
                                    InputEvent::MouseMove{0.5f, 0.5f}, InputEvent::MouseButton{0, false, 0.5f, 0.5f}},
                                   Kind::release, 1));
    auto press = host.of(Kind::press).at(0), release = host.of(Kind::release).at(0);
    EXPECT_EQ(std::pair(press.x, press.y), (std::pair{128, 80}));
    EXPECT_EQ(std::pair(release.x, release.y), (std::pair{640, 400}));
    auto motions = host.of(Kind::motion);
    ASSERT_FALSE(motions.empty());
    EXPECT_EQ(std::pair(motions.back().x, motions.back().y), (std::pair{640, 400}));
    EXPECT_TRUE(motions.back().state & Button1Mask);
}

TEST(XTestInjector, ScrollsBothAxesInWholeClicks) {
    struct Case {
        float dx, dy;
        unsigned button;
        std::size_t clicks;
    };
    constexpr float click = float(WheelAccumulator::pixelsPerClick);
    constexpr Case cases[] = {
        {0, 3 * click, 4, 3}, {0, -click, 5, 1}, {2 * click, 0, 6, 2}, {-click, 0, 7, 1},
    };
    Host host;
    for (const auto& c : cases) {
        host.client.clear();
        ASSERT_TRUE(host.injectAndWait({InputEvent::Scroll{c.dx, c.dy}}, Kind::release, c.clicks)) << c.button;
        host.client.waitFor([](const auto&) { return false; }, 100); // nothing more follows
        auto presses = host.of(Kind::press);
        EXPECT_EQ(presses.size(), c.clicks) << c.button;
        for (const auto& p : presses) EXPECT_EQ(p.button, c.button);
    }
    // Small deltas add up to a click.
    host.client.clear();
    ASSERT_TRUE(host.injectAndWait({InputEvent::Scroll{0, click / 3}, InputEvent::Scroll{0, click / 3}, InputEvent::Scroll{0, click / 3 + 1}},
                                   Kind::release, 1));
    EXPECT_EQ(host.of(Kind::press).size(), 1u);
}

struct ModifierCase {
    const char* name;
    std::uint64_t flags;
    unsigned mask;
    unsigned long keysym;
};
constexpr ModifierCase modifierCases[] = {
    {"none", 0, 0, XK_a},
    {"shift", X11KeyMap::shiftFlag, ShiftMask, XK_A},
    {"control", X11KeyMap::controlFlag, ControlMask, XK_a},
    {"option", X11KeyMap::optionFlag, Mod1Mask, XK_a},
    {"command", X11KeyMap::commandFlag, Mod4Mask, XK_a},
    {"caps lock", X11KeyMap::capsLockFlag, LockMask, XK_A},
    {"shift and command", X11KeyMap::shiftFlag | X11KeyMap::commandFlag, ShiftMask | Mod4Mask, XK_A},
};

TEST(XTestInjector, KeysCarryTheModifiersOfTheirFlags) {
    constexpr unsigned masks = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask;
    Host host;
    for (const auto& c : modifierCases) {
        host.client.clear();
        host.injector.inject(InputEvent::Key{0x00, true, c.flags});
        host.injector.inject(InputEvent::Key{0x00, false, c.flags});
        ASSERT_TRUE(host.client.waitFor([](const auto& seen) {
            return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.kind == Kind::keyRelease && (e.keysym == XK_a || e.keysym == XK_A); });
        })) << c.name;
        std::vector<TestXClient::Event> presses;
        for (const auto& e : host.of(Kind::keyPress))
            if (e.keysym == XK_a || e.keysym == XK_A) presses.push_back(e);
        ASSERT_EQ(presses.size(), 1u) << c.name;
        EXPECT_EQ(presses[0].state & masks, c.mask) << c.name;
        EXPECT_EQ(presses[0].keysym, c.keysym) << c.name;
    }
    // Without the flag Caps Lock goes off again.
    host.injector.inject(InputEvent::Key{0x00, true, 0});
    host.injector.inject(InputEvent::Key{0x00, false, 0});
    EXPECT_TRUE(host.client.waitUntil([&] { return !host.client.capsLocked(); }));
}

TEST(XTestInjector, ModifierKeysArriveAsKeysAndHoldTheirModifier) {
    Host host;
    struct Case {
        std::uint16_t code;
        unsigned long keysym;
        unsigned mask;
    };
    constexpr Case cases[] = {{56, XK_Shift_L, ShiftMask}, {60, XK_Shift_R, ShiftMask},  {59, XK_Control_L, ControlMask},
                              {58, XK_Alt_L, Mod1Mask},    {61, XK_Alt_R, Mod1Mask},     {55, XK_Super_L, Mod4Mask},
                              {54, XK_Super_R, Mod4Mask},  {62, XK_Control_R, ControlMask}};
    for (const auto& c : cases) {
        host.client.clear();
        ASSERT_TRUE(host.injectAndWait({InputEvent::Key{c.code, true, 0}}, Kind::keyPress, 1)) << c.code;
        EXPECT_EQ(host.of(Kind::keyPress).at(0).keysym, c.keysym) << c.code;
        // A key pressed with the modifier's flag has it from the held key; one without the flag
        // has the held key lifted around it.
        auto flag = std::find_if(std::begin(X11KeyMap::modifiers), std::end(X11KeyMap::modifiers), [&](const auto& m) {
                        return m.left == c.keysym || m.right == c.keysym;
                    })->flag;
        ASSERT_TRUE(host.injectAndWait({InputEvent::Key{0x0B, true, flag}, InputEvent::Key{0x0B, false, flag},
                                        InputEvent::Key{0x0B, true, 0}, InputEvent::Key{0x0B, false, 0},
                                        InputEvent::Key{c.code, false, 0}},
                                       Kind::keyRelease, 4))
            << c.code;
        auto presses = host.of(Kind::keyPress);
        ASSERT_EQ(presses.size(), 4u) << c.code; // the modifier, b, b, the modifier again
        EXPECT_EQ(presses[1].keycode, presses[2].keycode);
        EXPECT_EQ(presses[1].state & c.mask, c.mask) << c.code;
        EXPECT_EQ(presses[2].keysym, static_cast<unsigned long>(XK_b));
        EXPECT_EQ(presses[2].state & c.mask, 0u) << c.code;
        EXPECT_EQ(presses[3].keysym, c.keysym) << "held again after b: " << c.code;
        EXPECT_TRUE(host.client.waitUntil([&] { return host.client.keysDown().empty(); })) << c.code;
    }
    // Caps Lock reports its state: down turns the lock on, up turns it off.
    host.injector.inject(InputEvent::Key{X11KeyMap::capsLockKey, true, X11KeyMap::capsLockFlag});
    EXPECT_TRUE(host.client.waitUntil([&] { return host.client.capsLocked(); }));
    host.injector.inject(InputEvent::Key{X11KeyMap::capsLockKey, false, 0});
    EXPECT_TRUE(host.client.waitUntil([&] { return !host.client.capsLocked(); }));
}

TEST(XTestInjector, KeysMissingFromTheKeymapAreTypedThroughASpareKeycode) {
    Host host;
    ASSERT_TRUE(host.injectAndWait({InputEvent::Key{0x69, true, 0}, InputEvent::Key{0x69, false, 0}}, Kind::keyRelease, 1)); // F13
    EXPECT_EQ(host.of(Kind::keyPress).at(0).keysym, static_cast<unsigned long>(XK_F13));
}

TEST(XTestInjector, KeysOnTheSecondLevelGiveTheirSymbol) {
    struct Case {
        std::uint16_t code;
        unsigned long keysym;
    };
    constexpr Case cases[] = {{0x53, XK_KP_1}, {0x5C, XK_KP_9}, {0x41, XK_KP_Decimal}, {0x5E, XK_underscore}, {0x45, XK_KP_Add}};
    Host host;
    for (const auto& c : cases) {
        host.client.clear();
        host.injector.inject(InputEvent::Key{c.code, true, 0});
        host.injector.inject(InputEvent::Key{c.code, false, 0});
        ASSERT_TRUE(host.client.waitFor([&](const auto& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == Kind::keyPress && e.keysym == c.keysym; });
        })) << c.code;
    }
}

TEST(XTestInjector, TypesTextAsItselfIncludingCharactersOutsideTheKeymap) {
    Host host;
    const std::string text = "Hi, ü€λ! 😀 [a-Z]";
    const std::string typedText = text;
    host.injector.inject(InputEvent::Text{text});
    EXPECT_TRUE(host.client.waitFor([&](const auto&) { return host.client.typed().size() >= typedText.size(); }));
    EXPECT_EQ(host.client.typed(), typedText);
}

TEST(XTestInjector, TextIgnoresHeldModifiersAndCapsLock) {
    Host host;
    host.injector.inject(InputEvent::Key{X11KeyMap::capsLockKey, true, X11KeyMap::capsLockFlag});
    host.injector.inject(InputEvent::Key{56, true, X11KeyMap::shiftFlag}); // Shift held
    ASSERT_TRUE(host.client.waitUntil([&] { return host.client.capsLocked(); }));
    host.client.clear();
    host.injector.inject(InputEvent::Text{"aB\r\n1"});
    EXPECT_TRUE(host.client.waitFor([&](const auto&) { return host.client.typed().size() >= 4; }));
    EXPECT_EQ(host.client.typed(), "aB\r1");
    EXPECT_TRUE(host.client.capsLocked());
    auto down = host.client.keysDown();
    EXPECT_EQ(down.size(), 1u) << "Shift is held again";
}

TEST(XTestInjector, ReleaseAllLetsGoOfKeysAndButtonsAndGivesSparesBack) {
    Host host;
    host.injector.inject(InputEvent::Key{56, true, X11KeyMap::shiftFlag});
    host.injector.inject(InputEvent::Key{0x00, true, X11KeyMap::shiftFlag});
    host.injector.inject(InputEvent::Key{0x69, true, 0}); // F13, on a spare keycode
    host.injector.inject(InputEvent::MouseButton{0, true, 0.5f, 0.5f});
    host.injector.inject(InputEvent::MouseButton{1, true, 0.5f, 0.5f});
    ASSERT_TRUE(host.client.waitFor([](const auto& seen) { return seen.size() >= 5; }));
    ASSERT_TRUE(host.client.waitUntil([&] { return host.client.keysDown().size() == 3 && host.client.buttonMask() == (Button1Mask | Button3Mask); }));
    unsigned spare = 0;
    for (const auto& e : host.of(Kind::keyPress))
        if (e.keysym == XK_F13) spare = e.keycode;
    ASSERT_NE(spare, 0u);

    host.injector.releaseAll();
    EXPECT_TRUE(host.client.waitUntil([&] { return host.client.keysDown().empty() && host.client.buttonMask() == 0; }));
    EXPECT_TRUE(host.client.waitUntil([&] { return host.client.keysymOf(spare) == NoSymbol; }));
    // Moving afterwards is no drag.
    host.client.clear();
    host.injector.inject(InputEvent::MouseMove{0.2f, 0.2f});
    ASSERT_TRUE(host.injectAndWait({}, Kind::motion, 1));
    EXPECT_EQ(host.of(Kind::motion).back().state & Button1Mask, 0u);
}

TEST(XTestInjector, DestroyingTheInjectorReleasesWhatIsHeld) {
    Xvfb xvfb;
    TestXClient client{xvfb.display()};
    {
        XTestInjector injector{xvfb.display()};
        injector.inject(InputEvent::Key{0x00, true, 0});
        injector.inject(InputEvent::MouseButton{0, true, 0.5f, 0.5f});
        ASSERT_TRUE(client.waitUntil([&] { return client.keysDown().size() == 1 && client.buttonMask() == Button1Mask; }));
    }
    EXPECT_TRUE(client.waitUntil([&] { return client.keysDown().empty() && client.buttonMask() == 0; }));
}

TEST(XTestInjector, SurvivesTheXServerGoingAway) {
    auto xvfb = std::make_unique<Xvfb>();
    std::string display = xvfb->display();
    EXPECT_TRUE(XTestInjector::checkPermission(display));
    XTestInjector injector{display};
    injector.inject(InputEvent::Key{0x00, true, 0});
    xvfb->stop();
    for (int i = 0; i < 50; ++i) {
        injector.inject(InputEvent::MouseMove{0.5f, 0.5f});
        injector.inject(InputEvent::Text{"lost"});
        injector.inject(InputEvent::Key{0x69, true, 0});
    }
    EXPECT_FALSE(injector.setWindow(1));
    injector.setDisplayID(1);
    injector.releaseAll();
    EXPECT_FALSE(XTestInjector::checkPermission(display));
}

TEST(XTestInjector, WithoutADisplayThereIsNoPermissionAndEventsAreDropped) {
    EXPECT_FALSE(XTestInjector::checkPermission("/nonexistent/socket:0"));
    XTestInjector injector{"/nonexistent/socket:0"};
    injector.inject(InputEvent::MouseButton{0, true, 0.5f, 0.5f});
    injector.inject(InputEvent::Text{"x"});
    injector.releaseAll();
    EXPECT_EQ(injector.clickState(), 1);
}

} // namespace
