#include "Fixtures/TestPictures.hpp"

#include <algorithm>
#include <utility>

namespace ov::test {

PixelBufferRef makePicture(PixelFormat format, int width, int height, int frame) {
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

std::vector<VideoEncoder::Output> encodeInTurn(VideoEncoder& encoder, Recorder<VideoEncoder::Output>& outputs,
                                               const std::vector<PixelBufferRef>& pictures, std::uint64_t firstNs) {
    std::size_t before = outputs.size();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        encoder.encode(pictures[i], firstNs + i);
        if (!outputs.waitForCount(before + i + 1, std::chrono::seconds(30))) break;
    }
    auto all = outputs.values();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

} // namespace ov::test
