// File transfer through two transfer engines joined by an in-memory link (every packet encoded
// and decoded, nothing sealed): the engine's own ceiling, to set beside the same file over a
// whole sealed session. And the same file sealed and carried by a simulated 200 Mbit/s link with
// 1 ms of delay, clean, with 5 % loss and with a quarter of the datagrams held back by 10 ms: the
// throughput in simulated time (the "MB/s" column; the time column is the simulation's cost).
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Fixtures/SealedTransferLink.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/TransferEngine.hpp"

using namespace ov;
namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("ov-bench-transfer-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void fileTransfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    Folder folder;
    auto source = folder.path / "source.bin";
    {
        std::mt19937_64 g(1);
        std::vector<std::uint64_t> words(size / 8);
        for (auto& w : words) w = g();
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
    }

    for (auto _ : state) {
        std::deque<Bytes> toReceiver, toSender;
        TransferEngine sender([&](const Packet& p) { toReceiver.push_back(p.encode()); });
        TransferEngine receiver([&](const Packet& p) { toSender.push_back(p.encode()); });
        bool done = false;
        receiver.onIncomingFile = [&](const std::string& name, std::uint64_t) {
            return TransferEngine::uniqueURL(folder.path / "in", name);
        };
        receiver.onFileReceived = [](const fs::path& file) { fs::remove(file); };
        sender.onFileSent = [&](const std::string&) { done = true; };

        sender.sendFile(source);
        while (!done) {
            if (toReceiver.empty() && toSender.empty()) {
                sender.tick();
                receiver.tick();
            }
            while (!toReceiver.empty()) {
                receiver.handle(Packet::decode(toReceiver.front()));
                toReceiver.pop_front();
            }
            while (!toSender.empty()) {
                sender.handle(Packet::decode(toSender.front()));
                toSender.pop_front();
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

// link: 0 clean, 1 with 5 % loss, 2 with 25 % of the datagrams 10 ms late.
void sealedLinkTransfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(1)) << 20;
    Folder folder;
    auto source = folder.path / "source.bin";
    {
        std::mt19937_64 g(1);
        std::vector<std::uint64_t> words(size / 8);
        for (auto& w : words) w = g();
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
    }
    test::LinkConditions link;
    if (state.range(0) == 1) link.loss = 0.05;
    if (state.range(0) == 2) link.reorder = 0.25;
    double seconds = 0;
    int run = 0;
    for (auto _ : state) {
        link.seed = static_cast<std::uint32_t>(++run);
        auto result = test::runSealedTransfer(source, folder.path / ("in" + std::to_string(run)), link, 600);
        if (!result.completed) state.SkipWithError("the file did not arrive");
        seconds += result.seconds;
        fs::remove_all(folder.path / ("in" + std::to_string(run)));
    }
    state.counters["MB/s"] = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations()) / seconds;
}

// The receiver alone, offered a 1 MiB clipboard text and sent the given number of one-byte
// datagrams at every other offset, each a stretch of its own above the contiguous point: what a
// peer scattering its data costs the receiver (time per iteration = per offer).
void receiveScattered(benchmark::State& state) {
    const auto datagrams = static_cast<std::uint64_t>(state.range(0));
    TransferEngine receiver([](const Packet&) {});
    std::uint32_t id = 1;
    for (auto _ : state) {
        receiver.handle(Packet::TransferStart{id, TransferKind::clipboardText, TransferEngine::maxClipboardBytes, ""});
        for (std::uint64_t k = 0; k < datagrams; ++k) receiver.handle(Packet::TransferData{id, 1 + 2 * k, Bytes{'x'}});
        receiver.reset();
        ++id;
    }
}

// A clipboard text of maxClipboardBytes: English (0), English with accented letters, CJK and
// emoji (1), or that with a stray byte after every 1000 (2), as a sender that does not check it may
// send.
Bytes clipboardText(std::int64_t kind) {
    const std::string_view words = kind == 0 ? std::string_view("the quick brown fox jumps over the lazy dog. ")
                                             : std::string_view("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 fox, ");
    Bytes text;
    text.reserve(TransferEngine::maxClipboardBytes);
    while (text.size() < TransferEngine::maxClipboardBytes) {
        if (kind == 2 && text.size() % 1000 < words.size()) text.push_back(0xFF);
        text.insert(text.end(), words.begin(), words.end());
    }
    text.resize(TransferEngine::maxClipboardBytes);
    return text;
}

// Reading a received clipboard text leniently (time per text).
void decodeClipboardText(benchmark::State& state) {
    const Bytes text = clipboardText(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Text::decodeLenient(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The receiver alone, sent a whole clipboard text in order, chunk by chunk (time per text).
void receiveClipboardText(benchmark::State& state) {
    const Bytes text = clipboardText(state.range(0));
    TransferEngine receiver([](const Packet&) {});
    std::size_t received = 0;
    receiver.onClipboardText = [&](const std::string& t) { received = t.size(); };
    std::uint32_t id = 1;
    for (auto _ : state) {
        receiver.handle(Packet::TransferStart{id, TransferKind::clipboardText, text.size(), ""});
        for (std::size_t at = 0; at < text.size(); at += TransferEngine::chunk) {
            auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), at + TransferEngine::chunk));
            receiver.handle(Packet::TransferData{id, at, Bytes(text.begin() + static_cast<std::ptrdiff_t>(at), end)});
        }
        if (received == 0) state.SkipWithError("the text was not received");
        received = 0;
        ++id;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(decodeClipboardText)->ArgName("text")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(receiveClipboardText)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(fileTransfer)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sealedLinkTransfer)->ArgNames({"link", "MiB"})->Args({0, 32})->Args({1, 8})->Args({2, 32})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(receiveScattered)->ArgName("datagrams")->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
