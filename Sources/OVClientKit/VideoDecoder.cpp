#include "OVClientKit/VideoDecoder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "OVPlatform/FFmpegHandles.hpp"

namespace ov {

namespace {

using ffmpeg::ContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::ScalerPtr;

constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
constexpr std::size_t lengthFieldBytes = 4;
constexpr std::size_t recycledImages = 4;

// Parameter sets, in the order the encoder sends them:
//   H.264 (NAL type = first byte & 0x1F):          7 SPS, 8 PPS
//   HEVC  (NAL type = (first byte >> 1) & 0x3F):   32 VPS, 33 SPS, 34 PPS
// A set is sound when it is a whole NAL unit of one of these types (forbidden bit clear, HEVC's
// two-byte header present) and each type the codec needs is there.
bool soundParameterSets(const std::vector<Bytes>& sets, VideoCodec codec) {
    bool vps = false, sps = false, pps = false;
    for (const auto& set : sets) {
        if (set.empty() || (set[0] & 0x80)) return false;
        if (codec == VideoCodec::h264) {
            int type = set[0] & 0x1F;
            if (type == 7) sps = true;
            else if (type == 8) pps = true;
            else return false;
        } else {
            if (set.size() < 2) return false;
            int type = (set[0] >> 1) & 0x3F;
            if (type == 32) vps = true;
            else if (type == 33) sps = true;
            else if (type == 34) pps = true;
            else return false;
        }
    }
    return sps && pps && (codec == VideoCodec::h264 || vps);
}

void appendAnnexB(Bytes& out, ByteView unit) {
    out.insert(out.end(), startCode, startCode + sizeof startCode);
    out.insert(out.end(), unit.begin(), unit.end());
}

// 4-byte big-endian length-prefixed NAL units into start codes; false when a length runs past the
// end or a unit is empty.
bool lengthPrefixedToAnnexB(ByteView sample, Bytes& out) {
    out.clear();
    std::size_t at = 0;
    while (at < sample.size()) {
        if (sample.size() - at < lengthFieldBytes) return false;
        std::size_t length = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                             (std::size_t{sample[at + 2]} << 8) | std::size_t{sample[at + 3]};
        at += lengthFieldBytes;
        if (length == 0 || length > sample.size() - at) return false;
        appendAnnexB(out, sample.subspan(at, length));
        at += length;
    }
    return !out.empty();
}

AVPixelFormat pickVaapi(AVCodecContext* context, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    }
    // The stream needs something VAAPI does not do: decode in software instead.
    av_buffer_unref(&context->hw_device_ctx);
    return avcodec_default_get_format(context, offered);
}

// The planar YUV a picture of this format is scaled in, keeping its chroma's resolution; none for
// a format that is converted and scaled in one pass.
AVPixelFormat planarScaledFormat(AVPixelFormat decoded) {
    switch (decoded) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_NV24: return AV_PIX_FMT_YUV444P;
    default: return AV_PIX_FMT_NONE;
    }
}

} // namespace

void DecodedImage::Free::operator()(std::uint8_t* p) const { std::free(p); }

DecodedImage::DecodedImage(int width, int height)
    : width_(width), height_(height), videoWidth_(width), videoHeight_(height), stride_((width * 4 + 63) / 64 * 64) {
    std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height), 64);
    pixels_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes)));
    if (!pixels_) throw std::bad_alloc();
}

struct VideoDecoder::Session {
    ContextPtr context;
    FramePtr frame{av_frame_alloc()};
    FramePtr downloaded{av_frame_alloc()};
    FramePtr converted{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    ScalerPtr scaler;
    struct ScalerKey {
        AVPixelFormat format;
        int width, height, matrix, fullRange, outWidth, outHeight;
        bool operator==(const ScalerKey&) const = default;
    } scalerKey{AV_PIX_FMT_NONE, 0, 0, 0, 0, 0, 0};
    // A picture shown at another size is scaled first in its own YUV (half the bytes of BGRA at
    // 4:2:0, and libswscale's planar scalers are its fast ones), then turned into BGRA 1:1 at
    // the window's size by the converter above. In one pass, libswscale scales and converts
    // through its slow generic path instead: a 1080p picture into a 1280 x 720 window cost more
    // than converting it 1:1.
    ScalerPtr resizer;
    ScalerKey resizerKey{AV_PIX_FMT_NONE, 0, 0, 0, 0, 0, 0};
    FramePtr resized{av_frame_alloc()};
    VideoCodec codec = VideoCodec::hevc;
};

VideoDecoder::VideoDecoder() { ffmpeg::quietLibraries(); }

void VideoDecoder::setOutputSize(int width, int height) {
    constexpr int largestSide = 8192;
    const bool usable = width >= 1 && height >= 1 && width <= largestSide && height <= largestSide;
    outputWidth_ = usable ? width : 0;
    outputHeight_ = usable ? height : 0;
}
VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::rebuild(const std::vector<Bytes>& sets, VideoCodec codec) {
    session_.reset();
    if (!soundParameterSets(sets, codec)) {
        std::printf("decoder: bad parameter sets (%d)\n", AVERROR_INVALIDDATA);
        return false;
    }
    auto session = std::make_unique<Session>();
    session->codec = codec;
    const AVCodec* found = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* raw = found ? avcodec_alloc_context3(found) : nullptr;
    session->context.reset(raw);
    if (!raw || !session->frame || !session->downloaded || !session->converted || !session->resized || !session->packet) {
        std::printf("decoder: session create failed (%d)\n", AVERROR(ENOMEM));
        return false;
    }
    // The parameter sets become the decoder's extradata, in Annex B form.
    Bytes extradata;
    for (const auto& set : sets) appendAnnexB(extradata, set);
    raw->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!raw->extradata) {
        std::printf("decoder: session create failed (%d)\n", AVERROR(ENOMEM));
        return false;
    }
    std::memcpy(raw->extradata, extradata.data(), extradata.size());
    raw->extradata_size = static_cast<int>(extradata.size());
    raw->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads, never frame threads (each frame thread is a frame of delay). FFmpeg 5.1's
    // HEVC decoder can deadlock in its wavefront (WPP) slice threading when the machine is busy
    // (mended upstream in 7.1.1), so HEVC decodes on the calling thread alone.
    raw->thread_type = FF_THREAD_SLICE;
    raw->thread_count = codec == VideoCodec::hevc ? 1 : 0;
    raw->max_pixels = maxPixels_;
    // Parameter sets that do not parse fail the opening instead of being skipped.
    raw->err_recognition = AV_EF_EXPLODE;
    if (auto device = ffmpeg::openVaapiDevice()) {
        raw->hw_device_ctx = device.release();
        raw->get_format = pickVaapi;
    }
    // Opening parses the parameter sets: a failure here is theirs.
    int status = avcodec_open2(raw, found, nullptr);
    if (status < 0) {
        std::printf("decoder: bad parameter sets (%d)\n", status);
        return false;
    }
    raw->err_recognition = 0; // damaged frames are concealed, not refused
    session_ = std::move(session);
    currentSets_ = sets;
    if (raw->width > 0 && raw->height > 0) {
        width_ = raw->width;
        height_ = raw->height;
    }
    return true;
}

std::shared_ptr<DecodedImage> VideoDecoder::imageFor(int width, int height) {
    // A picture only we still hold is free to be written again.
    for (auto& image : images_) {
        if (image.use_count() == 1 && image->width() == width && image->height() == height) return image;
    }
    auto image = std::make_shared<DecodedImage>(width, height);
    auto unused = std::find_if(images_.begin(), images_.end(), [](const auto& i) { return i.use_count() == 1; });
    if (unused != images_.end()) *unused = image;
    else if (images_.size() < recycledImages) images_.push_back(image);
    return image;
}

namespace {

// Scales the decoded picture into the session's resized frame, of scaledFormat at outW x outH.
bool resize(VideoDecoder::Session& s, const AVFrame& picture, AVPixelFormat scaledFormat, int fullRange, int outW, int outH) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    VideoDecoder::Session::ScalerKey key{format, picture.width, picture.height, 0, fullRange, outW, outH};
    if (!s.resizer || !(key == s.resizerKey)) {
        s.resizer.reset(sws_getContext(picture.width, picture.height, format, outW, outH, scaledFormat, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr));
        if (!s.resizer) return false;
        // The samples keep their range: only the converter after it reads them as colours.
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(s.resizer.get(), coefficients, fullRange, coefficients, fullRange, 0, 1 << 16, 1 << 16);
        s.resizerKey = key;
        av_frame_unref(s.resized.get());
    }
    AVFrame* out = s.resized.get();
    if (!out->buf[0]) {
        out->format = scaledFormat;
        out->width = outW;
        out->height = outH;
        if (av_frame_get_buffer(out, 0) < 0) return false;
    }
    const int rows = sws_scale(s.resizer.get(), picture.data, picture.linesize, 0, picture.height, out->data, out->linesize);
    return rows == outH;
}

} // namespace

bool VideoDecoder::decode(const EncodedFrame& frame, VideoCodec codec, std::uint64_t ptsNs, const Completion& completion) {
    if (!frame.parameterSets.empty() && (!session_ || session_->codec != codec || frame.parameterSets != currentSets_)) {
        if (!rebuild(frame.parameterSets, codec)) return false;
    }
    if (!session_ || session_->codec != codec) return false;
    if (frame.sample.empty()) return false;
    if (!lengthPrefixedToAnnexB(frame.sample, annexB_)) return false;
    std::size_t payload = annexB_.size();
    annexB_.resize(payload + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    Session& s = *session_;
    AVPacket* packet = s.packet.get();
    packet->data = annexB_.data();
    packet->size = static_cast<int>(payload);
    packet->pts = static_cast<std::int64_t>(ptsNs & 0x7FFF'FFFF'FFFF'FFFF);
    int status = avcodec_send_packet(s.context.get(), packet);
    packet->data = nullptr;
    packet->size = 0;
    if (status < 0) return false;

    AVFrame* decoded = s.frame.get();
    if (avcodec_receive_frame(s.context.get(), decoded) != 0) {
        completion(nullptr);
        return true;
    }
    AVFrame* picture = decoded;
    // A picture that cannot be made ready is let go: the completion gets nothing.
    auto drop = [&] {
        av_frame_unref(decoded);
        if (picture != decoded) av_frame_unref(picture);
        completion(nullptr);
        return true;
    };
    if (decoded->format == AV_PIX_FMT_VAAPI) {
        av_frame_unref(s.downloaded.get());
        if (av_hwframe_transfer_data(s.downloaded.get(), decoded, 0) < 0) return drop();
        s.downloaded->color_range = decoded->color_range;
        s.downloaded->colorspace = decoded->colorspace;
        picture = s.downloaded.get();
    }
    const int w = picture->width, h = picture->height;
    int matrix = picture->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    int fullRange = picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const int outW = outputWidth_ > 0 ? outputWidth_ : w, outH = outputHeight_ > 0 ? outputHeight_ : h;
    const AVPixelFormat scaledFormat = planarScaledFormat(static_cast<AVPixelFormat>(picture->format));
    const AVFrame* source = picture; // what the converter turns into BGRA, 1:1 when it can
    if ((outW != w || outH != h) && scaledFormat != AV_PIX_FMT_NONE) {
        if (!resize(s, *picture, scaledFormat, fullRange, outW, outH)) return drop();
        source = s.resized.get();
    }
    const auto format = static_cast<AVPixelFormat>(source->format);
    Session::ScalerKey key{format, source->width, source->height, matrix, fullRange, outW, outH};
    if (!s.scaler || !(key == s.scalerKey)) {
        // Sliced over threads: 4:4:4 has no fast path in libswscale and takes ~13 ms at 1080p on one.
        s.scaler.reset(sws_alloc_context());
        SwsContext* c = s.scaler.get();
        bool made = c && av_opt_set_int(c, "srcw", source->width, 0) >= 0 && av_opt_set_int(c, "srch", source->height, 0) >= 0 &&
                    av_opt_set_int(c, "src_format", format, 0) >= 0 && av_opt_set_int(c, "dstw", outW, 0) >= 0 &&
                    av_opt_set_int(c, "dsth", outH, 0) >= 0 && av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
                    av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) >= 0 && av_opt_set_int(c, "threads", 0, 0) >= 0 &&
                    sws_init_context(c, nullptr, nullptr) >= 0;
        if (!made) {
            s.scaler.reset();
            return drop();
        }
        // Video-range (or full-range) YUV of the stream's matrix into full-range RGB.
        const int* coefficients = sws_getCoefficients(matrix);
        sws_setColorspaceDetails(c, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
        s.scalerKey = key;
    }

    auto image = imageFor(outW, outH);
    image->setVideoSize(w, h);
    AVFrame* out = s.converted.get();
    av_frame_unref(out);
    out->format = AV_PIX_FMT_BGRA;
    out->width = outW;
    out->height = outH;
    out->data[0] = image->pixels();
    out->linesize[0] = image->stride();
    // The frame only borrows the image's memory.
    out->buf[0] = av_buffer_create(image->pixels(), static_cast<std::size_t>(image->stride()) * static_cast<std::size_t>(outH),
                                   [](void*, std::uint8_t*) {}, nullptr, 0);
    bool converted = out->buf[0] && sws_scale_frame(s.scaler.get(), out, source) >= 0;
    av_frame_unref(out);
    if (!converted) return drop();
    image->ptsNs = ptsNs;
    width_ = w;
    height_ = h;
    av_frame_unref(decoded);
    if (picture != decoded) av_frame_unref(picture);
    completion(std::move(image));
    return true;
}

} // namespace ov
