// One second of a 20 Mbit/s, 60 fps stream through the whole video path on one core: the host
// packetizes each frame (1,100-byte fragments, a parity fragment per 8) and seals every packet;
// 5% of datagrams are lost at random; the viewer opens, decodes and reassembles what arrives,
// polls every 4 ms, and the host answers its NACKs from its cache (retransmissions are lost at
// the same rate). The figure is the CPU time per second of video, both sides together.
#include <deque>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "OVCore/DecodeGate.hpp"
#include "OVCore/FrameAssembler.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/VideoPacketizer.hpp"

using namespace ov;

namespace {

constexpr int fps = 60;
constexpr std::uint64_t bitsPerSecond = 20'000'000;
constexpr std::size_t frameBytes = bitsPerSecond / 8 / fps; // 41,666
constexpr int fecGroup = 8;
constexpr double lossRate = 0.05;
constexpr std::uint64_t frameIntervalNs = 1'000'000'000 / fps;
constexpr std::uint64_t pollIntervalNs = 4'000'000;
constexpr std::uint64_t rttNs = 10'000'000;
constexpr std::size_t hostCacheFrames = 120;
constexpr int keyframeInterval = 600; // frames

crypto::Key32 key(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}

struct Pipeline {
    SecureChannel host{key(1), key(2)};
    SecureChannel viewer{key(2), key(1)};
    FrameAssembler assembler;
    DecodeGate gate;
    std::mt19937_64 random{20};
    std::bernoulli_distribution lost{lossRate};
    std::map<std::uint32_t, std::vector<VideoFragmentPacket>> cache; // the host's last frames
    std::deque<std::pair<std::uint64_t, Bytes>> inFlight;             // arrival time, datagram
    Bytes payload = Bytes(frameBytes);
    std::uint32_t nextFrame = 0;
    std::uint64_t nowNs = 0;
    std::int64_t datagrams = 0, lostDatagrams = 0, decoded = 0, retransmitted = 0;

    Pipeline() {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(random());
    }

    void send(const Bytes& packet, std::uint64_t arrivalNs) {
        Bytes sealed = host.seal(packet);
        ++datagrams;
        if (lost(random)) {
            ++lostDatagrams;
            return;
        }
        inFlight.emplace_back(arrivalNs, std::move(sealed));
    }

    void receive(const Bytes& datagram) {
        auto plain = viewer.open(datagram);
        if (!plain) return;
        Packet packet = Packet::decode(*plain);
        if (const auto* video = packet.as<Packet::Video>())
            gateAll(assembler.add(video->header, video->data, nowNs));
    }

    void gateAll(const std::vector<CompletedFrame>& frames) {
        for (const auto& f : frames) decoded += gate.check(f.header.frameId, f.header.isKeyframe).decode;
    }

    void answer(const std::vector<FrameAssembler::Nack>& nacks) {
        for (const auto& nack : nacks) {
            auto frame = cache.find(nack.frameId);
            if (frame == cache.end()) continue;
            for (const auto& fragment : frame->second) {
                bool wanted = nack.indices.empty() ||
                              std::find(nack.indices.begin(), nack.indices.end(), fragment.index) != nack.indices.end();
                if (!wanted) continue;
                ++retransmitted;
                send(fragment.packet, nowNs + rttNs);
            }
        }
    }

    // One frame interval: the host sends a frame (its datagrams arrive half a round trip
    // later), the viewer takes in what has arrived and polls every 4 ms.
    void frameInterval() {
        const std::uint32_t id = nextFrame++;
        auto packets = packetizeVideoFrame(id, VideoCodec::hevc, id % keyframeInterval == 0, fecGroup, nowNs, nowNs,
                                           nowNs, payload);
        for (const auto& p : packets) send(p.packet, nowNs + rttNs / 2);
        cache[id] = std::move(packets);
        while (cache.size() > hostCacheFrames) cache.erase(cache.begin());

        const std::uint64_t end = nowNs + frameIntervalNs;
        for (std::uint64_t t = nowNs; t < end; t += pollIntervalNs) {
            nowNs = t;
            while (!inFlight.empty() && inFlight.front().first <= nowNs) {
                receive(inFlight.front().second);
                inFlight.pop_front();
            }
            auto poll = assembler.poll(nowNs, rttNs);
            gateAll(poll.deliver);
            answer(poll.nacks);
        }
        nowNs = end;
    }
};

void VideoPipeline20Mbps60fps5PercentLoss(benchmark::State& state) {
    Pipeline p;
    std::int64_t seconds = 0;
    for (auto _ : state) {
        for (int i = 0; i < fps; ++i) p.frameInterval();
        ++seconds;
    }
    const double s = static_cast<double>(seconds);
    state.counters["frames_decoded_per_s"] = static_cast<double>(p.decoded) / s;
    state.counters["datagrams_per_s"] = static_cast<double>(p.datagrams) / s;
    state.counters["lost_pct"] = 100.0 * static_cast<double>(p.lostDatagrams) / static_cast<double>(p.datagrams);
    state.counters["resent_per_s"] = static_cast<double>(p.retransmitted) / s;
    state.counters["fec_per_s"] = static_cast<double>(p.assembler.recoveredByFEC()) / s;
    state.counters["gave_up"] = static_cast<double>(p.assembler.gaveUp());
    state.SetLabel("time per iteration = CPU time per second of video");
}

// The viewer's reassembly alone: every fragment of a frame (1,100-byte chunks, parity per 8)
// through add, with one data fragment of each group lost and rebuilt from parity, and a poll per
// frame. Figures are MB/s of frame payload.
void FrameAssemblerAdd(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Bytes payload(bytes);
    std::mt19937_64 random(3);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    std::vector<std::vector<Packet::Video>> frames;
    for (std::uint32_t id = 0; id < 64; ++id) {
        std::vector<Packet::Video> fragments;
        for (const auto& p : packetizeVideoFrame(id, VideoCodec::hevc, id == 0, fecGroup, 1, 2, 3, payload)) {
            Packet packet = Packet::decode(p.packet);
            const auto& video = *packet.as<Packet::Video>();
            if (video.header.isParity() || p.index % fecGroup != 3) fragments.push_back(video);
        }
        frames.push_back(std::move(fragments));
    }
    FrameAssembler assembler;
    std::uint32_t id = 0;
    std::uint64_t nowNs = 0;
    std::int64_t delivered = 0;
    for (auto _ : state) {
        for (const auto& fragment : frames[id % frames.size()]) {
            VideoFragmentHeader header = fragment.header;
            header.frameId = id;
            delivered += static_cast<std::int64_t>(assembler.add(header, fragment.data, nowNs).size());
        }
        delivered += static_cast<std::int64_t>(assembler.poll(nowNs, rttNs).deliver.size());
        nowNs += frameIntervalNs;
        ++id;
    }
    if (delivered != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("frames were lost");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(VideoPipeline20Mbps60fps5PercentLoss)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameAssemblerAdd)->ArgName("bytes")->Arg(frameBytes)->Arg(200'000);

BENCHMARK_MAIN();
