#include "OVClientKit/AudioPlayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <numbers>

#include "OVClientKit/PulseAudioOutput.hpp"
#include "Fixtures/PulseServer.hpp"
#include "OVHostKit/AudioEncoder.hpp"

using namespace ov;
using namespace ov::test;

namespace {

// An output that plays only when the test says so: the queue drains by drain(), like a clock
// the test advances.
class SteppedOutput : public AudioOutput {
public:
    struct State {
        int starts = 0;
        bool refuse = false;
        Pull pull;
    };
    explicit SteppedOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool start(Pull pull) override {
        ++state_->starts;
        if (state_->refuse) return false;
        state_->pull = std::move(pull);
        return true;
    }
    void stop() override { state_->pull = nullptr; }

private:
    std::shared_ptr<State> state_;
};

// Plays `frames` frames; the sound part of them (interleaved).
std::vector<float> drain(SteppedOutput::State& state, std::size_t frames) {
    std::vector<float> out(frames * 2, 0.0f);
    std::size_t sound = state.pull ? state.pull(out.data(), frames) : 0;
    out.resize(sound * 2);
    return out;
}

// Opus packets of a stereo tone of `hz`, made by the host's encoder, 20 ms each.
std::vector<Bytes> tonePackets(double hz, int count, double amplitude = 0.5) {
    AudioEncoder encoder(96000);
    std::vector<Bytes> packets;
    encoder.onPacket = [&](ByteView p, std::uint64_t) { packets.emplace_back(p.begin(), p.end()); };
    AudioSampleBuffer buffer;
    buffer.frames = 960 * count;
    buffer.buffers.emplace_back(static_cast<std::size_t>(buffer.frames) * 2 * sizeof(float));
    auto* samples = reinterpret_cast<float*>(buffer.buffers[0].data());
    for (std::int64_t i = 0; i < buffer.frames; ++i) {
        float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 48000.0));
        samples[2 * i] = samples[2 * i + 1] = v;
    }
    encoder.add(buffer);
    return packets;
}

// Frequency of the left channel from the median time between its rising zero crossings (gaps of
// silence, as a busy sound server may leave, do not move it), and how long it is loud: the
// number of 1 ms blocks whose peak is above `floor`.
double measuredFrequency(const std::vector<float>& pcm, double* loudSeconds = nullptr, float floor = 0.05f) {
    std::size_t frames = pcm.size() / 2;
    std::vector<double> periods;
    double lastRise = 0;
    bool haveRise = false;
    for (std::size_t i = 1; i < frames; ++i) {
        float a = pcm[2 * (i - 1)], b = pcm[2 * i];
        if (!(a < 0 && b >= 0)) continue;
        double at = double(i - 1) + double(-a) / double(b - a); // where the line crosses zero
        if (haveRise) periods.push_back(at - lastRise);
        lastRise = at;
        haveRise = true;
    }
    if (loudSeconds) {
        int blocks = 0;
        for (std::size_t b = 0; b + 48 <= frames; b += 48) {
            float peak = 0;
            for (std::size_t i = b; i < b + 48; ++i) peak = std::max(peak, std::fabs(pcm[2 * i]));
            if (peak > floor) ++blocks;
        }
        *loudSeconds = blocks / 1000.0;
    }
    if (periods.size() < 10) return 0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return 48000.0 / periods[periods.size() / 2];
}

struct Player {
    std::shared_ptr<SteppedOutput::State> state = std::make_shared<SteppedOutput::State>();
    AudioPlayer player{std::make_unique<SteppedOutput>(state)};
};

// A timeline on an injected clock, in 1 ms steps: packets arrive at the times given (in ms), and
// the output takes 5 ms every 5 ms, as a sound server does. What it plays is kept, together with
// what was queued at each packet's arrival.
struct Arrival {
    int atMs;
    std::uint32_t seq;
};
struct Timeline {
    std::vector<float> played;        // interleaved, silence included
    std::vector<std::int64_t> queuedAtArrival; // frames, before each packet went in
};
Timeline runTimeline(Player& p, const std::vector<Bytes>& packets, std::vector<Arrival> arrivals, int untilMs,
                     int pullOffsetMs = 0) {
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
    Timeline t;
    std::size_t next = 0;
    for (int ms = 0; ms < untilMs; ++ms) {
        for (; next < arrivals.size() && arrivals[next].atMs == ms; ++next) {
            t.queuedAtArrival.push_back(p.player.queuedFrames());
            p.player.play(arrivals[next].seq, packets[arrivals[next].seq % packets.size()]);
        }
        if ((ms - pullOffsetMs) % 5 == 0) {
            std::vector<float> out(240 * 2, 0.0f);
            if (p.state->pull) p.state->pull(out.data(), 240);
            t.played.insert(t.played.end(), out.begin(), out.end());
        }
    }
    return t;
}

// Packets 0 ... count-1 every 20 ms from firstMs, less those in `lost`.
std::vector<Arrival> steady(int count, int firstMs = 0, std::vector<std::uint32_t> lost = {}) {
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i)
        if (std::find(lost.begin(), lost.end(), std::uint32_t(i)) == lost.end())
            arrivals.push_back({firstMs + 20 * i, static_cast<std::uint32_t>(i)});
    return arrivals;
}

// The decoder's first packet begins with this much silence (the codec's look-ahead, 2.5 ms).
constexpr int codecDelayMs = 3;

// The longest run of 1 ms blocks (left channel) whose peak stays below `floor`, from frame
// `from` to `to`.
int longestSilenceMs(const std::vector<float>& pcm, std::size_t from, std::size_t to, float floor = 0.05f) {
    int run = 0, longest = 0;
    for (std::size_t b = from; b + 48 <= to && b + 48 <= pcm.size() / 2; b += 48) {
        float peak = 0;
        for (std::size_t i = b; i < b + 48; ++i) peak = std::max(peak, std::fabs(pcm[2 * i]));
        run = peak < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

TEST(AudioPlayer, OneKilohertzToneKeepsItsFrequency) {
    Player p;
    auto packets = tonePackets(1000, 25);
    ASSERT_EQ(packets.size(), 25u);
    std::vector<float> played;
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        p.player.play(i, packets[i]);
        auto part = drain(*p.state, 960);
        played.insert(played.end(), part.begin(), part.end());
    }
    EXPECT_EQ(p.player.counts().decoded, 25);
    EXPECT_EQ(p.player.counts().overflow, 0);
    EXPECT_NEAR(measuredFrequency(played), 1000.0, 10.0);
}

TEST(AudioPlayer, SteadyStreamPlaysWithoutDrops) {
    Player p;
    auto packets = tonePackets(440, 50);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        p.player.play(i, packets[i]);
        EXPECT_LE(p.player.queuedFrames(), 960 * 2);
        drain(*p.state, 960);
    }
    const auto c = p.player.counts();
    EXPECT_EQ(c.decoded, 50);
    EXPECT_EQ(c.overflow + c.late + c.concealed + c.undecodable, 0);
}

TEST(AudioPlayer, BurstBeyondTheBoundDropsTheLatePackets) {
    // 0, 20, 40, 60 and 80 ms queued at arrival are accepted (only more than 80 ms drops).
    struct Case {
        double maxQueuedMs;
        int burst;
        std::int64_t decoded, overflow;
    };
    const Case cases[] = {{80, 10, 5, 5}, {80, 5, 5, 0}, {40, 10, 3, 7}, {0, 3, 1, 2}};
    for (const auto& c : cases) {
        Player p;
        p.player.maxQueuedMs = c.maxQueuedMs;
        auto packets = tonePackets(1000, c.burst);
        for (std::uint32_t i = 0; i < packets.size(); ++i) p.player.play(i, packets[i]);
        EXPECT_EQ(p.player.counts().decoded, c.decoded) << c.maxQueuedMs << " " << c.burst;
        EXPECT_EQ(p.player.counts().overflow, c.overflow) << c.maxQueuedMs << " " << c.burst;
        EXPECT_EQ(p.player.queuedFrames(), c.decoded * 960);
        // What waits is the first packets, in order: they play.
        auto played = drain(*p.state, static_cast<std::size_t>(c.decoded * 960));
        EXPECT_EQ(played.size(), std::size_t(c.decoded * 960 * 2));
        EXPECT_EQ(p.player.queuedFrames(), 0);
    }
}

TEST(AudioPlayer, EmptyOrCorruptPacketsAreCountedAsUndecodable) {
    Player p;
    const Bytes bad[] = {{}, {0x03}, {0x03, 0x00}, {0xFF, 0xFF}};
    for (const auto& packet : bad) p.player.play(0, packet);
    EXPECT_EQ(p.player.counts().decoded, 0);
    EXPECT_EQ(p.player.counts().undecodable, 4);
    EXPECT_EQ(p.player.counts().overflow + p.player.counts().late + p.player.counts().concealed, 0);
    EXPECT_EQ(p.state->starts, 0) << "nothing decoded, nothing started";
}

TEST(AudioPlayer, StartsTheOutputOnceWithTheFirstPacketThatDecodes) {
    Player p;
    auto packets = tonePackets(1000, 3);
    p.player.play(0, Bytes{});
    EXPECT_EQ(p.state->starts, 0);
    for (std::uint32_t i = 0; i < packets.size(); ++i) p.player.play(i + 1, packets[i]);
    EXPECT_EQ(p.state->starts, 1);
    EXPECT_EQ(p.player.counts().decoded, 3);
}

TEST(AudioPlayer, OutputThatCannotStartIsNotTriedAgainAndSaysWhy) {
    Player p;
    p.state->refuse = true;
    auto packets = tonePackets(1000, 3);
    EXPECT_EQ(p.player.outputFailure(), "");
    for (std::uint32_t i = 0; i < packets.size(); ++i) p.player.play(i, packets[i]);
    EXPECT_EQ(p.state->starts, 1);
    EXPECT_EQ(p.player.outputFailure(), "the sound output does not start");
    EXPECT_EQ(p.player.counts().decoded, 1) << "nothing is decoded for an output that cannot play";
    EXPECT_EQ(p.player.queuedFrames(), 0);
}

// Start-up: a steady stream, or one whose first packets come in a bunch (a viewer busy while it
// signed in), with the output's pulls at any phase of the packets'.
struct StartCase {
    int bunched;     // packets arriving together at 0 ms before the steady 20 ms pace
    int pullOffsetMs;
};
constexpr StartCase startCases[] = {{1, 0}, {1, 2}, {1, 4}, {3, 1}, {6, 3}, {10, 0}};

TEST(AudioPlayer, StartsAtOnceDropsNothingAndKeepsTheQueueNearItsTarget) {
    for (const auto& c : startCases) {
        Player p;
        auto packets = tonePackets(1000, 150);
        std::vector<Arrival> arrivals;
        for (int i = 0; i < 150; ++i) arrivals.push_back({i < c.bunched ? 0 : 20 * (i - c.bunched + 1), static_cast<std::uint32_t>(i)});
        auto t = runTimeline(p, packets, arrivals, 20 * (150 - c.bunched + 1) + 5, c.pullOffsetMs);
        const auto counts = p.player.counts();
        EXPECT_EQ(counts.decoded, 150) << c.bunched << " " << c.pullOffsetMs;
        EXPECT_EQ(counts.overflow + counts.late + counts.undecodable, 0) << c.bunched << " " << c.pullOffsetMs;
        // Sound from the first pull after the first packet (the decoder's own delay is 2.5 ms).
        EXPECT_LE(longestSilenceMs(t.played, 0, 240), codecDelayMs) << c.bunched << " " << c.pullOffsetMs;
        // After the first second the queue holds at most target + slack + one pull at an arrival:
        // the bunch was cut back.
        for (std::size_t i = 50; i < t.queuedAtArrival.size(); ++i)
            EXPECT_LE(t.queuedAtArrival[i], (2.5 + 2.5 + 5) * 48) << c.bunched << " " << c.pullOffsetMs << " packet " << i;
        // No silence from the start to the end of the stream.
        EXPECT_EQ(longestSilenceMs(t.played, 240, t.played.size() / 2 - 960 * 4), 0) << c.bunched << " " << c.pullOffsetMs;
    }
}

// Lost packets in a steady 1 kHz tone: the tone goes on without a silent millisecond where one
// packet is lost; where two in a row are, the concealment fades for a few milliseconds at most.
namespace {
struct LossCase {
    std::vector<std::uint32_t> lost;
    int pullOffsetMs;
    int longestSilenceMs;
};
const LossCase lossCases[] = {{{30}, 0, 0}, {{30}, 3, 0}, {{20, 40, 60}, 1, 0}, {{30, 31}, 1, 5}, {{20, 40, 41, 60}, 2, 5},
                              {{30, 50, 51}, 4, 5}};
} // namespace

TEST(AudioPlayer, ConcealsLostPacketsFoundFromTheSequence) {
    for (const auto& c : lossCases) {
        Player p;
        auto packets = tonePackets(1000, 100);
        auto t = runTimeline(p, packets, steady(100, 0, c.lost), 100 * 20, c.pullOffsetMs);
        const auto counts = p.player.counts();
        EXPECT_EQ(counts.decoded, std::int64_t(100 - c.lost.size())) << c.lost.size() << " " << c.pullOffsetMs;
        EXPECT_EQ(counts.concealed, std::int64_t(c.lost.size())) << c.lost.size() << " " << c.pullOffsetMs;
        EXPECT_EQ(counts.late + counts.overflow, 0) << c.lost.size() << " " << c.pullOffsetMs;
        EXPECT_LE(longestSilenceMs(t.played, 240, 98 * 960), c.longestSilenceMs) << c.lost.size() << " " << c.pullOffsetMs;
        EXPECT_NEAR(measuredFrequency(t.played), 1000.0, 10.0);
    }
}

TEST(AudioPlayer, FrequentLossLeavesNoStandingDelay) {
    // Every seventh packet lost for six seconds, the others a little late at random, at each phase
    // of the output's pulls: what losses and late packets add to the queue is cut again, even
    // though every window holds a loss.
    for (int pullOffsetMs = 0; pullOffsetMs < 5; ++pullOffsetMs) {
        Player p;
        auto packets = tonePackets(1000, 300);
        std::vector<std::uint32_t> lost;
        for (std::uint32_t i = 3; i < 300; i += 7) lost.push_back(i);
        // Each packet up to 4 ms late, as a busy host or viewer makes it.
        auto arrivals = steady(300, 0, lost);
        std::uint32_t noise = 12345;
        for (auto& a : arrivals) {
            noise = noise * 1664525 + 1013904223;
            a.atMs += static_cast<int>((noise >> 16) % 5);
        }
        auto t = runTimeline(p, packets, arrivals, 300 * 20 + 10, pullOffsetMs);
        EXPECT_GE(p.player.counts().concealed, std::int64_t(lost.size())) << pullOffsetMs;
        std::int64_t most = 0;
        for (std::size_t i = t.queuedAtArrival.size() - 50; i < t.queuedAtArrival.size(); ++i)
            most = std::max(most, t.queuedAtArrival[i]);
        EXPECT_LE(most, (2.5 + 5 + 5) * 48) << pullOffsetMs;
    }
}

TEST(AudioPlayer, APacketAfterItsTimeWasMadeUpIsLateAndDropped) {
    Player p;
    auto packets = tonePackets(1000, 60);
    auto arrivals = steady(60, 0, {30});
    arrivals.push_back({30 * 20 + 45, 30}); // after 31 and 32
    auto t = runTimeline(p, packets, arrivals, 60 * 20);
    const auto counts = p.player.counts();
    EXPECT_EQ(counts.late, 1);
    EXPECT_EQ(counts.concealed, 1);
    EXPECT_EQ(counts.decoded, 59);
    EXPECT_EQ(longestSilenceMs(t.played, 240, 58 * 960), 0);
}

TEST(AudioPlayer, AStalledStreamIsMadeUpAWhileThenWaitsWithoutAddingDelay) {
    Player p;
    auto packets = tonePackets(1000, 100);
    // Packets 40 ... 59 never come: 400 ms of nothing, then the stream goes on.
    std::vector<std::uint32_t> lost;
    for (std::uint32_t i = 40; i < 60; ++i) lost.push_back(i);
    auto t = runTimeline(p, packets, steady(100, 0, lost), 100 * 20);
    const auto counts = p.player.counts();
    EXPECT_EQ(counts.concealed, 3) << "at most three packets are made up";
    EXPECT_EQ(counts.decoded, 80);
    EXPECT_EQ(counts.late + counts.overflow, 0);
    // Playing again right after the stream comes back, with a short queue.
    EXPECT_LE(t.queuedAtArrival.back(), 10 * 48);
}

TEST(AudioPlayer, AHostThatCountsAgainFromZeroIsPlayedNotLate) {
    Player p;
    auto packets = tonePackets(1000, 20);
    std::vector<Arrival> arrivals;
    for (int i = 0; i < 10; ++i) arrivals.push_back({20 * i, static_cast<std::uint32_t>(5000 + i)});
    for (int i = 0; i < 10; ++i) arrivals.push_back({200 + 20 * i, static_cast<std::uint32_t>(i)});
    runTimeline(p, packets, arrivals, 400);
    EXPECT_EQ(p.player.counts().decoded, 20);
    EXPECT_EQ(p.player.counts().late, 0);
}

TEST(AudioPlayer, WithoutASoundServerTheOutputDoesNotStart) {
    ScratchDir dir;
    PulseAudioOutput output("unix:" + (dir / "nobody-here").string());
    EXPECT_FALSE(output.start([](float*, std::size_t) { return std::size_t{0}; }));
    output.stop();
}

TEST(AudioPlayer, PlaysThroughARealPulseAudioServer) {
    PulseServer server;
    std::string recording = (server.dir() / "monitor.raw").string();
    ChildProcess recorder({"parec", "--server=" + server.server(), "--device=ovnull.monitor", "--format=float32le", "--rate=48000",
                           "--channels=2", "--raw", "--latency-msec=10", recording},
                          server.dir() / "parec.log", server.environment());
    // Wait until the recorder is attached to the monitor.
    bool attached = false;
    for (int i = 0; i < 500 && !attached; ++i) {
        attached = !server.tool("pactl --server=" + server.server() + " list short source-outputs").empty();
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(attached);

    AudioPlayer player(std::make_unique<PulseAudioOutput>(server.server()));
    player.maxQueuedMs = 1000; // the whole half second is handed over at once
    player.maxConcealedPackets = 0; // and nothing made up after it
    player.levelWindowMs = 10'000;  // nor cut from it
    auto packets = tonePackets(1000, 25);
    for (std::uint32_t i = 0; i < packets.size(); ++i) player.play(i, packets[i]);
    EXPECT_EQ(player.counts().decoded, 25);
    EXPECT_EQ(player.counts().overflow, 0);
    for (int i = 0; i < 1000 && player.queuedFrames() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(player.queuedFrames(), 0) << "the server took all of it";
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its own buffer reaches the monitor
    player.stop();
    recorder.stop(SIGINT);

    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
    double loud = 0;
    double hz = measuredFrequency(pcm, &loud);
    EXPECT_NEAR(hz, 1000.0, 10.0);
    EXPECT_NEAR(loud, 0.5, 0.03) << "the whole tone arrived";
}
