#pragma once

#include <memory>
#include <string>

#include "OVClientKit/AudioOutput.hpp"

struct pa_stream;

namespace ov {

class PulseAudioConnection;

// A PulseAudio playback stream (also what PipeWire's pulse server offers). The server keeps only
// a short buffer (targetLatencyMs); the bounded queue in front of it is the player's.
class PulseAudioOutput : public AudioOutput {
public:
    static constexpr int targetLatencyMs = 15;
    static constexpr int requestMs = 5;

    // `server` as PulseAudio writes it ("unix:/run/user/1000/pulse/native"); empty means the
    // user's default server.
    explicit PulseAudioOutput(std::string server = {});
    ~PulseAudioOutput() override;

    bool start(Pull pull) override;
    void stop() override;
    // "cannot reach the sound server: Connection refused", ...
    std::string failure() const override { return failure_; }

private:
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);

    std::string reason(const std::string& what) const;

    std::string server_;
    std::string failure_;
    Pull pull_;
    std::unique_ptr<PulseAudioConnection> connection_; // from start() to stop()
};

} // namespace ov
