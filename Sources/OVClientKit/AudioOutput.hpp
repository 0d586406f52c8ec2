#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ov {

// Where the viewer's sound goes: a playback stream of interleaved stereo float samples at
// 48 kHz that asks for samples as it plays them. The Linux one is PulseAudioOutput.
class AudioOutput {
public:
    // Fills `frames` frames (2 x frames floats) and returns how many were sound; the output
    // plays the rest as silence. Called on the output's own thread.
    using Pull = std::function<std::size_t(float* interleaved, std::size_t frames)>;

    virtual ~AudioOutput() = default;
    // Starts playing and pulling; false when the sound server cannot be reached or refuses the
    // stream, and then failure() says why.
    virtual bool start(Pull pull) = 0;
    virtual std::string failure() const { return {}; }
    // Stops playing; no pull runs once it returns. Safe to call twice.
    virtual void stop() = 0;
};

} // namespace ov
