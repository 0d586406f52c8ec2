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

} // namespace

TEST(AudioPlayer, OneKilohertzToneKeepsItsFrequency) {
    Player p;
    auto packets = tonePackets(1000, 25);
    ASSERT_EQ(packets.size(), 25u);
    std::vector<float> played;
    for (const auto& packet : packets) {
        p.player.play(packet);
        auto part = drain(*p.state, 960);
        played.insert(played.end(), part.begin(), part.end());
    }
    EXPECT_EQ(p.player.decoded, 25);
    EXPECT_EQ(p.player.dropped, 0);
    EXPECT_NEAR(measuredFrequency(played), 1000.0, 10.0);
}

TEST(AudioPlayer, SteadyStreamPlaysWithoutDrops) {
    Player p;
    auto packets = tonePackets(440, 50);
    for (const auto& packet : packets) {
        p.player.play(packet);
        EXPECT_LE(p.player.queuedFrames(), 960 * 2);
        drain(*p.state, 960);
    }
    EXPECT_EQ(p.player.decoded, 50);
    EXPECT_EQ(p.player.dropped, 0);
}

TEST(AudioPlayer, BurstBeyondTheBoundDropsTheLatePackets) {
    // 0, 20, 40, 60 and 80 ms queued at arrival are accepted (only more than 80 ms drops).
    struct Case {
        double maxQueuedMs;
        int burst;
        std::int64_t decoded, dropped;
    };
    const Case cases[] = {{80, 10, 5, 5}, {80, 5, 5, 0}, {40, 10, 3, 7}, {0, 3, 1, 2}};
    for (const auto& c : cases) {
        Player p;
        p.player.maxQueuedMs = c.maxQueuedMs;
        auto packets = tonePackets(1000, c.burst);
        for (const auto& packet : packets) p.player.play(packet);
        EXPECT_EQ(p.player.decoded, c.decoded) << c.maxQueuedMs << " " << c.burst;
        EXPECT_EQ(p.player.dropped, c.dropped) << c.maxQueuedMs << " " << c.burst;
        EXPECT_EQ(p.player.queuedFrames(), c.decoded * 960);
        // What waits is the first packets, in order: they play, then silence.
        auto played = drain(*p.state, 960 * 20);
        EXPECT_EQ(played.size(), std::size_t(c.decoded * 960 * 2));
        EXPECT_EQ(p.player.queuedFrames(), 0);
    }
}

TEST(AudioPlayer, EmptyOrCorruptPacketsChangeNoCounter) {
    Player p;
    const Bytes bad[] = {{}, {0x03}, {0x03, 0x00}, {0xFF, 0xFF}};
    for (const auto& packet : bad) p.player.play(packet);
    EXPECT_EQ(p.player.decoded, 0);
    EXPECT_EQ(p.player.dropped, 0);
    EXPECT_EQ(p.state->starts, 0) << "nothing decoded, nothing started";
}

TEST(AudioPlayer, StartsTheOutputOnceWithTheFirstPacketThatDecodes) {
    Player p;
    auto packets = tonePackets(1000, 3);
    p.player.play(Bytes{});
    EXPECT_EQ(p.state->starts, 0);
    for (const auto& packet : packets) p.player.play(packet);
    EXPECT_EQ(p.state->starts, 1);
    EXPECT_EQ(p.player.decoded, 3);
}

TEST(AudioPlayer, OutputThatCannotStartIsNotTriedAgain) {
    Player p;
    p.state->refuse = true;
    auto packets = tonePackets(1000, 3);
    for (const auto& packet : packets) p.player.play(packet);
    EXPECT_EQ(p.state->starts, 1);
    EXPECT_EQ(p.player.decoded, 3);
    EXPECT_EQ(p.player.queuedFrames(), 2 * 960) << "the packet whose start failed is not queued";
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
    auto packets = tonePackets(1000, 25);
    for (const auto& packet : packets) player.play(packet);
    EXPECT_EQ(player.decoded, 25);
    EXPECT_EQ(player.dropped, 0);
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
