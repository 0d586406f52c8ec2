// The capture's colour conversion of a whole 1920x1080 screen picture (B G R X bytes, what a
// 24-bit X screen gives) into the nv12 picture the encoder takes, on one core, per frame. The
// picture is screen-like: a grey ramp, text-like strokes and colour.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "OVHostKit/FrameSource.hpp"
#include "OVHostKit/RGBToYUV.hpp"

using namespace ov;

namespace {

constexpr int screenWidth = 1920, screenHeight = 1080;

std::vector<std::uint8_t> screenPicture(int width, int height) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            bool stroke = (x / 3 + y / 7) % 11 == 0;
            p[0] = static_cast<std::uint8_t>(stroke ? 20 : x * 255 / width);
            p[1] = static_cast<std::uint8_t>(stroke ? 20 : y * 255 / height);
            p[2] = static_cast<std::uint8_t>(stroke ? 20 : (x + y) % 256);
            p[3] = 0;
        }
    return bgrx;
}

void CaptureBGRXToNV12_1080p(benchmark::State& state) {
    auto bgrx = screenPicture(screenWidth, screenHeight);
    auto picture = PixelBuffer::make(PixelFormat::nv12, screenWidth, screenHeight);
    for (auto _ : state) {
        bgrxToNV12(bgrx.data(), static_cast<std::size_t>(screenWidth) * 4, *picture, 0, 0, screenWidth, screenHeight);
        benchmark::DoNotOptimize(picture->plane(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(CaptureBGRXToNV12_1080p)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
