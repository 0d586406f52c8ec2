#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/EncodedFrame.hpp"
#include "OVCore/VideoCodec.hpp"

namespace ov {

// One decoded picture in 8-bit B G R A, rows of `stride` bytes (a multiple of 64), maybe scaled
// from the stream's picture of videoWidth x videoHeight.
class DecodedImage {
public:
    DecodedImage(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    // The stream's picture size: its aspect ratio and what input coordinates are relative to.
    int videoWidth() const { return videoWidth_; }
    int videoHeight() const { return videoHeight_; }
    void setVideoSize(int width, int height) {
        videoWidth_ = width;
        videoHeight_ = height;
    }
    int stride() const { return stride_; }
    const std::uint8_t* pixels() const { return pixels_.get(); }
    std::uint8_t* pixels() { return pixels_.get(); }
    std::uint64_t ptsNs = 0; // the presentation time given to decode()

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    int width_;
    int height_;
    int videoWidth_;
    int videoHeight_;
    int stride_;
    std::unique_ptr<std::uint8_t, Free> pixels_;
};

// Turns one compressed frame at a time into a BGRA picture. The decoder is built from the
// parameter sets that travel with keyframes and rebuilt whenever they change (a new screen size
// or codec). It decodes with low delay and slice threads, never frame threads, so each frame in
// gives its picture out during the same call: the first frame out is the first frame in.
// A VAAPI decoder is used when a render node opens, software otherwise.
//
// Not thread-safe: the client session calls it on its queue.
class VideoDecoder {
public:
    // With the picture, or with nothing when the frame did not decode.
    using Completion = std::function<void(std::shared_ptr<const DecodedImage>)>;

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // True when the frame was handed to the decoder; the completion has then run exactly once,
    // before decode() returns. False when it was not (no decoder yet, bad parameter sets, an empty
    // or malformed sample); the completion is then never called.
    bool decode(const EncodedFrame& frame, VideoCodec codec, std::uint64_t ptsNs, const Completion& completion);

    // The coded size of the current stream; 0 x 0 before the first picture.
    int width() const { return width_; }
    int height() const { return height_; }

    // The largest picture, in pixels, whose parameter sets are accepted (8K by default).
    void setMaxPixels(std::int64_t pixels) { maxPixels_ = pixels; }
    // Pictures come out scaled to this size, in the same pass that turns them into BGRA (which
    // costs about the same at any size): the window that shows them then paints them 1:1.
    // 0 x 0, or a side out of 1 ... 8192, gives the stream's own size.
    void setOutputSize(int width, int height);

    struct Session; // the FFmpeg decoder (VideoDecoder.cpp)

private:
    bool rebuild(const std::vector<Bytes>& sets, VideoCodec codec);
    std::shared_ptr<DecodedImage> imageFor(int width, int height);

    std::unique_ptr<Session> session_;
    std::vector<Bytes> currentSets_;
    int width_ = 0;
    int height_ = 0;
    int outputWidth_ = 0;
    int outputHeight_ = 0;
    std::int64_t maxPixels_ = 7680 * 4320;
    Bytes annexB_;                                   // the sample with start codes, reused
    std::vector<std::shared_ptr<DecodedImage>> images_; // recycled once their users let go
};

} // namespace ov
