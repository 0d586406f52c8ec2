// Sealing and opening datagrams on one core, next to bare OpenSSL EVP ChaCha20-Poly1305 calls on
// the same buffers, so that the channel's own cost (header, counter, replay window, locks, result
// buffer) shows as the difference between the two. The baseline calls libcrypto directly, not the
// system's Crypto wrapper, so that the wrapper's cost counts as the channel's.
//
// Run pinned to one core, for example: taskset -c 9 build/SecureChannelBench --benchmark_repetitions=5
#include <ctime>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "OVCore/SecureChannel.hpp"

using namespace ov;

namespace {

// About one full video fragment (4-byte packet header, 35-byte fragment header, up to 1,100
// bytes of frame data), and a small packet (input events, acknowledgements).
constexpr std::size_t videoDatagram = 1135;
constexpr std::size_t smallDatagram = 64;
constexpr std::size_t tagSize = 16;
constexpr std::size_t headerSize = SecureChannel::headerSize;

crypto::Key32 key(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}

void writeCounter(std::uint8_t* at, std::uint64_t counter) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The bare cipher as a careful caller would drive it: contexts keyed once, then per datagram a
// nonce, the 12-byte header as associated data, the body and the tag, into buffers kept by the caller.
class RawEvp {
public:
    explicit RawEvp(const crypto::Key32& k)
        : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), encrypt_(EVP_CIPHER_CTX_new()),
          decrypt_(EVP_CIPHER_CTX_new()) {
        if (!cipher_ || !encrypt_ || !decrypt_ ||
            EVP_EncryptInit_ex(encrypt_.get(), cipher_.get(), nullptr, k.data(), nullptr) != 1 ||
            EVP_DecryptInit_ex(decrypt_.get(), cipher_.get(), nullptr, k.data(), nullptr) != 1)
            throw std::runtime_error("EVP setup");
    }

    // `datagram`: header (counter filled in here), body and tag.
    void seal(std::uint64_t counter, const std::uint8_t* plaintext, std::size_t n, std::uint8_t* datagram) {
        std::uint8_t nonce[12] = {};
        writeCounter(nonce + 4, counter);
        datagram[0] = 0x4F;
        datagram[1] = 0x56;
        datagram[2] = 0x01;
        datagram[3] = 0x22;
        writeCounter(datagram + 4, counter);
        EVP_CIPHER_CTX* c = encrypt_.get();
        int length = 0;
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(c, nullptr, &length, datagram, static_cast<int>(headerSize));
        EVP_EncryptUpdate(c, datagram + headerSize, &length, plaintext, static_cast<int>(n));
        EVP_EncryptFinal_ex(c, datagram + headerSize + length, &length);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, tagSize, datagram + headerSize + n);
    }

    bool open(const std::uint8_t* datagram, std::size_t size, std::uint8_t* plaintext) {
        std::uint64_t counter = 0;
        for (int i = 0; i < 8; ++i) counter = (counter << 8) | datagram[4 + i];
        std::uint8_t nonce[12] = {};
        writeCounter(nonce + 4, counter);
        const std::size_t n = size - headerSize - tagSize;
        EVP_CIPHER_CTX* c = decrypt_.get();
        int length = 0;
        return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, tagSize,
                                   const_cast<std::uint8_t*>(datagram + size - tagSize)) == 1 &&
               EVP_DecryptUpdate(c, nullptr, &length, datagram, static_cast<int>(headerSize)) == 1 &&
               EVP_DecryptUpdate(c, plaintext, &length, datagram + headerSize, static_cast<int>(n)) == 1 &&
               EVP_DecryptFinal_ex(c, plaintext + length, &length) == 1;
    }

private:
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> encrypt_, decrypt_;
};

std::uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Each contender runs a block of datagrams in turn inside the same loop, each block timed in this
// thread's CPU time, so that a busy machine slows all alike. Figures: CPU ns per datagram of the
// bare cipher (raw), of the channel's allocating calls (alloc) and of its calls into buffers the
// caller reuses (reuse, the hot path), and each channel figure as a multiple of the bare cipher's.
constexpr int block = 256;

struct Tally {
    std::uint64_t rawNs = 0, allocNs = 0, reuseNs = 0;
    std::int64_t count = 0;

    template <typename Raw, typename Alloc, typename Reuse>
    void round(Raw&& raw, Alloc&& alloc, Reuse&& reuse) {
        std::uint64_t t0 = threadCpuNs();
        for (int i = 0; i < block; ++i) raw(i);
        std::uint64_t t1 = threadCpuNs();
        for (int i = 0; i < block; ++i) alloc(i);
        std::uint64_t t2 = threadCpuNs();
        for (int i = 0; i < block; ++i) reuse(i);
        std::uint64_t t3 = threadCpuNs();
        rawNs += t1 - t0;
        allocNs += t2 - t1;
        reuseNs += t3 - t2;
        count += block;
    }

    void report(benchmark::State& state) const {
        const double n = static_cast<double>(count);
        state.counters["raw_ns"] = static_cast<double>(rawNs) / n;
        state.counters["alloc_ns"] = static_cast<double>(allocNs) / n;
        state.counters["reuse_ns"] = static_cast<double>(reuseNs) / n;
        state.counters["alloc_ratio"] = static_cast<double>(allocNs) / static_cast<double>(rawNs);
        state.counters["reuse_ratio"] = static_cast<double>(reuseNs) / static_cast<double>(rawNs);
    }
};

// Seal then open each datagram.
void SealOpen(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    RawEvp raw(key(1));
    SecureChannel sender(key(1), key(2)), receiver(key(2), key(1));
    SecureChannel reuseSender(key(1), key(2)), reuseReceiver(key(2), key(1));
    Bytes plaintext(n, 0x5A), datagram(n + SecureChannel::overhead), out(n);
    std::uint64_t rawCounter = 0;
    Tally tally;
    for (auto _ : state) {
        tally.round(
            [&](int) {
                raw.seal(rawCounter++, plaintext.data(), n, datagram.data());
                if (!raw.open(datagram.data(), datagram.size(), out.data())) state.SkipWithError("raw open");
                benchmark::DoNotOptimize(out.data());
            },
            [&](int) {
                Bytes sealed = sender.seal(plaintext);
                auto opened = receiver.open(sealed);
                if (!opened) state.SkipWithError("channel open");
                benchmark::DoNotOptimize(opened->data());
            },
            [&](int) {
                auto sealed = reuseSender.seal(plaintext, datagram);
                auto opened = reuseReceiver.open(sealed, out);
                if (!opened) state.SkipWithError("channel open");
                benchmark::DoNotOptimize(opened->data());
            });
    }
    tally.report(state);
}

// Seal only.
void Seal(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    RawEvp raw(key(1));
    SecureChannel channel(key(1), key(2)), reuseChannel(key(1), key(2));
    Bytes plaintext(n, 0x5A), datagram(n + SecureChannel::overhead);
    std::uint64_t rawCounter = 0;
    Tally tally;
    for (auto _ : state) {
        tally.round(
            [&](int) {
                raw.seal(rawCounter++, plaintext.data(), n, datagram.data());
                benchmark::DoNotOptimize(datagram.data());
            },
            [&](int) {
                Bytes sealed = channel.seal(plaintext);
                benchmark::DoNotOptimize(sealed.data());
            },
            [&](int) {
                auto sealed = reuseChannel.seal(plaintext, datagram);
                benchmark::DoNotOptimize(sealed.data());
            });
    }
    tally.report(state);
}

// Open only: a block of genuine datagrams, opened by fresh channels each round (made outside the
// timed blocks) so that their windows take the same counters again.
void Open(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    RawEvp raw(key(1));
    SecureChannel sender(key(1), key(2));
    Bytes plaintext(n, 0x5A), out(n);
    std::vector<Bytes> sealed;
    for (int i = 0; i < block; ++i) sealed.push_back(sender.seal(plaintext));
    Tally tally;
    for (auto _ : state) {
        SecureChannel receiver(key(2), key(1)), reuseReceiver(key(2), key(1));
        tally.round(
            [&](int i) {
                if (!raw.open(sealed[i].data(), sealed[i].size(), out.data())) state.SkipWithError("raw open");
                benchmark::DoNotOptimize(out.data());
            },
            [&](int i) {
                auto opened = receiver.open(sealed[i]);
                if (!opened) state.SkipWithError("channel open");
                benchmark::DoNotOptimize(opened->data());
            },
            [&](int i) {
                auto opened = reuseReceiver.open(sealed[i], out);
                if (!opened) state.SkipWithError("channel open");
                benchmark::DoNotOptimize(opened->data());
            });
    }
    tally.report(state);
}

// Replays and short datagrams are refused before any cryptography.
void RefuseReplay(benchmark::State& state) {
    SecureChannel sender(key(1), key(2)), receiver(key(2), key(1));
    Bytes sealed = sender.seal(Bytes(videoDatagram, 0x5A)), out(videoDatagram);
    (void)receiver.open(sealed, out);
    for (auto _ : state) benchmark::DoNotOptimize(receiver.open(sealed, out));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(SealOpen)->Arg(smallDatagram)->Arg(videoDatagram);
BENCHMARK(Seal)->Arg(smallDatagram)->Arg(videoDatagram);
BENCHMARK(Open)->Arg(smallDatagram)->Arg(videoDatagram);
BENCHMARK(RefuseReplay);

BENCHMARK_MAIN();
