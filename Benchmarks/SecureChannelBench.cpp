// Sealing and opening full video datagrams on one core, next to the bare AEAD on the same buffers,
// so that the channel's own cost (header, counter, lock, replay window, result buffer) shows as
// the difference between the two.
#include <ctime>

#include <benchmark/benchmark.h>

#include "OVCore/Crypto.hpp"
#include "OVCore/SecureChannel.hpp"

using namespace ov;

namespace {

// About one full video fragment (4-byte packet header, 35-byte fragment header, up to 1,100
// bytes of frame data); the size `openssl speed -evp chacha20-poly1305 -bytes 1135` is run at.
constexpr std::size_t datagramPlaintext = 1135;
constexpr std::size_t openBatch = 4096;

crypto::Key32 key(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}

crypto::ChaCha20Poly1305::Nonce nonceFor(std::uint64_t counter) {
    crypto::ChaCha20Poly1305::Nonce n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return n;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void RawAeadSeal(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    crypto::ChaCha20Poly1305 aead(key(1));
    Bytes plaintext(n, 0x5A), out(n + crypto::ChaCha20Poly1305::tagSize);
    std::uint8_t header[SecureChannel::headerSize] = {0x4F, 0x56, 0x01, 0x22};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        aead.seal(nonceFor(counter++), header, plaintext, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, n);
}

void ChannelSeal(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    SecureChannel channel(key(1), key(2));
    Bytes plaintext(n, 0x5A);
    for (auto _ : state) {
        Bytes sealed = channel.seal(plaintext);
        benchmark::DoNotOptimize(sealed.data());
    }
    report(state, n);
}

void RawAeadOpen(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    crypto::ChaCha20Poly1305 sealer(key(1)), opener(key(1));
    std::uint8_t header[SecureChannel::headerSize] = {0x4F, 0x56, 0x01, 0x22};
    std::vector<Bytes> sealed(openBatch, Bytes(n + crypto::ChaCha20Poly1305::tagSize));
    Bytes plaintext(n, 0x5A), out(n);
    for (std::size_t i = 0; i < openBatch; ++i) sealer.seal(nonceFor(i), header, plaintext, sealed[i]);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!opener.open(nonceFor(i), header, sealed[i], out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % openBatch;
    }
    report(state, n);
}

void ChannelOpen(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    SecureChannel sender(key(1), key(2));
    std::vector<Bytes> sealed;
    for (std::size_t i = 0; i < openBatch; ++i) sealed.push_back(sender.seal(Bytes(n, 0x5A)));
    auto receiver = std::make_unique<SecureChannel>(key(2), key(1));
    std::size_t i = 0;
    for (auto _ : state) {
        auto plain = receiver->open(sealed[i]);
        if (!plain) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain->data());
        if (++i == openBatch) {
            // A fresh window accepts the same counters again.
            state.PauseTiming();
            receiver = std::make_unique<SecureChannel>(key(2), key(1));
            i = 0;
            state.ResumeTiming();
        }
    }
    report(state, n);
}

// Replays and short datagrams are refused before any cryptography.
void ChannelRefuseReplay(benchmark::State& state) {
    SecureChannel sender(key(1), key(2)), receiver(key(2), key(1));
    Bytes sealed = sender.seal(Bytes(datagramPlaintext, 0x5A));
    receiver.open(sealed);
    for (auto _ : state) benchmark::DoNotOptimize(receiver.open(sealed));
    state.SetItemsProcessed(state.iterations());
}

std::uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The channel and the bare AEAD in alternating blocks of the same loop, each block timed in
// this thread's CPU time, so that a busy machine slows both alike. Figures: CPU ns per datagram
// of each, and the channel's overhead in percent of the bare AEAD.
constexpr int block = 256;

void reportPair(benchmark::State& state, std::uint64_t rawNs, std::uint64_t channelNs, std::int64_t count) {
    state.counters["raw_ns"] = static_cast<double>(rawNs) / static_cast<double>(count);
    state.counters["channel_ns"] = static_cast<double>(channelNs) / static_cast<double>(count);
    state.counters["overhead_pct"] = 100.0 * (static_cast<double>(channelNs) / static_cast<double>(rawNs) - 1.0);
    state.counters["channel_MBps"] = static_cast<double>(datagramPlaintext) * static_cast<double>(count) * 1e3 /
                                     static_cast<double>(channelNs);
}

void SealSideBySide(benchmark::State& state) {
    crypto::ChaCha20Poly1305 aead(key(1));
    SecureChannel channel(key(1), key(2));
    Bytes plaintext(datagramPlaintext, 0x5A), out(datagramPlaintext + crypto::ChaCha20Poly1305::tagSize);
    std::uint8_t header[SecureChannel::headerSize] = {0x4F, 0x56, 0x01, 0x22};
    std::uint64_t counter = 0, rawNs = 0, channelNs = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        std::uint64_t t0 = threadCpuNs();
        for (int i = 0; i < block; ++i) {
            aead.seal(nonceFor(counter++), header, plaintext, out);
            benchmark::DoNotOptimize(out.data());
        }
        std::uint64_t t1 = threadCpuNs();
        for (int i = 0; i < block; ++i) {
            Bytes sealed = channel.seal(plaintext);
            benchmark::DoNotOptimize(sealed.data());
        }
        std::uint64_t t2 = threadCpuNs();
        rawNs += t1 - t0;
        channelNs += t2 - t1;
        count += block;
    }
    reportPair(state, rawNs, channelNs, count);
}

void OpenSideBySide(benchmark::State& state) {
    crypto::ChaCha20Poly1305 sealer(key(1)), opener(key(1));
    std::uint8_t header[SecureChannel::headerSize] = {0x4F, 0x56, 0x01, 0x22};
    std::vector<Bytes> raw(block, Bytes(datagramPlaintext + crypto::ChaCha20Poly1305::tagSize));
    Bytes plaintext(datagramPlaintext, 0x5A), out(datagramPlaintext);
    for (int i = 0; i < block; ++i) sealer.seal(nonceFor(static_cast<std::uint64_t>(i)), header, plaintext, raw[i]);
    SecureChannel sender(key(1), key(2));
    std::vector<Bytes> sealed;
    for (int i = 0; i < block; ++i) sealed.push_back(sender.seal(plaintext));
    std::uint64_t rawNs = 0, channelNs = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        SecureChannel receiver(key(2), key(1)); // a fresh window takes the same counters again
        std::uint64_t t0 = threadCpuNs();
        for (int i = 0; i < block; ++i) {
            if (!opener.open(nonceFor(static_cast<std::uint64_t>(i)), header, raw[i], out)) state.SkipWithError("raw");
            benchmark::DoNotOptimize(out.data());
        }
        std::uint64_t t1 = threadCpuNs();
        for (int i = 0; i < block; ++i) {
            auto plain = receiver.open(sealed[i]);
            if (!plain) state.SkipWithError("channel");
            benchmark::DoNotOptimize(plain->data());
        }
        std::uint64_t t2 = threadCpuNs();
        rawNs += t1 - t0;
        channelNs += t2 - t1;
        count += block;
    }
    reportPair(state, rawNs, channelNs, count);
}

} // namespace

BENCHMARK(SealSideBySide);
BENCHMARK(OpenSideBySide);
BENCHMARK(RawAeadSeal)->Arg(datagramPlaintext)->Arg(64);
BENCHMARK(ChannelSeal)->Arg(datagramPlaintext)->Arg(64);
BENCHMARK(RawAeadOpen)->Arg(datagramPlaintext)->Arg(64);
BENCHMARK(ChannelOpen)->Arg(datagramPlaintext)->Arg(64);
BENCHMARK(ChannelRefuseReplay);

BENCHMARK_MAIN();
