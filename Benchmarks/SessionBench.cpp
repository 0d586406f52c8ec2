// A whole session on loopback: ovhost with its synthetic source (60 fps, 20 Mbit/s) as a child
// process beside a headless ClientSession in this program, which shows each frame the moment it
// is decoded. One run per codec and simulated loss of incoming datagrams; each measures for
// 20 s from the first frame shown. Prints figures; asserts nothing.
//
// Usage: SessionBench [--seconds N] [--runs FILTER] [--repeat N] [--decode-delay MS,MS,...]
//                     [--window WxH,WxH,...] [--paint-scaling]
//        (FILTER: a piece of the run's name, e.g. "h264" or "10%"; N passes over the runs, in one
//        process, so that memory still held after a session shows; each decode delay, 0 unless
//        given, makes every frame's decoding that much slower, as on a slower machine, and is a
//        run of its own; each window size is a run that shows the frames in a VideoView of that
//        size, handed over through the front ends' FrameMailbox, on the X display of $DISPLAY or
//        off screen (QT_QPA_PLATFORM decides), with the pictures scaled to the window's size
//        while they are decoded, or with --paint-scaling scaled as they are painted); other
//        arguments (scripts/bench passes some) are ignored.
//
// A window run adds a line: frames decoded and shown (a paint that falls behind costs frames,
// never a queue of them), the display delay from decoded to painted (p50, p95), and this
// process's CPU (every thread of the viewer) in percent of one core over the interval and per
// frame shown (the host's frame rate varies on a busy machine; the cost per frame does not).
//
// Per run: end-to-end p50 and p95 (capture on the host -> decoded and shown here), the medians of
// encode, network (and its p95: frames repaired by a NACK round trip) and decode, the round trip of
// the pings (p50 and p95: the network queue's own delay shows here), and what end-to-end has
// beyond encode, network and decode: "rest" of the medians,
// "rest~" of the averages, which is exactly the mean for one frame of the host's time from
// encoder output to packetizing and the hand-over of the decoded frame to the front end (medians
// do not add up, averages do); frames shown of frames sent (frame ids the viewer saw a fragment
// of, over the same interval); parity repairs, NACKs, skips and give-ups; the longest gap
// between two shown frames; this process's resident memory before connecting, at the first
// frame and at the end; the host's busy-drops and resent packets from its statistics lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include <QApplication>
#include <QMetaObject>

#include "OVClientKit/ClientSession.hpp"
#include "OVViewerUI/FrameMailbox.hpp"
#include "OVViewerUI/VideoView.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

constexpr int fps = 60;
constexpr double frameIntervalMs = 1000.0 / fps;
const std::string pin = "864213";

struct Run {
    const char* codec;   // ovhost's --codec
    const char* size;    // ovhost's --size
    double lossPercent;  // of the datagrams the viewer receives
};
constexpr Run runs[] = {
    {"h264", "1920x1080", 0}, {"h264", "1920x1080", 5}, {"h264", "1920x1080", 10},
    {"hevc", "1280x720", 0},  {"hevc", "1280x720", 5},  {"hevc", "1280x720", 10},
};

std::string nameOf(const Run& run, double decodeDelayMs = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %g%%", run.codec, run.size, run.lossPercent);
    std::string name = text;
    if (decodeDelayMs > 0) {
        std::snprintf(text, sizeof text, " dec+%gms", decodeDelayMs);
        name += text;
    }
    return name;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One summary line of the report: "avg A p50 B p95 C max D ms", or "-".
struct Figures {
    double avg = 0, p50 = 0, p95 = 0;
};
Figures figures(const std::string& report, const std::string& label) {
    std::smatch match;
    Figures f;
    if (std::regex_search(report, match,
                          std::regex(label + R"( +avg (-?[\d.]+) p50 (-?[\d.]+) p95 (-?[\d.]+) max (-?[\d.]+) ms)"))) {
        f.avg = std::stod(match[1]);
        f.p50 = std::stod(match[2]);
        f.p95 = std::stod(match[3]);
    }
    return f;
}
long long counted(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + R"( (\d+))"))) return 0;
    return std::stoll(match[1]);
}
long long summed(const std::string& text, const std::string& label) {
    long long sum = 0;
    const std::regex pattern(label + R"( (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        sum += std::stoll((*it)[1]);
    return sum;
}

// What the headless front end sees, written on the session's queue, read here after it synced.
struct Shown {
    std::mutex lock;
    std::int64_t count = 0;
    std::uint64_t lastNs = 0;
    std::uint64_t longestGapNs = 0;
};

struct Window {
    int width = 0, height = 0; // 0: headless
    bool paintScaling = false;
};

// Runs the main thread's Qt events, when there is a window, for the time given.
void pump(std::chrono::duration<double> time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        else std::this_thread::sleep_for(5ms);
        if (!QCoreApplication::instance()) continue;
        std::this_thread::sleep_for(1ms);
    }
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool measure(const Run& run, double seconds, double decodeDelayMs, const Window& window) {
    test::ScratchDir home;
    const std::uint16_t port = UDPSocket(0).boundPort();
    std::vector<std::string> argv{OV_OVHOST_PATH, "--no-server", "--no-portmap", "--source", "synthetic",
                                  "--size",       run.size,      "--codec",      run.codec, "--fps",
                                  std::to_string(fps),           "--bitrate",    "20",      "--pin",
                                  pin,            "--port",      std::to_string(port)};
    const auto log = home / "ovhost.log";
    test::ChildProcess host(argv, log,
                            {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY", "ORVANE_SERVER"});
    std::uint16_t bound = 0;
    host.waitUntilAnswering([&] {
        const std::string text = readFile(log);
        std::smatch match;
        // The banner ends with its server line whatever the source (a screen adds a line after it).
        const auto server = text.find("\nserver: ");
        if (server == std::string::npos || text.find('\n', server + 1) == std::string::npos ||
            !std::regex_search(text, match, std::regex("\nUDP :(\\d+) ")))
            return false;
        bound = static_cast<std::uint16_t>(std::stoi(match[1]));
        return true;
    }, "the banner of ovhost", 30s);
    const Endpoint endpoint(0x7F000001, bound);
    const std::string id = HostIdentity::loadOrCreate(home / "data" / "Orvane" / "host-identity.key").id();

    // What earlier runs freed goes back to the system first, so that growth from run to run shows
    // memory still held rather than the allocator's free lists.
    ::malloc_trim(0);
    const double rssBefore = residentMB();
    auto session = ClientSession::make(ClientSession::Target::direct(endpoint, id), pin, false, run.lossPercent);
    session->playAudio = false;
    if (decodeDelayMs > 0)
        session->beforeDecode = [delay = std::chrono::duration<double, std::milli>(decodeDelayMs)] {
            std::this_thread::sleep_for(delay);
        };
    session->knownHostsDefaults = std::make_shared<UserDefaults>("SessionBench", home / "viewer-config");
    Shown shown;
    std::atomic<bool> failed{false};
    std::string reason;
    session->onFatal = [&](const std::string& text) {
        reason = text;
        failed = true;
    };
    auto count = [&](std::uint64_t nowNs) {
        std::lock_guard guard(shown.lock);
        if (shown.count > 0) shown.longestGapNs = std::max(shown.longestGapNs, nowNs - shown.lastNs);
        shown.lastNs = nowNs;
        ++shown.count;
    };
    std::unique_ptr<VideoView> view;
    auto mailbox = std::make_shared<FrameMailbox>();
    Series displayDelay;
    std::atomic<std::int64_t> decoded{0}, painted{0};
    if (window.width > 0) {
        view = std::make_unique<VideoView>();
        view->resize(window.width, window.height);
        if (!window.paintScaling)
            view->onPictureSize = [&](int width, int height) { session->setPictureSize(width, height); };
        view->show();
        VideoView* target = view.get();
        session->onFrame = [&, mailbox, target](std::shared_ptr<const DecodedImage> image,
                                                 ClientSession::Displayed displayed) {
            ++decoded;
            const std::uint64_t decodedNs = OVClock::nowNs();
            auto shownNow = [&, decodedNs, displayed = std::move(displayed)](std::uint64_t displayNs) {
                displayed(displayNs);
                displayDelay.add(double(displayNs - decodedNs) / 1e6);
                ++painted;
                count(displayNs);
            };
            if (!mailbox->put({std::move(image), std::move(shownNow)})) return;
            QMetaObject::invokeMethod(
                target,
                [mailbox, target] {
                    if (auto frame = mailbox->take()) target->show(std::move(frame->image), std::move(frame->displayed));
                },
                Qt::QueuedConnection);
        };
    } else {
        session->onFrame = [&](std::shared_ptr<const DecodedImage>, ClientSession::Displayed displayed) {
            ++decoded;
            const std::uint64_t nowNs = OVClock::nowNs();
            displayed(nowNs);
            count(nowNs);
        };
    }
    session->start();

    auto shownCount = [&] {
        std::lock_guard guard(shown.lock);
        return shown.count;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (shownCount() == 0 && !failed && std::chrono::steady_clock::now() < until) pump(5ms);
    if (shownCount() == 0) {
        session->stop();
        session->queue().sync([] {});
        std::printf("%-28s no frame: %s\n%s\n", nameOf(run, decodeDelayMs).c_str(), failed ? reason.c_str() : "time-out",
                    host.logTail().c_str());
        return false;
    }
    const double rssFirst = residentMB();
    auto newestId = [&] {
        return session->queue().sync([&] {
            const auto newest = session->assembler().newestSeen();
            return newest ? static_cast<std::int64_t>(*newest) : std::int64_t{0};
        });
    };
    const std::int64_t sentBefore = newestId();
    const std::int64_t shownBefore = shownCount();
    const std::size_t hostLogBefore = readFile(log).size();
    const std::int64_t decodedBefore = decoded.load(), paintedBefore = painted.load();
    displayDelay.summary(true);
    const double cpuBefore = cpuSeconds();
    pump(std::chrono::duration<double>(seconds));
    const double cpuShare = 100.0 * (cpuSeconds() - cpuBefore) / seconds;
    const std::int64_t decodedNow = decoded.load() - decodedBefore, paintedNow = painted.load() - paintedBefore;
    const Summary delay = displayDelay.summary(true);
    const std::int64_t sent = newestId() - sentBefore;
    const std::int64_t shownNow = shownCount() - shownBefore;
    const double rssEnd = residentMB();
    const std::string report = session->summaryReport();
    std::uint64_t longestGapNs = 0;
    {
        std::lock_guard guard(shown.lock);
        longestGapNs = shown.longestGapNs;
    }
    session->stop();
    session->queue().sync([] {});
    view.reset();
    host.stop(SIGINT);
    const std::string hostLines = readFile(log).substr(hostLogBefore);

    const Figures e2e = figures(report, "end-to-end"), encode = figures(report, "encode"),
                  network = figures(report, "network"), decode = figures(report, "decode"), rtt = figures(report, "rtt");
    const double shownShare = sent > 0 ? 100.0 * static_cast<double>(shownNow) / static_cast<double>(sent) : 0;
    std::printf("%-28s %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %5.1f %5.1f  %5" PRId64 "/%-5" PRId64 " %6.2f%%  %5lld %5lld %4lld %4lld %4lld  "
                "%6.1f  %5.0f %5.0f %5.0f  %5lld %6lld%s\n",
                nameOf(run, decodeDelayMs).c_str(), e2e.p50, e2e.p95, encode.p50, network.p50, network.p95, decode.p50,
                rtt.p50, rtt.p95,
                e2e.p50 - encode.p50 - network.p50 - decode.p50, e2e.avg - encode.avg - network.avg - decode.avg, shownNow, sent, shownShare,
                counted(report, "FEC repairs"), counted(report, "NACKs"), counted(report, "skipped"),
                counted(report, "gave up"), counted(report, "keyframe requests"),
                static_cast<double>(longestGapNs) / 1e6, rssBefore, rssFirst, rssEnd,
                summed(hostLines, "busy-drops"), summed(hostLines, "resent"),
                failed ? ("  ended: " + reason).c_str() : "");

    // The goals of a loopback session.
    const bool latency = e2e.p50 <= encode.p50 + decode.p50 + 2.0;
    const bool spread = e2e.p95 <= e2e.p50 + frameIntervalMs;
    std::string goals = std::string("    e2e p50 <= enc+dec+2: ") + (latency ? "met" : "missed") +
                        ", p95 <= p50+" + std::to_string(static_cast<int>(frameIntervalMs + 0.5)) + " ms: " +
                        (spread ? "met" : "missed");
    if (run.lossPercent == 5)
        goals += std::string(", >= 99% shown: ") + (shownShare >= 99 ? "met" : "missed") +
                 ", no gap over 200 ms: " + (longestGapNs <= 200'000'000 ? "met" : "missed");
    if (run.lossPercent == 10) goals += std::string(", >= 95% shown: ") + (shownShare >= 95 ? "met" : "missed");
    std::printf("%s\n", goals.c_str());
    if (window.width > 0)
        std::printf("    window %dx%d, scaled %s: decoded %lld, shown %lld (%.1f%%), display delay p50 %.1f p95 %.1f ms, "
                    "viewer CPU %.0f %% (%.2f ms a frame shown)\n",
                    window.width, window.height, window.paintScaling ? "as painted" : "while decoded",
                    static_cast<long long>(decodedNow), static_cast<long long>(paintedNow),
                    decodedNow > 0 ? 100.0 * double(paintedNow) / double(decodedNow) : 0.0, delay.p50, delay.p95, cpuShare,
                    paintedNow > 0 ? cpuShare * seconds * 10.0 / double(paintedNow) : 0.0);
    else
        std::printf("    headless: decoded %lld, viewer CPU %.0f %% (%.2f ms a frame)\n", static_cast<long long>(decodedNow),
                    cpuShare, decodedNow > 0 ? cpuShare * seconds * 10.0 / double(decodedNow) : 0.0);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double seconds = 20;
    std::string filter;
    int repeat = 1;
    std::vector<double> decodeDelays{0};
    std::vector<Window> windows{Window{}};
    bool paintScaling = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--runs") filter = argv[i + 1];
        if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--window") {
            windows.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                Window w;
                if (std::sscanf(item.c_str(), "%dx%d", &w.width, &w.height) == 2 && w.width > 0 && w.height > 0)
                    windows.push_back(w);
            }
        }
        if (std::string(argv[i]) == "--decode-delay") {
            decodeDelays.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) decodeDelays.push_back(std::atof(item.c_str()));
        }
    }
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--paint-scaling") paintScaling = true;
    for (auto& w : windows) w.paintScaling = paintScaling;
    std::unique_ptr<QApplication> app;
    if (windows.front().width > 0) {
        if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int qtArgc = 1;
        static char qtName[] = "SessionBench";
        static char* qtArgv[] = {qtName, nullptr};
        app = std::make_unique<QApplication>(qtArgc, qtArgv);
    }
    // The viewer's device key goes to a folder of its own, never the user's.
    test::ScratchDir viewerHome;
    ::setenv("XDG_DATA_HOME", (viewerHome / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (viewerHome / "config").c_str(), 1);

    std::printf("session on loopback, %g s per run from the first frame; latencies in ms (medians unless p95)\n",
                seconds);
    std::printf("%-28s %6s %6s %6s %6s %6s %6s %6s %6s %5s %5s  %11s %7s  %5s %5s %4s %4s %4s  %6s  %17s  %5s %6s\n", "run", "e2e50",
                "e2e95", "enc", "net", "net95", "dec", "rtt50", "rtt95", "rest", "rest~", "shown/sent", "shown", "fec", "nack", "skip", "gave", "key", "gapMs",
                "rss MB pre/1st/end", "busy", "resent");
    bool all = true;
    for (int pass = 0; pass < repeat; ++pass) {
        for (const auto& run : runs) {
            if (!filter.empty() && nameOf(run).find(filter) == std::string::npos) continue;
            for (const double delay : decodeDelays) for (const auto& window : windows) {
                try {
                    all = measure(run, seconds, delay, window) && all;
                } catch (const std::exception& error) {
                    std::printf("%-28s failed: %s\n", nameOf(run, delay).c_str(), error.what());
                    all = false;
                }
            }
        }
    }
    return all ? 0 : 1;
}
