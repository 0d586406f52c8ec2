// The transfer engine fed random packet sequences, interleaved with ticks, its own sends and
// resets: nothing crashes, nothing is stored outside its folder, and it stays within bounds: at
// most maxIncomingTransfers at once (and as many open files), and once its peer falls silent
// every incoming transfer times out, its partial file removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/TransferEngine.hpp"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// A folder of this run's own, removed at exit.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("ov-fuzz-transfer-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& folder() {
    static const Folder f;
    return f.path;
}

std::size_t entries(const fs::path& path) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path, ec), fs::directory_iterator()));
}

} // namespace

// Input: records of one operation byte and, for packets, a length byte and that many bytes of a
// session packet after the "OV" 1 header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t descriptorsBefore = entries("/proc/self/fd");
    std::uint64_t nowNs = 1'000'000'000;
    std::size_t sent = 0;
    TransferEngine engine([&](const Packet&) { ++sent; });
    engine.clock = [&] { return nowNs; };
    engine.onIncomingFile = [](const std::string& name, std::uint64_t bytes) -> std::optional<fs::path> {
        if (bytes > (1u << 20)) return std::nullopt;
        auto path = TransferEngine::uniqueURL(folder(), name);
        if (path && path->parent_path() != folder()) std::abort();
        return path;
    };
    engine.onFileReceived = [](const fs::path& file) {
        std::error_code ec;
        fs::remove(file, ec);
    };

    ByteReader reader(ByteView(data, size));
    try {
        while (reader.remaining() > 0) {
            std::uint8_t op = reader.u8();
            switch (op % 8) {
            case 0:
                nowNs += 20'000'000ull * (1 + (op >> 3));
                engine.tick();
                break;
            case 1:
                engine.sendClipboard(std::string(op >> 3, 'c') + std::to_string(nowNs));
                break;
            case 2:
                if (op & 0x80) engine.reset();
                break;
            case 3:
                engine.window = static_cast<std::int64_t>(reader.u32()) - 1000;
                break;
            default: {
                Bytes packet{'O', 'V', 1};
                auto body = reader.view(reader.u8());
                packet.insert(packet.end(), body.begin(), body.end());
                try {
                    engine.handle(Packet::decode(packet));
                } catch (const OVError&) {
                }
                if (engine.incomingTransfers() > TransferEngine::maxIncomingTransfers) std::abort();
            }
            }
        }
    } catch (const OVError&) {
    }
    (void)engine.isBusy();
    if (entries("/proc/self/fd") > descriptorsBefore + TransferEngine::maxIncomingTransfers) std::abort();
    nowNs += TransferEngine::receiveSilenceNs + 1;
    engine.tick();
    if (engine.incomingTransfers() != 0 || entries(folder()) != 0) std::abort();
    engine.reset();
    if (sent > 10'000'000) std::abort();
    return 0;
}
