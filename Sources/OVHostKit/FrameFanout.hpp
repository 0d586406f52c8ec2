#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/Transport.hpp"
#include "OVCore/VideoPacketizer.hpp"

namespace ov {

// The host's outgoing video: each frame's fragment packets sealed once for every receiver with
// that receiver's channel and handed to its path in one batch, the plaintext packets of the last
// keepFrames frames kept, and the fragments a receiver asks for again (NACK) sealed anew from
// that cache, so that they pass its replay window.
//
// Resends are paid for: every fragmentsPerResend fragments sent to a receiver earn it one resend,
// kept up to maxResendCredit; a NACK beyond that is dropped and counted. Resends thus stay a
// quarter of the stream at most, whatever a receiver asks for: on a link that loses much because
// it is full, resending more would only fill it further. A receiver that asked for a keyframe has
// given up the frames sent before it asked; their fragments are not resent to it.
//
// Owned by the host service and used on its queue only.
class FrameFanout {
public:
    static constexpr std::size_t keepFrames = 120;
    static constexpr std::uint64_t fragmentsPerResend = 4;
    static constexpr std::uint64_t maxResendCredit = 1024; // resends


    struct Target {
        PeerPath path;
        std::shared_ptr<SecureChannel> channel;
    };

    explicit FrameFanout(Transport& transport) : transport_(transport) {}

    // Sends every packet to each target in turn (in the order given, one batch per target) and
    // caches the frame, the oldest frame leaving the cache beyond keepFrames (a repeated index
    // keeps its last packet). The summed length of the sealed datagrams handed to the paths.
    std::int64_t sendFrame(std::uint32_t frameId, std::vector<VideoFragmentPacket> packets,
                           std::span<const Target> targets);
    // The cached fragments of the frame named (every one, in ascending order, for an empty list)
    // to the one target, within its credit; unknown frames and indices are skipped.
    void resend(std::uint32_t frameId, std::span<const std::uint16_t> indices, const Target& target);

    // The receiver on path asked for a keyframe: frames sent to it so far are no longer resent.
    void keyframeRequested(const PeerPath& path);

    // Resends since the last call.
    std::int64_t takeRetransmitted() { return std::exchange(retransmitted_, 0); }
    // Resends refused for want of credit, in all.
    std::uint64_t droppedResends() const { return droppedResends_; }
    // Resends refused because the receiver had asked for a keyframe since the frame, in all.
    std::uint64_t supersededResends() const { return supersededResends_; }
    bool isCached(std::uint32_t frameId) const { return sent_.contains(frameId); }

private:
    std::int64_t sealAndSend(std::span<const ByteView> packets, const Target& target);

    Transport& transport_;
    std::unordered_map<std::uint32_t, std::map<std::uint16_t, Bytes>> sent_;
    std::deque<std::uint32_t> sentOrder_; // oldest first
    struct Receiver {
        std::uint64_t credit = 0; // fragments sent, less fragmentsPerResend for each resend
        std::optional<std::uint32_t> givenUpThrough; // the newest frame sent before a keyframe request
    };
    std::unordered_map<PeerPath, Receiver> receivers_;
    std::optional<std::uint32_t> newestFrame_;
    std::int64_t retransmitted_ = 0;
    std::uint64_t droppedResends_ = 0;
    std::uint64_t supersededResends_ = 0;
    // One buffer for a batch's sealed datagrams, reused.
    Bytes sealed_;
    std::vector<ByteView> views_;
};

} // namespace ov
