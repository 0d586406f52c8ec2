// Throughput of the host's per-frame work on the sending path (cutting a frame into video
// packets, with and without parity) and of the frame's own byte form, for a 1080p keyframe-
// sized payload (200 KB) and a P-frame-sized one (40 KB). Figures are MB/s of frame payload.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "OVCore/EncodedFrame.hpp"
#include "OVCore/VideoPacketizer.hpp"

using namespace ov;

namespace {

constexpr std::int64_t keyframeBytes = 200'000;
constexpr std::int64_t pFrameBytes = 40'000;
constexpr int hostFecGroup = 8; // the host's default group size

Bytes payload(std::int64_t n) {
    Bytes b(static_cast<std::size_t>(n));
    std::uint32_t x = 0x12345678;
    for (auto& byte : b) {
        x = x * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

EncodedFrame frame(std::int64_t n) {
    // Parameter sets of the sizes an HEVC encoder hands over (VPS, SPS, PPS).
    return {{payload(24), payload(42), payload(8)}, payload(n - 80)};
}

void packetize(benchmark::State& state) {
    const Bytes bytes = payload(state.range(0));
    const int fecGroup = static_cast<int>(state.range(1));
    std::uint32_t frameId = 0;
    for (auto _ : state) {
        auto packets = packetizeVideoFrame(frameId++, VideoCodec::hevc, true, fecGroup, 1, 2, 3, bytes, maxVideoChunk);
        benchmark::DoNotOptimize(packets.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetLabel(fecGroup > 0 ? "parity" : "no parity");
}

void encodeFrame(benchmark::State& state) {
    const EncodedFrame f = frame(state.range(0));
    for (auto _ : state) {
        Bytes bytes = f.encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void decodeFrame(benchmark::State& state) {
    const Bytes bytes = frame(state.range(0)).encode();
    for (auto _ : state) {
        EncodedFrame f = EncodedFrame::decode(bytes);
        benchmark::DoNotOptimize(f.sample.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decoding every packet of a packetized frame, as the viewer does once per fragment.
void decodePackets(benchmark::State& state) {
    const auto packets = packetizeVideoFrame(1, VideoCodec::hevc, true, static_cast<int>(state.range(1)), 1, 2, 3,
                                             payload(state.range(0)), maxVideoChunk);
    for (auto _ : state) {
        for (const auto& p : packets) {
            Packet decoded = Packet::decode(p.packet);
            benchmark::DoNotOptimize(&decoded);
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetLabel(state.range(1) > 0 ? "parity" : "no parity");
}

} // namespace

BENCHMARK(packetize)->ArgNames({"bytes", "fecGroup"})->ArgsProduct({{keyframeBytes, pFrameBytes}, {0, hostFecGroup}});
BENCHMARK(decodePackets)->ArgNames({"bytes", "fecGroup"})->ArgsProduct({{keyframeBytes, pFrameBytes}, {0, hostFecGroup}});
BENCHMARK(encodeFrame)->ArgName("bytes")->Arg(keyframeBytes)->Arg(pFrameBytes);
BENCHMARK(decodeFrame)->ArgName("bytes")->Arg(keyframeBytes)->Arg(pFrameBytes);

// The console table, then each run's payload rate in MB/s (10^6 bytes per second).
class MegabytesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) rates_.emplace_back(run.benchmark_name(), rate->second.value / 1e6);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-40s %12s\n", "payload throughput", "MB/s");
        for (const auto& [name, megabytes] : rates_) std::printf("%-40s %12.0f\n", name.c_str(), megabytes);
    }

private:
    std::vector<std::pair<std::string, double>> rates_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MegabytesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
