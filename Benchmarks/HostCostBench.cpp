// What streaming costs the host: a real host (HostController with its service, X capture and
// encoder) streams a 1920x1080 desktop of an X server of its own at 60 fps, 20 Mbit/s, H.264, to
// loopback viewers: one controller, or one controller and three watchers. A painter scrolls a
// document window and moves the pointer every frame, so every frame is captured, converted and
// encoded. The figures are CPU milliseconds per second of streaming, taken from the run time of
// the host's own threads (/proc/self/task/*/schedstat) by their names:
//   capture + convert   "capture": XShm reads of the changed rows, the pointer, the RGB -> NV12
//                       conversion of the changed rectangle (libswscale's slice threads, used
//                       only for a scaled or 4:4:4 picture, would be named after it too)
//   encode              "encoder": the codec and its threads, less the packetizing below
//   packetize           the same EncodedFrame::encode + packetizeVideoFrame the send path runs on
//                       the encoder's thread, timed on this thread over the frame sizes the
//                       controller received
//   seal + send         "host.net": sealing each fragment for each viewer, the sends, the
//                       retransmission cache, the viewers' pings
// The X server's own time (its side of the reads, and the painter's drawing) is shown apart.
// Fewer than 60 frames a second reaching the controller means the encoder could not keep up.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/TestPictures.hpp"
#include "Fixtures/TestViewer.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVCore/EncodedFrame.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/VideoPacketizer.hpp"
#include "OVHostKit/HostController.hpp"

// Last: Xlib's macros (Status, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;
constexpr int fps = 60;
constexpr auto warmUp = 3s;
constexpr auto measured = 10s;
constexpr const char* pin = "424242";

// Run time in nanoseconds of every thread of this process, with its name.
struct ThreadTimes {
    std::map<int, std::pair<std::string, std::uint64_t>> byTid;

    static ThreadTimes now() {
        ThreadTimes t;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            int tid = std::atoi(entry.path().filename().c_str());
            std::ifstream comm(entry.path() / "comm"), schedstat(entry.path() / "schedstat");
            std::string name;
            std::uint64_t runNs = 0;
            if (!std::getline(comm, name) || !(schedstat >> runNs)) continue; // ended meanwhile
            t.byTid[tid] = {name, runNs};
        }
        return t;
    }
    // CPU ms per second by thread name between the two snapshots.
    static std::map<std::string, double> perSecond(const ThreadTimes& before, const ThreadTimes& after, double seconds) {
        std::map<std::string, double> result;
        for (const auto& [tid, entry] : after.byTid) {
            auto it = before.byTid.find(tid);
            std::uint64_t start = it == before.byTid.end() ? 0 : it->second.second;
            result[entry.first] += static_cast<double>(entry.second - start) / 1e6 / seconds;
        }
        return result;
    }
};

// CPU time of another process (utime + stime), in ms; the X server's.
double processCpuMs(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The Xvfb that this process started (a child or grandchild named Xvfb); 0 when none is found.
int xServerPid() {
    const int self = getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "Xvfb") continue;
        for (int at = pid, hops = 0; at > 1 && hops < 4; ++hops) {
            std::ifstream stat("/proc/" + std::to_string(at) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos) break;
            std::istringstream fields(text.substr(close + 2));
            std::string state;
            int parent = 0;
            fields >> state >> parent;
            if (parent == self) return pid;
            at = parent;
        }
    }
    return 0;
}

// A desktop in motion: a still desktop picture, a document window over it that scrolls 4 pixels
// every frame, and the pointer going round in a circle, at the stream's frame rate.
class Painter {
public:
    explicit Painter(const std::string& display) : thread_([this, display] { run(display); }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    static constexpr int docX = 480, docY = 200, docWidth = 960, docHeight = 640, docLength = 2560;

    // A BGRA picture as an XImage that owns a copy of its pixels.
    static XImage* imageOf(Display* d, const PixelBuffer& picture) {
        const int w = picture.width(), h = picture.height();
        auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)));
        for (int y = 0; y < h; ++y)
            std::memcpy(data + static_cast<std::ptrdiff_t>(y) * w * 4, picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0),
                        static_cast<std::size_t>(w) * 4);
        return XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 32, w * 4);
    }

    void run(const std::string& display) {
        pthread_setname_np(pthread_self(), "painter");
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        Window root = DefaultRootWindow(d);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x204060;
        Window desktop = XCreateWindow(d, root, 0, 0, screenWidth, screenHeight, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(d, desktop);
        GC gc = XCreateGC(d, desktop, 0, nullptr);
        XImage* wallpaper = imageOf(d, *makePicture(PixelFormat::bgra, screenWidth, screenHeight, 40));
        XImage* document = imageOf(d, *makePicture(PixelFormat::bgra, docWidth, docLength, 0));
        XPutImage(d, desktop, gc, wallpaper, 0, 0, 0, 0, screenWidth, screenHeight);
        XSync(d, False);
        auto next = std::chrono::steady_clock::now();
        for (int frame = 0; !stop_; ++frame) {
            const int scroll = (frame * 4) % (docLength - docHeight);
            XPutImage(d, desktop, gc, document, 0, scroll, docX, docY, docWidth, docHeight);
            const double angle = frame * 0.05;
            XWarpPointer(d, None, root, 0, 0, 0, 0, static_cast<int>(960 + 300 * std::cos(angle)),
                         static_cast<int>(540 + 300 * std::sin(angle)));
            XSync(d, False);
            next += std::chrono::microseconds(1'000'000 / fps);
            std::this_thread::sleep_until(next);
        }
        XDestroyImage(document);
        XDestroyImage(wallpaper);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One viewer on its own thread: pings every 250 ms, as a viewer does, and takes in what arrives.
class BusyViewer {
public:
    BusyViewer(std::unique_ptr<TestViewer> viewer, bool recordFrames)
        : viewer_(std::move(viewer)), record_(recordFrames), thread_([this] { run(); }) {}
    ~BusyViewer() {
        stop_ = true;
        thread_.join();
    }
    void resetCounts() {
        std::lock_guard guard(lock_);
        frames_.clear();
        datagrams_ = 0;
        bytes_ = 0;
    }
    // Frame ID -> bytes of frame data received (data fragments).
    std::map<std::uint32_t, std::size_t> frames() {
        std::lock_guard guard(lock_);
        return frames_;
    }
    std::int64_t datagrams() {
        std::lock_guard guard(lock_);
        return datagrams_;
    }
    std::int64_t bytes() {
        std::lock_guard guard(lock_);
        return bytes_;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "viewer");
        auto nextPing = std::chrono::steady_clock::now();
        while (!stop_) {
            if (std::chrono::steady_clock::now() >= nextPing) {
                viewer_->send(Packet::Ping{OVClock::nowNs()});
                nextPing += 250ms;
            }
            auto packet = viewer_->receive(20ms);
            if (!packet) continue;
            const auto* video = packet->as<Packet::Video>();
            if (!video) continue;
            std::lock_guard guard(lock_);
            ++datagrams_;
            bytes_ += static_cast<std::int64_t>(video->data.size());
            if (record_ && !video->header.isParity()) frames_[video->header.frameId] += video->data.size();
        }
    }

    std::unique_ptr<TestViewer> viewer_;
    bool record_;
    std::mutex lock_;
    std::map<std::uint32_t, std::size_t> frames_;
    std::int64_t datagrams_ = 0, bytes_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU ms that EncodedFrame::encode + packetizeVideoFrame take, on this thread, for frames of
// these sizes (as the send path cuts them: a parity fragment per 8, 1,100-byte chunks).
double packetizeMs(const std::map<std::uint32_t, std::size_t>& frames) {
    EncodedFrame frame;
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    std::size_t sink = 0;
    for (const auto& [id, bytes] : frames) {
        frame.sample.assign(bytes, static_cast<std::uint8_t>(id));
        const Bytes payload = frame.encode();
        auto fragments = packetizeVideoFrame(id, VideoCodec::h264, false, 8, 1, 2, 3, payload, maxVideoChunk);
        sink += fragments.size();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    benchmark::DoNotOptimize(sink);
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

struct Desktop {
    ScratchDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv settings{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv noSound{"PULSE_SERVER", "unix:" + (dir / "no-pulse").string()};
    Xvfb xvfb{screenWidth, screenHeight};
    ScopedEnv display{"DISPLAY", xvfb.display()};
    Painter painter{xvfb.display()};
    int xPid = xServerPid();
};

void HostStreaming1080p60H264(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    static Desktop desktop; // one X server for both runs
    for (auto _ : state) {
        HostController::Config config;
        config.source = HostController::Screen{};
        config.codec = VideoCodec::h264;
        config.fps = fps;
        config.bitrateMbps = 20;
        config.audio = false;
        config.shareClipboard = false;
        config.maxWatchers = viewers - 1;
        config.port = 0;
        config.pin = pin;
        config.identityURL = desktop.dir / "data" / "Orvane" / "host-identity.key";
        auto host = HostController::make(config);
        std::mutex linesLock;
        std::vector<std::string> lines;
        host->onLog = [&](const std::string& line) {
            std::lock_guard guard(linesLock);
            lines.push_back(line);
        };
        host->start();

        std::vector<std::unique_ptr<BusyViewer>> running;
        for (int i = 0; i < viewers; ++i) {
            auto viewer = std::make_unique<TestViewer>(Endpoint(0x7F000001, host->port()));
            if (!viewer->handshake() || !viewer->signIn(pin, HostController::canH264)) {
                state.SkipWithError("a viewer could not sign in");
                return;
            }
            running.push_back(std::make_unique<BusyViewer>(std::move(viewer), i == 0));
            if (i == 0 && !waitUntil([&] { return host->service().active(); }, 20s)) {
                state.SkipWithError("the controller was not admitted");
                return;
            }
        }
        if (!waitUntil([&] { return host->service().watchers().size() + 1 == static_cast<std::size_t>(viewers); }, 10s)) {
            state.SkipWithError("the watchers were not admitted");
            return;
        }

        std::this_thread::sleep_for(warmUp);
        for (auto& v : running) v->resetCounts();
        const auto before = ThreadTimes::now();
        const double xBefore = desktop.xPid ? processCpuMs(desktop.xPid) : 0;
        const auto startedAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(measured);
        const auto after = ThreadTimes::now();
        const double xAfter = desktop.xPid ? processCpuMs(desktop.xPid) : 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();

        const auto frames = running.front()->frames();
        auto byName = ThreadTimes::perSecond(before, after, seconds);
        const double capture = byName["capture"];
        const double packetize = packetizeMs(frames) / seconds;
        const double encode = std::max(0.0, byName["encoder"] - packetize);
        const double send = byName["host.net"];
        double other = 0;
        std::string otherNames;
        for (const auto& [name, ms] : byName) {
            if (name == "capture" || name == "encoder" || name == "host.net" || name == "viewer" || name == "painter" ||
                name.starts_with("HostCostBench"))
                continue;
            if (ms >= 0.05) otherNames += " " + name + "=" + std::to_string(ms).substr(0, 5);
            other += ms;
        }
        const double besides = capture + packetize + send;
        const double receivedMbps = static_cast<double>(running.front()->bytes()) * 8 / seconds / 1e6;
        const double framesPerSecond = static_cast<double>(frames.size()) / seconds;

        state.counters["viewers"] = viewers;
        state.counters["fps"] = framesPerSecond;
        state.counters["Mbps"] = receivedMbps;
        state.counters["capture_ms/s"] = capture;
        state.counters["encode_ms/s"] = encode;
        state.counters["packetize_ms/s"] = packetize;
        state.counters["seal_send_ms/s"] = send;
        state.counters["besides_encoder_ms/s"] = besides;
        state.counters["per_viewer_ms/s"] = besides / viewers;
        state.counters["other_host_ms/s"] = other;
        state.counters["xserver_ms/s"] = (xAfter - xBefore) / seconds;

        std::printf("-- %d viewer%s, %.1f s: %.1f frames/s and %.1f Mbit/s reached the controller\n", viewers,
                    viewers == 1 ? "" : "s", seconds, framesPerSecond, receivedMbps);
        std::printf("   capture + convert  %7.1f CPU ms/s\n", capture);
        std::printf("   encode             %7.1f CPU ms/s\n", encode);
        std::printf("   packetize          %7.1f CPU ms/s\n", packetize);
        std::printf("   seal + send        %7.1f CPU ms/s\n", send);
        std::printf("   besides encoder    %7.1f CPU ms/s (%.1f per viewer)\n", besides, besides / viewers);
        std::printf("   other host threads %7.1f CPU ms/s:%s\n", other, otherNames.c_str());
        std::printf("   X server           %7.1f CPU ms/s (its side of the reads and the painter's drawing)\n",
                    (xAfter - xBefore) / seconds);
        {
            std::lock_guard guard(linesLock);
            for (const auto& line : lines)
                if (line.find("streaming") != std::string::npos) std::printf("   host: %s\n", line.c_str());
        }
        std::fflush(stdout);
        running.clear();
        host->shutdown();
    }
}

} // namespace

BENCHMARK(HostStreaming1080p60H264)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
