// Time per 20 ms packet of the host's Opus encoder (96 kbit/s, 48 kHz stereo) and of the
// viewer's player decoding it into its queue (the output drains it at once), on music-like
// sound: two tones and noise. Figures: median and 95th percentile in microseconds.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "OVClientKit/AudioPlayer.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/Series.hpp"
#include "OVHostKit/AudioEncoder.hpp"

using namespace ov;

namespace {

constexpr int packetsOfSound = 250; // 5 s

// 20 ms sound buffers (interleaved float stereo) of music-like sound.
std::vector<AudioSampleBuffer> sound() {
    std::vector<AudioSampleBuffer> buffers;
    std::uint32_t noise = 1;
    for (int p = 0; p < packetsOfSound; ++p) {
        AudioSampleBuffer b;
        b.frames = AudioEncoder::framesPerPacket;
        b.ptsNs = std::int64_t{p} * 20'000'000;
        b.buffers.emplace_back(static_cast<std::size_t>(b.frames) * 2 * sizeof(float));
        auto* s = reinterpret_cast<float*>(b.buffers[0].data());
        for (int i = 0; i < b.frames; ++i) {
            double t = double(p * b.frames + i) / 48000.0;
            noise = noise * 1664525 + 1013904223;
            double n = (double(noise >> 8) / double(1 << 24) - 0.5) * 0.05;
            s[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) + n);
            s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t) + n);
        }
        buffers.push_back(std::move(b));
    }
    return buffers;
}

void report(benchmark::State& state, Series& series) {
    Summary s = series.summary(false);
    state.counters["p50_us"] = s.p50;
    state.counters["p95_us"] = s.p95;
}

void encode(benchmark::State& state) {
    auto buffers = sound();
    AudioEncoder encoder(96000);
    std::size_t bytes = 0, packets = 0;
    encoder.onPacket = [&](ByteView p, std::uint64_t) {
        bytes += p.size();
        ++packets;
    };
    Series times;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t start = OVClock::nowNs();
        encoder.add(buffers[i++ % buffers.size()]);
        double us = double(OVClock::nowNs() - start) / 1e3;
        times.add(us);
        state.SetIterationTime(us / 1e6);
    }
    report(state, times);
    state.counters["bytes_per_packet"] = packets ? double(bytes) / double(packets) : 0;
}

// Drains everything it is given, as a sound card that keeps up would.
class DrainingOutput : public AudioOutput {
public:
    bool start(Pull pull) override {
        pull_ = std::move(pull);
        return true;
    }
    void stop() override { pull_ = nullptr; }
    void drain() {
        if (pull_) pull_(scratch_.data(), scratch_.size() / 2);
    }

private:
    Pull pull_;
    std::vector<float> scratch_ = std::vector<float>(1920 * 2);
};

void decode(benchmark::State& state) {
    std::vector<Bytes> packets;
    {
        AudioEncoder encoder(96000);
        encoder.onPacket = [&](ByteView p, std::uint64_t) { packets.emplace_back(p.begin(), p.end()); };
        for (const auto& b : sound()) encoder.add(b);
    }
    auto output = std::make_unique<DrainingOutput>();
    DrainingOutput* drain = output.get();
    AudioPlayer player(std::move(output));
    Series times;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t start = OVClock::nowNs();
        player.play(static_cast<std::uint32_t>(i), packets[i % packets.size()]);
        ++i;
        double us = double(OVClock::nowNs() - start) / 1e3;
        times.add(us);
        state.SetIterationTime(us / 1e6);
        drain->drain();
    }
    report(state, times);
    state.counters["overflow"] = double(player.counts().overflow);
}

} // namespace

BENCHMARK(encode)->Name("OpusEncode/20ms")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(decode)->Name("OpusDecodeAndQueue/20ms")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

BENCHMARK_MAIN();
