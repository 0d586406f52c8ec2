// Time per frame of the host's video encoder and the viewer's decoder at the host's default
// settings (60 fps, 20 Mbit/s, low-latency rate control, one frame in flight), for x264, x265
// 4:2:0 and x265 4:4:4 at 1920x1080 and 1280x720. Encode time is from encode() to the output
// on the encoder's thread; decode time is decode() until the BGRA picture is out. Two kinds of
// picture: "desktop" (a still screen with a moving bar, what a desktop mostly is) and "scroll"
// (the whole picture moves every frame, the hard case). Figures: median and 95th percentile in
// ms, the frame rate the median allows, and the PSNR of what a decoder gets back (all three
// planes, and luma alone), in dB. "Tune/" compares x264 presets and VBV sizes at 1080p.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "OVClientKit/VideoDecoder.hpp"
#include "OVPlatform/FFmpegHandles.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/Series.hpp"
#include "OVHostKit/HostController.hpp"
#include "OVHostKit/VideoEncoder.hpp"

using namespace ov;

namespace {

enum class Content { desktop, scroll };
constexpr int distinctPictures = 60;

struct Setting {
    const char* name;
    VideoCodec codec;
    bool chroma444;
};
const Setting settings[] = {
    {"x264", VideoCodec::h264, false},
    {"x265_420", VideoCodec::hevc, false},
    {"x265_444", VideoCodec::hevc, true},
};

// A screen-like picture: text-like strokes over a ramp, coloured; "scroll" moves it all up by
// 6 rows a frame, "desktop" only moves a white bar 12 pixels.
PixelBufferRef picture(bool chroma444, int width, int height, int frame, Content content) {
    auto p = PixelBuffer::make(chroma444 ? PixelFormat::nv24 : PixelFormat::nv12, width, height);
    int shift = content == Content::scroll ? frame * 6 : 0;
    int barX = content == Content::desktop ? (frame * 12) % (width - 48) / 2 * 2 : -100;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = p->plane(0) + static_cast<std::ptrdiff_t>(y) * p->stride(0);
        int sy = y + shift;
        for (int x = 0; x < width; ++x) {
            std::uint8_t v = static_cast<std::uint8_t>(80 + x * 100 / width);
            unsigned h = static_cast<unsigned>(x / 7) * 2654435761u ^ static_cast<unsigned>(sy / 14) * 40503u;
            if (sy % 14 < 10 && (h >> 7) % 3 == 0 && ((x + sy) % 5 < 2 || (x * sy) % 7 == 0)) v = 30;
            if (x >= barX && x < barX + 48) v = 235;
            row[x] = v;
        }
    }
    int step = chroma444 ? 1 : 2;
    for (int y = 0; y < p->rows(1); ++y) {
        std::uint8_t* row = p->plane(1) + static_cast<std::ptrdiff_t>(y) * p->stride(1);
        int sy = y * step + shift;
        for (int x = 0; x < width / step; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(100 + (sy % height) * 60 / height);
            row[2 * x + 1] = static_cast<std::uint8_t>(150 - 40 * x * step / width + ((sy / 40) % 2) * 20);
        }
    }
    return p;
}

// One encoder at the host's defaults, with a way to wait for each output.
struct Encoder {
    HostController::Config config;
    VideoEncoder encoder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoEncoder::Output> outputs;
    std::uint64_t lastEncodedNs = 0;

    Encoder(const Setting& s, int w, int h, const VideoEncoder::Tuning& tuning = VideoEncoder::Tuning{})
        : encoder(w, h, s.codec, config.fps, config.bitrateMbps, config.lowLatencyRC, s.chroma444, tuning) {
        encoder.setMaxInFlight(config.maxInFlight);
        encoder.onOutput = [this](const VideoEncoder::Output& o) {
            std::lock_guard guard(mutex);
            outputs.push_back(o);
            changed.notify_all();
        };
    }
    // Encodes and waits; the output, or nothing when the encoder held the frame back.
    std::optional<VideoEncoder::Output> encode(const PixelBufferRef& p) {
        std::unique_lock guard(mutex);
        std::size_t before = outputs.size();
        guard.unlock();
        encoder.encode(p, OVClock::nowNs());
        guard.lock();
        if (!changed.wait_for(guard, std::chrono::seconds(2), [&] { return outputs.size() > before; })) return std::nullopt;
        return outputs.back();
    }
};

// Decodes every output with FFmpeg's own decoder and sums the squared error against the
// picture that went in, per plane kind; PSNR over the whole run.
class Fidelity {
public:
    explicit Fidelity(VideoCodec codec) {
        const AVCodec* found = avcodec_find_decoder(codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        context_.reset(found ? avcodec_alloc_context3(found) : nullptr);
        if (context_) context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (context_ && avcodec_open2(context_.get(), found, nullptr) < 0) context_.reset();
    }
    // The picture that went in as number `index` of `pictures`; the decoder may give it back later.
    void add(const VideoEncoder::Output& out, std::int64_t index, const std::vector<PixelBufferRef>& pictures) {
        if (!context_) return;
        Bytes annexB;
        auto startCode = [&] { annexB.insert(annexB.end(), {0, 0, 0, 1}); };
        for (const auto& set : out.frame.parameterSets) {
            startCode();
            annexB.insert(annexB.end(), set.begin(), set.end());
        }
        const Bytes& sample = out.frame.sample;
        for (std::size_t i = 0; i + 4 <= sample.size();) {
            std::size_t n = (std::size_t(sample[i]) << 24) | (std::size_t(sample[i + 1]) << 16) |
                            (std::size_t(sample[i + 2]) << 8) | sample[i + 3];
            i += 4;
            if (n > sample.size() - i) break;
            startCode();
            annexB.insert(annexB.end(), sample.begin() + static_cast<std::ptrdiff_t>(i),
                          sample.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
        }
        ffmpeg::PacketPtr packet(av_packet_alloc());
        packet->data = annexB.data();
        packet->size = static_cast<int>(annexB.size());
        packet->pts = index;
        if (avcodec_send_packet(context_.get(), packet.get()) < 0) return;
        ffmpeg::FramePtr frame(av_frame_alloc());
        while (avcodec_receive_frame(context_.get(), frame.get()) == 0) {
            auto n = static_cast<std::size_t>(frame->pts) % pictures.size();
            compare(*frame, *pictures[n]);
            ++compared;
        }
    }
    std::size_t compared = 0;
    double psnr() const { return db(lumaError_ + chromaError_, lumaSamples_ + chromaSamples_); }
    double lumaPSNR() const { return db(lumaError_, lumaSamples_); }

private:
    ffmpeg::ContextPtr context_;
    double lumaError_ = 0, chromaError_ = 0, lumaSamples_ = 0, chromaSamples_ = 0;

    static double db(double error, double samples) {
        if (samples == 0) return 0;
        double mse = error / samples;
        return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
    }
    // The decoder gives planar Y, Cb, Cr; the source holds Cb Cr interleaved.
    void compare(const AVFrame& f, const PixelBuffer& p) {
        int w = p.width(), h = p.height();
        if (f.width != w || f.height != h) return;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* a = f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0];
            const std::uint8_t* b = p.plane(0) + static_cast<std::ptrdiff_t>(y) * p.stride(0);
            for (int x = 0; x < w; ++x) lumaError_ += double((a[x] - b[x]) * (a[x] - b[x]));
        }
        lumaSamples_ += double(w) * h;
        int step = p.format() == PixelFormat::nv24 ? 1 : 2;
        int cw = w / step, ch = p.rows(1);
        for (int y = 0; y < ch; ++y) {
            const std::uint8_t* cb = f.data[1] + static_cast<std::ptrdiff_t>(y) * f.linesize[1];
            const std::uint8_t* cr = f.data[2] + static_cast<std::ptrdiff_t>(y) * f.linesize[2];
            const std::uint8_t* s = p.plane(1) + static_cast<std::ptrdiff_t>(y) * p.stride(1);
            for (int x = 0; x < cw; ++x) {
                int d0 = cb[x] - s[2 * x], d1 = cr[x] - s[2 * x + 1];
                chromaError_ += double(d0 * d0 + d1 * d1);
            }
        }
        chromaSamples_ += 2.0 * cw * ch;
    }
};

void report(benchmark::State& state, const Series& series, std::size_t bytes, std::size_t frames) {
    Summary s = const_cast<Series&>(series).summary(false);
    state.counters["p50_ms"] = s.p50;
    state.counters["p95_ms"] = s.p95;
    state.counters["fps_at_p50"] = s.p50 > 0 ? 1000.0 / s.p50 : 0;
    state.counters["kB_per_frame"] = frames ? double(bytes) / double(frames) / 1000.0 : 0;
}

void encode(benchmark::State& state, Setting setting, int width, int height, Content content,
            VideoEncoder::Tuning tuning) {
    Encoder e(setting, width, height, tuning);
    e.encoder.warmUp();
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < distinctPictures; ++i) pictures.push_back(picture(setting.chroma444, width, height, i, content));
    Series times;
    Fidelity fidelity(setting.codec);
    std::size_t bytes = 0, frames = 0;
    int i = 0;
    for (auto _ : state) {
        std::int64_t index = i++;
        auto out = e.encode(pictures[static_cast<std::size_t>(index % distinctPictures)]);
        if (!out) {
            state.SkipWithError("the encoder held a frame back");
            break;
        }
        double ms = double(out->encodedNs - out->captureNs) / 1e6;
        times.add(ms);
        state.SetIterationTime(ms / 1000.0);
        bytes += out->frame.sample.size();
        ++frames;
        fidelity.add(*out, index, pictures);
    }
    state.SetLabel(e.encoder.encoderName());
    report(state, times, bytes, frames);
    state.counters["psnr_dB"] = fidelity.psnr();
    state.counters["psnr_y_dB"] = fidelity.lumaPSNR();
    state.counters["decoded"] = double(fidelity.compared);
}

// outWidth x outHeight: the size pictures come out at (0 x 0: the stream's).
void decode(benchmark::State& state, Setting setting, int width, int height, Content content, int outWidth, int outHeight) {
    std::vector<VideoEncoder::Output> stream;
    {
        Encoder e(setting, width, height);
        for (int i = 0; i < distinctPictures; ++i) {
            if (auto out = e.encode(picture(setting.chroma444, width, height, i, content))) stream.push_back(std::move(*out));
        }
    }
    if (stream.empty() || !stream[0].isKeyframe) {
        state.SkipWithError("no stream to decode");
        return;
    }
    VideoDecoder decoder;
    decoder.setOutputSize(outWidth, outHeight);
    Series times;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& out = stream[i++ % stream.size()];
        std::uint64_t start = OVClock::nowNs();
        bool ok = decoder.decode(out.frame, setting.codec, out.captureNs, [](std::shared_ptr<const DecodedImage> image) {
            benchmark::DoNotOptimize(image);
        });
        std::uint64_t end = OVClock::nowNs();
        if (!ok) {
            state.SkipWithError("decode refused a frame");
            break;
        }
        double ms = double(end - start) / 1e6;
        times.add(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    report(state, times, 0, 0);
}

void registerAll() {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1920, 1080}, {1280, 720}};
    for (const auto& s : settings) {
        for (const auto& size : sizes) {
            for (Content c : {Content::desktop, Content::scroll}) {
                std::string tail = std::string(s.name) + "/" + std::to_string(size.w) + "x" + std::to_string(size.h) + "/" +
                                   (c == Content::desktop ? "desktop" : "scroll");
                benchmark::RegisterBenchmark(("Encode/" + tail).c_str(), encode, s, size.w, size.h, c, VideoEncoder::Tuning{})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(240);
                benchmark::RegisterBenchmark(("Decode/" + tail).c_str(), decode, s, size.w, size.h, c, 0, 0)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(240);
            }
        }
    }
    // Decoding 1080p into a window of another size: the picture comes out scaled to it.
    for (const auto& s : settings) {
        for (const auto& size : {Size{1280, 720}, Size{2560, 1440}}) {
            for (Content c : {Content::desktop, Content::scroll}) {
                std::string name = std::string("Decode/") + s.name + "/1920x1080/" + (c == Content::desktop ? "desktop" : "scroll") +
                                   "/to" + std::to_string(size.w) + "x" + std::to_string(size.h);
                benchmark::RegisterBenchmark(name.c_str(), decode, s, 1920, 1080, c, size.w, size.h)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(240);
            }
        }
    }
    // The x264 choices of the host's defaults side by side at 1080p: preset against the VBV
    // (frames' worth of bits), for the speed (fps_at_p50, p95_ms) and PSNR they give together.
    // crf: x264's constant quality capped by that VBV instead of the average rate (0: off).
    for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
        for (auto [vbv, crf] : {std::pair{1.0, 0.0}, {2.0, 0.0}, {4.0, 0.0}, {2.0, 20.0}, {4.0, 20.0}, {4.0, 23.0}}) {
            for (Content c : {Content::desktop, Content::scroll}) {
                VideoEncoder::Tuning tuning{preset, vbv, crf};
                std::string name = std::string("Tune/x264_") + preset + "_vbv" + std::to_string(static_cast<int>(vbv)) +
                                   (crf > 0 ? "_crf" + std::to_string(static_cast<int>(crf)) : std::string()) +
                                   "/1920x1080/" + (c == Content::desktop ? "desktop" : "scroll");
                benchmark::RegisterBenchmark(name.c_str(), encode, settings[0], 1920, 1080, c, tuning)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(240);
            }
        }
    }
    // The host's preset and VBV with x264's slice threads set, against its own choice (as many as
    // the cores the process may run on): more slices than cores, or fewer.
    for (int threads : {2, 3, 4, 6, 8}) {
        for (Content c : {Content::desktop, Content::scroll}) {
            VideoEncoder::Tuning tuning;
            tuning.x264Threads = threads;
            std::string name = "Tune/x264_ultrafast_vbv4_threads" + std::to_string(threads) + "/1920x1080/" +
                               (c == Content::desktop ? "desktop" : "scroll");
            benchmark::RegisterBenchmark(name.c_str(), encode, settings[0], 1920, 1080, c, tuning)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(240);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
