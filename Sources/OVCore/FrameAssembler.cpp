#include "OVCore/FrameAssembler.hpp"

#include <algorithm>
#include <limits>

namespace ov {

namespace {

// Parity fragment payload:
//   0            2
//   +------------+---------------------------------------------+
//   | length XOR | XOR of the group's data fragments, each      |
//   |            | zero-extended to the chunk size              |
//   +------------+---------------------------------------------+
constexpr std::size_t parityLengthSize = 2;

// What one stored fragment costs beyond its bytes: its buffer's heap block and bookkeeping.
constexpr std::size_t fragmentCostBytes = 64;

// Time since `thenNs`; 0 for a time in the future (a clock never runs back, a test might).
std::uint64_t since(std::uint64_t nowNs, std::uint64_t thenNs) { return nowNs > thenNs ? nowNs - thenNs : 0; }

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t retryIntervalNs(std::uint64_t rttNs) {
    return std::max(saturatingAdd(rttNs, rttNs / 2), FrameAssembler::minRetryIntervalNs);
}

std::uint64_t stallLimitNs(std::uint64_t rttNs) {
    std::uint64_t triple = rttNs > std::numeric_limits<std::uint64_t>::max() / 3
                               ? std::numeric_limits<std::uint64_t>::max()
                               : 3 * rttNs;
    return std::max(saturatingAdd(triple, FrameAssembler::stallBaseNs), FrameAssembler::minStallLimitNs);
}

} // namespace

std::size_t FrameAssembler::Slots::fill(std::size_t i, Bytes bytes) {
    auto& page = pages_[i / pageSlots];
    std::size_t cost = bytes.size() + fragmentCostBytes;
    if (!page) {
        page = std::make_unique<Page>();
        cost += sizeof(Page);
    }
    (*page)[i % pageSlots] = std::move(bytes);
    return cost;
}

std::vector<CompletedFrame> FrameAssembler::add(const VideoFragmentHeader& h, ByteView fragment,
                                                std::uint64_t nowNs) {
    const std::uint32_t f = h.frameId;
    if (nextExpected_ && f < *nextExpected_) return {};
    if (!nextExpected_ && lastDelivered_ && f <= *lastDelivered_) return {};
    // The header decoder refuses these; a fragment that cannot belong to any frame is ignored.
    if (h.fragCount == 0 || h.fragIndex >= h.fragCount + h.parityCount()) return drain();

    if (!newestSeen_ || *newestSeen_ < f) newestSeen_ = f;
    missing_.erase(f);

    auto [it, created] = pending_.try_emplace(f);
    Pending& p = it->second;
    const std::int64_t n = h.fragCount;
    if (created) {
        p.header = h;
        p.parts = Slots(h.fragCount);
        p.firstSeenNs = nowNs;
        p.bytes = sizeof(Pending) + p.parts.directoryBytes();
        pendingBytes_ += p.bytes;
    } else if (p.completed || static_cast<std::int64_t>(p.parts.size()) != n) {
        return drain();
    }
    p.lastSeenNs = nowNs;
    const std::size_t bytesBefore = p.bytes;

    const std::int64_t index = h.fragIndex;
    const std::int64_t group = h.fecGroup;
    if (index < n) {
        if (!p.parts.has(static_cast<std::size_t>(index))) {
            p.bytes += p.parts.fill(static_cast<std::size_t>(index), Bytes(fragment.begin(), fragment.end()));
            ++p.received;
        }
        if (group != 0 && p.received < n) recover(p, index / group);
    } else if (group != 0) {
        if (p.parity.try_emplace(index - n, fragment.begin(), fragment.end()).second)
            p.bytes += fragment.size() + fragmentCostBytes;
        if (p.received < n) recover(p, index - n);
    }

    if (p.received == n) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < p.parts.size(); ++i) total += p.parts[i].size();
        Bytes payload;
        payload.reserve(total);
        for (std::size_t i = 0; i < p.parts.size(); ++i) payload.insert(payload.end(), p.parts[i].begin(), p.parts[i].end());
        p.completed = CompletedFrame{p.header, std::move(payload), nowNs};
        p.parts = {};
        p.parity = {};
        p.bytes = sizeof(Pending) + total;
    }
    pendingBytes_ = pendingBytes_ - bytesBefore + p.bytes;

    auto delivered = drain();
    enforceBounds();
    return delivered;
}

void FrameAssembler::recover(Pending& p, std::int64_t group) {
    auto parity = p.parity.find(group);
    if (parity == p.parity.end() || parity->second.size() < parityLengthSize) return;
    const std::int64_t m = p.header.fecGroup;
    const std::int64_t n = static_cast<std::int64_t>(p.parts.size());
    const std::int64_t start = group * m;
    const std::int64_t end = std::min(n, (group + 1) * m);
    if (start >= end || start >= n) return;

    std::int64_t hole = -1;
    for (std::int64_t j = start; j < end; ++j) {
        if (p.parts.has(static_cast<std::size_t>(j))) continue;
        if (hole >= 0) return; // two or more missing: wait for more fragments
        hole = j;
    }
    if (hole < 0) return;

    const Bytes& stored = parity->second;
    std::uint16_t length = static_cast<std::uint16_t>(stored[0] << 8 | stored[1]);
    Bytes x(stored.begin() + parityLengthSize, stored.end());
    for (std::int64_t j = start; j < end; ++j) {
        if (j == hole) continue;
        const Bytes& part = p.parts[static_cast<std::size_t>(j)];
        const std::size_t k = std::min(part.size(), x.size());
        for (std::size_t i = 0; i < k; ++i) x[i] ^= part[i];
        length ^= static_cast<std::uint16_t>(part.size());
    }
    if (length > x.size()) return;
    x.resize(length);
    p.bytes += p.parts.fill(static_cast<std::size_t>(hole), std::move(x));
    ++p.received;
    ++recoveredByFEC_;
}

std::vector<CompletedFrame> FrameAssembler::drain() {
    std::optional<std::uint32_t> keyframe;
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->second.completed && it->second.header.isKeyframe) {
            keyframe = it->first;
            break;
        }
    }
    bool skipped = false;
    if (keyframe && (!nextExpected_ || *nextExpected_ < *keyframe)) {
        for (auto it = pending_.begin(); it != pending_.end() && it->first < *keyframe;) {
            if (!it->second.completed) ++framesSkipped_;
            it = erasePending(it);
        }
        missing_.erase(missing_.begin(), missing_.upper_bound(*keyframe));
        nextExpected_ = *keyframe;
        skipped = true;
    }
    if (!skipped && !nextExpected_) return {};

    std::vector<CompletedFrame> delivered;
    std::uint32_t id = *nextExpected_;
    for (auto it = pending_.find(id); it != pending_.end() && it->second.completed; it = pending_.find(id)) {
        delivered.push_back(std::move(*it->second.completed));
        erasePending(it);
        lastDelivered_ = id;
        ++id; // modulo 2^32
    }
    nextExpected_ = id;
    if (!delivered.empty()) stallSinceNs_.reset();
    return delivered;
}

FrameAssembler::Poll FrameAssembler::poll(std::uint64_t nowNs, std::uint64_t rttNs) {
    Poll result;
    result.deliver = drain();
    const std::uint64_t retryNs = retryIntervalNs(rttNs);
    const std::uint64_t stallNs = stallLimitNs(rttNs);
    if (!newestSeen_) return result;

    // Partial NACKs: the empty slots of incomplete frames.
    for (auto& [id, p] : pending_) {
        if (p.completed) continue;
        bool eligible = nextExpected_ ? id >= *nextExpected_ : p.header.isKeyframe;
        bool due = eligible && (id < *newestSeen_ || since(nowNs, p.lastSeenNs) > nackSilenceNs) &&
                   p.nackCount < maxNacksPerFrame_ &&
                   (p.nackCount == 0 || since(nowNs, p.lastNackNs) >= retryNs);
        if (!due) continue;
        Nack nack{id, {}};
        for (std::size_t i = 0; i < p.parts.size() && nack.indices.size() < maxIndicesPerNack; ++i)
            if (!p.parts.has(i)) nack.indices.push_back(static_cast<std::uint16_t>(i));
        p.lastNackNs = nowNs;
        ++p.nackCount;
        result.nacks.push_back(std::move(nack));
        ++nacksSent_;
    }

    if (!nextExpected_) {
        bool liveKeyframe = std::any_of(pending_.begin(), pending_.end(), [&](const auto& entry) {
            const Pending& p = entry.second;
            return p.header.isKeyframe &&
                   (p.nackCount < maxNacksPerFrame_ || since(nowNs, p.lastSeenNs) < stallNs);
        });
        if (liveKeyframe) {
            erasePendingIf([](const auto& entry) { return !entry.second.header.isKeyframe; });
        } else {
            pending_.clear();
            pendingBytes_ = 0;
            result.needKeyframe = true;
        }
        return result;
    }

    const std::uint32_t e = *nextExpected_;
    // Whole-frame NACKs for absent ids between the delivery point and the newest frame.
    if (e < *newestSeen_) {
        const std::uint32_t count = std::min(*newestSeen_ - e, wholeFrameNackWindow);
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t id = e + k;
            if (pending_.contains(id)) continue;
            auto [it, created] = missing_.try_emplace(id);
            Missing& m = it->second;
            if (created) m.sinceNs = nowNs;
            if (m.nackCount < maxNacksPerFrame_ && (m.nackCount == 0 || since(nowNs, m.lastNackNs) >= retryNs)) {
                result.nacks.push_back({id, {}});
                ++nacksSent_;
                ++m.nackCount;
                m.lastNackNs = nowNs;
            }
        }
    }

    // Stall check on the frame everything waits for.
    if (auto it = pending_.find(e); it != pending_.end() && it->second.completed) return result;
    if (*newestSeen_ <= e) return result;
    if (!stallSinceNs_) stallSinceNs_ = nowNs;
    if (since(nowNs, *stallSinceNs_) <= stallNs) return result;

    giveUp(e);
    result.needKeyframe = pending_.empty();
    return result;
}

std::map<std::uint32_t, FrameAssembler::Pending>::iterator
FrameAssembler::erasePending(std::map<std::uint32_t, Pending>::iterator it) {
    pendingBytes_ -= it->second.bytes;
    return pending_.erase(it);
}

template <class Predicate>
void FrameAssembler::erasePendingIf(Predicate remove) {
    for (auto it = pending_.begin(); it != pending_.end();) it = remove(*it) ? erasePending(it) : std::next(it);
}

// Keeps only keyframes and waits for one, delivering nothing at or below the stalled frame's
// predecessor until then.
void FrameAssembler::giveUp(std::uint32_t stalled) {
    ++gaveUp_;
    erasePendingIf([this](const auto& entry) {
        if (entry.second.header.isKeyframe) return false;
        if (!entry.second.completed) ++framesSkipped_;
        return true;
    });
    missing_.clear();
    lastDelivered_ = stalled - 1; // modulo 2^32
    nextExpected_.reset();
    stallSinceNs_.reset();
}

void FrameAssembler::enforceBounds() {
    while (pending_.size() > maxPendingFrames || pendingBytes_ > maxPendingBytes) {
        if (nextExpected_ && !pending_.contains(*nextExpected_)) {
            // Everything held waits for a frame of which nothing arrived: the oldest incomplete one.
            giveUp(*nextExpected_);
            continue;
        }
        auto oldest = std::find_if(pending_.begin(), pending_.end(), [](const auto& entry) { return !entry.second.completed; });
        if (oldest != pending_.end()) {
            ++gaveUp_;
            ++framesSkipped_;
            erasePending(oldest);
        } else {
            // Complete frames that are not keyframes while waiting for one: the next poll drops them.
            erasePending(pending_.begin());
        }
    }
}

void FrameAssembler::reset() {
    pending_.clear();
    pendingBytes_ = 0;
    missing_.clear();
    nextExpected_.reset();
    lastDelivered_.reset();
    newestSeen_.reset();
    stallSinceNs_.reset();
}

} // namespace ov
