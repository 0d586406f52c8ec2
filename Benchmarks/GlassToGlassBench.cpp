// Glass to glass: a change on the host's X screen until it shows on the viewer's X screen, on one
// clock. Two X servers of the bench's own (1920x1080 for the host, 1920x1200 for the viewer); a
// painter on the host's screen that fills a patch at its centre with a new colour at known times
// (changes 100, 200, 300 and 500 ms apart, each moved on by up to 20 ms at random so that the
// changes do not keep one phase against the capture's frame clock), and then scrolls the whole
// screen by 8 rows every 1/60 s; a probe that reads the centre of the viewer's window until the
// new colour shows, and counts while scrolling how often the picture there changes (fps shown).
//
// Runs, each in the same process one after the other:
//   orvane       ovhost --source screen on the host's screen, ovclient's window on the viewer's
//                (the window as it opens);
//   orvane-1:1   the same with the viewer's window made the size of the host's screen;
//   baseline     the bare pipeline: ffmpeg x11grab -> libx264 ultrafast zerolatency -> H.264 over
//                UDP on loopback -> libavcodec -> a window on the viewer's screen (this program).
// Host programs run on --host-cpus (default 11-14: four cores), viewers, X servers and the probe
// on --viewer-cpus (default 10), the cores a development machine keeps free of builds. CPU is
// each program's own (user + system) per second of the phase, in % of one core; "host ms/frame"
// is the host's CPU per frame shown while scrolling.
// Prints figures and the goals against the baseline of the same run; asserts nothing.
//
// Usage: GlassToGlassBench [--changes N] [--scroll-seconds S] [--runs FILTER] [--host-cpus L]
//        [--viewer-cpus L]; other arguments (scripts/bench passes some) are ignored.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVPlatform/FFmpegHandles.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/UDPSocket.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

constexpr int hostWidth = 1920, hostHeight = 1080;
constexpr int viewerWidth = 1920, viewerHeight = 1200;
constexpr int patchWidth = 480, patchHeight = 270;
constexpr int scrollRows = 8;
constexpr std::uint64_t scrollIntervalNs = 1'000'000'000 / 60;
constexpr std::uint64_t jitterNs = 20'000'000;
constexpr std::uint64_t seenLimitNs = 2'000'000'000;
constexpr unsigned long background = 0xE8E8E8;
constexpr unsigned long ink = 0x303030;
constexpr unsigned long colours[] = {0xFF2020, 0x20C020, 0x2040FF, 0xFFD000};
constexpr int spacingsMs[] = {100, 200, 300, 500};
const std::string pin = "735921";
constexpr int udpPayload = 1316; // the bare pipeline's datagrams

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

DisplayPtr open(const std::string& name) {
    DisplayPtr d(XOpenDisplay(name.c_str()));
    if (!d) throw std::runtime_error("cannot open X display " + name);
    return d;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU time of a process (user + system, all its threads) in ns.
std::uint64_t cpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (utime + stime) * 1'000'000'000ull / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
}

// Painting on the host's screen, from one thread.
class Painter {
public:
    explicit Painter(const std::string& display) : d_(open(display)) {
        root_ = DefaultRootWindow(d_.get());
        gc_ = XCreateGC(d_.get(), root_, 0, nullptr);
        XSetSubwindowMode(d_.get(), gc_, IncludeInferiors);
    }
    ~Painter() { XFreeGC(d_.get(), gc_); }

    // A page of text-like strokes.
    void page() {
        fill(background, 0, 0, hostWidth, hostHeight);
        strokes(0, hostHeight);
        XSync(d_.get(), False);
    }
    // Fills the centre patch; returns once the server has done it.
    std::uint64_t change(unsigned long colour) {
        fill(colour, (hostWidth - patchWidth) / 2, (hostHeight - patchHeight) / 2, patchWidth, patchHeight);
        XSync(d_.get(), False);
        return OVClock::nowNs();
    }
    // The pointer out of the way, in the corner.
    void parkPointer() {
        XWarpPointer(d_.get(), None, root_, 0, 0, 0, 0, 2, 2);
        XSync(d_.get(), False);
    }
    // Moves everything up by scrollRows and writes new strokes below.
    void scroll() {
        XCopyArea(d_.get(), root_, root_, gc_, 0, scrollRows, hostWidth, hostHeight - scrollRows, 0, 0);
        fill(background, 0, hostHeight - scrollRows, hostWidth, scrollRows);
        strokes(hostHeight - scrollRows, hostHeight);
        XSync(d_.get(), False);
    }

private:
    void fill(unsigned long colour, int x, int y, int w, int h) {
        XSetForeground(d_.get(), gc_, colour);
        XFillRectangle(d_.get(), root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    // Rows of short dark runs, like lines of text, 14 rows apart; rows [top, bottom) of them.
    void strokes(int top, int bottom) {
        std::vector<XRectangle> rects;
        for (int y = top; y < bottom; ++y) {
            const int line = (y + row_) % 14;
            if (line >= 10) continue;
            int x = 40;
            while (x < hostWidth - 40) {
                const int w = 2 + static_cast<int>(random_() % 9);
                if (random_() % 3 != 0) rects.push_back({static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w), 1});
                x += w + 1 + static_cast<int>(random_() % 4);
            }
        }
        if (bottom == hostHeight && top != 0) row_ = (row_ + scrollRows) % 14;
        XSetForeground(d_.get(), gc_, ink);
        if (!rects.empty()) XFillRectangles(d_.get(), root_, gc_, rects.data(), static_cast<int>(rects.size()));
    }

    DisplayPtr d_;
    Window root_ = 0;
    GC gc_ = nullptr;
    std::minstd_rand random_{7};
    int row_ = 0;
};

// Reading the viewer's screen, from one thread.
class Probe {
public:
    explicit Probe(const std::string& display) : d_(open(display)) { root_ = DefaultRootWindow(d_.get()); }

    // The largest window shown on the viewer's screen: the viewer's.
    std::optional<XRectangle> window() {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<XRectangle> best;
        if (!XQueryTree(d_.get(), root_, &rootReturn, &parent, &children, &count)) return best;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d_.get(), children[i], &a) || a.map_state != IsViewable) continue;
            if (a.width < 200 || a.height < 200) continue;
            if (!best || a.width * a.height > best->width * best->height) {
                best = XRectangle{static_cast<short>(a.x), static_cast<short>(a.y), static_cast<unsigned short>(a.width),
                                  static_cast<unsigned short>(a.height)};
                window_ = children[i];
            }
        }
        if (children) XFree(children);
        return best;
    }
    void resizeWindow(int width, int height) {
        if (!window_) return;
        XMoveResizeWindow(d_.get(), window_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(d_.get(), False);
    }
    // The point of the window that shows the host's (x, y), the picture filling the window.
    void aimAt(const XRectangle& window, int x = hostWidth / 2 - patchWidth / 4, int y = hostHeight / 2 + patchHeight / 4) {
        x_ = window.x + x * window.width / hostWidth;
        y_ = window.y + y * window.height / hostHeight;
    }
    // The mean colour of 8 x 8 pixels there (inside the patch, off the pointer).
    unsigned long centre() {
        XImage* image = XGetImage(d_.get(), root_, x_ - 4, y_ - 4, 8, 8, AllPlanes, ZPixmap);
        if (!image) return 0;
        unsigned long r = 0, g = 0, b = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                r += (p >> 16) & 0xFF, g += (p >> 8) & 0xFF, b += p & 0xFF;
            }
        XDestroyImage(image);
        return (r / 64) << 16 | (g / 64) << 8 | (b / 64);
    }
    // A fingerprint of a column through the window's centre, which changes whenever a scrolled
    // picture is shown.
    std::uint64_t column() {
        XImage* image = XGetImage(d_.get(), root_, x_, y_ - 150, 1, 300, AllPlanes, ZPixmap);
        if (!image) return 0;
        std::uint64_t hash = 1469598103934665603ull;
        for (int y = 0; y < 300; ++y) hash = (hash ^ (XGetPixel(image, 0, y) & 0xF0F0F0)) * 1099511628211ull;
        XDestroyImage(image);
        return hash;
    }

private:
    DisplayPtr d_;
    Window root_ = 0;
    Window window_ = 0;
    int x_ = 0, y_ = 0;
};

bool near(unsigned long a, unsigned long b) {
    for (int shift : {16, 8, 0}) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(d) > 60) return false;
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Spacing {
    int ms = 0;
    std::vector<double> latencies;
    int missed = 0;
    double hostCpu = 0, viewerCpu = 0; // % of one core
};
struct Result {
    std::string name;
    std::vector<Spacing> spacings;
    double fpsShown = 0;
    double scrollsPerSecond = 0; // pictures the painter made on the host's screen
    std::string hostStats, viewerStats; // their own statistics lines, while scrolling
    double scrollHostCpu = 0, scrollViewerCpu = 0;
    bool ok = false;
};

struct Options {
    int changes = 40;
    double scrollSeconds = 8;
    std::string filter;
    std::string hostCpus = "11-14";
    std::string viewerCpus = "10";
    std::string self; // this program, which is also the baseline's viewer
};

// The programs of one run: the host's and the viewer's.
struct Programs {
    std::unique_ptr<test::ChildProcess> host, viewer;
};

Programs startOrvane(const Options& o, const test::Xvfb& hostX, const test::Xvfb& viewerX, test::ScratchDir& home) {
    Programs p;
    const std::uint16_t port = UDPSocket(0).boundPort();
    const auto hostLog = home / "ovhost.log";
    const std::vector<std::string> environment{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                               "XDG_CONFIG_HOME=" + (home / "config").string(), "ORVANE_SERVER",
                                               "PULSE_SERVER=unix:" + (home / "no-pulse").string()};
    auto hostEnv = environment;
    hostEnv.push_back("DISPLAY=" + hostX.display());
    p.host = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"taskset", "-c", o.hostCpus, OV_OVHOST_PATH, "--source", "screen", "--no-server",
                                 "--no-portmap", "--codec", "h264", "--pin", pin, "--port", std::to_string(port)},
        hostLog, hostEnv);
    std::uint16_t bound = 0;
    p.host->waitUntilAnswering([&] {
        const std::string text = readFile(hostLog);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("\nUDP :(\\d+) "))) return false;
        bound = static_cast<std::uint16_t>(std::stoi(match[1]));
        return true;
    }, "the banner of ovhost", 30s);
    auto viewerEnv = environment;
    viewerEnv.push_back("DISPLAY=" + viewerX.display());
    viewerEnv.push_back("QT_QPA_PLATFORM=xcb");
    p.viewer = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"taskset", "-c", o.viewerCpus, OV_OVCLIENT_PATH, "--host", "127.0.0.1:" + std::to_string(bound),
                                 "--pin", pin, "--no-input"},
        home / "ovclient.log", viewerEnv);
    return p;
}

Programs startBaseline(const Options& o, const test::Xvfb& hostX, const test::Xvfb& viewerX, test::ScratchDir& home,
                       const std::string& self) {
    Programs p;
    const std::uint16_t port = UDPSocket(0).boundPort();
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    p.viewer = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"taskset", "-c", o.viewerCpus, self, "--baseline-viewer", viewerX.display(),
                                 std::to_string(port)},
        home / "viewer.log");
    std::this_thread::sleep_for(300ms); // listening before the stream starts
    p.host = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"taskset", "-c", o.hostCpus, "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab",
                                 "-framerate", "60", "-video_size", std::to_string(hostWidth) + "x" + std::to_string(hostHeight),
                                 "-draw_mouse", "0", "-i", hostX.display(), "-c:v", "libx264", "-preset", "ultrafast",
                                 "-tune", "zerolatency", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "333k", "-g", "600", "-pix_fmt", "yuv420p", "-muxdelay", "0",
                                 "-muxpreload", "0", "-flush_packets", "1", "-f", "h264",
                                 url + "?pkt_size=" + std::to_string(udpPayload)},
        home / "ffmpeg.log", std::vector<std::string>{"HOME=" + home.path().string()});
    return p;
}

Result measure(const std::string& name, const Options& o) {
    Result result;
    result.name = name;
    test::ScratchDir home;
    test::Xvfb hostX(hostWidth, hostHeight);
    test::Xvfb viewerX(viewerWidth, viewerHeight);
    Painter painter(hostX.display());
    painter.page();
    painter.parkPointer();
    Probe probe(viewerX.display());
    Programs programs = name == "baseline" ? startBaseline(o, hostX, viewerX, home, o.self) : startOrvane(o, hostX, viewerX, home);

    // Until the viewer's window shows the page.
    std::optional<XRectangle> window;
    const std::uint64_t deadline = OVClock::nowNs() + 30'000'000'000ull;
    bool shown = false;
    while (OVClock::nowNs() < deadline && programs.host->running() && programs.viewer->running()) {
        window = probe.window();
        if (window) {
            if (name == "orvane-1:1" && (window->width != hostWidth || window->height != hostHeight)) {
                probe.resizeWindow(hostWidth, hostHeight);
                std::this_thread::sleep_for(300ms);
                continue;
            }
            probe.aimAt(*window);
            if (probe.centre() != 0) {
                shown = true;
                break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!shown) {
        std::printf("%-11s the viewer never showed the host's screen\n--- host\n%s\n--- viewer\n%s\n", name.c_str(),
                    programs.host->logTail().c_str(), programs.viewer->logTail().c_str());
        return result;
    }
    std::this_thread::sleep_for(1s); // past the first keyframe and the sharpening of the page

    std::minstd_rand random(11);
    std::size_t colour = 0;
    for (int spacingMs : spacingsMs) {
        Spacing spacing;
        spacing.ms = spacingMs;
        const std::uint64_t hostBefore = cpuNs(programs.host->pid()), viewerBefore = cpuNs(programs.viewer->pid());
        const std::uint64_t start = OVClock::nowNs();
        std::uint64_t next = start;
        for (int k = 0; k < o.changes; ++k) {
            while (OVClock::nowNs() < next) std::this_thread::sleep_for(200us);
            const unsigned long want = colours[colour++ % std::size(colours)];
            const std::uint64_t changedNs = painter.change(want);
            std::uint64_t seenNs = 0;
            while (OVClock::nowNs() - changedNs < seenLimitNs) {
                if (near(probe.centre(), want)) {
                    seenNs = OVClock::nowNs();
                    break;
                }
                std::this_thread::sleep_for(300us);
            }
            if (seenNs) spacing.latencies.push_back(static_cast<double>(seenNs - changedNs) / 1e6);
            else ++spacing.missed;
            next = std::max(changedNs + static_cast<std::uint64_t>(spacingMs) * 1'000'000 + random() % jitterNs,
                            OVClock::nowNs() + 5'000'000);
        }
        const double seconds = static_cast<double>(OVClock::nowNs() - start) / 1e9;
        spacing.hostCpu = static_cast<double>(cpuNs(programs.host->pid()) - hostBefore) / 1e7 / seconds;
        spacing.viewerCpu = static_cast<double>(cpuNs(programs.viewer->pid()) - viewerBefore) / 1e7 / seconds;
        result.spacings.push_back(std::move(spacing));
    }

    // Scrolling: the painter moves the page 60 times a second; the probe counts pictures shown.
    std::atomic<bool> scrolling{true};
    std::int64_t changes = 0;
    const std::uint64_t hostBefore = cpuNs(programs.host->pid()), viewerBefore = cpuNs(programs.viewer->pid());
    const std::uint64_t start = OVClock::nowNs();
    std::int64_t scrolls = 0;
    std::thread scroller([&] {
        std::uint64_t next = OVClock::nowNs();
        while (scrolling) {
            painter.scroll();
            ++scrolls;
            next += scrollIntervalNs;
            while (OVClock::nowNs() < next) std::this_thread::sleep_for(200us);
        }
    });
    std::uint64_t last = probe.column();
    const std::uint64_t end = start + static_cast<std::uint64_t>(o.scrollSeconds * 1e9);
    while (OVClock::nowNs() < end) {
        const std::uint64_t now = probe.column();
        if (now != last) ++changes;
        last = now;
        std::this_thread::sleep_for(1ms);
    }
    const double seconds = static_cast<double>(OVClock::nowNs() - start) / 1e9;
    result.scrollHostCpu = static_cast<double>(cpuNs(programs.host->pid()) - hostBefore) / 1e7 / seconds;
    result.scrollViewerCpu = static_cast<double>(cpuNs(programs.viewer->pid()) - viewerBefore) / 1e7 / seconds;
    scrolling = false;
    scroller.join();
    result.fpsShown = static_cast<double>(changes) / seconds;
    // What the programs say of themselves while scrolling: their last statistics lines.
    auto lastLine = [](const std::filesystem::path& log, const std::string& mark) {
        std::istringstream lines(readFile(log));
        std::string line, found;
        while (std::getline(lines, line))
            if (line.find(mark) != std::string::npos) found = line;
        return found;
    };
    result.hostStats = lastLine(programs.host->log(), "busy-drops");
    result.viewerStats = lastLine(programs.viewer->log(), " fps ");
    result.scrollsPerSecond = static_cast<double>(scrolls) / seconds;
    result.ok = true;
    programs.viewer->stop(SIGINT);
    programs.host->stop(SIGINT);
    return result;
}

void print(const Result& r) {
    for (const auto& s : r.spacings) {
        std::printf("%-11s %5d ms  %3zu  %7.1f %7.1f %7.1f  %4d  %6.0f%% %6.0f%%\n", r.name.c_str(), s.ms, s.latencies.size(),
                    percentile(s.latencies, 50), percentile(s.latencies, 95),
                    s.latencies.empty() ? 0.0 : *std::max_element(s.latencies.begin(), s.latencies.end()), s.missed,
                    s.hostCpu, s.viewerCpu);
    }
    const double hostMsPerFrame = r.fpsShown > 0 ? r.scrollHostCpu * 10.0 / r.fpsShown : 0;
    std::printf("%-11s scroll    fps shown %5.1f of %4.1f painted  host %4.0f%% viewer %4.0f%%  host %5.1f ms/frame\n",
                r.name.c_str(), r.fpsShown, r.scrollsPerSecond, r.scrollHostCpu, r.scrollViewerCpu, hostMsPerFrame);
    if (!r.hostStats.empty()) std::printf("%-11s   host says:   %s\n", r.name.c_str(), r.hostStats.c_str());
    if (!r.viewerStats.empty()) std::printf("%-11s   viewer says: %s\n", r.name.c_str(), r.viewerStats.c_str());
    std::fflush(stdout);
}

// The bare pipeline's viewer, a program of its own (this one, run with --baseline-viewer): H.264
// as ffmpeg sends it over UDP, each frame in datagrams of udpPayload bytes and a shorter last one,
// decoded the moment its last datagram is in (slice threads, no frame of delay) and put on a
// window of the viewer's screen through shared memory.
int baselineViewer(const std::string& display, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ffmpeg::ContextPtr context(avcodec_alloc_context3(codec));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return 2;
    ffmpeg::FramePtr frame(av_frame_alloc()), latest(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::ScalerPtr scaler;

    DisplayPtr d = open(display);
    Window window = 0;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    GC gc = nullptr;
    std::vector<std::uint8_t> unit;
    std::vector<std::uint8_t> datagram(65536);
    // Every frame that arrived is decoded; only the newest of them is shown, once nothing more
    // waits in the socket, so that the picture never falls behind what was sent.
    bool decodedOne = false;
    for (;;) {
        const bool waiting = decodedOne;
        const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), waiting ? MSG_DONTWAIT : 0);
        if (n > 0) {
            unit.insert(unit.end(), datagram.begin(), datagram.begin() + n);
            if (n == udpPayload) continue; // more of this frame to come
            packet->data = unit.data();
            packet->size = static_cast<int>(unit.size());
            const bool sent = avcodec_send_packet(context.get(), packet.get()) >= 0;
            unit.clear();
            while (sent && avcodec_receive_frame(context.get(), frame.get()) == 0) {
                av_frame_unref(latest.get());
                av_frame_move_ref(latest.get(), frame.get());
                decodedOne = true;
            }
            continue;
        }
        if (!waiting) continue;
        decodedOne = false;
        {
            AVFrame* shown = latest.get();
            const int w = shown->width, h = shown->height;
            if (!window) {
                window = XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 0, 0, static_cast<unsigned>(w),
                                             static_cast<unsigned>(h), 0, 0, 0);
                XMapWindow(d.get(), window);
                gc = XCreateGC(d.get(), window, 0, nullptr);
                image = XShmCreateImage(d.get(), DefaultVisual(d.get(), 0), 24, ZPixmap, nullptr, &shm,
                                        static_cast<unsigned>(w), static_cast<unsigned>(h));
                shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h),
                                   IPC_CREAT | 0600);
                shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                shm.readOnly = False;
                XShmAttach(d.get(), &shm);
                XSync(d.get(), False);
                shmctl(shm.shmid, IPC_RMID, nullptr);
                scaler.reset(sws_getContext(w, h, static_cast<AVPixelFormat>(shown->format), w, h, AV_PIX_FMT_BGR0,
                                            SWS_POINT, nullptr, nullptr, nullptr));
            }
            std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(image->data)};
            int strides[1] = {image->bytes_per_line};
            sws_scale(scaler.get(), shown->data, shown->linesize, 0, h, planes, strides);
            XShmPutImage(d.get(), window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
            XSync(d.get(), False);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string(argv[1]) == "--baseline-viewer")
        return baselineViewer(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
    Options o;
    o.self = std::filesystem::canonical("/proc/self/exe").string();
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--changes") o.changes = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--scroll-seconds") o.scrollSeconds = std::max(1.0, std::atof(argv[i + 1]));
        if (a == "--runs") o.filter = argv[i + 1];
        if (a == "--host-cpus") o.hostCpus = argv[i + 1];
        if (a == "--viewer-cpus") o.viewerCpus = argv[i + 1];
    }
    // The X servers and the probe stay off the host's cores.
    {
        std::string list = o.viewerCpus;
        cpu_set_t set;
        CPU_ZERO(&set);
        std::stringstream parts(list);
        std::string part;
        while (std::getline(parts, part, ',')) {
            auto dash = part.find('-');
            int from = std::atoi(part.substr(0, dash).c_str());
            int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
            for (int c = from; c <= to && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
        }
        if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
    }
    std::printf("glass to glass, %dx%d, %d changes per spacing, %.0f s of scrolling; host on cpus %s, viewer on %s\n",
                hostWidth, hostHeight, o.changes, o.scrollSeconds, o.hostCpus.c_str(), o.viewerCpus.c_str());
    std::printf("%-11s %8s  %3s  %7s %7s %7s  %4s  %7s %7s\n", "system", "spacing", "n", "p50 ms", "p95 ms", "max ms", "miss",
                "host", "viewer");
    std::map<std::string, Result> results;
    for (const char* name : {"baseline", "orvane", "orvane-1:1"}) {
        if (!o.filter.empty() && std::string(name).find(o.filter) == std::string::npos) continue;
        try {
            results[name] = measure(name, o);
            if (results[name].ok) print(results[name]);
        } catch (const std::exception& error) {
            std::printf("%-11s failed: %s\n", name, error.what());
        }
    }
    // The goals, as ratios to the baseline of this run.
    auto base = results.find("baseline");
    if (base == results.end() || !base->second.ok) return 0;
    for (const char* name : {"orvane", "orvane-1:1"}) {
        auto it = results.find(name);
        if (it == results.end() || !it->second.ok) continue;
        std::string line = std::string(name) + " / baseline:";
        bool met = true;
        for (std::size_t i = 0; i < it->second.spacings.size() && i < base->second.spacings.size(); ++i) {
            const auto& a = it->second.spacings[i];
            const auto& b = base->second.spacings[i];
            const double p50 = percentile(a.latencies, 50) / std::max(percentile(b.latencies, 50), 0.001);
            const double p95 = percentile(a.latencies, 95) / std::max(percentile(b.latencies, 95), 0.001);
            char text[96];
            std::snprintf(text, sizeof text, "  %d ms p50 %.2f p95 %.2f", a.ms, p50, p95);
            line += text;
            met = met && p50 <= 0.9 && p95 <= 1.0 && a.missed == 0;
        }
        const double fps = it->second.fpsShown / std::max(base->second.fpsShown, 0.001);
        char text[64];
        std::snprintf(text, sizeof text, "  fps %.2f", fps);
        line += text;
        met = met && fps >= 1.0;
        std::printf("%s  goals (p50 <= 0.9, p95 <= 1.0, fps >= 1.0): %s\n", line.c_str(), met ? "met" : "missed");
    }
    return 0;
}
