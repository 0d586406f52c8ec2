#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVClientKit/AudioOutput.hpp"
#include "OVCore/Bytes.hpp"

struct OpusDecoder;

namespace ov {

// Plays the host's sound: each packet is one Opus packet of 20 ms (48 kHz stereo) with the host's
// sequence number, decoded into a queue that the output pulls from at its own pace.
//
// The queue is kept short. Playback starts as soon as targetQueuedMs is queued, and the player
// watches the least sound left queued after each of the output's pulls: when, over a whole
// levelWindowMs of playing, that low point stayed above targetQueuedMs + levelSlackMs, the excess
// is cut from the front of the queue (with a 1 ms cross-fade), so a queue that filled up (a burst
// at the start, a stall) comes back to the target within a second. A packet that arrives while
// more than maxQueuedMs waits is still dropped (overflow): the hard bound on the delay.
//
// Missing sound is made up by the decoder's own concealment, detected two ways:
//   - from the sequence: a packet that follows a gap of up to maxConcealedPackets conceals the
//     packets missing before it (the last from the packet's in-band redundancy when it carries
//     some), so the sound stays continuous;
//   - at the output: when a pull finds the queue empty while packets are due, concealment fills
//     the pull in 5 ms steps; once a packet's 20 ms are made up that packet counts as concealed,
//     and should it still come it is late and dropped. After maxConcealedPackets in a row the
//     player stops and waits for sound again (the host went quiet or the link is down).
// A packet from before the one being played is late; a gap longer than maxConcealedPackets (or a
// sequence far behind, a host that started counting again) starts playback afresh.
//
// play(), stop() and the settings belong to the session's queue; the output pulls on its own
// thread; the counts may be read on any thread.
class AudioPlayer {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int framesPerMs = sampleRate / 1000;
    static constexpr int packetFrames = 960;     // 20 ms, what the host sends
    static constexpr int maxPacketFrames = 1920; // 40 ms, the most one packet may decode to
    static constexpr int concealStepFrames = 240; // 5 ms; concealment comes in steps of 2.5 ms
    static constexpr int crossFadeFrames = 48;   // 1 ms
    static constexpr std::int32_t restartBehind = 50; // packets (1 s) behind: a new count, not late

    struct Counts {
        std::int64_t decoded = 0;     // packets decoded and queued
        std::int64_t concealed = 0;   // packets missing whose 20 ms were made up
        std::int64_t late = 0;        // packets that came after their time was played
        std::int64_t overflow = 0;    // packets dropped because more than maxQueuedMs waited
        std::int64_t undecodable = 0; // packets the decoder refused (empty ones included)
        std::int64_t trimmedFrames = 0; // sound cut to bring the queue back to its target
    };

    // Plays through PulseAudio. Throws OVError::invalid("no Opus decoder").
    AudioPlayer();
    explicit AudioPlayer(std::unique_ptr<AudioOutput> output);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Decodes one packet into the queue (or counts why not). Starts the output with the first
    // packet that decodes; once the output could not start, packets are ignored. Never fails.
    void play(std::uint32_t seq, ByteView packet);
    // Stops the output; later packets are decoded and queued but not heard.
    void stop();

    // Settings, before the first packet.
    double maxQueuedMs = 200;
    double targetQueuedMs = 2.5;
    double levelSlackMs = 2.5;
    double levelWindowMs = 500;
    int maxConcealedPackets = 3;

    Counts counts() const;
    // Frames queued and not yet handed to the output.
    std::int64_t queuedFrames() const;
    // Why the output could not start; empty while it plays or before the first packet.
    const std::string& outputFailure() const { return outputFailure_; }

private:
    struct Free {
        void operator()(OpusDecoder* d) const;
    };
    std::size_t pull(float* interleaved, std::size_t frames);
    // With lock_ held:
    void restartAt(std::uint32_t seq);
    void conceal(int frames, ByteView redundancy);
    bool concealAtOutput();
    std::size_t take(float* interleaved, std::size_t frames);
    void watchLevel(std::size_t pulled);
    std::int64_t framesOfMs(double ms) const { return static_cast<std::int64_t>(ms * framesPerMs); }

    std::unique_ptr<AudioOutput> output_;
    // On the session's queue.
    bool started_ = false;
    std::string outputFailure_;

    // Guards everything below; taken by play() on the session's queue and by the output's thread.
    mutable std::mutex lock_;
    std::unique_ptr<OpusDecoder, Free> decoder_;
    std::vector<float> pcm_;  // one decoded packet, reused
    std::deque<float> queue_; // interleaved L R
    Counts counts_;
    std::optional<std::uint32_t> nextSeq_; // the packet whose sound comes next in the queue
    int concealedOfNext_ = 0;  // frames of nextSeq_'s 20 ms already made up at the output
    int concealedInARow_ = 0;  // frames made up at the output since the last packet
    bool playing_ = false;     // handing sound to the output (not waiting for targetQueuedMs)
    std::int64_t windowFrames_ = 0; // played in this level window
    std::int64_t windowLow_ = 0;    // least queued after a pull in this window
};

} // namespace ov
