// The app's viewer window, opened alone by OrvaneViewerHarness under an X server of the test's own,
// against a real ovhost in a home of the test's own that never registers anywhere or asks a router
// (--no-server, --no-portmap) and whose power commands only log (ORVANE_TEST_POWER). The harness
// prints the window's titles, sheets and display pop-up, and takes the test's clicks through a FIFO.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <nlohmann/json.hpp>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/NetworkNamespace.hpp"
#include "Fixtures/RawWebSocketServer.hpp"
#include "Fixtures/Recorder.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestHost.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/TestXApp.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/WindowManager.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/TransferEngine.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVHostKit/Pasteboard.hpp"
#include "OVPlatform/X11Connection.hpp"

#include <X11/Xlib.h> // last: its macros clash with Qt's names
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* hostPin = "246810";
constexpr const char* title = "Test Host";

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// The environment of a program of the test: a home of its own, no signaling server that could be
// real.
std::vector<std::string> homeEnvironment(const std::filesystem::path& home, std::vector<std::string> more) {
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY",
                                 "ORVANE_SERVER=", "ORVANE_TURN_HOST=127.0.0.1", "ORVANE_TEST_POWER=1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// An ovhost on a free loopback port (of the namespace given, if any), until the object goes.
class Ovhost {
public:
    Ovhost(const ScratchDir& dir, std::vector<std::string> arguments, std::vector<std::string> env,
           const NetworkNamespace* network = nullptr)
        : home_(dir / "host"), log_(dir / "ovhost.log") {
        std::vector<std::string> argv;
        if (network) argv = {"ip", "netns", "exec", network->name()};
        argv.push_back(OV_OVHOST_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        for (const char* option : {"--no-server", "--no-portmap", "--allow-input", "--source", "synthetic", "--size",
                                   "320x240", "--pin", hostPin, "--port"})
            argv.push_back(option);
        argv.push_back(std::to_string(port));
        process_.emplace(argv, log_, homeEnvironment(home_, std::move(env)), true);
        // The banner ends with its server line whatever the source (a screen adds a line after it).
        process_->waitUntilAnswering(
            [&] {
                const std::string text = output();
                const auto server = text.find("\nserver: ");
                return server != std::string::npos && text.find('\n', server + 1) != std::string::npos;
            },
                                     "ovhost's banner", 30s);
    }
    std::string output() const { return fileText(log_); }
    bool logs(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    const std::filesystem::path& home() const { return home_; }
    const std::uint16_t port = UDPSocket(0).boundPort();

private:
    std::filesystem::path home_;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
};

// One viewer window, on display, signing in to the host at port; extra arguments go to the harness.
class Viewer {
public:
    Viewer(const ScratchDir& dir, const Xvfb& display, std::uint16_t port, std::vector<std::string> extra = {},
           const NetworkNamespace* network = nullptr)
        : home_(dir / "viewer"), fifo_(dir / "viewer-commands"), log_(dir / "viewer.log") {
        ::mkfifo(fifo_.c_str(), 0600);
        const auto runtime = home_ / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::vector<std::string> argv;
        if (network) argv = {"ip", "netns", "exec", network->name()};
        argv.insert(argv.end(), {OV_VIEWER_HARNESS_PATH, "--host", "127.0.0.1:" + std::to_string(port), "--pin",
                                 hostPin, "--partner", title});
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_.emplace(argv, log_,
                         homeEnvironment(home_, {"DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb",
                                                 "XDG_RUNTIME_DIR=" + runtime.string(),
                                                 "ORVANE_HARNESS_COMMANDS=" + fifo_.string()}),
                         true);
        commands_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
    }
    ~Viewer() {
        if (commands_ >= 0) ::close(commands_);
        process_.reset();
        const std::string text = output();
        EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
        EXPECT_EQ(text.find("WARNING: ThreadSanitizer"), std::string::npos) << text;
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(commands_, line.data(), line.size()), ssize_t(line.size()));
    }
    std::string output() const { return fileText(log_); }
    bool prints(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    bool printsMatch(const std::regex& pattern, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return std::regex_search(output(), pattern); }, limit);
    }
    const std::filesystem::path& home() const { return home_; }
    ChildProcess& process() { return *process_; }

private:
    std::filesystem::path home_;
    std::filesystem::path fifo_;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
    int commands_ = -1;
};

// The titles the window had, in order.
std::vector<std::string> titles(const std::string& output) {
    std::vector<std::string> list;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("title: ")) list.push_back(line.substr(7));
    return list;
}

// xclip serving text as the clipboard of display, until the object goes.
std::unique_ptr<ChildProcess> copy(const ScratchDir& dir, const Xvfb& display, const std::string& text,
                                   const std::string& tag) {
    const auto file = dir / (tag + ".txt");
    std::ofstream(file) << text;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file.string()},
        dir / (tag + "-xclip.log"), std::vector<std::string>{"DISPLAY=" + display.display()});
}

// The clipboard's text on display, as another program there reads it.
std::optional<std::string> clipboardText(const Xvfb& display) {
    X11Connection connection(display.display());
    if (!connection) return std::nullopt;
    Pasteboard pasteboard(connection);
    return pasteboard.text();
}

} // namespace

TEST(ViewerWindow, TitleTellsTheStateAndTheStreamIsShown) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {});
    Viewer viewer(dir, screen, host.port);

    // Connecting, the session's statuses, then a statistics line each second.
    ASSERT_TRUE(viewer.printsMatch(std::regex("title: Test Host — +\\d+ fps .* e2e .*\n"))) << viewer.output();
    const auto seen = titles(viewer.output());
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Test Host — Connecting…");
    const auto connected = std::find_if(seen.begin(), seen.end(), [](const std::string& t) {
        return t.starts_with("Test Host — ✓ Connected (direct 127.0.0.1:");
    });
    EXPECT_NE(connected, seen.end()) << viewer.output();
    EXPECT_NE(viewer.output().find("· ✓ Connected (direct 127.0.0.1:"), std::string::npos) << "printed too";

    // The picture on the screen: the synthetic source's moving pattern, not a black window.
    std::filesystem::create_directories(OV_ARTIFACTS_DIR);
    const auto picture = std::filesystem::path(OV_ARTIFACTS_DIR) / "viewer-window-stream.png";
    std::filesystem::remove(picture);
    viewer.send("snapshot " + picture.string());
    ASSERT_TRUE(viewer.prints("snapshot → " + picture.string())) << viewer.output();
    QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull());
    // A 320 x 240 stream is shown one pixel per point (never enlarged), centred on the screen.
    const QRect video(image.width() / 2 - 160, image.height() / 2 - 120 + 14, 320, 240);
    std::set<QRgb> colours;
    for (int y = video.top() + 20; y < video.bottom() - 20; y += 4)
        for (int x = video.left() + 20; x < video.right() - 20; x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << "see " << picture;

    // Closing ends the session and prints its summary.
    viewer.send("close");
    ASSERT_TRUE(viewer.process().wait(20s).has_value()) << viewer.output();
    EXPECT_NE(viewer.output().find("── summary (direct 127.0.0.1:"), std::string::npos) << viewer.output();
}

TEST(ViewerWindow, LockGoesAtOnceAndTheOtherPowerCommandsAskFirst) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {});
    Viewer viewer(dir, screen, host.port);
    ASSERT_TRUE(viewer.prints("· ✓ Connected (")) << viewer.output();

    viewer.send("power 1");
    ASSERT_TRUE(host.logs("power (test hook): /usr/bin/loginctl lock-session")) << host.output();

    // Shut down asks; "Cancel" sends nothing.
    viewer.send("power 4");
    ASSERT_TRUE(viewer.prints("sheet: Shut Down Test Host? | Apps with unsaved work on that computer may ask first. "
                              "The session ends.\n"))
        << viewer.output();
    viewer.send("cancel");
    // Restart asks; "Restart" sends it.
    viewer.send("power 3");
    ASSERT_TRUE(viewer.prints("sheet: Restart Test Host? | ")) << viewer.output();
    viewer.send("accept");
    ASSERT_TRUE(host.logs("power (test hook): /usr/bin/systemctl reboot")) << host.output();
    EXPECT_EQ(host.output().find("poweroff"), std::string::npos) << host.output();
    EXPECT_EQ(occurrences(host.output(), "⏻ viewer asked: "), 2u) << host.output();

    // The host says goodbye: one failure sheet, and its button closes the window.
    ASSERT_TRUE(viewer.prints("sheet: Connection to Test Host failed | ")) << viewer.output();
    viewer.send("accept");
    ASSERT_TRUE(viewer.process().wait(20s).has_value()) << viewer.output();
    EXPECT_EQ(occurrences(viewer.output(), "sheet: Connection to Test Host failed"), 1u) << viewer.output();
    EXPECT_NE(viewer.output().find("── summary ("), std::string::npos) << viewer.output();
}

TEST(ViewerWindow, UnlockAsksForThePasswordOnceAndSendsItOnlyWhenTyped) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {});
    Viewer viewer(dir, screen, host.port);
    ASSERT_TRUE(viewer.prints("· ✓ Connected (")) << viewer.output();

    // An empty field sends nothing.
    viewer.send("unlock");
    ASSERT_TRUE(viewer.prints("sheet: Unlock Test Host | Type the password of the remote computer's user. It is sent "
                              "end-to-end encrypted, typed on its lock screen, and not saved.\n"))
        << viewer.output();
    viewer.send("accept");
    // While a question is open, another unlock adds no second one.
    viewer.send("power 2");
    ASSERT_TRUE(viewer.prints("sheet: Sleep Test Host? | ")) << viewer.output();
    viewer.send("unlock");
    viewer.send("cancel");
    // Typed: it goes (the test hook's screen is never locked, so the host only says so).
    viewer.send("unlock");
    ASSERT_TRUE(waitUntil([&] { return occurrences(viewer.output(), "sheet: Unlock Test Host") == 2; }, 20s))
        << viewer.output();
    viewer.send("type secret");
    viewer.send("accept");
    ASSERT_TRUE(host.logs("unlock ignored: the screen is not locked")) << host.output();
    EXPECT_EQ(occurrences(host.output(), "unlock ignored"), 1u) << host.output();
    EXPECT_EQ(host.output().find("secret"), std::string::npos) << "a password is never logged";
    EXPECT_EQ(host.output().find("suspend"), std::string::npos) << host.output();
    EXPECT_EQ(occurrences(viewer.output(), "sheet: Unlock Test Host"), 2u) << viewer.output();
}

TEST(ViewerWindow, SendsADroppedFileAndSavesTheHostsFile) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {});
    Viewer viewer(dir, screen, host.port);
    ASSERT_TRUE(viewer.prints("· ✓ Connected (")) << viewer.output();

    // Large enough for the progress to be told along the way.
    std::string content;
    for (int i = 0; content.size() < (2u << 20); ++i) content += "line " + std::to_string(i) + "\n";
    const auto file = dir / "notes for the host.txt";
    std::ofstream(file) << content;
    viewer.send("drop " + file.string());
    const auto saved = host.home() / "Downloads/Orvane/notes for the host.txt";
    ASSERT_TRUE(waitUntil([&] { return fileText(saved) == content; }, 30s)) << host.output();
    ASSERT_TRUE(viewer.prints("title: Test Host — ✓ sent notes for the host.txt\n")) << viewer.output();
    // The progress was told in the title on the way, in whole percent.
    EXPECT_TRUE(std::regex_search(viewer.output(), std::regex("title: Test Host — ⇡ notes for the host\\.txt [1-9]\\d%\n")))
        << viewer.output();
}

TEST(ViewerWindow, OffersTheHostsDisplaysAndSendsTheOneChosen) {
    ScratchDir dir;
    Xvfb hostScreen(640, 480);
    TestXApp app(hostScreen.display());
    app.addMonitor("LEFT", 0, 0, 320, 480, true);
    const std::uint32_t rightID = app.addMonitor("RIGHT", 320, 0, 320, 480, false);
    Xvfb screen(1280, 800);
    Ovhost host(dir, {"--source", "screen"}, {"DISPLAY=" + hostScreen.display()});
    Viewer viewer(dir, screen, host.port);

    // Every display the host lists, with its size, the one streamed selected.
    ASSERT_TRUE(viewer.printsMatch(std::regex("displays: (.*\\(\\d+×\\d+\\)( \\*)?( \\| )?){2,}\n"))) << viewer.output();
    std::smatch match;
    const std::string out = viewer.output();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("displays: ([^\n]*)\n")));
    const std::string list = match[1];
    EXPECT_NE(list.find("LEFT (320×480)"), std::string::npos) << list;
    EXPECT_NE(list.find("RIGHT (320×480)"), std::string::npos) << list;
    EXPECT_EQ(occurrences(list, " *"), 1u) << list;

    // Picking the right monitor streams it.
    std::vector<std::string> items;
    for (std::size_t at = 0, end; at <= list.size(); at = end + 3) {
        end = list.find(" | ", at);
        if (end == std::string::npos) end = list.size();
        items.push_back(list.substr(at, end - at));
    }
    const auto right = std::find_if(items.begin(), items.end(), [](const std::string& i) { return i.starts_with("RIGHT"); });
    ASSERT_NE(right, items.end());
    viewer.send("pick-display " + std::to_string(right - items.begin()));
    EXPECT_TRUE(host.logs("display " + std::to_string(rightID) + " selected")) << host.output();
    // The host answers with its list again: the pop-up is rebuilt with the new choice selected.
    EXPECT_TRUE(viewer.printsMatch(std::regex("displays: [^\n]*RIGHT \\(320×480\\) \\*"))) << viewer.output();

    // The right monitor goes away on the host. The next list the host sends rebuilds the pop-up:
    // the display that is gone is no longer offered, so its ID cannot be sent.
    app.removeMonitor("RIGHT");
    const auto left = std::find_if(items.begin(), items.end(), [](const std::string& i) { return i.starts_with("LEFT"); });
    ASSERT_NE(left, items.end());
    viewer.send("pick-display " + std::to_string(left - items.begin()));
    auto lastList = [&] {
        const std::string text = viewer.output();
        const auto at = text.rfind("displays: ");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_TRUE(waitUntil([&] { return lastList().starts_with("displays: LEFT (320×480) *") &&
                                       lastList().find("RIGHT") == std::string::npos; }, 20s))
        << viewer.output();

    // Down to the screen's own display: a list of one hides the pop-up and forgets its IDs, so a
    // choice made from the old items sends nothing.
    app.removeMonitor("LEFT");
    viewer.send("pick-display 1"); // "screen", of "LEFT (320×480) * | screen (640×480)"
    ASSERT_TRUE(waitUntil([&] { return lastList() == "displays: none"; }, 20s)) << viewer.output();
    const std::size_t choices = occurrences(host.output(), " selected\n");
    viewer.send("pick-display 0");
    viewer.send("close");
    ASSERT_TRUE(viewer.process().wait(20s).has_value()) << viewer.output();
    EXPECT_EQ(occurrences(host.output(), " selected\n"), choices) << host.output();
}

TEST(ViewerWindow, ClipboardTextGoesBothWaysOnceAndIsNotSentBack) {
    ScratchDir dir;
    Xvfb hostScreen(640, 480);
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {"DISPLAY=" + hostScreen.display()});
    Viewer viewer(dir, screen, host.port);
    ASSERT_TRUE(viewer.prints("· ✓ Connected (")) << viewer.output();

    // Copied here, while the window is in front: it reaches the host's clipboard.
    auto local = copy(dir, screen, "from the viewer", "local");
    ASSERT_TRUE(waitUntil([&] { return clipboardText(hostScreen) == "from the viewer"; }, 20s)) << host.output();

    // Copied on the host: it lands on this clipboard.
    auto remote = copy(dir, hostScreen, "from the host", "remote");
    ASSERT_TRUE(waitUntil([&] { return clipboardText(screen) == "from the host"; }, 20s)) << viewer.output();

    // The window goes to the back and comes to the front again: the text it received is not sent
    // back, and nothing else is sent either, so the host's own copy stays the owner there.
    remote.reset();
    auto remoteAgain = copy(dir, hostScreen, "copied again on the host", "remote-again");
    ASSERT_TRUE(waitUntil([&] { return clipboardText(screen) == "copied again on the host"; }, 20s)) << viewer.output();
    viewer.send("deactivate");
    viewer.send("activate");
    // A later copy here still goes: the rule is "changed", not "never again".
    local.reset();
    auto later = copy(dir, screen, "later from the viewer", "later");
    ASSERT_TRUE(waitUntil([&] { return clipboardText(hostScreen) == "later from the viewer"; }, 20s)) << host.output();
}

// The app is a host too: text that its viewer window received from another host lands on this
// machine's clipboard, and the app's own host must not pass it on to its own viewer unless the
// user copies it again. Everything runs in a network namespace of the test's own.
TEST(ViewerWindow, TextFromTheRemoteHostIsNotPassedOnByTheAppsOwnHostUntilCopiedAgain) {
    ScratchDir dir;
    NetworkNamespace network("vw");
    Xvfb hostScreen(640, 480);
    Xvfb screen(1280, 800);
    Ovhost host(dir, {}, {"DISPLAY=" + hostScreen.display()}, &network);
    const std::uint16_t localPort = UDPSocket(0).boundPort();
    Viewer viewer(dir, screen, host.port, {"--local-host", std::to_string(localPort), "--local-pin", "135790"}, &network);
    ASSERT_TRUE(viewer.prints("local host on UDP " + std::to_string(localPort) + "\n")) << viewer.output();
    ASSERT_TRUE(viewer.prints("· ✓ Connected (")) << viewer.output();

    // Someone watches this machine through the app's own host.
    auto watcher = network.inside([&] { return std::make_unique<TestViewer>(Endpoint(0x7F000001, localPort)); });
    ASSERT_TRUE(watcher->handshake(10s));
    auto result = watcher->signIn("135790", 15, 10s);
    ASSERT_TRUE(result && result->ok);
    TransferEngine engine([&](const Packet& p) { watcher->send(p); });
    Recorder<std::string> received;
    engine.onClipboardText = [&](const std::string& text) { received.add(text); };
    auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto hello = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until && !done()) {
            if (auto packet = watcher->receive(20ms)) engine.handle(*packet);
            engine.tick();
            if (std::chrono::steady_clock::now() - hello > 500ms) {
                watcher->send(Packet::Hello{});
                hello = std::chrono::steady_clock::now();
            }
        }
        return done();
    };

    // Copied on the remote host: it reaches this clipboard, and stays here.
    auto remote = copy(dir, hostScreen, "from the remote host", "remote");
    ASSERT_TRUE(waitUntil([&] { return clipboardText(screen) == "from the remote host"; }, 20s))
        << viewer.output() << host.output() << "host clipboard: " << clipboardText(hostScreen).value_or("(none)");
    pump([] { return false; }, 3000ms);
    EXPECT_TRUE(received.values().empty()) << received.values().front();

    // The user copies it again here: now the app's host sends it on, once.
    auto local = copy(dir, screen, "from the remote host", "again");
    EXPECT_TRUE(pump([&] { return !received.values().empty(); }, 20s)) << viewer.output();
    EXPECT_EQ(received.values(), std::vector<std::string>{"from the remote host"});
}

TEST(ViewerWindow, TheWindowChooserOpensOnlyWhenTheUserAskedForIt) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    ScriptedHost host(0, hostPin);
    Viewer viewer(dir, screen, host.port());
    ASSERT_TRUE(waitUntil([&] { return host.signedIn(); }, 20s)) << viewer.output();
    const Packet windows = Packet::Windows{{{7, "Editor", "notes.txt"}, {9, "Terminal", ""}}};

    // A list nobody asked for, then the displays: by the time the pop-up shows them, the list has
    // been handled, and it opened nothing.
    ASSERT_TRUE(host.sendPacket(windows));
    ASSERT_TRUE(host.sendPacket(Packet::Displays{1, {{1, 800, 600, "Main"}, {2, 640, 480, "Side"}}}));
    ASSERT_TRUE(viewer.prints("displays: Main (800×600) * | Side (640×480)\n")) << viewer.output();
    EXPECT_EQ(viewer.output().find("sheet: "), std::string::npos) << viewer.output();

    // The user's "Show One App Window…": the answer opens the chooser, once.
    viewer.send("windows");
    ASSERT_TRUE(waitUntil([&] { return host.windowListRequests.load() == 1; }, 20s)) << viewer.output();
    ASSERT_TRUE(host.sendPacket(windows));
    ASSERT_TRUE(viewer.prints("sheet: Show one app window | ")) << viewer.output();
    viewer.send("cancel");
    ASSERT_TRUE(host.sendPacket(windows));
    ASSERT_TRUE(host.sendPacket(Packet::Displays{2, {{1, 800, 600, "Main"}, {2, 640, 480, "Side"}}}));
    ASSERT_TRUE(viewer.prints("displays: Main (800×600) | Side (640×480) *\n")) << viewer.output();
    EXPECT_EQ(occurrences(viewer.output(), "sheet: "), 1u) << viewer.output();
}

TEST(ViewerWindow, ASignalingServersErrorCodeShowsAsPlainTextInTheFailureSheet) {
    ScratchDir dir;
    Xvfb screen(1280, 800);
    const std::string code = "<a href='https://example.invalid/'>details</a>";
    RawWebSocketServer server(nlohmann::json{{"type", "error"}, {"code", code}}.dump());
    Viewer viewer(dir, screen, UDPSocket(0).boundPort(), {"--connect", "ABCDE-FGHJK", "--server", server.url()});
    ASSERT_TRUE(viewer.prints("sheet: Connection to Test Host failed | Signaling error: " + code + "\n")) << viewer.output();
    ASSERT_TRUE(viewer.prints("sheet format: ")) << viewer.output();
    EXPECT_NE(viewer.output().find("sheet format: plain\n"), std::string::npos) << viewer.output();
    EXPECT_EQ(viewer.output().find("sheet format: markup"), std::string::npos) << viewer.output();
    viewer.send("accept");
    EXPECT_TRUE(viewer.process().wait(20s).has_value()) << viewer.output();
}

namespace {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0; // the frame
    int clientWidth = 0, clientHeight = 0, pictureWidth = 0, pictureHeight = 0;
    bool full = false;
};

// Asks the harness for the window's geometry and reads its answer.
std::optional<Geometry> geometry(Viewer& viewer) {
    const std::size_t before = viewer.output().size();
    viewer.send("geometry");
    const std::regex line("geometry: frame (-?\\d+) (-?\\d+) (\\d+) (\\d+) client (\\d+) (\\d+) picture (\\d+) (\\d+) (full|normal)\n");
    std::smatch match;
    std::string rest;
    if (!waitUntil([&] {
            rest = viewer.output().substr(before);
            return std::regex_search(rest, match, line);
        }))
        return std::nullopt;
    const auto n = [&](int i) { return std::stoi(match[i].str()); };
    return Geometry{n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), match[9] == "full"};
}

// Presses and lets go of keys on display, in order down and in reverse up, as a user does.
void pressKeys(const std::string& display, std::initializer_list<KeySym> keys) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return;
    for (KeySym key : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, 0);
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) XTestFakeKeyEvent(x, XKeysymToKeycode(x, *key), False, 0);
    XFlush(x);
    XCloseDisplay(x);
}

// The mapped window whose title starts with prefix, at any depth (a window manager frames it).
Window windowTitled(Display* x, Window parent, const std::string& prefix) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        XTextProperty name{};
        if (XGetWMName(x, children[i], &name) && name.value) {
            if (std::string(reinterpret_cast<const char*>(name.value)).starts_with(prefix)) found = children[i];
            XFree(name.value);
        }
        if (!found) found = windowTitled(x, children[i], prefix);
    }
    if (children) XFree(children);
    return found;
}

} // namespace

// Under a window manager, on a screen smaller than the window's first size: the window opens
// inside the screen's free area and centred, tells the status in the picture area until the first
// frame, fits itself to the picture, keeps the picture's proportions when resized, and Super+F
// takes it into full screen and out again. The actions button carries a drawn symbol and a tooltip.
TEST(ViewerWindow, FitsTheScreenKeepsThePicturesProportionsAndGoesFullScreen) {
    constexpr int screenWidth = 1024, screenHeight = 600;
    ScratchDir dir;
    Xvfb screen(screenWidth, screenHeight);
    WindowManager manager(screen.display());
    Ovhost host(dir, {}, {});
    Viewer viewer(dir, screen, host.port);

    ASSERT_TRUE(viewer.prints("title: Test Host — Connecting…\nplaceholder: Connecting…\n")) << viewer.output();
    EXPECT_TRUE(viewer.prints("actions: symbol, text \"\", tooltip \"Unlock, one app window, screens, full screen and "
                              "power\"\n"))
        << viewer.output();
    EXPECT_TRUE(viewer.printsMatch(std::regex("placeholder: ✓ Connected \\(direct 127\\.0\\.0\\.1:"))) << viewer.output();

    // Streaming: fitted to the 320 x 240 picture, centred in the screen.
    ASSERT_TRUE(viewer.printsMatch(std::regex("title: Test Host — +\\d+ fps "))) << viewer.output();
    std::optional<Geometry> fitted;
    ASSERT_TRUE(waitUntil([&] {
        fitted = geometry(viewer);
        return fitted && fitted->pictureWidth == 320;
    })) << viewer.output();
    EXPECT_EQ(fitted->pictureHeight, 240);
    EXPECT_GE(fitted->x, 0);
    EXPECT_GE(fitted->y, 0);
    EXPECT_LE(fitted->x + fitted->width, screenWidth);
    EXPECT_LE(fitted->y + fitted->height, screenHeight);
    EXPECT_NEAR(fitted->x + fitted->width / 2, screenWidth / 2, 2);
    EXPECT_NEAR(fitted->y + fitted->height / 2, screenHeight / 2, 2);
    const int bar = fitted->clientHeight - fitted->pictureHeight;

    // The window manager is told the picture's proportions, with the bar left out.
    Display* x = XOpenDisplay(screen.display().c_str());
    ASSERT_NE(x, nullptr);
    const Window window = windowTitled(x, DefaultRootWindow(x), "Test Host");
    ASSERT_NE(window, 0u);
    const std::string hints = commandOutput("DISPLAY=" + screen.display() + " xprop -id " + std::to_string(window) +
                                            " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum aspect ratio: 320/240"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified base size: 0 by " + std::to_string(bar)), std::string::npos) << hints;

    // Resized wider than the picture: the window manager keeps the proportions.
    XResizeWindow(x, window, 800, 300 + bar);
    XFlush(x);
    std::optional<Geometry> resized;
    EXPECT_TRUE(waitUntil([&] {
        resized = geometry(viewer);
        return resized && resized->clientWidth != fitted->clientWidth;
    })) << viewer.output();
    if (resized) {
        EXPECT_NEAR(double(resized->pictureWidth) / resized->pictureHeight, 320.0 / 240.0, 0.02)
            << resized->pictureWidth << "x" << resized->pictureHeight;
    }

    // Super+F: the whole screen, and back. The keys go where the keyboard focus is: the window is
    // given it first, as a click does (again, should a slow start leave it elsewhere).
    const auto focusAndPress = [&] {
        XSetInputFocus(x, window, RevertToParent, CurrentTime);
        XSync(x, False);
        pressKeys(screen.display(), {XK_Super_L, XK_f});
    };
    std::optional<Geometry> full;
    const auto isFull = [&] {
        full = geometry(viewer);
        return full && full->full && full->clientWidth == screenWidth && full->clientHeight == screenHeight;
    };
    focusAndPress();
    if (!waitUntil(isFull, 10s)) focusAndPress();
    EXPECT_TRUE(waitUntil(isFull)) << viewer.output();
    if (full) {
        EXPECT_EQ(full->pictureHeight, screenHeight) << "the bar is hidden in full screen";
    }
    const auto picture = std::filesystem::path(OV_ARTIFACTS_DIR) / "viewer-window-full-screen.png";
    viewer.send("snapshot " + picture.string());
    EXPECT_TRUE(viewer.prints("snapshot → " + picture.string())) << viewer.output();
    const auto isBack = [&] {
        auto back = geometry(viewer);
        return back && !back->full && back->clientWidth < screenWidth;
    };
    focusAndPress();
    if (!waitUntil(isBack, 10s)) focusAndPress();
    EXPECT_TRUE(waitUntil(isBack)) << viewer.output();
    XCloseDisplay(x);
}
