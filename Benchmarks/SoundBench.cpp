// Sound from end to end on loopback: ovhost captures the screen of an X server of its own and the
// monitor of a PulseAudio server of its own; a ClientSession in this program plays the sound into
// a second PulseAudio server. A tone player here plays 1 kHz bursts into the host's sink, and both
// sinks' monitors are recorded here on one clock (OVClock), so that the same burst can be found in
// both recordings. One run per loss of incoming sound packets; prints figures, asserts nothing.
//
// Usage: SoundBench [--runs FILTER]   (FILTER: a piece of the run's name, e.g. "5%"); other
//        arguments (scripts/bench passes some) are ignored.
//
// Per run: bursts played into the host's sink and found at the viewer, the delay from the host's
// sink to the viewer's (p50, p95, max over the bursts), the share of a 10 s tone that is silent
// at the viewer (1 ms blocks whose peak stays under a tenth of the tone's) and its longest silent
// hole, the player's counts from the summary report one second after the first sound packet and
// at the end, and the goals met or missed.
//
// How a recording is placed on the clock: a null sink renders its samples at the pace of the
// system's monotonic clock, and its monitor hands them over as they are rendered. Every read of
// n frames (in total) at time t says frame 0 was rendered at or before t - n / 48 kHz; the
// latest such bound over all reads is the recording's start. Both recordings read in 1 ms steps,
// so that what this leaves out is about the same for both and cancels in the difference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/PulseServer.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Xvfb.hpp"
#include "OVClientKit/ClientSession.hpp"
#include "OVClientKit/PulseAudioOutput.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/OVClock.hpp"
#include "OVPlatform/PulseAudioConnection.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/UserDefaults.hpp"

using namespace ov;
using namespace std::chrono_literals;

namespace {

constexpr int rate = 48000;
constexpr int framesPerMs = rate / 1000;
const std::string pin = "864213";

struct Run {
    const char* name;
    double videoLossPercent; // the session's simulated loss of video datagrams
    double soundLossPercent; // and of sound packets
};
constexpr Run runs[] = {{"no loss", 0, 0}, {"no loss again", 0, 0}, {"5% loss", 5, 5}};

// The tone's schedule, in ms from the first frame the tone player hands over.
constexpr int leadMs = 500;
constexpr int bursts = 40;
constexpr int burstMs = 100;
constexpr int burstPeriodMs = 250;
constexpr int toneStartMs = leadMs + bursts * burstPeriodMs + 500;
constexpr int toneMs = 10'000;
constexpr int scheduleMs = toneStartMs + toneMs + 500;
constexpr double amplitude = 0.5;

float scheduled(std::int64_t frame) {
    const std::int64_t ms = frame / framesPerMs;
    bool on = false;
    if (ms >= leadMs && ms < leadMs + bursts * burstPeriodMs) on = (ms - leadMs) % burstPeriodMs < burstMs;
    if (ms >= toneStartMs && ms < toneStartMs + toneMs) on = true;
    if (!on) return 0.0f;
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(frame) / rate));
}

// Records "ovnull.monitor" of one server: the left channel, and where its first frame sits on
// OVClock (see the top of the file).
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& server) {
        if (connection_.open(server, "bench.record") != PulseAudioConnection::Outcome::ready)
            throw std::runtime_error("cannot reach " + server);
        PulseAudioConnection::Lock lock(connection_);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        if (!connection_.adopt(pa_stream_new(connection_.context(), "bench recorder", &spec, nullptr)))
            throw std::runtime_error("no stream");
        pa_stream_set_read_callback(connection_.stream(), onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(framesPerMs * 2 * sizeof(float));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(connection_.stream(), "ovnull.monitor", &attr, flags) < 0 || !connection_.awaitStream())
            throw std::runtime_error("cannot record ovnull.monitor");
    }

    // What was recorded so far, and frames the server left out (holes, recorded as silence).
    std::vector<float> samples(std::int64_t* holeFrames) {
        PulseAudioConnection::Lock lock(connection_);
        *holeFrames = holeFrames_;
        return left_;
    }
    // When frame `frame` was rendered, on OVClock: the tightest bound the reads of the two
    // seconds after it give (a read of n frames in total at time t: frame f was rendered by
    // t - (n - f) / 48 kHz).
    std::int64_t nsOfFrame(std::int64_t frame) {
        PulseAudioConnection::Lock lock(connection_);
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        auto from = std::lower_bound(reads_.begin(), reads_.end(), frame + 1,
                                     [](const Read& r, std::int64_t f) { return r.frames < f; });
        for (auto r = from; r != reads_.end() && r->frames <= frame + 2 * rate; ++r)
            best = std::min(best, r->ns - (r->frames - frame) * 1'000'000'000 / rate);
        return best;
    }

private:
    struct Read {
        std::int64_t frames; // recorded in total after this read
        std::int64_t ns;
    };

    static void onRead(pa_stream* stream, std::size_t, void* self) {
        auto* r = static_cast<MonitorRecorder*>(self);
        const std::int64_t nowNs = static_cast<std::int64_t>(OVClock::nowNs());
        for (;;) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) break;
            const std::size_t frames = size / (2 * sizeof(float));
            if (data) {
                const auto* s = static_cast<const float*>(data);
                for (std::size_t i = 0; i < frames; ++i) r->left_.push_back(s[2 * i]);
            } else {
                r->left_.insert(r->left_.end(), frames, 0.0f); // a hole: keeps the count
                r->holeFrames_ += static_cast<std::int64_t>(frames);
            }
            pa_stream_drop(stream);
        }
        r->reads_.push_back({static_cast<std::int64_t>(r->left_.size()), nowNs});
    }

    // On the loop's thread, read under its lock.
    std::vector<float> left_;
    std::vector<Read> reads_;
    std::int64_t holeFrames_ = 0;
    PulseAudioConnection connection_; // last: its loop ends before the fields above go
};

// Where bursts begin: the first frame above a tenth of the tone's amplitude after at least 50 ms
// below it, in frames from the recording's start (a 1 kHz sine from phase 0 is there within 16 us).
std::vector<std::int64_t> onsets(const std::vector<float>& s) {
    std::vector<std::int64_t> found;
    std::int64_t lastLoud = -1'000'000;
    const std::int64_t quietFrames = 50 * framesPerMs;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) < amplitude / 10) continue;
        const auto at = static_cast<std::int64_t>(i);
        if (at - lastLoud > quietFrames) found.push_back(at);
        lastLoud = at;
    }
    return found;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * double(values.size() - 1) + 0.5)];
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The player's counts as the summary report gives them.
std::string playerCounts(const std::string& report) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex(R"(audio packets \d+ \(([^)]*)\))"))) return "no sound packets";
    return match[1];
}

bool measure(const Run& run) {
    test::ScratchDir home;
    test::Xvfb x(640, 480);
    test::PulseServer hostPulse, viewerPulse;
    MonitorRecorder hostRecording(hostPulse.server()), viewerRecording(viewerPulse.server());

    const std::uint16_t port = UDPSocket(0).boundPort();
    std::vector<std::string> argv{OV_OVHOST_PATH, "--no-server", "--no-portmap", "--codec", "h264", "--pin", pin,
                                  "--port", std::to_string(port)};
    const auto log = home / "ovhost.log";
    test::ChildProcess host(argv, log,
                            {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY=" + x.display(),
                             "PULSE_SERVER=" + hostPulse.server(), "ORVANE_SERVER"});
    std::uint16_t bound = 0;
    host.waitUntilAnswering([&] {
        const std::string text = readFile(log);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("\nUDP :(\\d+) "))) return false;
        bound = static_cast<std::uint16_t>(std::stoi(match[1]));
        return true;
    }, "the banner of ovhost", 30s);
    const Endpoint endpoint(0x7F000001, bound);
    const std::string id = HostIdentity::loadOrCreate(home / "data" / "Orvane" / "host-identity.key").id();

    // The session's player opens the user's default server: the viewer's.
    ::setenv("PULSE_SERVER", viewerPulse.server().c_str(), 1);
    auto session = ClientSession::make(ClientSession::Target::direct(endpoint, id), pin, false, run.videoLossPercent);
    session->soundLossPercent = run.soundLossPercent;
    session->knownHostsDefaults = std::make_shared<UserDefaults>("SoundBench", home / "viewer-config");
    std::vector<std::string> statuses;
    std::mutex statusLock;
    session->onStatus = [&](const std::string& text) {
        std::lock_guard guard(statusLock);
        statuses.push_back(text);
    };
    session->onFrame = [](std::shared_ptr<const DecodedImage>, ClientSession::Displayed displayed) { displayed(OVClock::nowNs()); };
    session->start();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (session->state() != ClientSession::State::streaming && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    if (session->state() != ClientSession::State::streaming) {
        session->stop();
        session->queue().sync([] {});
        std::printf("%-14s never streamed\n%s\n", run.name, host.logTail().c_str());
        return false;
    }
    // The player's counts one second after the first sound packet.
    const auto soundUntil = std::chrono::steady_clock::now() + 10s;
    while (session->summaryReport().find(" · audio packets ") == std::string::npos &&
           std::chrono::steady_clock::now() < soundUntil)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    const std::string firstSecond = session->summaryReport();

    // The tone, into the host's sink.
    std::atomic<std::int64_t> played{0};
    PulseAudioOutput tone(hostPulse.server());
    tone.start([&](float* out, std::size_t frames) {
        const std::int64_t first = played.fetch_add(static_cast<std::int64_t>(frames));
        for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = scheduled(first + static_cast<std::int64_t>(i));
        return frames;
    });
    while (played.load() < std::int64_t{scheduleMs} * framesPerMs) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms); // the last of it reaches the viewer
    tone.stop();
    const std::string report = session->summaryReport();
    session->stop();
    session->queue().sync([] {});
    host.stop(SIGINT);

    std::int64_t hostHoles = 0, viewerHoles = 0;
    const auto hostSamples = hostRecording.samples(&hostHoles);
    const auto viewerSamples = viewerRecording.samples(&viewerHoles);
    auto hostOnsets = onsets(hostSamples), viewerOnsets = onsets(viewerSamples);

    // Each burst the host's sink played, and the first onset at the viewer within 240 ms after it.
    // The last host onset is the long tone's.
    std::vector<double> delaysMs;
    int sent = 0;
    std::optional<std::int64_t> toneAtViewerFrame;
    for (std::size_t b = 0; b < hostOnsets.size(); ++b) {
        const std::int64_t hNs = hostRecording.nsOfFrame(hostOnsets[b]);
        const bool isTone = b + 1 == hostOnsets.size();
        if (!isTone) ++sent;
        for (auto v : viewerOnsets) {
            const std::int64_t vNs = viewerRecording.nsOfFrame(v);
            if (vNs < hNs || vNs >= hNs + 240'000'000) continue;
            if (isTone) toneAtViewerFrame = v;
            else delaysMs.push_back(double(vNs - hNs) / 1e6);
            break;
        }
    }

    // The long tone at the viewer: its 1 ms blocks, less the first and last 50 ms, and which of them
    // are silent (peak below a tenth of the tone).
    double silentPercent = 100, longestHoleMs = toneMs;
    if (toneAtViewerFrame) {
        const std::int64_t first = *toneAtViewerFrame + 50 * framesPerMs;
        const std::int64_t blocks = toneMs - 100;
        std::int64_t silent = 0, run = 0, longest = 0;
        for (std::int64_t b = 0; b < blocks; ++b) {
            float peak = 0;
            for (std::int64_t i = first + b * framesPerMs; i < first + (b + 1) * framesPerMs; ++i)
                if (i >= 0 && i < static_cast<std::int64_t>(viewerSamples.size()))
                    peak = std::max(peak, std::fabs(viewerSamples[static_cast<std::size_t>(i)]));
            const bool quiet = peak < amplitude / 10;
            silent += quiet;
            run = quiet ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        silentPercent = 100.0 * double(silent) / double(blocks);
        longestHoleMs = double(longest);
    }

    std::string said;
    {
        std::lock_guard guard(statusLock);
        for (const auto& s : statuses)
            if (s.starts_with("no sound")) said += "  said: " + s;
    }
    const double p50 = percentile(delaysMs, 0.5), p95 = percentile(delaysMs, 0.95);
    std::printf("%-14s %3d -> %-3zu %6.1f %6.1f %6.1f  %6.2f%% %6.0f%s\n", run.name, sent, delaysMs.size(), p50, p95,
                percentile(delaysMs, 1.0), silentPercent, longestHoleMs,
                hostHoles + viewerHoles > 0 ? "  (the recordings have holes: figures unsure)" : "");
    std::printf("    player, 1 s after the first packet: %s\n    player at the end: %s%s\n", playerCounts(firstSecond).c_str(),
                playerCounts(report).c_str(), said.c_str());

    // The goals of sound on loopback.
    const bool startClean = std::regex_search(firstSecond, std::regex(R"(late 0, overflow 0, undecodable 0,)"));
    std::string goals = std::string("    p50 <= 40 ms: ") + (p50 <= 40 ? "met" : "missed") + ", p95 <= 50 ms: " +
                        (p95 <= 50 ? "met" : "missed") + ", no packet dropped in the first second: " +
                        (startClean ? "met" : "missed") + ", every burst heard: " +
                        (sent == bursts && delaysMs.size() == std::size_t(bursts) ? "met" : "missed");
    if (run.soundLossPercent > 0)
        goals += std::string(", under 1% of the tone silent: ") + (silentPercent < 1 ? "met" : "missed") +
                 ", no hole over 20 ms: " + (longestHoleMs <= 20 ? "met" : "missed");
    std::printf("%s\n", goals.c_str());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string filter;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") filter = argv[i + 1];
    // The viewer's device key goes to a folder of its own, never the user's.
    test::ScratchDir viewerHome;
    ::setenv("XDG_DATA_HOME", (viewerHome / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (viewerHome / "config").c_str(), 1);

    std::printf("sound on loopback, %d bursts of %d ms then a %d s tone, 1 kHz; host sink -> viewer sink\n", bursts,
                burstMs, toneMs / 1000);
    std::printf("%-14s %9s %6s %6s %6s  %7s %6s\n", "run", "bursts", "p50", "p95", "max", "silent", "hole");
    bool all = true;
    for (const auto& run : runs) {
        if (!filter.empty() && std::string(run.name).find(filter) == std::string::npos) continue;
        try {
            all = measure(run) && all;
        } catch (const std::exception& error) {
            std::printf("%-14s failed: %s\n", run.name, error.what());
            all = false;
        }
    }
    return all ? 0 : 1;
}
