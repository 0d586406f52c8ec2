// The frame assembler fed fragment sequences chosen by the input: genuine fragments of a fixed
// set of frames (any order, duplicates, losses, polls, resets), or made-up headers and bytes.
// It must not crash, must deliver frames in rising id order, must deliver genuine frames
// unchanged, must never hold more than its bounds (made-up headers may claim up to 65,535
// fragments over thousands of ids), and must let go of everything once the stream stops.
#include <cstdlib>
#include <map>

#include "OVCore/FrameAssembler.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/VideoPacketizer.hpp"

using namespace ov;

namespace {

constexpr std::uint32_t poolSize = 16;
constexpr int chunk = 64;

struct Frame {
    Bytes payload;
    std::vector<Packet::Video> fragments;
};

const std::vector<Frame>& pool() {
    static const std::vector<Frame> frames = [] {
        std::vector<Frame> out;
        for (std::uint32_t id = 0; id < poolSize; ++id) {
            Frame f;
            f.payload.resize((id * 731) % 1500);
            for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<std::uint8_t>(i * 31 + id);
            for (const auto& p : packetizeVideoFrame(id, VideoCodec::h264, id % 5 == 0, static_cast<int>(id % 4) * 2,
                                                     id, id, id, f.payload, chunk))
                f.fragments.push_back(*Packet::decode(p.packet).as<Packet::Video>());
            out.push_back(std::move(f));
        }
        return out;
    }();
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool genuine = (data[0] & 1) == 0;
    FrameAssembler assembler;
    std::uint64_t nowNs = 1'000'000;
    std::optional<std::uint32_t> lastId;

    auto check = [&](const std::vector<CompletedFrame>& delivered) {
        if (assembler.pendingFrames() > FrameAssembler::maxPendingFrames) std::abort();
        if (assembler.pendingBytes() > FrameAssembler::maxPendingBytes) std::abort();
        if ((assembler.pendingFrames() == 0) != (assembler.pendingBytes() == 0)) std::abort();
        for (const auto& f : delivered) {
            if (lastId && f.header.frameId <= *lastId) std::abort();
            lastId = f.header.frameId;
            if (genuine && f.payload != pool()[f.header.frameId].payload) std::abort();
        }
    };

    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at], arg = data[at + 1];
        at += 2;
        nowNs += 100'000;
        switch (op % 8) {
        case 6: {
            nowNs += arg * 500'000ull;
            check(assembler.poll(nowNs, (op >> 3) * 1'000'000ull).deliver);
            break;
        }
        case 7:
            if (arg == 0xA5) {
                assembler.reset();
                lastId.reset();
            }
            break;
        default:
            if (genuine) {
                const Frame& frame = pool()[(op >> 3) % poolSize];
                const auto& fragment = frame.fragments[arg % frame.fragments.size()];
                check(assembler.add(fragment.header, fragment.data, nowNs));
            } else {
                if (at + 6 > size) break;
                VideoFragmentHeader h;
                h.frameId = (op >> 3) * 256u + data[at + 3];
                h.isKeyframe = arg & 1;
                // Small frames, or frames claiming nearly the most fragments a header can.
                h.fragCount = static_cast<std::uint16_t>((arg & 0x80) ? 0xFFFF - (arg >> 1 & 0x3F) : 1 + (arg >> 1) % 64);
                h.fecGroup = data[at];
                h.fragIndex = static_cast<std::uint16_t>(data[at + 1] * 257u % (h.fragCount + h.parityCount() + 2u));
                std::size_t length = data[at + 2];
                at += 4;
                length = std::min(length, size - at);
                check(assembler.add(h, ByteView(data + at, length), nowNs));
                at += length;
            }
            break;
        }
    }

    // The stream stops: within a few seconds of polls the assembler holds at most the newest
    // frame, still waiting for its fragments, and asks for nothing whole.
    for (int i = 0; i < 10; ++i) {
        nowNs += 1'000'000'000;
        check(assembler.poll(nowNs, 5'000'000).deliver);
    }
    if (assembler.pendingFrames() > 1 || assembler.missingFrames() != 0) std::abort();
    return 0;
}
