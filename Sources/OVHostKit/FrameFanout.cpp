#include "OVHostKit/FrameFanout.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace ov {

std::int64_t FrameFanout::sealAndSend(std::span<const ByteView> packets, const Target& target) {
    std::size_t bytes = 0;
    for (ByteView p : packets) bytes += p.size() + SecureChannel::overhead;
    if (sealed_.size() < bytes) sealed_.resize(bytes);
    views_.clear();
    std::int64_t total = 0;
    std::size_t at = 0;
    for (ByteView p : packets) {
        try {
            auto out = target.channel->seal(p, std::span<std::uint8_t>(sealed_).subspan(at, p.size() + SecureChannel::overhead));
            views_.push_back(out);
            at += out.size();
            total += static_cast<std::int64_t>(out.size());
        } catch (const std::exception&) {
            break; // a channel whose counters ran out says nothing more
        }
    }
    // What the socket made of each datagram does not change what was handed over.
    if (!views_.empty()) transport_.sendBatch(views_, target.path);
    return total;
}

std::int64_t FrameFanout::sendFrame(std::uint32_t frameId, std::vector<VideoFragmentPacket> packets,
                                    std::span<const Target> targets) {
    std::vector<ByteView> views;
    views.reserve(packets.size());
    for (const auto& p : packets) views.emplace_back(p.packet);

    // Credit belongs to receivers still served; one that left takes its credit along.
    std::erase_if(receivers_, [&](const auto& entry) {
        return std::none_of(targets.begin(), targets.end(), [&](const Target& t) { return t.path == entry.first; });
    });
    std::int64_t total = 0;
    for (const auto& target : targets) {
        total += sealAndSend(views, target);
        auto& credit = receivers_[target.path].credit;
        credit = std::min(maxResendCredit * fragmentsPerResend, credit + packets.size());
    }
    newestFrame_ = frameId;

    std::map<std::uint16_t, Bytes> frame;
    for (auto& p : packets) frame.insert_or_assign(p.index, std::move(p.packet));
    if (sent_.contains(frameId)) std::erase(sentOrder_, frameId);
    sent_.insert_or_assign(frameId, std::move(frame));
    sentOrder_.push_back(frameId);
    if (sentOrder_.size() > keepFrames) {
        sent_.erase(sentOrder_.front());
        sentOrder_.pop_front();
    }
    return total;
}

void FrameFanout::resend(std::uint32_t frameId, std::span<const std::uint16_t> indices, const Target& target) {
    auto found = sent_.find(frameId);
    if (found == sent_.end()) return;
    const auto& frame = found->second;
    std::vector<ByteView> packets;
    if (indices.empty()) {
        for (const auto& [index, packet] : frame) packets.emplace_back(packet);
    } else {
        for (auto index : indices)
            if (auto p = frame.find(index); p != frame.end()) packets.emplace_back(p->second);
    }
    if (packets.empty()) return;
    auto& receiver = receivers_[target.path];
    // Frame ids grow by one per frame, so their distance tells which is older across a wrap.
    if (receiver.givenUpThrough && static_cast<std::int32_t>(frameId - *receiver.givenUpThrough) <= 0) {
        supersededResends_ += packets.size();
        return;
    }
    const std::size_t allowed = std::min<std::uint64_t>(receiver.credit / fragmentsPerResend, packets.size());
    droppedResends_ += packets.size() - allowed;
    receiver.credit -= allowed * fragmentsPerResend;
    if (allowed == 0) return;
    sealAndSend(std::span<const ByteView>(packets).first(allowed), target);
    retransmitted_ += static_cast<std::int64_t>(allowed);
}

void FrameFanout::keyframeRequested(const PeerPath& path) {
    if (newestFrame_) receivers_[path].givenUpThrough = newestFrame_;
}

} // namespace ov
