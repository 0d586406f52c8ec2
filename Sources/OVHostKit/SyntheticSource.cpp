#include "OVHostKit/SyntheticSource.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "OVCore/OVClock.hpp"

namespace ov {

namespace {

constexpr int barWidth = 48;
constexpr int barStep = 12;           // pixels per frame
constexpr std::uint8_t barLuma = 235; // white
constexpr std::uint8_t barChroma = 128;
constexpr std::size_t poolLimit = 8;  // pictures in use at once (encoder, refinement, delivery)

} // namespace

struct SyntheticSource::Painter {
    int width;
    int height;
    std::int64_t fps;
    bool still;
    Bytes luma;   // width x height, rows of width
    Bytes chroma; // height / 2 rows of width / 2 Cb Cr pairs
    std::vector<std::shared_ptr<PixelBuffer>> pool;
    std::atomic<std::int64_t> frame{0};

    Painter(int w, int h, std::int64_t f, bool s) : width(w), height(h), fps(f), still(s) {
        luma.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                bool stroke = y % 18 <= 11 && (y / 3) % 8 == (x / 2) % 8 && x % 120 < 100;
                luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                    stroke ? 30 : static_cast<std::uint8_t>(80 + x * 100 / width);
            }
        }
        int chromaRows = height / 2, pairs = width / 2;
        chroma.resize(static_cast<std::size_t>(chromaRows) * static_cast<std::size_t>(width));
        for (int k = 0; k < chromaRows; ++k) {
            std::uint8_t* row = chroma.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
            for (int p = 0; p < pairs; ++p) {
                row[2 * p] = static_cast<std::uint8_t>(100 + k * 60 / chromaRows);
                row[2 * p + 1] = static_cast<std::uint8_t>(150 - (40 * p) / pairs);
            }
        }
    }

    // A pooled picture nobody else holds any more, or a new one while the pool has room.
    std::shared_ptr<PixelBuffer> take() {
        for (auto& picture : pool)
            if (picture.use_count() == 1) return picture;
        if (pool.size() >= poolLimit) return nullptr;
        pool.push_back(PixelBuffer::make(PixelFormat::nv12, width, height));
        return pool.back();
    }

    void tick(const Handler& handler) {
        std::int64_t n = frame.load();
        if (still && n % (2 * fps) != 0) {
            frame = n + 1;
            return;
        }
        auto picture = take();
        if (!picture) {
            frame = n + 1;
            return;
        }
        int x0 = static_cast<int>((n * barStep) % std::max(width - barWidth, 2)) / 2 * 2;
        int bar = std::clamp(width - x0, 0, barWidth); // cut at the right edge in narrow frames
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
            std::memcpy(row, luma.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                        static_cast<std::size_t>(width));
            std::memset(row + x0, barLuma, static_cast<std::size_t>(bar));
        }
        for (int k = 0; k < height / 2; ++k) {
            std::uint8_t* row = picture->plane(1) + static_cast<std::ptrdiff_t>(k) * picture->stride(1);
            std::memcpy(row, chroma.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(width),
                        static_cast<std::size_t>(width));
            std::memset(row + x0, barChroma, static_cast<std::size_t>(bar));
        }
        if (handler) handler(picture, OVClock::nowNs());
        frame = n + 1;
    }
};

SyntheticSource::SyntheticSource(int width, int height, std::int64_t fps, bool still)
    : width_(std::max(width, 0) / 2 * 2), height_(std::max(height, 0) / 2 * 2), fps_(std::max<std::int64_t>(fps, 1)),
      still_(still), painter_(std::make_shared<Painter>(width_, height_, fps_, still_)),
      queue_(std::make_unique<SerialQueue>("synthetic")) {}

SyntheticSource::~SyntheticSource() {
    stop();
    queue_.reset();
}

void SyntheticSource::start(Handler handler) {
    // The work holds the painter, not the source, so the source is never released on its own queue.
    std::uint64_t intervalNs = 1'000'000'000ULL / static_cast<std::uint64_t>(fps_);
    std::lock_guard lock(lock_);
    if (stopped_ || timer_.active()) return; // a source runs once
    timer_ = queue_->every(intervalNs, [painter = painter_, handler = std::move(handler)] { painter->tick(handler); }, 0);
}

void SyntheticSource::stop() {
    std::lock_guard lock(lock_);
    stopped_ = true;
    timer_.cancel();
}

void SyntheticSource::tick(const Handler& handler) { painter_->tick(handler); }

std::int64_t SyntheticSource::frame() const { return painter_->frame.load(); }

} // namespace ov
