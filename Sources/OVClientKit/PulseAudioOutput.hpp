#pragma once

#include <memory>
#include <string>

#include "OVClientKit/AudioOutput.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace ov {

// A PulseAudio playback stream (also what PipeWire's pulse server offers). The server keeps only
// a short buffer (targetLatencyMs); the bounded queue in front of it is the player's.
class PulseAudioOutput : public AudioOutput {
public:
    static constexpr int targetLatencyMs = 20;
    static constexpr int requestMs = 5;

    // `server` as PulseAudio writes it ("unix:/run/user/1000/pulse/native"); empty means the
    // user's default server.
    explicit PulseAudioOutput(std::string server = {});
    ~PulseAudioOutput() override;

    bool start(Pull pull) override;
    void stop() override;

private:
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);

    struct Free {
        void operator()(pa_threaded_mainloop* p) const;
        void operator()(pa_context* p) const;
        void operator()(pa_stream* p) const;
    };

    std::string server_;
    Pull pull_;
    // Torn down by stop() in the order PulseAudio needs: stream, context, then the loop's thread.
    std::unique_ptr<pa_threaded_mainloop, Free> loop_;
    std::unique_ptr<pa_context, Free> context_;
    std::unique_ptr<pa_stream, Free> stream_;
    bool running_ = false;
};

} // namespace ov
