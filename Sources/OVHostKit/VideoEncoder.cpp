#include "OVHostKit/VideoEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <libyuv/convert_from_argb.h>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "OVPlatform/FFmpegHandles.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/OVError.hpp"

namespace ov {

namespace {

using ffmpeg::BufferPtr;
using ffmpeg::ContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::ScalerPtr;

// The encoder's threads are called "encoder": its own, and the codec's slice threads, which take
// the name of the thread that opens the codec. A look at the process's threads (top -H, the host
// cost benchmark) then tells compression apart from capture and the network. The opening thread
// gets its own name back.
class EncoderThreadName {
public:
    static constexpr const char* name = "encoder";
    EncoderThreadName() {
        named_ = pthread_getname_np(pthread_self(), saved_, sizeof saved_) == 0;
        if (named_) pthread_setname_np(pthread_self(), name);
    }
    ~EncoderThreadName() {
        if (named_) pthread_setname_np(pthread_self(), saved_);
    }
    EncoderThreadName(const EncoderThreadName&) = delete;
    EncoderThreadName& operator=(const EncoderThreadName&) = delete;

private:
    char saved_[16] = {};
    bool named_ = false;
};

constexpr const char* x265Preset = "ultrafast";
// A keyframe at least every this many seconds of frames.
constexpr std::int64_t keyframeIntervalSeconds = 10;

// NAL unit types that are parameter sets, and those we leave off the wire.
//   H.264: header byte & 0x1F; 7 SPS, 8 PPS, 9 access unit delimiter.
//   HEVC:  (header byte >> 1) & 0x3F; 32 VPS, 33 SPS, 34 PPS, 35 access unit delimiter.
int nalType(VideoCodec codec, std::uint8_t header) {
    return codec == VideoCodec::h264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}
// Rank of a parameter set in the order decoders want them (VPS, SPS, PPS), or -1 for other NALs.
int parameterSetRank(VideoCodec codec, int type) {
    if (codec == VideoCodec::h264) return type == 7 ? 1 : type == 8 ? 2 : -1;
    return type >= 32 && type <= 34 ? type - 32 : -1;
}
bool isAccessUnitDelimiter(VideoCodec codec, int type) { return codec == VideoCodec::h264 ? type == 9 : type == 35; }

// The NAL units of an Annex B byte stream, without start codes or trailing zero bytes.
std::vector<ByteView> annexBUnits(ByteView stream) {
    std::vector<ByteView> units;
    std::size_t n = stream.size();
    auto startCodeAt = [&](std::size_t i) { return i + 2 < n && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1; };
    std::size_t i = 0;
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < n && !startCodeAt(end)) ++end;
        std::size_t last = end;
        while (last > begin && stream[last - 1] == 0) --last;
        if (last > begin) units.push_back(stream.subspan(begin, last - begin));
        i = end;
    }
    return units;
}

void appendLengthPrefixed(Bytes& out, ByteView unit) {
    auto size = static_cast<std::uint32_t>(unit.size());
    std::uint8_t length[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

AVPixelFormat avFormat(PixelFormat f) {
    switch (f) {
    case PixelFormat::nv12: return AV_PIX_FMT_NV12;
    case PixelFormat::nv24: return AV_PIX_FMT_NV24;
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace

// One queued picture. Warm-up frames are not counted in inFlight and deliver nothing.
struct EncodeJob {
    PixelBufferRef picture;
    std::uint64_t captureNs = 0;
    bool forceKeyframe = false;
    bool counted = true;
    bool refinement = false;
    std::promise<void>* done = nullptr;
};

struct VideoEncoder::Session {
    VideoCodec codec = VideoCodec::hevc;
    int width = 0;
    int height = 0;
    std::string name;
    ContextPtr context;
    AVPixelFormat inputFormat = AV_PIX_FMT_NONE; // what the encoder takes in system memory
    BufferPtr hwFrames;                          // VAAPI surfaces, when the encoder is VAAPI
    ScalerPtr scaler;
    AVPixelFormat scalerSource = AV_PIX_FMT_NONE;
    int scalerWidth = 0;
    int scalerHeight = 0;
    FramePtr converted;
    FramePtr wrapped;
    FramePtr uploaded;
    PacketPtr packet;
    std::int64_t nextPts = 0;
    std::map<std::int64_t, std::uint64_t> captureByPts; // capture time beside the encoder
    std::vector<Bytes> lastParameterSets;

    // Guards everything below; taken by encode() callers, the controller and the thread.
    std::mutex lock;
    std::condition_variable changed;
    bool forceKeyframe = true;
    std::int64_t inFlight = 0;   // pictures inside, a refinement pass among them
    bool refining = false;       // a refinement pass is queued or being compressed
    std::int64_t maxInFlight = 1; // the bound on captured pictures inside
    std::int64_t droppedBusy = 0;
    std::deque<EncodeJob> jobs;
    std::function<void(const Output&)> onOutput;
    bool outputSet = false;
    bool invalidated = false; // the encoder is gone: stop at the next job
    bool delivering = false;  // inside onOutput
    bool exited = false;

    void run();
    // Submits one picture; false when the encoder refused it.
    bool submit(const EncodeJob& job);
    std::vector<Output> drain();
    AVFrame* prepare(const PixelBufferRef& picture);
    // The converted frame at the encoder's size and input format, its buffer allocated or made
    // writable again (the encoder may still hold the last one); null when memory runs out.
    AVFrame* writableConverted();
};

namespace {

// Sets one encoder option; an option the encoder refuses is reported and the encoder used anyway.
void setOption(AVCodecContext* context, const char* key, const std::string& value) {
    int status = av_opt_set(context, key, value.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (status < 0) std::printf("  encoder: %s not supported (%d)\n", key, status);
}

struct Attempt {
    const char* encoder;
    bool vaapi;
    bool chroma444;
    bool lowLatency;
};

ContextPtr openEncoder(const Attempt& a, VideoCodec codec, int width, int height, std::int64_t fps,
                       std::int64_t bitsPerSecond, const VideoEncoder::Tuning& tuning, AVBufferRef* vaapiDevice,
                       BufferPtr& hwFrames, AVPixelFormat& inputFormat) {
    const AVCodec* found = avcodec_find_encoder_by_name(a.encoder);
    if (!found) return nullptr;
    ContextPtr c(avcodec_alloc_context3(found));
    if (!c) return nullptr;
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, static_cast<int>(fps)};
    c->framerate = AVRational{static_cast<int>(fps), 1};
    c->gop_size = static_cast<int>(std::min<std::int64_t>(fps * keyframeIntervalSeconds, std::numeric_limits<int>::max()));
    c->max_b_frames = 0;
    c->bit_rate = bitsPerSecond;
    if (a.lowLatency) {
        c->rc_max_rate = bitsPerSecond;
        const double vbvBits = std::max(tuning.vbvFrames, 0.1) * static_cast<double>(bitsPerSecond) / static_cast<double>(fps);
        c->rc_buffer_size = static_cast<int>(std::clamp<double>(vbvBits, 1, std::numeric_limits<int>::max()));
    }
    // What the host's conversions make of the screen's RGB: video range, the BT.601 matrix (the
    // one libyuv converts with). The colours themselves stay the screen's: sRGB, whose primaries
    // are BT.709's, and the transfer BT.709 signals for it.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;

    std::string_view name = a.encoder;
    if (a.vaapi) {
        inputFormat = AV_PIX_FMT_NV12;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        BufferPtr frames(av_hwframe_ctx_alloc(vaapiDevice));
        if (!frames) return nullptr;
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width;
        fc->height = height;
        fc->initial_pool_size = 4;
        if (av_hwframe_ctx_init(frames.get()) < 0) return nullptr;
        c->hw_frames_ctx = av_buffer_ref(frames.get());
        hwFrames = std::move(frames);
        setOption(c.get(), "async_depth", "1");
        setOption(c.get(), "profile", codec == VideoCodec::hevc ? "main" : "high");
        if (a.lowLatency) setOption(c.get(), "rc_mode", "CBR");
    } else if (name == "libx264") {
        inputFormat = AV_PIX_FMT_NV12;
        c->pix_fmt = AV_PIX_FMT_NV12;
        c->thread_count = tuning.x264Threads; // sliced threads under zerolatency: no frame of delay
        setOption(c.get(), "preset", tuning.x264Preset);
        if (tuning.x264CRF > 0 && a.lowLatency) {
            c->bit_rate = 0; // the VBV's rate caps what the quality asks for
            setOption(c.get(), "crf", std::to_string(tuning.x264CRF));
        }
        setOption(c.get(), "tune", "zerolatency");
        setOption(c.get(), "profile", "high");
        setOption(c.get(), "forced-idr", "1");
        setOption(c.get(), "x264-params", "rc-lookahead=0:sync-lookahead=0:bframes=0");
    } else {
        inputFormat = a.chroma444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
        c->pix_fmt = inputFormat;
        // One frame thread (wavefront threads still share each picture); FFmpeg's automatic
        // thread count would turn on frame threads and with them frames of delay.
        setOption(c.get(), "preset", x265Preset);
        setOption(c.get(), "tune", "zerolatency");
        setOption(c.get(), "profile", a.chroma444 ? "main444-8" : "main");
        setOption(c.get(), "forced-idr", "1");
        setOption(c.get(), "x265-params", "log-level=error:info=0:bframes=0:rc-lookahead=0:frame-threads=1:aud=0");
    }
    if (avcodec_open2(c.get(), found, nullptr) < 0) {
        hwFrames.reset();
        return nullptr;
    }
    return c;
}

} // namespace

VideoEncoder::VideoEncoder(std::int64_t width_, std::int64_t height_, VideoCodec codec_, std::int64_t fps, double bitrateMbps,
                           bool lowLatency, bool chroma444, bool announce)
    : VideoEncoder(width_, height_, codec_, fps, bitrateMbps, lowLatency, chroma444, Tuning{}, announce) {}

VideoEncoder::VideoEncoder(std::int64_t width_, std::int64_t height_, VideoCodec codec_, std::int64_t fps, double bitrateMbps,
                           bool lowLatency, bool chroma444, const Tuning& tuning, bool announce)
    : codec(codec_), width(width_), height(height_), session_(std::make_shared<Session>()) {
    ffmpeg::quietLibraries();
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    if (width < 1 || height < 1 || width > int32Max || height > int32Max) throw OVError::invalid("video size");
    if (fps < 1 || fps > int32Max) throw OVError::invalid("frame rate");
    double bitsPerSecond = std::trunc(bitrateMbps * 1'000'000.0);
    if (!std::isfinite(bitsPerSecond) || bitsPerSecond < 1 || bitsPerSecond >= 9.2e18) throw OVError::invalid("bit rate");
    auto bits = static_cast<std::int64_t>(bitsPerSecond);

    EncoderThreadName threadName;
    // 4:4:4 only with HEVC, and only in software: main444 is libx265's.
    bool want444 = chroma444 && codec == VideoCodec::hevc;
    BufferPtr device = want444 ? nullptr : ffmpeg::openVaapiDevice();
    const char* software = codec == VideoCodec::hevc ? "libx265" : "libx264";
    const char* hardware = codec == VideoCodec::hevc ? "hevc_vaapi" : "h264_vaapi";
    std::vector<Attempt> attempts;
    for (bool low : lowLatency ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
        if (device) attempts.push_back({hardware, true, false, low});
        if (want444) attempts.push_back({software, false, true, low});
        attempts.push_back({software, false, false, low});
    }
    Session& s = *session_;
    s.codec = codec;
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    int lastStatus = AVERROR_ENCODER_NOT_FOUND;
    for (const auto& a : attempts) {
        s.context = openEncoder(a, codec, s.width, s.height, fps, bits, tuning, device.get(), s.hwFrames, s.inputFormat);
        if (!s.context) {
            lastStatus = AVERROR_EXTERNAL;
            continue;
        }
        s.name = a.encoder;
        chroma444_ = a.chroma444;
        lowLatencyRC_ = a.lowLatency;
        break;
    }
    if (!s.context) throw OVError::invalid("avcodec_open2 " + std::to_string(lastStatus));
    encoderName_ = s.name;
    s.packet.reset(av_packet_alloc());
    s.converted.reset(av_frame_alloc());
    s.wrapped.reset(av_frame_alloc());
    s.uploaded.reset(av_frame_alloc());
    if (!s.packet || !s.converted || !s.wrapped || !s.uploaded) throw OVError::invalid("avcodec_open2 " + std::to_string(AVERROR(ENOMEM)));

    if (announce)
        std::printf("  encoder: %s %s%s %lldx%lld@%lld %.1f Mbps%s\n", encoderName_.c_str(), std::string(description(codec)).c_str(),
                chroma444_ ? " 4:4:4" : " 4:2:0", static_cast<long long>(width), static_cast<long long>(height),
                static_cast<long long>(fps), bitrateMbps, lowLatencyRC_ ? " low-latency" : "");
    std::fflush(stdout);

    worker_ = std::thread([session = session_] {
        pthread_setname_np(pthread_self(), EncoderThreadName::name);
        session->run();
    });
}

namespace {

// Threads of encoders released while their thread was still busy (from their own output, or while
// an output waits on a lock the releaser holds). Each ends on its own; those that have are joined
// whenever another one arrives and the rest when the process exits, so that no thread is still
// closing its codec while the process tears down around it.
class FinishingThreads {
public:
    static FinishingThreads& shared() {
        static FinishingThreads threads;
        return threads;
    }

    void adopt(std::thread thread, std::function<bool()> finished) {
        std::lock_guard guard(lock_);
        std::erase_if(threads_, [](Entry& e) {
            if (!e.finished()) return false;
            e.thread.join();
            return true;
        });
        threads_.push_back({std::move(thread), std::move(finished)});
    }

    ~FinishingThreads() {
        std::vector<Entry> threads;
        {
            std::lock_guard guard(lock_);
            threads = std::move(threads_);
        }
        for (auto& e : threads) e.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::function<bool()> finished;
    };
    std::mutex lock_; // adopt() may run on any encoder's thread
    std::vector<Entry> threads_;
};

} // namespace

VideoEncoder::~VideoEncoder() {
    std::unique_lock guard(session_->lock);
    session_->invalidated = true;
    session_->changed.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
        // Released from onOutput: the thread finishes that call and ends on its own.
        guard.unlock();
        finishOnItsOwn();
        return;
    }
    // Wait for the picture being compressed, but not for an onOutput that may be waiting on a
    // lock our caller holds: that call ends on its own and the thread with it.
    session_->changed.wait(guard, [&] { return session_->exited || session_->delivering; });
    bool exited = session_->exited;
    guard.unlock();
    if (exited) worker_.join();
    else finishOnItsOwn();
}

void VideoEncoder::finishOnItsOwn() {
    FinishingThreads::shared().adopt(std::move(worker_), [session = session_] {
        std::lock_guard guard(session->lock);
        return session->exited;
    });
}

bool VideoEncoder::encode(PixelBufferRef picture, std::uint64_t captureNs) {
    if (!picture) return false;
    Session& s = *session_;
    std::lock_guard guard(s.lock);
    if (!s.outputSet) {
        s.onOutput = onOutput;
        s.outputSet = true;
    }
    // A refinement pass that has not reached the codec yet gives way to the new picture.
    auto waiting = std::find_if(s.jobs.begin(), s.jobs.end(), [](const EncodeJob& job) { return job.refinement; });
    if (waiting != s.jobs.end()) {
        s.forceKeyframe = s.forceKeyframe || waiting->forceKeyframe;
        s.jobs.erase(waiting);
        --s.inFlight;
        s.refining = false;
    }
    if (s.inFlight - (s.refining ? 1 : 0) >= s.maxInFlight) {
        ++s.droppedBusy;
        return false;
    }
    ++s.inFlight;
    bool force = s.forceKeyframe;
    s.forceKeyframe = false;
    s.jobs.push_back({std::move(picture), captureNs, force, true, false, nullptr});
    s.changed.notify_all();
    return true;
}

bool VideoEncoder::refine(PixelBufferRef picture, std::uint64_t captureNs) {
    if (!picture) return false;
    Session& s = *session_;
    std::lock_guard guard(s.lock);
    if (!s.outputSet) {
        s.onOutput = onOutput;
        s.outputSet = true;
    }
    if (s.inFlight > 0 || !s.jobs.empty()) return false;
    ++s.inFlight;
    s.refining = true;
    bool force = s.forceKeyframe;
    s.forceKeyframe = false;
    s.jobs.push_back({std::move(picture), captureNs, force, true, true, nullptr});
    s.changed.notify_all();
    return true;
}

void VideoEncoder::warmUp() {
    auto blank = PixelBuffer::make(PixelFormat::nv12, static_cast<int>(width), static_cast<int>(height));
    std::fill_n(blank->plane(0), static_cast<std::size_t>(blank->stride(0)) * blank->rows(0), 16);
    std::fill_n(blank->plane(1), static_cast<std::size_t>(blank->stride(1)) * blank->rows(1), 128);
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard guard(session_->lock);
        session_->jobs.push_back({std::move(blank), 0, true, false, false, &done});
        session_->changed.notify_all();
    }
    finished.wait();
}

void VideoEncoder::setForceKeyframe() {
    std::lock_guard guard(session_->lock);
    session_->forceKeyframe = true;
}

std::int64_t VideoEncoder::takeDroppedBusy() {
    std::lock_guard guard(session_->lock);
    return std::exchange(session_->droppedBusy, 0);
}

std::int64_t VideoEncoder::inFlight() const {
    std::lock_guard guard(session_->lock);
    return session_->inFlight;
}

std::int64_t VideoEncoder::maxInFlight() const {
    std::lock_guard guard(session_->lock);
    return session_->maxInFlight;
}

void VideoEncoder::setMaxInFlight(std::int64_t n) {
    std::lock_guard guard(session_->lock);
    session_->maxInFlight = n;
}

bool VideoEncoder::hasRoom() const {
    std::lock_guard guard(session_->lock);
    return session_->inFlight < session_->maxInFlight;
}

void VideoEncoder::Session::run() {
    for (;;) {
        EncodeJob job;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return invalidated || !jobs.empty(); });
            if (invalidated) break;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        bool submitted = submit(job);
        std::vector<Output> outputs = submitted ? drain() : std::vector<Output>{};
        for (auto& output : outputs) output.refinement = job.refinement;
        if (job.done) {
            job.done->set_value();
            continue;
        }
        std::function<void(const Output&)> deliver;
        {
            std::lock_guard guard(lock);
            --inFlight;
            if (job.refinement) refining = false;
            // A forced keyframe that could not be submitted is forced on the next picture.
            if (!submitted) forceKeyframe = forceKeyframe || job.forceKeyframe;
            if (invalidated) break;
            if (outputs.empty() || !onOutput) continue;
            delivering = true;
            deliver = onOutput;
        }
        for (const auto& output : outputs) deliver(output);
        std::lock_guard guard(lock);
        delivering = false;
        changed.notify_all();
    }
    // Release the codec on this thread, then say so.
    context.reset();
    hwFrames.reset();
    std::lock_guard guard(lock);
    exited = true;
    changed.notify_all();
}

AVFrame* VideoEncoder::Session::writableConverted() {
    AVFrame* f = converted.get();
    if (!f->buf[0]) {
        f->format = inputFormat;
        f->width = width;
        f->height = height;
        if (av_frame_get_buffer(f, 0) < 0) return nullptr;
    } else if (av_frame_make_writable(f) < 0) {
        return nullptr;
    }
    return f;
}

AVFrame* VideoEncoder::Session::prepare(const PixelBufferRef& picture) {
    AVPixelFormat source = avFormat(picture->format());
    bool sameSize = picture->width() == width && picture->height() == height;
    if (sameSize && source == inputFormat) {
        // Zero copy: the frame refers to the picture's planes and keeps the picture alive.
        AVFrame* f = wrapped.get();
        av_frame_unref(f);
        auto* owner = new PixelBufferRef(picture);
        std::size_t bytes = 0;
        for (int p = 0; p < picture->planeCount(); ++p) bytes += static_cast<std::size_t>(picture->stride(p)) * picture->rows(p);
        f->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture->plane(0)), bytes,
                                     [](void* opaque, std::uint8_t*) { delete static_cast<PixelBufferRef*>(opaque); }, owner,
                                     AV_BUFFER_FLAG_READONLY);
        if (!f->buf[0]) {
            delete owner;
            return nullptr;
        }
        for (int p = 0; p < picture->planeCount(); ++p) {
            f->data[p] = const_cast<std::uint8_t*>(picture->plane(p));
            f->linesize[p] = picture->stride(p);
        }
        f->format = source;
        f->width = width;
        f->height = height;
        return f;
    }
    if (sameSize && source == AV_PIX_FMT_BGRA &&
        (inputFormat == AV_PIX_FMT_NV12 || inputFormat == AV_PIX_FMT_YUV420P || inputFormat == AV_PIX_FMT_YUV444P)) {
        // Full-range RGB into video-range BT.601 by libyuv (its "ARGB" is B G R A in memory).
        AVFrame* f = writableConverted();
        if (!f) return nullptr;
        const std::uint8_t* bgra = picture->plane(0);
        const int stride = picture->stride(0);
        int status = -1;
        if (inputFormat == AV_PIX_FMT_NV12)
            status = libyuv::ARGBToNV12(bgra, stride, f->data[0], f->linesize[0], f->data[1], f->linesize[1], width, height);
        else if (inputFormat == AV_PIX_FMT_YUV420P)
            status = libyuv::ARGBToI420(bgra, stride, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                        f->linesize[2], width, height);
        else
            status = libyuv::ARGBToI444(bgra, stride, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                        f->linesize[2], width, height);
        return status == 0 ? f : nullptr;
    }
    if (!scaler || scalerSource != source || scalerWidth != picture->width() || scalerHeight != picture->height()) {
        scaler.reset(sws_getContext(picture->width(), picture->height(), source, width, height, inputFormat, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr));
        if (!scaler) return nullptr;
        if (source == AV_PIX_FMT_BGRA) {
            // Full-range RGB into video-range BT.601, as libyuv converts above.
            const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(scaler.get(), bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
        }
        scalerSource = source;
        scalerWidth = picture->width();
        scalerHeight = picture->height();
    }
    AVFrame* f = writableConverted();
    if (!f) return nullptr;
    const std::uint8_t* planes[2] = {picture->plane(0), picture->planeCount() > 1 ? picture->plane(1) : nullptr};
    int strides[2] = {picture->stride(0), picture->planeCount() > 1 ? picture->stride(1) : 0};
    sws_scale(scaler.get(), planes, strides, 0, picture->height(), f->data, f->linesize);
    return f;
}

bool VideoEncoder::Session::submit(const EncodeJob& job) {
    AVFrame* frame = prepare(job.picture);
    if (!frame) return false;
    if (hwFrames) {
        AVFrame* surface = uploaded.get();
        av_frame_unref(surface);
        if (av_hwframe_get_buffer(hwFrames.get(), surface, 0) < 0 || av_hwframe_transfer_data(surface, frame, 0) < 0) return false;
        frame = surface;
    }
    std::int64_t pts = nextPts++;
    frame->pts = pts;
    frame->pict_type = job.forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (job.counted) captureByPts[pts] = job.captureNs;
    int status = avcodec_send_frame(context.get(), frame);
    if (frame == wrapped.get()) av_frame_unref(frame);
    if (status < 0) {
        captureByPts.erase(pts);
        return false;
    }
    return true;
}

std::vector<VideoEncoder::Output> VideoEncoder::Session::drain() {
    std::vector<Output> outputs;
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
        Output out;
        out.encodedNs = OVClock::nowNs();
        out.isKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        auto at = captureByPts.find(packet->pts);
        bool known = at != captureByPts.end();
        if (known) out.captureNs = at->second;
        captureByPts.erase(captureByPts.begin(), known ? std::next(at) : captureByPts.begin());

        // Annex B in, parameter sets apart and 4-byte length-prefixed NAL units out.
        std::vector<std::pair<int, Bytes>> sets;
        out.frame.sample.reserve(static_cast<std::size_t>(packet->size) + 64);
        for (ByteView unit : annexBUnits(ByteView(packet->data, static_cast<std::size_t>(packet->size)))) {
            int type = nalType(codec, unit[0]);
            int rank = parameterSetRank(codec, type);
            if (rank >= 0) sets.emplace_back(rank, Bytes(unit.begin(), unit.end()));
            else if (!isAccessUnitDelimiter(codec, type)) appendLengthPrefixed(out.frame.sample, unit);
        }
        av_packet_unref(packet.get());
        if (!sets.empty()) {
            std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            lastParameterSets.clear();
            for (auto& [rank, set] : sets) lastParameterSets.push_back(std::move(set));
        }
        if (out.isKeyframe) out.frame.parameterSets = lastParameterSets;
        if (known) outputs.push_back(std::move(out));
    }
    return outputs;
}

} // namespace ov
