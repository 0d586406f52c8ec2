#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "OVHostKit/FrameSource.hpp"
#include "OVHostKit/VideoEncoder.hpp"

namespace ov::test {

// A screen-like picture: a grey ramp with a field of dark strokes, a white bar that moves 12
// pixels per frame, and colour. In nv24 the right half carries colour that changes from one pixel
// to the next (what 4:2:0 cannot keep); elsewhere colour changes smoothly.
inline PixelBufferRef makePicture(PixelFormat format, int width, int height, int frame) {
    auto picture = PixelBuffer::make(format, width, height);
    int barX = (frame * 12) % std::max(width - 48, 2) / 2 * 2;
    auto lumaAt = [&](int x, int y) -> std::uint8_t {
        if (x >= barX && x < barX + 48) return 235;
        if (y % 18 <= 11 && (y / 3) % 8 == (x / 2) % 8 && x % 120 < 100) return 30;
        return static_cast<std::uint8_t>(80 + x * 100 / width);
    };
    auto chromaAt = [&](int x, int y, bool fine) -> std::pair<std::uint8_t, std::uint8_t> {
        if (x >= barX && x < barX + 48) return {128, 128};
        if (fine && x >= width / 2) return {static_cast<std::uint8_t>(x % 2 ? 80 : 176), static_cast<std::uint8_t>(y % 2 ? 176 : 80)};
        return {static_cast<std::uint8_t>(100 + y * 60 / height), static_cast<std::uint8_t>(150 - 40 * x / width)};
    };
    if (format == PixelFormat::bgra) {
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
            for (int x = 0; x < width; ++x) {
                std::uint8_t l = lumaAt(x, y);
                row[4 * x + 0] = static_cast<std::uint8_t>(l * 3 / 4 + x * 60 / width);
                row[4 * x + 1] = l;
                row[4 * x + 2] = static_cast<std::uint8_t>(l * 3 / 4 + y * 60 / height);
                row[4 * x + 3] = 255;
            }
        }
        return picture;
    }
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
        for (int x = 0; x < width; ++x) row[x] = lumaAt(x, y);
    }
    bool full = format == PixelFormat::nv24;
    int step = full ? 1 : 2;
    for (int y = 0; y < picture->rows(1); ++y) {
        std::uint8_t* row = picture->plane(1) + static_cast<std::ptrdiff_t>(y) * picture->stride(1);
        for (int x = 0; x < width / step; ++x) {
            auto [cb, cr] = chromaAt(x * step, y * step, full);
            row[2 * x] = cb;
            row[2 * x + 1] = cr;
        }
    }
    return picture;
}

// Collects an encoder's outputs; the test thread waits for them.
class OutputCollector {
public:
    void add(const VideoEncoder::Output& output) {
        std::lock_guard guard(mutex_);
        outputs_.push_back(output);
        changed_.notify_all();
    }
    // False when fewer than n outputs came within the (generous) limit.
    bool waitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return outputs_.size() >= n; });
    }
    std::vector<VideoEncoder::Output> outputs() {
        std::lock_guard guard(mutex_);
        return outputs_;
    }
    std::size_t count() {
        std::lock_guard guard(mutex_);
        return outputs_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoEncoder::Output> outputs_;
};

// Encodes the pictures one after the other, each once the previous one came out.
inline std::vector<VideoEncoder::Output> encodeInTurn(VideoEncoder& encoder, OutputCollector& collector,
                                                      const std::vector<PixelBufferRef>& pictures, std::uint64_t firstNs = 1000) {
    std::size_t before = collector.count();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        encoder.encode(pictures[i], firstNs + i);
        if (!collector.waitFor(before + i + 1)) break;
    }
    auto all = collector.outputs();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

} // namespace ov::test
