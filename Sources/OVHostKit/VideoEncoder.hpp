#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "OVCore/EncodedFrame.hpp"
#include "OVCore/VideoCodec.hpp"
#include "OVHostKit/FrameSource.hpp"

namespace ov {

// Turns captured pixel buffers into HEVC or H.264 frames for the wire, tuned for the lowest delay:
// no frame reordering, no lookahead, zero-latency tuning, speed over quality, a VBV of a few frames at
// the bit rate when low-latency rate control is on, a keyframe at least every ten seconds and an
// IDR whenever one is asked for. A VAAPI encoder is used when a render node takes the job, else
// libx265 / libx264; HEVC 4:4:4 is libx265's main444 profile.
//
// encode() only hands the picture to the encoder's own thread, so the capture queue never waits
// for compression. At most maxInFlight pictures are inside the encoder at once; a picture that
// arrives while it is full is dropped and counted, never queued behind an older one. Outputs
// arrive on the encoder's thread.
//
// A refinement pass (refine(): the unchanged picture again, so that it sharpens) only runs on an
// idle encoder and never stands in a captured picture's way: a picture that arrives while the
// pass still waits for the encoder's thread takes its place, and one that arrives while the pass
// is being compressed does not count it against maxInFlight and goes in right after it.
class VideoEncoder {
public:
    struct Output {
        EncodedFrame frame;        // parameter sets apart; the sample as 4-byte length-prefixed NAL units
        bool isKeyframe = false;
        std::uint64_t captureNs = 0; // the capture time given to encode() or refine()
        std::uint64_t encodedNs = 0; // OVClock::nowNs() when the output left the encoder
        bool refinement = false;     // a refinement pass: the picture of the output before it, again
    };

    // How the software encoders trade speed for quality; the defaults are the host's. The codec
    // benchmark compares others.
    struct Tuning {
        std::string x264Preset = defaultX264Preset;
        // The VBV with low-latency rate control, in frames' worth of bits at the bit rate.
        double vbvFrames = defaultVBVFrames;
        // x264's constant quality (CRF) under that VBV in place of the average bit rate; 0: off.
        double x264CRF = 0;
        // x264's slice threads (one slice each); 0: as many as the process may run on at once.
        int x264Threads = 0;
        // At 1080p, 20 Mbit/s and 60 fps on four cores (the codec benchmark's Tune/ figures): a
        // VBV of one frame keeps x264 at 30-36 dB, spending half of each frame's bits; four frames
        // give 5.5-6.5 dB more at the same rate and speed, and the encoder stays one frame in, one
        // out. ultrafast then takes a third less time a frame than superfast (about 11 against
        // 16 ms while scrolling, 60 fps within reach) and still stands 4.5-5 dB above superfast
        // with one frame: 41.5 dB on a desktop, 36 dB scrolling.
        static constexpr const char* defaultX264Preset = "ultrafast";
        static constexpr double defaultVBVFrames = 4;
    };

    // Throws OVError::invalid for arguments no encoder takes, or when no encoder opens. announce:
    // print the line that names the encoder opened (off for a probe).
    VideoEncoder(std::int64_t width, std::int64_t height, VideoCodec codec, std::int64_t fps, double bitrateMbps,
                 bool lowLatency, bool chroma444, const Tuning& tuning, bool announce = true);
    VideoEncoder(std::int64_t width, std::int64_t height, VideoCodec codec, std::int64_t fps, double bitrateMbps,
                 bool lowLatency, bool chroma444, bool announce = true);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const VideoCodec codec;
    const std::int64_t width;
    const std::int64_t height;
    // True only when HEVC 4:4:4 was asked for and the encoder took it.
    bool chroma444() const { return chroma444_; }
    // False when the encoder had to be opened without low-latency rate control.
    bool lowLatencyRC() const { return lowLatencyRC_; }
    // The FFmpeg encoder that runs: "hevc_vaapi", "h264_vaapi", "libx265" or "libx264".
    const std::string& encoderName() const { return encoderName_; }

    // Submits the picture or drops it when maxInFlight pictures are inside already; whether it
    // was submitted. Any thread.
    bool encode(PixelBufferRef picture, std::uint64_t captureNs);
    // Submits a refinement pass of a picture already encoded, captured at captureNs, when nothing
    // is inside the encoder; false (and nothing submitted) otherwise. Any thread.
    bool refine(PixelBufferRef picture, std::uint64_t captureNs);
    // Encodes one throw-away keyframe and waits for it, so that the first real frame does not pay
    // the encoder's start-up. The next real frame is still a keyframe.
    void warmUp();

    // Set once before the first encode(); called on the encoder's thread, without the lock held.
    std::function<void(const Output&)> onOutput;

    // Under the encoder's lock, for the controller.
    void setForceKeyframe();
    std::int64_t takeDroppedBusy();
    std::int64_t inFlight() const;
    std::int64_t maxInFlight() const;
    void setMaxInFlight(std::int64_t n); // once, before the first encode()
    bool hasRoom() const;                // inFlight < maxInFlight

    struct Session; // the codec, its thread's work list and the counters (VideoEncoder.cpp)

private:
    bool chroma444_ = false;
    bool lowLatencyRC_ = false;
    std::string encoderName_;
    // Shared with the encoder's thread, which may outlive this object by the frame it is
    // delivering; it holds the counters, the lock and the codec.
    std::shared_ptr<Session> session_;
    std::thread worker_;
    // Hands a thread that is still busy to the process, which joins it once it has ended.
    void finishOnItsOwn();
};

} // namespace ov
