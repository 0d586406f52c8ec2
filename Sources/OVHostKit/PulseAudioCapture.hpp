#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OVHostKit/FrameSource.hpp"

struct pa_stream;

namespace ov {

class PulseAudioConnection;

// Records what the system plays: the monitor of the PulseAudio server's default sink (also what
// PipeWire's pulse server offers), 48 kHz stereo float, in runs of about 5 ms, on the loop's own
// thread "capture.audio". The stream stays on that sink's monitor (it is not moved when the
// default sink changes while it runs).
//
// A monitor carries everything the sink plays, this process's own playback included: PulseAudio
// records one sink input or the whole mix, never the mix less one client.
class PulseAudioCapture {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int fragmentMs = 5;

    using Handler = std::function<void(const AudioSampleBuffer&)>;

    // `server` as PulseAudio writes it ("unix:/run/user/1000/pulse/native"); empty means
    // $PULSE_SERVER or the user's default server.
    explicit PulseAudioCapture(std::string server = {});
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // Starts recording; the handler runs on "capture.audio" for each run of samples. Throws
    // CaptureError with the reason when the server cannot be reached or refuses the stream.
    void start(Handler handler);
    // Stops recording; no handler runs once it returns. Safe to call twice.
    void stop();
    // The source recorded ("<sink>.monitor"), once started.
    const std::string& sourceName() const { return sourceName_; }

private:
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    std::string failure(const std::string& what) const;

    std::string server_;
    std::string sourceName_;
    Handler handler_;
    std::uint64_t nextNs_ = 0; // capture time of the next sample, on "capture.audio"
    std::uint64_t lastNs_ = 0;
    std::unique_ptr<PulseAudioConnection> connection_; // from start() to stop()
};

} // namespace ov
