#include "OVHostKit/Pasteboard.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xlib.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVCore/Text.hpp"
#include "OVPlatform/X11Connection.hpp"

using namespace ov;

namespace {

// The clipboard of a server of the test's own, with xclip as the other program.
class X11Clipboard : public ::testing::Test {
protected:
    test::Xvfb xvfb;
    test::ScratchDir dir;
    X11Connection connection{xvfb.display()};
    Pasteboard board{connection};
    int runs = 0;

    // Answers other programs' requests until done holds; whether it did within 20 s.
    bool serveUntil(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            board.processEvents();
            pollfd p{board.fileDescriptor(), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return true;
    }

    std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // What xclip gets from the clipboard asking for target.
    std::string readWithXclip(const std::string& target = "UTF8_STRING") {
        auto out = dir / ("out" + std::to_string(++runs));
        test::ChildProcess xclip({"sh", "-c", "exec xclip -selection clipboard -o -t " + target + " > '" + out.string() + "'"},
                                 dir / "xclip-read.log", {"DISPLAY=" + xvfb.display()});
        EXPECT_TRUE(serveUntil([&] { return !xclip.running(); })) << "xclip never finished reading";
        return slurp(out);
    }

    // xclip owning the clipboard with these bytes, until another program takes it; returns once
    // the board has seen it take the clipboard.
    std::unique_ptr<test::ChildProcess> offerWithXclip(const std::string& bytes) {
        auto in = dir / ("in" + std::to_string(++runs));
        std::ofstream(in, std::ios::binary) << bytes;
        std::int64_t before = board.changeCount();
        auto xclip = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", in.string()},
            dir / "xclip-offer.log", std::vector<std::string>{"DISPLAY=" + xvfb.display()});
        EXPECT_TRUE(serveUntil([&] { return board.changeCount() > before; })) << "xclip never took the clipboard\n"
                                                                               << xclip->logTail();
        return xclip;
    }
};

// Large enough to go in pieces (over the 256 KiB a request may carry without BIG-REQUESTS).
std::string largeText() {
    std::string text;
    for (int i = 0; text.size() < (3u << 19); ++i) text += "line " + std::to_string(i) + ": grüße, 東京 ✓\n";
    return text;
}

struct TargetCase {
    const char* target;
    const char* expected;
};
constexpr TargetCase targetCases[] = {
    {"UTF8_STRING", "grüße aus 東京"},
    {"TEXT", "grüße aus 東京"},
    {"STRING", "gr\xFC\xDF" "e aus ??"}, // Latin-1, what it cannot hold as "?"
};

TEST_F(X11Clipboard, TextWeSetIsReadByAnotherProgramInEachTextTarget) {
    ASSERT_TRUE(board.setText("grüße aus 東京"));
    for (const auto& c : targetCases) EXPECT_EQ(readWithXclip(c.target), c.expected) << c.target;
    std::string targets = readWithXclip("TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "TEXT", "STRING"}) EXPECT_NE(targets.find(t), std::string::npos) << t;
}

// With the descriptor watched on a queue and nothing else calling the board (no poll), another
// program that asks for our text is answered.
TEST_F(X11Clipboard, AnotherProgramIsAnsweredThroughTheWatchedDescriptorAlone) {
    ASSERT_TRUE(board.setText("answered at once ✓"));
    SerialQueue queue("clipboard");
    Timer answering = board.answerOn(queue); // the board is the queue's from here on
    ASSERT_TRUE(answering.active());
    auto out = dir / "watched";
    test::ChildProcess xclip({"sh", "-c", "exec xclip -selection clipboard -o -t UTF8_STRING > '" + out.string() + "'"},
                             dir / "xclip-read.log", {"DISPLAY=" + xvfb.display()});
    EXPECT_TRUE(test::waitUntil([&] { return !xclip.running(); }, std::chrono::seconds(20)))
        << "xclip was never answered\n" << xclip.logTail();
    answering.cancel();
    queue.sync([] {}); // back to this thread
    EXPECT_EQ(slurp(out), "answered at once ✓");
}

TEST_F(X11Clipboard, TextAnotherProgramSetsIsReadAndCountedOnce) {
    ASSERT_TRUE(board.setText("ours"));
    std::int64_t before = board.changeCount();
    auto xclip = offerWithXclip("theirs ✓");
    EXPECT_EQ(board.changeCount(), before + 1);
    EXPECT_EQ(board.text(), "theirs ✓");
    EXPECT_EQ(board.changeCount(), before + 1) << "reading is no change";
}

TEST_F(X11Clipboard, OurOwnSetCountsOnceAndIsNotCountedAgainWhenTheServerReportsIt) {
    std::int64_t start = board.changeCount();
    ASSERT_TRUE(board.setText("first"));
    std::int64_t afterSet = board.changeCount();
    EXPECT_EQ(afterSet, start + 1);
    EXPECT_EQ(readWithXclip(), "first");
    EXPECT_EQ(board.changeCount(), afterSet);
    EXPECT_EQ(board.text(), "first");
    ASSERT_TRUE(board.setText("second"));
    EXPECT_EQ(board.changeCount(), afterSet + 1);
    EXPECT_EQ(readWithXclip(), "second");
}

TEST_F(X11Clipboard, ALargeTextGoesOutInPiecesWhole) {
    std::string text = largeText();
    ASSERT_TRUE(board.setText(text));
    EXPECT_TRUE(readWithXclip() == text) << "xclip read a different text";
    EXPECT_TRUE(readWithXclip("STRING").size() < text.size()) << "Latin-1 is shorter than UTF-8 here, and still arrives";
}

TEST_F(X11Clipboard, ReadersOfALargeTextThatStopTakingPiecesDoNotHoldUpOthers) {
    std::string text = largeText();
    ASSERT_TRUE(board.setText(text));
    // More readers than are served at once, each asking and then never taking a piece.
    constexpr int readers = 80;
    X11Connection stalled(xvfb.display());
    ASSERT_TRUE(stalled);
    Display* d = stalled.get();
    Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    int answered = 0;
    for (int i = 0; i < readers; ++i) {
        XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                          XInternAtom(d, ("STALLED" + std::to_string(i)).c_str(), False), window, CurrentTime);
    }
    XFlush(d);
    EXPECT_TRUE(serveUntil([&] {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == SelectionNotify) ++answered;
        }
        return answered == readers;
    })) << "every reader gets an answer";
    EXPECT_TRUE(readWithXclip() == text) << "a reader that takes its pieces gets the whole text";
    EXPECT_EQ(board.text(), text);
}

TEST_F(X11Clipboard, AReaderWindowKeepsTheEventsOtherCodeOnTheConnectionWatchesThere) {
    Display* d = connection.get();
    Window watched = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, watched, StructureNotifyMask);
    auto mask = [&] {
        XWindowAttributes attributes{};
        XGetWindowAttributes(d, watched, &attributes);
        return attributes.your_event_mask;
    };
    {
        Pasteboard owner(connection);
        ASSERT_TRUE(owner.setText(largeText()));
        // Another client asks for the text onto that window and never takes a piece.
        X11Connection reader(xvfb.display());
        XConvertSelection(reader.get(), XInternAtom(reader.get(), "CLIPBOARD", False),
                          XInternAtom(reader.get(), "UTF8_STRING", False), XInternAtom(reader.get(), "PIECES", False), watched,
                          CurrentTime);
        XSync(reader.get(), False);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((mask() & PropertyChangeMask) == 0 && std::chrono::steady_clock::now() < limit) owner.processEvents();
        EXPECT_EQ(mask(), StructureNotifyMask | PropertyChangeMask);
    }
    EXPECT_EQ(mask(), StructureNotifyMask);
}

TEST_F(X11Clipboard, ALargeTextComesInWhole) {
    std::string text = largeText();
    auto xclip = offerWithXclip(text);
    auto read = board.text();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
}

TEST_F(X11Clipboard, ATextOverTheReadLimitGivesNoTextRatherThanPartOfIt) {
    auto xclip = offerWithXclip(std::string(Pasteboard::maxReadBytes + 1, 'x'));
    EXPECT_EQ(board.text(), std::nullopt);
    auto small = offerWithXclip("small");
    EXPECT_EQ(board.text(), "small");
}

TEST_F(X11Clipboard, BytesThatAreNotUtf8FromAnotherProgramBecomeReplacementCharacters) {
    std::string bytes = "ok \xFF\xFE end \xC3";
    auto xclip = offerWithXclip(bytes);
    EXPECT_EQ(board.text(), Text::decodeLenient(Text::bytes(bytes)));
    EXPECT_EQ(board.text(), "ok \uFFFD\uFFFD end \uFFFD");
}

TEST_F(X11Clipboard, AnEmptyClipboardHasNoText) { EXPECT_EQ(board.text(), std::nullopt); }

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersGivesNoTextInsteadOfHanging) {
    // Another client takes the clipboard and never reads its events.
    X11Connection silent(xvfb.display());
    ASSERT_TRUE(silent);
    Window window = XCreateSimpleWindow(silent.get(), DefaultRootWindow(silent.get()), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent.get(), XInternAtom(silent.get(), "CLIPBOARD", False), window, CurrentTime);
    XSync(silent.get(), False);
    std::int64_t before = board.changeCount();
    EXPECT_EQ(before, 1);
    board.setReadTimeoutMs(200);
    EXPECT_EQ(board.text(), std::nullopt);
    // Still usable afterwards, in both directions.
    auto xclip = offerWithXclip("after");
    EXPECT_EQ(board.text(), "after");
    ASSERT_TRUE(board.setText("ours again"));
    EXPECT_EQ(readWithXclip(), "ours again");
}

TEST_F(X11Clipboard, AnOwnerThatGoesAwayCountsAsAChange) {
    std::int64_t before;
    {
        X11Connection other(xvfb.display());
        Window window = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(other.get(), XInternAtom(other.get(), "CLIPBOARD", False), window, CurrentTime);
        XSync(other.get(), False);
        before = board.changeCount();
    }
    EXPECT_TRUE(serveUntil([&] { return board.changeCount() == before + 1; }));
    EXPECT_EQ(board.text(), std::nullopt);
}

} // namespace
