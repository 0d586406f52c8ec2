#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
//
// What a peer can make it hold is bounded: at most maxPendingFrames frames and about
// maxPendingBytes of fragments and payloads (a fragment's slot is allocated when it arrives, not
// when a frame claims its count). Past either bound the oldest incomplete frame is given up
// (counted in gaveUp and framesSkipped); when every frame held is complete and waits for an
// absent one, the stream gives up on that one as after a stall.
class FrameAssembler {
public:
    static constexpr std::uint64_t nackSilenceNs = 6'000'000;   // before the newest frame is NACKed
    static constexpr std::uint64_t minRetryIntervalNs = 8'000'000;
    static constexpr std::uint64_t stallBaseNs = 30'000'000;
    static constexpr std::uint64_t minStallLimitNs = 60'000'000;
    static constexpr std::size_t maxIndicesPerNack = 400;
    static constexpr std::uint32_t wholeFrameNackWindow = 120; // ids per poll
    // A second of frames at 60 fps; and many times the largest frame a 1080p60 stream sends
    // (keyframes of a few hundred KB at 20 Mbit/s, up to about 2 MB at 100 Mbit/s).
    static constexpr std::size_t maxPendingFrames = 64;
    static constexpr std::size_t maxPendingBytes = 8 * 1024 * 1024;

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
    // The highest frame id a fragment arrived for since the start or the last reset.
    std::optional<std::uint32_t> newestSeen() const { return newestSeen_; }
    void setMaxNacksPerFrame(std::int64_t n) { maxNacksPerFrame_ = n; }

    // Frames held (being assembled or complete and waiting) and absent ids being asked for.
    std::size_t pendingFrames() const { return pending_.size(); }
    std::size_t missingFrames() const { return missing_.size(); }
    // What the frames held cost: their fragments, payloads and bookkeeping, in bytes.
    std::size_t pendingBytes() const { return pendingBytes_; }

private:
    // The data slots of one frame, allocated a page at a time as fragments arrive: a frame
    // claiming a huge fragment count costs one directory entry per page it claims and the pages
    // its fragments fill.
    class Slots {
    public:
        static constexpr std::size_t pageSlots = 64;
        using Page = std::array<std::optional<Bytes>, pageSlots>;

        Slots() = default;
        explicit Slots(std::size_t count) : count_(count), pages_((count + pageSlots - 1) / pageSlots) {}

        std::size_t size() const { return count_; }
        bool has(std::size_t i) const {
            const auto& page = pages_[i / pageSlots];
            return page && (*page)[i % pageSlots].has_value();
        }
        const Bytes& operator[](std::size_t i) const { return *(*pages_[i / pageSlots])[i % pageSlots]; }
        // Fills an empty slot; returns the bytes it costs (with its page when that was new).
        std::size_t fill(std::size_t i, Bytes bytes);
        std::size_t directoryBytes() const { return pages_.size() * sizeof(pages_[0]); }

    private:
        std::size_t count_ = 0;
        std::vector<std::unique_ptr<Page>> pages_;
    };

    struct Pending {
        VideoFragmentHeader header;               // of the first fragment that arrived
        Slots parts;                              // one slot per data fragment
        std::map<std::int64_t, Bytes> parity;     // by group index
        std::int64_t received = 0;                // filled slots, received or rebuilt
        std::size_t bytes = 0;                    // what it costs, counted in pendingBytes_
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
    std::map<std::uint32_t, Pending>::iterator erasePending(std::map<std::uint32_t, Pending>::iterator it);
    template <class Predicate>
    void erasePendingIf(Predicate remove);
    void giveUp(std::uint32_t stalled);
    void enforceBounds();

    std::map<std::uint32_t, Pending> pending_;
    std::map<std::uint32_t, Missing> missing_;
    std::size_t pendingBytes_ = 0; // the sum of the pending frames' bytes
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
