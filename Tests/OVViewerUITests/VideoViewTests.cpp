#include "OVViewerUI/VideoView.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QShortcut>
#include <QUrl>
#include <QWindow>

#include <X11/keysym.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestXUser.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/OVClock.hpp"
#include "OVPlatform/X11KeyMap.hpp"
#include "OVHostKit/XTestInjector.hpp"
#include "OVViewerUITests/TestApplication.hpp"

namespace ov {
// Readable failures.
void PrintTo(const InputEvent::Key& k, std::ostream* os) {
    *os << "key(" << k.code << (k.down ? ", down, 0x" : ", up, 0x") << std::hex << k.flags << std::dec << ")";
}
void PrintTo(const InputEvent::MouseButton& b, std::ostream* os) {
    *os << "button(" << int(b.button) << (b.down ? ", down, " : ", up, ") << b.x << ", " << b.y << ")";
}
void PrintTo(const InputEvent::Scroll& s, std::ostream* os) { *os << "scroll(" << s.dx << ", " << s.dy << ")"; }
void PrintTo(const InputEvent::MouseMove& m, std::ostream* os) { *os << "move(" << m.x << ", " << m.y << ")"; }
void PrintTo(const InputEvent& e, std::ostream* os) {
    std::visit([os](const auto& v) {
        if constexpr (requires { PrintTo(v, os); }) PrintTo(v, os);
        else *os << "text";
    }, e.value);
}
} // namespace ov

using namespace ov;
using ov::test::ScopedEnv;
using ov::test::ScratchDir;
using ov::test::TestXUser;
using ov::test::Xvfb;

namespace {

using Key = InputEvent::Key;
using Button = InputEvent::MouseButton;
constexpr std::uint64_t shift = X11KeyMap::shiftFlag, control = X11KeyMap::controlFlag,
                        option = X11KeyMap::optionFlag, command = X11KeyMap::commandFlag,
                        caps = X11KeyMap::capsLockFlag;

// Runs the event loop until condition holds or limit passes; the last result.
bool pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A frame of the size given: its left half red, its right half blue.
std::shared_ptr<DecodedImage> halves(int width, int height) {
    auto image = std::make_shared<DecodedImage>(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = image->pixels() + static_cast<std::ptrdiff_t>(y) * image->stride();
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            row[4 * x + 0] = left ? 0 : 255; // B
            row[4 * x + 1] = 0;               // G
            row[4 * x + 2] = left ? 255 : 0; // R
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

// A view alone in its window on a test's own X server, with the wire events it sends.
class VideoViewTest : public ::testing::Test {
public:
    Xvfb xvfb{1280, 800};
    ScopedEnv display{"DISPLAY", xvfb.display()};
    ScopedEnv platform{"QT_QPA_PLATFORM", std::string("xcb")};
    test::TestApplication<QApplication> application;
    TestXUser user{xvfb.display()};
    VideoView view;
    std::vector<InputEvent> inputs;

    // Shows the view at 100,100 with the keyboard focus; input is recorded unless withInput is false.
    void open(int width, int height, bool withInput = true) {
        if (withInput) view.onInput = [this](const InputEvent& e) { inputs.push_back(e); };
        view.setGeometry(100, 100, width, height);
        view.QWidget::show();
        view.activateWindow();
        ASSERT_TRUE(pump([&] {
            return view.windowHandle() && view.windowHandle()->isExposed() && view.isActiveWindow() && view.hasFocus();
        })) << "the view's window did not come up with the focus";
        // Qt has the window where X has it.
        ASSERT_TRUE(pump([&] { return view.mapToGlobal(QPoint(0, 0)) == origin(); }));
    }
    QPoint origin() {
        auto g = user.geometry(static_cast<std::uint32_t>(view.winId()));
        return {g.x, g.y};
    }
    // Moves the pointer to a point of the view.
    void pointAt(int x, int y) { user.moveTo(origin().x() + x, origin().y() + y); }

    template <typename E>
    std::vector<E> only() const {
        std::vector<E> out;
        for (const auto& e : inputs)
            if (auto* v = std::get_if<E>(&e.value)) out.push_back(*v);
        return out;
    }
    bool has(const InputEvent& wanted) const { return std::find(inputs.begin(), inputs.end(), wanted) != inputs.end(); }
};

// Pictures ------------------------------------------------------------------------------------

struct FitCase {
    const char* name;
    int frameWidth, frameHeight;
    QRect picture;         // where it must land in the 640 x 480 view
    QPoint bars[2];        // points of the view left black
};
const FitCase fitCases[] = {
    {"wide frame: bars above and below", 320, 180, QRect(0, 60, 640, 360), {QPoint(320, 30), QPoint(320, 450)}},
    {"square frame: bars left and right", 240, 240, QRect(80, 0, 480, 480), {QPoint(40, 240), QPoint(600, 240)}},
};

TEST_F(VideoViewTest, PaintsTheFrameFittedOnBlackThenReportsItDisplayed) {
    open(640, 480);
    for (const auto& c : fitCases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint64_t> displayedNs;
        const std::uint64_t beforeNs = OVClock::nowNs();
        view.show(halves(c.frameWidth, c.frameHeight), [&](std::uint64_t ns) { displayedNs = ns; });
        ASSERT_TRUE(pump([&] { return displayedNs.has_value(); }));
        EXPECT_GE(*displayedNs, beforeNs);
        EXPECT_LE(*displayedNs, OVClock::nowNs());
        EXPECT_EQ(view.videoSize(), QSizeF(c.frameWidth, c.frameHeight));
        EXPECT_EQ(view.pictureRect(), QRectF(c.picture));

        // What the screen shows: red in the picture's left quarter, blue in its right quarter.
        const QPoint o = origin();
        const QPoint left = o + c.picture.topLeft() + QPoint(c.picture.width() / 4, c.picture.height() / 2);
        const QPoint right = o + c.picture.topLeft() + QPoint(3 * c.picture.width() / 4, c.picture.height() / 2);
        const TestXUser::Colour red{255, 0, 0}, blue{0, 0, 255}, black{0, 0, 0};
        EXPECT_TRUE(pump([&] { return user.pixel(left.x(), left.y()) == red; }));
        EXPECT_TRUE(user.pixel(right.x(), right.y()) == blue);
        for (const QPoint& bar : c.bars) EXPECT_TRUE(user.pixel(o.x() + bar.x(), o.y() + bar.y()) == black);
        // The picture fills its rectangle to the edges.
        EXPECT_TRUE(user.pixel(o.x() + c.picture.left(), o.y() + c.picture.center().y()) == red);
        EXPECT_TRUE(user.pixel(o.x() + c.picture.right(), o.y() + c.picture.center().y()) == blue);
    }
}

TEST_F(VideoViewTest, SaysThePicturesSizeAndPaintsAFrameOfThatSizeAsItIsKeepingTheVideosAspect) {
    std::vector<QSize> sizes;
    view.onPictureSize = [&](int width, int height) { sizes.emplace_back(width, height); };
    open(640, 480);
    // Before a frame the picture is 16:9.
    ASSERT_TRUE(pump([&] { return !sizes.empty(); }));
    EXPECT_EQ(sizes.back(), QSize(640, 360));
    // A 1920 x 1080 stream decoded at the picture's size: the view keeps the stream's size for
    // its aspect and its pointer, and paints the frame where it goes.
    auto frame = halves(640, 360);
    frame->setVideoSize(1920, 1080);
    bool displayed = false;
    view.show(frame, [&](std::uint64_t) { displayed = true; });
    ASSERT_TRUE(pump([&] { return displayed; }));
    EXPECT_EQ(view.videoSize(), QSizeF(1920, 1080));
    EXPECT_EQ(sizes.size(), 1u) << "the same aspect: the same size";
    const QPoint o = origin();
    const TestXUser::Colour red{255, 0, 0}, blue{0, 0, 255}, black{0, 0, 0};
    EXPECT_TRUE(pump([&] { return user.pixel(o.x() + 1, o.y() + 240) == red; }));
    EXPECT_TRUE(user.pixel(o.x() + 638, o.y() + 240) == blue);
    EXPECT_TRUE(user.pixel(o.x() + 320, o.y() + 30) == black);
    // A square stream asks for a square picture.
    auto square = halves(240, 240);
    view.show(square);
    ASSERT_TRUE(pump([&] { return sizes.size() == 2; }));
    EXPECT_EQ(sizes.back(), QSize(480, 480));
    // So does a resize.
    view.resize(400, 480);
    ASSERT_TRUE(pump([&] { return sizes.size() == 3; }));
    EXPECT_EQ(sizes.back(), QSize(400, 400));
}

TEST_F(VideoViewTest, AFrameReplacedBeforeItWasPaintedIsNotReportedDisplayed) {
    open(320, 180);
    bool first = false, second = false;
    view.show(halves(64, 36), [&](std::uint64_t) { first = true; });
    view.show(halves(64, 36), [&](std::uint64_t) { second = true; });
    ASSERT_TRUE(pump([&] { return second; }));
    pump([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(first);
    view.show(nullptr, [&](std::uint64_t) { first = true; }); // ignored
    pump([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(first);
}

// Mouse and wheel -----------------------------------------------------------------------------

// The view is twice as wide as the 16:9 picture it expects before a frame: 320 x 180 at x 200.
struct PointCase {
    int x, y;
    float expectedX, expectedY;
};
constexpr PointCase pointCases[] = {
    {360, 90, 0.5f, 0.5f}, {200, 0, 0, 0}, {440, 45, 0.75f, 0.25f},
    {100, 90, 0, 0.5f},    // the left bar
    {700, 45, 1, 0.25f},   // the right bar
    {280, 135, 0.25f, 0.75f},
};

TEST_F(VideoViewTest, PointerPositionsAreNormalisedToThePicture) {
    open(720, 180);
    for (const auto& c : pointCases) {
        pointAt(c.x, c.y);
        EXPECT_TRUE(pump([&] {
            auto moves = only<InputEvent::MouseMove>();
            return !moves.empty() && moves.back() == InputEvent::MouseMove{c.expectedX, c.expectedY};
        })) << c.x << "," << c.y;
    }
}

TEST_F(VideoViewTest, ButtonsAreTheMacsButtonsAtThePointer) {
    open(720, 180);
    pointAt(440, 45);
    ASSERT_TRUE(pump([&] { return !only<InputEvent::MouseMove>().empty(); }));
    struct Case {
        unsigned xButton;
        std::uint8_t mac;
    };
    // Left, right, middle, back, forward.
    for (auto c : {Case{1, 0}, Case{3, 1}, Case{2, 2}, Case{8, 3}, Case{9, 4}}) {
        inputs.clear();
        user.click(c.xButton);
        EXPECT_TRUE(pump([&] { return only<Button>().size() == 2; })) << c.xButton;
        EXPECT_EQ(only<Button>(), (std::vector<Button>{{c.mac, true, 0.75f, 0.25f}, {c.mac, false, 0.75f, 0.25f}}))
            << c.xButton;
    }
    // A double click is two presses: the host counts clicks itself.
    inputs.clear();
    user.click(1);
    user.click(1);
    EXPECT_TRUE(pump([&] { return only<Button>().size() == 4; }));
    EXPECT_EQ(only<Button>(), (std::vector<Button>{{0, true, 0.75f, 0.25f}, {0, false, 0.75f, 0.25f},
                                                   {0, true, 0.75f, 0.25f}, {0, false, 0.75f, 0.25f}}));
}

TEST_F(VideoViewTest, WheelClicksScrollByTheHostsPixelsPerClick) {
    open(720, 180);
    pointAt(360, 90);
    const float click = static_cast<float>(InputEvent::Scroll::pixelsPerClick);
    struct Case {
        unsigned xButton;
        InputEvent::Scroll expected;
    };
    // Up, down, left, right, as the host turns them back into the same buttons.
    for (auto c : {Case{4, {0, click}}, Case{5, {0, -click}}, Case{6, {click, 0}}, Case{7, {-click, 0}}}) {
        inputs.clear();
        user.click(c.xButton);
        EXPECT_TRUE(pump([&] { return !only<InputEvent::Scroll>().empty(); })) << c.xButton;
        EXPECT_EQ(only<InputEvent::Scroll>(), std::vector<InputEvent::Scroll>{c.expected}) << c.xButton;
    }
}

// Keys ----------------------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    std::vector<std::pair<unsigned long, bool>> strokes; // keysym, down
    std::vector<Key> expected;
};
const std::vector<KeyCase> keyCases = {
    {"a letter", {{XK_a, true}, {XK_a, false}}, {{0x00, true, 0}, {0x00, false, 0}}},
    {"Shift and a letter",
     {{XK_Shift_L, true}, {XK_a, true}, {XK_a, false}, {XK_Shift_L, false}},
     {{56, true, shift}, {0x00, true, shift}, {0x00, false, shift}, {56, false, 0}}},
    {"Shift and a digit: the 1 key, not !",
     {{XK_Shift_L, true}, {XK_1, true}, {XK_1, false}, {XK_Shift_L, false}},
     {{56, true, shift}, {0x12, true, shift}, {0x12, false, shift}, {56, false, 0}}},
    {"right Shift", {{XK_Shift_R, true}, {XK_Shift_R, false}}, {{60, true, shift}, {60, false, 0}}},
    {"Control and W goes to the host",
     {{XK_Control_L, true}, {XK_w, true}, {XK_w, false}, {XK_Control_L, false}},
     {{59, true, control}, {0x0D, true, control}, {0x0D, false, control}, {59, false, 0}}},
    {"Alt is Option", {{XK_Alt_L, true}, {XK_Alt_L, false}}, {{58, true, option}, {58, false, 0}}},
    {"Super is Command", {{XK_Super_L, true}, {XK_Super_L, false}}, {{55, true, command}, {55, false, 0}}},
    {"Tab stays in the view", {{XK_Tab, true}, {XK_Tab, false}}, {{0x30, true, 0}, {0x30, false, 0}}},
    {"Shift and Tab",
     {{XK_Shift_L, true}, {XK_Tab, true}, {XK_Tab, false}, {XK_Shift_L, false}},
     {{56, true, shift}, {0x30, true, shift}, {0x30, false, shift}, {56, false, 0}}},
    {"the keypad without Num Lock gives digits", {{XK_KP_End, true}, {XK_KP_End, false}}, {{0x53, true, 0}, {0x53, false, 0}}},
    {"arrows, Return, F1",
     {{XK_Left, true}, {XK_Left, false}, {XK_Return, true}, {XK_Return, false}, {XK_F1, true}, {XK_F1, false}},
     {{0x7B, true, 0}, {0x7B, false, 0}, {0x24, true, 0}, {0x24, false, 0}, {0x7A, true, 0}, {0x7A, false, 0}}},
    {"Caps Lock is its state",
     {{XK_Caps_Lock, true}, {XK_Caps_Lock, false}, {XK_a, true}, {XK_a, false}, {XK_Caps_Lock, true},
      {XK_Caps_Lock, false}},
     {{57, true, caps}, {0x00, true, caps}, {0x00, false, caps}, {57, false, 0}}},
};

TEST_F(VideoViewTest, KeysAreTheMacsKeyCodesAndFlags) {
    open(320, 180);
    for (const auto& c : keyCases) {
        SCOPED_TRACE(c.name);
        inputs.clear();
        for (auto [keysym, down] : c.strokes) user.key(keysym, down);
        EXPECT_TRUE(pump([&] { return only<Key>().size() >= c.expected.size(); }));
        pump([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(only<Key>(), c.expected);
        EXPECT_TRUE(view.hasFocus());
    }
}

// What the host's injector types on an X desktop, a viewer on that desktop sends back as the same
// key: the one table read in both directions.
TEST_F(VideoViewTest, KeysTheHostTypesComeBackAsTheSameCodes) {
    open(320, 180);
    XTestInjector injector(xvfb.display());
    int tried = 0;
    for (unsigned code = 0; code < 0x80; ++code) {
        auto key = X11KeyMap::lookup(static_cast<std::uint16_t>(code));
        if (!key || code == X11KeyMap::capsLockKey || !user.hasKey(key->keysym)) continue;
        ++tried;
        inputs.clear();
        const auto mac = static_cast<std::uint16_t>(code);
        injector.inject(Key{mac, true, 0});
        injector.inject(Key{mac, false, 0});
        EXPECT_TRUE(pump([&] { return only<Key>().size() >= 2; }, std::chrono::seconds(10))) << std::hex << code;
        auto keys = only<Key>();
        ASSERT_GE(keys.size(), 1u) << std::hex << code;
        EXPECT_EQ(keys.front().code, mac) << std::hex << key->keysym;
        EXPECT_TRUE(keys.front().down);
    }
    EXPECT_GT(tried, 80);
}

// Held keys and buttons -----------------------------------------------------------------------

struct LeaveCase {
    const char* name;
    std::function<void(VideoViewTest&)> leave;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class VideoViewLeaveTest : public VideoViewTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(VideoViewLeaveTest, LetsGoOfWhatIsHeldOnTheHost) {
    open(720, 180);
    pointAt(360, 90);
    user.key(XK_Shift_L, true);
    user.key(XK_a, true);
    user.button(1, true);
    ASSERT_TRUE(pump([&] { return has(Key{56, true, shift}) && has(Key{0, true, shift}) && !only<Button>().empty(); }));
    inputs.clear();
    GetParam().leave(*this);
    EXPECT_TRUE(pump([&] {
        return has(Key{56, false, 0}) && has(Key{0x00, false, 0}) && has(Button{0, false, 0.5f, 0.5f});
    })) << ::testing::PrintToString(inputs);
}

INSTANTIATE_TEST_SUITE_P(
    Leaving, VideoViewLeaveTest,
    ::testing::Values(LeaveCase{"focus", [](VideoViewTest& t) { t.user.focus(0); }},
                      LeaveCase{"close", [](VideoViewTest& t) { t.view.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Shortcuts of the window ---------------------------------------------------------------------

struct ShortcutCase {
    const char* name;
    bool withInput;
    unsigned long modifier, letter;
    QKeySequence shortcut;
    bool fires;
    std::optional<std::uint16_t> forwarded; // the letter's key code, when it reaches the host
};
const ShortcutCase shortcutCases[] = {
    {"without input the window's shortcut works", false, XK_Control_L, XK_w, QKeySequence("Ctrl+W"), true, {}},
    {"with input Control+W is the host's", true, XK_Control_L, XK_w, QKeySequence("Ctrl+W"), false, 0x0D},
    {"Command+Q is always the window's", true, XK_Super_L, XK_q, QKeySequence("Meta+Q"), true, {}},
};

TEST_F(VideoViewTest, ShortcutsOfTheWindowWorkUnlessTheHostTakesTheKeys) {
    for (const auto& c : shortcutCases) {
        SCOPED_TRACE(c.name);
        view.onInput = nullptr;
        inputs.clear();
        int fired = 0;
        QShortcut shortcut(c.shortcut, &view, [&] { ++fired; });
        open(320, 180, c.withInput);
        user.key(c.modifier, true);
        user.tap(c.letter);
        user.key(c.modifier, false);
        user.tap(XK_z); // the last of the keys: once it has come, the others have
        pump([&] { return c.withInput ? has(Key{0x06, false, 0}) : false; }, std::chrono::seconds(c.withInput ? 20 : 1));
        EXPECT_EQ(fired, c.fires ? 1 : 0);
        const auto keys = only<Key>();
        const bool letterSent =
            std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return c.forwarded && k.code == *c.forwarded; });
        EXPECT_EQ(letterSent, c.forwarded.has_value());
        if (!c.withInput) {
            EXPECT_TRUE(inputs.empty());
        } else if (!c.forwarded) {
            // The quit letter itself never reaches the host.
            EXPECT_FALSE(std::any_of(keys.begin(), keys.end(), [](const Key& k) { return k.code == 0x0C; }));
        }
    }
}

// Dropped files -------------------------------------------------------------------------------

TEST_F(VideoViewTest, DroppedRegularFilesGoToTheCallback) {
    ScratchDir scratch;
    std::ofstream(scratch / "one.txt") << "1";
    std::ofstream(scratch / "two.bin") << "2";
    std::filesystem::create_directory(scratch / "folder");
    auto urls = [&](std::initializer_list<const char*> names) {
        QList<QUrl> list;
        for (auto* n : names) list.append(QUrl::fromLocalFile(QString::fromStdString((scratch / n).string())));
        return list;
    };
    auto drop = [&](const QList<QUrl>& list, bool* entered) {
        QMimeData mime;
        mime.setUrls(list);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        *entered = enter.isAccepted();
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &dropped);
        return dropped.isAccepted();
    };
    std::vector<std::vector<std::filesystem::path>> calls;
    bool entered = false;

    // Without a callback, files are refused at the door.
    EXPECT_FALSE(view.acceptDrops());
    drop(urls({"one.txt"}), &entered);
    EXPECT_FALSE(entered);

    view.setOnDropFiles([&](const std::vector<std::filesystem::path>& files) { calls.push_back(files); });
    EXPECT_TRUE(view.acceptDrops());
    EXPECT_TRUE(drop(urls({"folder", "one.txt", "two.bin"}), &entered));
    EXPECT_TRUE(entered);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::filesystem::path>{scratch / "one.txt", scratch / "two.bin"}));

    // Only a folder: the callback hears of no file and the drop fails.
    EXPECT_FALSE(drop(urls({"folder"}), &entered));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].empty());

    view.setOnDropFiles(nullptr);
    EXPECT_FALSE(view.acceptDrops());
}

} // namespace
