#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/VideoFragmentHeader.hpp"

namespace ov {

// One rebuilt frame: the header of its first fragment (everything but fragIndex is the same in
// every fragment) and the data fragments joined in index order.
struct CompletedFrame {
    VideoFragmentHeader header;
    Bytes payload;
    std::uint64_t completedNs = 0; // when the last missing data fragment arrived or was rebuilt

    friend bool operator==(const CompletedFrame&, const CompletedFrame&) = default;
};

// The viewer's side of the video path. Collects the fragments of each frame, rebuilds one lost
// data fragment per parity group, delivers whole frames strictly in frame-id order, says which
// fragments and frames to ask for again (NACKs), gives up on a frame that stalls the stream,
// skips forward to the newest complete keyframe and says when a keyframe is needed.
//
// Two phases: waiting for a keyframe (at start, after a give-up and after reset: only keyframes
// are kept and asked for) and streaming from nextExpected on. Frame ids compare as plain
// unsigned numbers. Owned by one session and used only on its queue; no lock.
class FrameAssembler {
public:
    static constexpr std::uint64_t nackSilenceNs = 6'000'000;   // before the newest frame is NACKed
    static constexpr std::uint64_t minRetryIntervalNs = 8'000'000;
    static constexpr std::uint64_t stallBaseNs = 30'000'000;
    static constexpr std::uint64_t minStallLimitNs = 60'000'000;
    static constexpr std::size_t maxIndicesPerNack = 400;
    static constexpr std::uint32_t wholeFrameNackWindow = 120; // ids per poll

    // One NACK: the missing data indices of a frame, ascending; empty asks for the whole frame.
    struct Nack {
        std::uint32_t frameId = 0;
        std::vector<std::uint16_t> indices;
        friend bool operator==(const Nack&, const Nack&) = default;
    };

    struct Poll {
        std::vector<CompletedFrame> deliver; // in id order
        std::vector<Nack> nacks;             // partial NACKs first, then whole frames ascending
        bool needKeyframe = false;
    };

    // Stores one fragment and returns the frames that became deliverable, in id order. Late,
    // inconsistent and duplicate fragments are ignored.
    std::vector<CompletedFrame> add(const VideoFragmentHeader& header, ByteView fragment,
                                    std::uint64_t nowNs);
    // Called on the session's timer: deliverable frames, NACKs due now and the keyframe need.
    Poll poll(std::uint64_t nowNs, std::uint64_t rttNs);
    // Starts over as if new, waiting for a keyframe of any id; for a new handshake, whose host
    // may have restarted its frame ids from 0. The counters and maxNacksPerFrame are kept.
    void reset();

    std::int64_t recoveredByFEC() const { return recoveredByFEC_; }
    std::int64_t nacksSent() const { return nacksSent_; }
    std::int64_t framesSkipped() const { return framesSkipped_; }
    std::int64_t gaveUp() const { return gaveUp_; }
    std::int64_t maxNacksPerFrame() const { return maxNacksPerFrame_; }
    void setMaxNacksPerFrame(std::int64_t n) { maxNacksPerFrame_ = n; }

    // Frames held (being assembled or complete and waiting) and absent ids being asked for.
    std::size_t pendingFrames() const { return pending_.size(); }
    std::size_t missingFrames() const { return missing_.size(); }

private:
    struct Pending {
        VideoFragmentHeader header;               // of the first fragment that arrived
        std::vector<std::optional<Bytes>> parts;  // one slot per data fragment
        std::map<std::int64_t, Bytes> parity;     // by group index
        std::int64_t received = 0;                // filled slots, received or rebuilt
        std::uint64_t firstSeenNs = 0;
        std::uint64_t lastSeenNs = 0;
        std::uint64_t lastNackNs = 0;
        std::int64_t nackCount = 0;
        std::optional<CompletedFrame> completed;  // once set, parts and parity are emptied
    };
    struct Missing {
        std::uint64_t sinceNs = 0;
        std::uint64_t lastNackNs = 0;
        std::int64_t nackCount = 0;
    };

    void recover(Pending& p, std::int64_t group);
    std::vector<CompletedFrame> drain();

    std::map<std::uint32_t, Pending> pending_;
    std::map<std::uint32_t, Missing> missing_;
    std::optional<std::uint32_t> nextExpected_;
    std::optional<std::uint32_t> lastDelivered_;
    std::optional<std::uint32_t> newestSeen_;
    std::optional<std::uint64_t> stallSinceNs_;
    std::int64_t recoveredByFEC_ = 0;
    std::int64_t nacksSent_ = 0;
    std::int64_t framesSkipped_ = 0;
    std::int64_t gaveUp_ = 0;
    std::int64_t maxNacksPerFrame_ = 4;
};

} // namespace ov
