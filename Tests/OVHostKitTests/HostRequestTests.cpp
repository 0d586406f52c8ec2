// The controller's answers to what the controlling viewer asks: a host on an X server of the
// test's own, a test viewer on loopback, and a fake power system so that nothing is ever locked,
// suspended, restarted or powered off.
#include "OVHostKit/HostController.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/TestXApp.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVHostKit/Pasteboard.hpp"
#include "OVHostKit/Power.hpp"
#include "OVPlatform/X11Connection.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

// Records what the host asked of the machine and answers the lock state the test sets.
class FakeSystem final : public Power::System {
public:
    ProgramResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        add(line);
        return {true, false, 0, {}, {}};
    }
    std::string session() override { return "c2"; }
    std::optional<bool> lockedHint() override {
        std::lock_guard guard(lock_);
        return locked_;
    }
    bool setDisplayPower(bool on) override {
        add(on ? "display on" : "display off");
        return true;
    }
    InhibitorLock inhibit(const std::string&, const std::string&, const std::string&) override { return {}; }
    void pause(std::chrono::milliseconds duration) override { add("pause " + std::to_string(duration.count())); }

    void setLocked(bool locked) {
        std::lock_guard guard(lock_);
        locked_ = locked;
    }
    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool called(const std::string& call) {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

private:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
    bool locked_ = false;
};

Endpoint loopback(std::uint16_t port) { return Endpoint(0x7F000001, port); }

// A host of the test's own on its own X server, key and folders in a scratch folder, with a
// signed-in controller.
class HostRequestTest : public ::testing::Test {
protected:
    void SetUp() override { Power::replaceSystem(fake); }
    void TearDown() override {
        viewer.reset();
        host.reset();
        Power::replaceSystem(nullptr);
    }

    HostController::Config config() const {
        HostController::Config config;
        config.port = 0;
        config.pin = "424242";
        config.identityURL = dir / "data" / "Orvane" / "host-identity.key";
        config.downloadsDirectory = HostController::defaultDownloadsDirectory();
        return config;
    }

    // Starts the host and signs the viewer in as its controller.
    void startHost(HostController::Config config) {
        host = HostController::make(std::move(config));
        host->onLog = [this](const std::string& line) { lines.add(line); };
        host->onFileReceived = [this](const std::filesystem::path& file) { files.add(file); };
        host->start();
        viewer = std::make_unique<TestViewer>(loopback(host->port()));
        ASSERT_TRUE(viewer->handshake());
        ASSERT_TRUE(viewer->signIn("424242"));
        ASSERT_TRUE(waitUntil([&] { return host->service().active(); }));
    }

    bool logged(const std::string& line, std::chrono::milliseconds limit = 5s) {
        return waitUntil([&] { return has(line); }, limit);
    }
    bool has(const std::string& line) {
        auto all = lines.values();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Whether a capture of that size ("1280x720@") started, and how many started.
    bool streamed(const std::string& size) {
        for (const auto& line : lines.values())
            if (line.starts_with("\u25B6\uFE0E streaming " + size)) return true;
        return false;
    }
    std::size_t streams() {
        std::size_t count = 0;
        for (const auto& line : lines.values()) count += line.starts_with("\u25B6\uFE0E streaming ");
        return count;
    }
    std::string log() {
        std::string all;
        for (const auto& line : lines.values()) all += line + "\n";
        return all;
    }

    // Feeds what the host sends into the viewer's transfer engine until done() or the limit; every
    // other packet is kept in seen.
    bool pump(TransferEngine& engine, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            if (auto packet = viewer->receive(20ms)) {
                if (!engine.handle(*packet)) seen.push_back(*packet);
            }
            engine.tick();
        }
        return done();
    }

    // Another monitor of the host, as a second screen would be; its display ID is its name's atom.
    std::uint32_t addMonitor(const char* name, int x, int y, int width, int height) {
        X11Connection c(xvfb.display());
        XRRMonitorInfo* m = XRRAllocateMonitor(c.get(), 0);
        m->name = XInternAtom(c.get(), name, False);
        m->primary = False;
        m->automatic = False;
        m->x = x, m->y = y, m->width = width, m->height = height, m->mwidth = width / 4, m->mheight = height / 4;
        XRRSetMonitor(c.get(), DefaultRootWindow(c.get()), m);
        const auto id = static_cast<std::uint32_t>(m->name);
        XFree(m);
        XSync(c.get(), False);
        return id;
    }
    int monitorCount() {
        X11Connection x(xvfb.display());
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(x.get(), DefaultRootWindow(x.get()), True, &count);
        if (info) XRRFreeMonitors(info);
        return count;
    }

    // What xclip reads from the clipboard of the test's X server.
    std::string readClipboard() {
        const auto out = dir / "clipboard.txt";
        std::filesystem::remove(out);
        ChildProcess xclip({"sh", "-c", "exec xclip -selection clipboard -o > '" + out.string() + "'"},
                           dir / "xclip-read.log", {"DISPLAY=" + xvfb.display()});
        EXPECT_TRUE(waitUntil([&] { return !xclip.running(); })) << "xclip never finished reading";
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Text copied on the host's screen by another program (xclip), which holds the clipboard
    // until it goes; tag names its files.
    std::unique_ptr<ChildProcess> copyOnHost(const std::string& text, const std::string& tag) {
        const auto in = dir / (tag + ".txt");
        std::ofstream(in) << text;
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", in.string()},
            dir / ("xclip-" + tag + ".log"), std::vector<std::string>{"DISPLAY=" + xvfb.display()});
    }

    // The signed-in viewer's side of transfers, keeping each clipboard text the host sends.
    struct Transfers {
        explicit Transfers(HostRequestTest& test) : engine([&test](const Packet& p) { test.viewer->send(p); }) {
            engine.onClipboardText = [this](const std::string& text) { texts.add(text); };
        }
        TransferEngine engine;
        Recorder<std::string> texts;
    };

    ScratchDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv settings{"XDG_CONFIG_HOME", (dir / "config").string()};
    Xvfb xvfb{2560, 1440}; // the largest framebuffer; xvfb.shrinkScreen gives the host a smaller one
    ScopedEnv display{"DISPLAY", xvfb.display()};
    std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
    Recorder<std::string> lines; // before the host, which logs until it goes
    Recorder<std::filesystem::path> files;
    std::shared_ptr<HostController> host;
    std::unique_ptr<TestViewer> viewer;
    std::vector<Packet> seen;
};

} // namespace

// Control ------------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, WithoutControlEveryActingRequestIsRefusedAndLogged) {
    auto c = config();
    c.allowInput = false;
    startHost(c);

    struct RefusalCase {
        Packet request;
        const char* line;
    };
    const RefusalCase cases[] = {
        {Packet::Power{PowerCommand::lock}, "✗ Lock Screen refused: control is not allowed"},
        {Packet::Power{PowerCommand::sleep}, "✗ Sleep refused: control is not allowed"},
        {Packet::Power{PowerCommand::restart}, "✗ Restart refused: control is not allowed"},
        {Packet::Power{PowerCommand::shutDown}, "✗ Shut Down refused: control is not allowed"},
        {Packet::Unlock{"secret"}, "✗ unlock refused: control is not allowed"},
        {Packet::VirtualDisplay{1280, 720}, "✗ virtual screen refused: control is not allowed"},
    };
    fake->setLocked(true);
    for (const auto& c : cases) {
        viewer->send(c.request);
        EXPECT_TRUE(logged(c.line)) << c.line << "\n" << log();
    }
    EXPECT_TRUE(fake->calls().empty()) << "nothing reached the machine";
    EXPECT_FALSE(host->hasVirtualScreen());

    // A file is refused through the transfer's acknowledgement.
    const auto offered = dir / "offered.txt";
    std::ofstream(offered) << "not for you";
    TransferEngine engine([&](const Packet& p) { viewer->send(p); });
    std::optional<std::string> failure;
    engine.onFailed = [&](const std::string& message) { failure = message; };
    engine.sendFile(offered);
    EXPECT_TRUE(pump(engine, [&] { return failure.has_value(); })) << log();
    EXPECT_TRUE(logged("✗ refused file offered.txt: control is not allowed")) << log();
    EXPECT_FALSE(std::filesystem::exists(HostController::defaultDownloadsDirectory() / "offered.txt"));

    // Clipboard text is dropped without a line in the log (the stream's own lines may come at any time).
    auto requestLines = [&] {
        std::size_t count = 0;
        for (const auto& line : lines.values())
            if (line.rfind("\u25B6\uFE0E streaming ", 0) != 0 && line.rfind("first keyframe ", 0) != 0 &&
                line.rfind("\u2717 sound unavailable: ", 0) != 0)
                ++count;
        return count;
    };
    const std::size_t before = requestLines();
    engine.sendClipboard("from the viewer");
    pump(engine, [] { return false; }, 1500ms);
    EXPECT_NE(readClipboard(), "from the viewer");
    EXPECT_EQ(requestLines(), before) << log();
}

// Power and unlocking -------------------------------------------------------------------------------------

TEST_F(HostRequestTest, LockReachesThePowerSystemAndTheSessionGoesOn) {
    auto c = config();
    c.allowInput = true;
    startHost(c);
    viewer->send(Packet::Power{PowerCommand::lock});
    EXPECT_TRUE(logged("⏻ viewer asked: Lock Screen"));
    EXPECT_TRUE(waitUntil([&] { return fake->called("/usr/bin/loginctl lock-session c2"); })) << log();
    EXPECT_TRUE(host->service().active());
}

TEST_F(HostRequestTest, EveryOtherPowerCommandSaysGoodbyeFirstThenReachesThePowerSystem) {
    struct PowerCase {
        PowerCommand command;
        const char* label;
        const char* call;
    };
    const PowerCase cases[] = {
        {PowerCommand::sleep, "Sleep", "/usr/bin/systemctl suspend"},
        {PowerCommand::restart, "Restart", "/usr/bin/systemctl reboot"},
        {PowerCommand::shutDown, "Shut Down", "/usr/bin/systemctl poweroff"},
    };
    auto c = config();
    c.allowInput = true;
    startHost(c);
    bool first = true;
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.label);
        if (!first) {
            viewer = std::make_unique<TestViewer>(loopback(host->port()));
            ASSERT_TRUE(viewer->handshake());
            ASSERT_TRUE(viewer->signIn("424242"));
        }
        first = false;
        viewer->send(Packet::Power{pc.command});
        auto bye = viewer->receiveOf<Packet::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, ByeReason::powerOff);
        EXPECT_FALSE(fake->called(pc.call)) << "the goodbye goes out before the machine acts";
        EXPECT_TRUE(waitUntil([&] { return fake->called(pc.call); })) << log();
        EXPECT_TRUE(has(std::string("⏻ viewer asked: ") + pc.label));
    }
}

TEST_F(HostRequestTest, UnlockTypesOnlyWhileTheScreenIsLocked) {
    auto c = config();
    c.allowInput = true;
    startHost(c);

    fake->setLocked(false);
    viewer->send(Packet::Unlock{"secret"});
    EXPECT_TRUE(logged("unlock ignored: the screen is not locked"));
    EXPECT_FALSE(fake->called("display on")) << "nothing is typed";

    fake->setLocked(true);
    viewer->send(Packet::Unlock{"pw"});
    EXPECT_TRUE(logged("🔓 viewer is unlocking the screen"));
    // The display is woken, then after the delay the two characters and Return are typed.
    EXPECT_TRUE(waitUntil([&] {
        auto calls = fake->calls();
        return std::count(calls.begin(), calls.end(), "pause 12") >= 2;
    })) << log();
    EXPECT_TRUE(fake->called("display on"));
    EXPECT_TRUE(fake->called("pause 800"));
    for (const auto& line : lines.values()) EXPECT_EQ(line.find("pw"), std::string::npos) << line;
}

// Lock state --------------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, TheLockStateIsReportedWhenTheSessionStartsAndOnEachChange) {
    fake->setLocked(true);
    auto c = config();
    startHost(c);
    auto state = viewer->receiveOf<Packet::HostState>(4000ms);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->locked);
    fake->setLocked(false);
    state = viewer->receiveOf<Packet::HostState>(4000ms);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->locked);
    // Unchanged: not reported again.
    EXPECT_FALSE(viewer->receiveOf<Packet::HostState>(2500ms));
}

// Windows ---------------------------------------------------------------------------------------------------

// The list names the application windows on the screen, with their application and title, and
// leaves out what a viewer cannot be offered (a panel, a window too small to share).
TEST_F(HostRequestTest, TheWindowListIsSentToTheController) {
    TestXApp app(xvfb.display());
    TestXApp::AppWindow editor;
    editor.appClass = "Editor";
    editor.title = "notes.txt — Editor";
    editor.width = 400, editor.height = 300;
    const std::uint32_t shown = app.createWindow(editor);
    TestXApp::AppWindow panel;
    panel.appClass = "Panel";
    panel.title = "Panel";
    panel.type = "DOCK";
    const std::uint32_t dock = app.createWindow(panel);
    TestXApp::AppWindow tiny;
    tiny.appClass = "Tiny";
    tiny.title = "Tiny";
    tiny.width = 60, tiny.height = 40;
    const std::uint32_t small = app.createWindow(tiny);
    startHost(config());
    viewer->send(Packet::ListWindows{});
    auto windows = viewer->receiveOf<Packet::Windows>();
    ASSERT_TRUE(windows);
    const auto& list = windows->list;
    auto named = [&](std::uint32_t id) {
        return std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == id; });
    };
    ASSERT_NE(named(shown), list.end()) << list.size() << " windows listed";
    EXPECT_EQ(named(shown)->app, "Editor");
    EXPECT_EQ(named(shown)->title, "notes.txt — Editor");
    EXPECT_EQ(named(dock), list.end());
    EXPECT_EQ(named(small), list.end());
}

// The virtual screen ------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, TheVirtualScreenIsMadeInEvenSizesAndRemovedWithoutControl) {
    xvfb.shrinkScreen(1280, 800);
    auto c = config();
    c.allowInput = true;
    startHost(c);
    ASSERT_EQ(monitorCount(), 1);
    viewer->send(Packet::VirtualDisplay{1281, 721});
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : lines.values())
            if (line.starts_with("virtual screen 1280x720 added (display ")) return true;
        return false;
    })) << log();
    EXPECT_TRUE(host->hasVirtualScreen());
    EXPECT_EQ(monitorCount(), 2);

    // Removal needs no control.
    host->setInputAllowed(false);
    viewer->send(Packet::VirtualDisplay{0, 0});
    EXPECT_TRUE(logged("virtual screen removed")) << log();
    EXPECT_FALSE(host->hasVirtualScreen());
    EXPECT_EQ(monitorCount(), 1);
}

// The virtual screen stays for the viewer that takes control next, which is streamed it; the end
// of the session removes it.
TEST_F(HostRequestTest, AViewerThatReplacesTheControllerIsStreamedItsVirtualScreen) {
    xvfb.shrinkScreen(1280, 800);
    auto c = config();
    c.allowInput = true;
    startHost(c);
    viewer->send(Packet::VirtualDisplay{1280, 720});
    ASSERT_TRUE(waitUntil([&] { return streamed("1280x720@"); }, 20s)) << log();
    const std::size_t before = streams();

    TestViewer next(loopback(host->port()));
    ASSERT_TRUE(next.handshake());
    ASSERT_TRUE(next.signIn("424242"));
    auto video = next.receiveOf<Packet::Video>(5s);
    ASSERT_TRUE(video) << log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(host->hasVirtualScreen()) << log();
    EXPECT_EQ(monitorCount(), 2);
    EXPECT_EQ(streams(), before) << log(); // no new capture

    host->disconnect();
    EXPECT_TRUE(waitUntil([&] { return !host->hasVirtualScreen(); })) << log();
    EXPECT_TRUE(waitUntil([&] { return monitorCount() == 1; }));
}

// Without a primary monitor, the new screen may list first and so count as the main display: it
// is shown all the same.
TEST_F(HostRequestTest, TheVirtualScreenIsStreamedOnAnXServerWithoutAPrimaryMonitor) {
    xvfb.shrinkScreen(1280, 800);
    {
        X11Connection x(xvfb.display());
        XRRSetOutputPrimary(x.get(), DefaultRootWindow(x.get()), None);
        XSync(x.get(), False);
    }
    auto c = config();
    c.allowInput = true;
    startHost(c);
    ASSERT_TRUE(waitUntil([&] { return streamed("1280x800@"); }, 20s)) << log();
    viewer->send(Packet::VirtualDisplay{1280, 720});
    EXPECT_TRUE(waitUntil([&] { return streamed("1280x720@"); }, 20s)) << log();
    auto shown = viewer->receiveOf<Packet::Displays>(5s);
    ASSERT_TRUE(shown);
    while (auto later = viewer->receiveOf<Packet::Displays>(1500ms)) shown = later;
    const auto listed = HostController::displays();
    auto virtualScreen = std::find_if(listed.begin(), listed.end(), [](const DisplayInfo& d) { return d.width == 1280 && d.height == 720; });
    ASSERT_NE(virtualScreen, listed.end());
    EXPECT_EQ(shown->current, virtualScreen->id);
}

TEST_F(HostRequestTest, EverySessionEndLocksTheScreenWhenAsked) {
    auto c = config();
    c.lockWhenSessionEnds = true;
    startHost(c);
    host->disconnect();
    EXPECT_TRUE(logged("🔒 session ended: locking the screen")) << log();
    EXPECT_TRUE(waitUntil([&] { return fake->called("/usr/bin/loginctl lock-session c2"); })) << log();
}

// Displays ----------------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, ADisplayChoiceIsAnsweredWithTheListAndUnknownDisplaysAreIgnored) {
    xvfb.shrinkScreen(1280, 800);
    addMonitor("second", 640, 0, 640, 800);
    startHost(config());
    const auto listed = HostController::displays();
    ASSERT_EQ(listed.size(), 2u);
    const std::uint32_t second = listed[1].id; // the main display comes first

    // The session starts with the list and the main display shown.
    auto answer = viewer->receiveOf<Packet::Displays>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->current, listed[0].id);
    EXPECT_EQ(answer->list, listed);

    viewer->send(Packet::SelectDisplay{second});
    answer = viewer->receiveOf<Packet::Displays>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->current, second);
    EXPECT_EQ(answer->list, listed);
    EXPECT_TRUE(logged("display " + std::to_string(second) + " selected")) << log();

    // The display already shown: the list again, no new capture.
    viewer->send(Packet::SelectDisplay{second});
    answer = viewer->receiveOf<Packet::Displays>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->current, second);
    const auto all = lines.values();
    EXPECT_EQ(std::count(all.begin(), all.end(), "display " + std::to_string(second) + " selected"), 1) << log();

    // A display that does not exist: no answer.
    viewer->send(Packet::SelectDisplay{0xDEAD});
    EXPECT_FALSE(viewer->receiveOf<Packet::Displays>(1000ms));
}

TEST_F(HostRequestTest, SharingOneWindowAndTheDisplayAgainIsLoggedOnlyOnChange) {
    TestXApp app(xvfb.display());
    TestXApp::AppWindow look;
    look.title = "Shared";
    const std::uint32_t window = app.createWindow(look);
    app.map(window);
    startHost(config());
    const std::string shownLine = "showing window " + std::to_string(window) + " only";
    viewer->send(Packet::SelectWindow{0});
    viewer->send(Packet::SelectWindow{window});
    EXPECT_TRUE(logged(shownLine)) << log();
    viewer->send(Packet::SelectWindow{window});
    viewer->send(Packet::SelectWindow{0});
    EXPECT_TRUE(logged("showing the display again")) << log();
    std::size_t shown = 0, again = 0;
    for (const auto& line : lines.values()) {
        shown += line == shownLine;
        again += line == "showing the display again";
    }
    EXPECT_EQ(shown, 1u);
    EXPECT_EQ(again, 1u);
}

// Clipboard ---------------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, ClipboardTextGoesBothWaysThroughTheXSelection) {
    auto c = config();
    c.allowInput = true;
    startHost(c);
    Transfers transfers(*this);

    // From the viewer: the host's clipboard holds it, and it is not sent back.
    transfers.engine.sendClipboard("from the viewer ✓");
    auto next = std::chrono::steady_clock::now(); // xclip reads the clipboard at most every 300 ms
    EXPECT_TRUE(pump(transfers.engine, [&] {
        if (std::chrono::steady_clock::now() < next) return false;
        next = std::chrono::steady_clock::now() + 300ms;
        return readClipboard() == "from the viewer ✓";
    })) << log();

    // Copied on the host during the session: sent once.
    auto xclip = copyOnHost("copied on the host", "offer");
    EXPECT_TRUE(pump(transfers.engine, [&] { return !transfers.texts.values().empty(); })) << xclip->logTail();
    pump(transfers.engine, [] { return false; }, 1500ms);
    EXPECT_EQ(transfers.texts.values(), std::vector<std::string>{"copied on the host"});
}

// A program that copied and then took longer than the host's read waits to answer (a busy
// machine): the change is read again at the next polls and sent once it answers.
TEST_F(HostRequestTest, TextFromAnOwnerThatAnswersLateIsSentOnceItAnswers) {
    auto c = config();
    c.allowInput = true;
    startHost(c);
    Transfers transfers(*this);

    // The owner answers nothing for longer than a poll's wait for the first read of both text
    // targets: that read gets nothing, whenever it starts.
    X11Connection ownerConnection(xvfb.display());
    Pasteboard owner(ownerConnection);
    ASSERT_TRUE(owner.setText("copied on a busy machine"));
    const auto answersFrom = std::chrono::steady_clock::now() + 2 * Pasteboard::defaultReadTimeoutMs * 1ms + 1200ms;
    EXPECT_TRUE(pump(transfers.engine, [&] {
        if (std::chrono::steady_clock::now() >= answersFrom) owner.processEvents();
        return !transfers.texts.values().empty();
    }, 15s)) << log();
    pump(transfers.engine, [&] {
        owner.processEvents();
        return false;
    }, 1500ms);
    EXPECT_EQ(transfers.texts.values(), std::vector<std::string>{"copied on a busy machine"});
}

// Every session starts with the host's current text, even when an earlier one was sent it.
TEST_F(HostRequestTest, EachNewSessionIsSentTheClipboardText) {
    auto c = config();
    c.allowInput = true;
    auto xclip = copyOnHost("copied before anyone came", "offer");
    ASSERT_TRUE(waitUntil([&] { return readClipboard() == "copied before anyone came"; })) << xclip->logTail();
    startHost(c);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        if (session > 0) {
            host->disconnect();
            ASSERT_TRUE(waitUntil([&] { return !host->service().active(); }));
            viewer = std::make_unique<TestViewer>(loopback(host->port()));
            ASSERT_TRUE(viewer->handshake());
            ASSERT_TRUE(viewer->signIn("424242"));
        }
        Transfers transfers(*this);
        EXPECT_TRUE(pump(transfers.engine, [&] { return !transfers.texts.values().empty(); })) << log();
        EXPECT_EQ(transfers.texts.values(), std::vector<std::string>{"copied before anyone came"});
    }
}

TEST_F(HostRequestTest, TextReceivedFromAnotherHostIsNotSentOnUntilCopiedAgain) {
    auto c = config();
    c.allowInput = true;
    startHost(c);
    Transfers transfers(*this);

    // Put on the clipboard as received (by this program's viewer of another host): kept here.
    host->markReceivedText("from another host");
    auto first = copyOnHost("from another host", "received");
    EXPECT_TRUE(waitUntil([&] { return readClipboard() == "from another host"; })) << first->logTail();
    pump(transfers.engine, [] { return false; }, 2000ms);
    EXPECT_TRUE(transfers.texts.values().empty());

    // The user copies it again: sent once.
    first.reset();
    auto again = copyOnHost("from another host", "again");
    EXPECT_TRUE(pump(transfers.engine, [&] { return !transfers.texts.values().empty(); })) << again->logTail();
    EXPECT_EQ(transfers.texts.values(), std::vector<std::string>{"from another host"});
}

// Files -------------------------------------------------------------------------------------------------------

TEST_F(HostRequestTest, AFilesNameIsLoggedWithNothingThatCanBreakTheLine) {
    auto c = config();
    c.allowInput = true;
    startHost(c);
    const auto offered = dir / "two\u2028lines\u0085.txt";
    std::ofstream(offered) << "five!";
    TransferEngine engine([&](const Packet& p) { viewer->send(p); });
    bool sent = false;
    engine.onFileSent = [&](const std::string&) { sent = true; };
    engine.sendFile(offered);
    EXPECT_TRUE(pump(engine, [&] { return sent; })) << log();
    ASSERT_TRUE(files.waitForCount(1));
    const auto saved = c.downloadsDirectory / "two\u2028lines_.txt";
    EXPECT_EQ(files.values()[0], saved);
    EXPECT_TRUE(has("⇣ receiving two\\u{2028}lines_.txt (5 bytes)")) << log();
    EXPECT_TRUE(has("✓ saved " + (c.downloadsDirectory / "two\\u{2028}lines_.txt").string())) << log();
}

TEST_F(HostRequestTest, PartialFilesLeftByAKilledHostAreRemovedAtStart) {
    auto c = config();
    std::filesystem::create_directories(c.downloadsDirectory);
    std::ofstream(c.downloadsDirectory / "big.bin");
    std::ofstream(c.downloadsDirectory / ".big.bin.part") << std::string(1200, 'x');
    std::ofstream(c.downloadsDirectory / "done.bin") << "complete";
    startHost(c);
    EXPECT_FALSE(std::filesystem::exists(c.downloadsDirectory / "big.bin"));
    EXPECT_FALSE(std::filesystem::exists(c.downloadsDirectory / ".big.bin.part"));
    EXPECT_TRUE(std::filesystem::exists(c.downloadsDirectory / "done.bin"));
}

TEST_F(HostRequestTest, AFileIsSavedUnderTheDownloadsFolder) {
    auto c = config();
    c.allowInput = true;
    EXPECT_EQ(c.downloadsDirectory, dir / "Downloads" / "Orvane");
    startHost(c);
    const auto offered = dir / "report.txt";
    std::ofstream(offered) << "twelve bytes";
    TransferEngine engine([&](const Packet& p) { viewer->send(p); });
    bool sent = false;
    engine.onFileSent = [&](const std::string&) { sent = true; };
    engine.sendFile(offered);
    EXPECT_TRUE(pump(engine, [&] { return sent; })) << log();
    ASSERT_TRUE(files.waitForCount(1));
    const auto saved = c.downloadsDirectory / "report.txt";
    EXPECT_EQ(files.values()[0], saved);
    std::ifstream in(saved);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "twelve bytes");
    EXPECT_TRUE(has("⇣ receiving report.txt (12 bytes)")) << log();
    EXPECT_TRUE(has("✓ saved " + saved.string())) << log();
}
