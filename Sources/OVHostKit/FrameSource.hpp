#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "OVCore/Bytes.hpp"

namespace ov {

// The pixel layouts a frame source delivers and the video encoder takes.
//   nv12  8-bit 4:2:0, video range: a luma plane, then one plane of interleaved Cb Cr pairs at
//         half width and half height ("420v").
//   nv24  8-bit 4:4:4, video range: a luma plane, then one plane of interleaved Cb Cr pairs at
//         full size ("444v").
//   bgra  8-bit B G R A in one plane.
enum class PixelFormat : std::uint8_t { nv12, nv24, bgra };

// One captured picture. Sources fill it once and hand it on as a PixelBufferRef, which the
// encoder and the refinement pass may hold at the same time; nobody writes it after that.
// Rows are padded to a multiple of 64 bytes and every plane starts 64-byte aligned, which the
// SIMD code of the encoders and of libswscale likes.
class PixelBuffer {
public:
    static constexpr int rowAlignment = 64;

    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height) {
        return std::shared_ptr<PixelBuffer>(new PixelBuffer(format, width, height));
    }

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 2; }
    int stride(int plane) const { return strides_[plane]; }
    int rows(int plane) const { return rows_[plane]; }
    std::uint8_t* plane(int plane) { return memory_.get() + offsets_[plane]; }
    const std::uint8_t* plane(int plane) const { return memory_.get() + offsets_[plane]; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    PixelBuffer(PixelFormat format, int width, int height)
        : format_(format), width_(std::max(width, 0)), height_(std::max(height, 0)) {
        auto padded = [](std::size_t bytes) { return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment; };
        switch (format_) {
        case PixelFormat::nv12:
            strides_[0] = strides_[1] = static_cast<int>(padded(static_cast<std::size_t>(width_)));
            rows_[0] = height_;
            rows_[1] = (height_ + 1) / 2;
            break;
        case PixelFormat::nv24:
            strides_[0] = static_cast<int>(padded(static_cast<std::size_t>(width_)));
            strides_[1] = static_cast<int>(padded(static_cast<std::size_t>(width_) * 2));
            rows_[0] = rows_[1] = height_;
            break;
        case PixelFormat::bgra:
            strides_[0] = static_cast<int>(padded(static_cast<std::size_t>(width_) * 4));
            rows_[0] = height_;
            break;
        }
        std::size_t total = 0;
        for (int p = 0; p < planeCount(); ++p) {
            offsets_[p] = total;
            total += static_cast<std::size_t>(strides_[p]) * static_cast<std::size_t>(rows_[p]);
        }
        memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(rowAlignment, std::max<std::size_t>(total, rowAlignment))));
        if (!memory_) throw std::bad_alloc();
    }

    PixelFormat format_;
    int width_;
    int height_;
    int strides_[2] = {0, 0};
    int rows_[2] = {0, 0};
    std::size_t offsets_[2] = {0, 0};
    std::unique_ptr<std::uint8_t, Free> memory_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// One run of captured sound as the capture delivers it. The audio encoder takes 48 kHz float
// samples and ignores anything else.
//   interleaved:      buffers[0] holds frame 0 channel 0, frame 0 channel 1, frame 1 channel 0 ...
//   non-interleaved:  buffers[c] holds every frame of channel c.
// Samples are in the machine's byte order.
struct AudioSampleBuffer {
    enum class SampleFormat : std::uint8_t { float32, int16 };

    double sampleRate = 48000;
    SampleFormat format = SampleFormat::float32;
    int channels = 2;
    bool nonInterleaved = false;
    std::int64_t frames = 0;
    // Capture time of the first frame, OVClock nanoseconds (values below 1 count as 0).
    std::int64_t ptsNs = 0;
    std::vector<Bytes> buffers;
};

// What a capture source does: it delivers pictures of one size (even width and height, the same
// for every picture) with their capture times, on a serial queue of its own, from start() until
// stop(). ScreenSource captures the X display or one window, SyntheticSource paints a test picture.
class FrameSource {
public:
    // A picture and its capture time (OVClock nanoseconds). Runs on the source's queue and must
    // return quickly: the source does not queue pictures behind a slow handler.
    using Handler = std::function<void(PixelBufferRef picture, std::uint64_t captureNs)>;

    virtual ~FrameSource() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Starts delivery; returns once it runs. Throws when capture cannot start.
    virtual void start(Handler handler) = 0;
    // Ends delivery and returns at once, from any thread. A picture that is being delivered at
    // that moment may still reach the handler; none after it. A source does not start again.
    virtual void stop() = 0;
};

} // namespace ov
