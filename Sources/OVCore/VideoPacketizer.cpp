#include "OVCore/VideoPacketizer.hpp"

#include <algorithm>
#include <cstring>

namespace ov {

namespace {
constexpr std::size_t maxFragments = 0xFFFF;
constexpr std::size_t maxFecGroup = 0xFF;
constexpr std::size_t lengthXorBytes = 2;

// to[i] ^= from[i], eight bytes at a time (the byte loop alone does not vectorise, since the
// compiler cannot rule out that the two overlap).
void xorInto(std::uint8_t* to, ByteView from) {
    std::size_t i = 0;
    for (; i + 8 <= from.size(); i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, to + i, 8);
        std::memcpy(&b, from.data() + i, 8);
        a ^= b;
        std::memcpy(to + i, &a, 8);
    }
    for (; i < from.size(); ++i) to[i] ^= from[i];
}
} // namespace

std::vector<VideoFragmentPacket> packetizeVideoFrame(std::uint32_t frameId, VideoCodec codec, bool isKeyframe,
                                                     int fecGroup, std::uint64_t captureNs, std::uint64_t encodedNs,
                                                     std::uint64_t sentNs, ByteView payload, int chunkSize) {
    if (chunkSize < 1) throw OVError::invalid("chunk size");
    const std::size_t chunk = static_cast<std::size_t>(chunkSize);
    const std::size_t length = payload.size();
    const std::size_t fragCount = std::max<std::size_t>(1, length / chunk + (length % chunk != 0));
    const std::size_t g = fecGroup <= 0 ? 0 : std::min(static_cast<std::size_t>(fecGroup), maxFecGroup);
    // Parity indices run from fragCount up, so data and parity together must fit 16 bits.
    if (fragCount + (g > 0 ? fragCount : 0) > maxFragments) throw OVError::invalid("fragment count");

    VideoFragmentHeader header{frameId,    0,         static_cast<std::uint16_t>(fragCount),
                               codec,      isKeyframe, static_cast<std::uint8_t>(g),
                               captureNs,  encodedNs, sentNs};

    std::vector<VideoFragmentPacket> result;
    result.reserve(fragCount + (g > 0 ? fragCount / g + 1 : 0));

    // The parity fragment's payload as it is built: the length XOR, then the XOR of the bytes.
    Bytes parity(g > 0 ? lengthXorBytes + chunk : 0, 0);
    std::uint16_t lengthXor = 0;
    std::size_t inGroup = 0;

    for (std::size_t t = 0; t < fragCount; ++t) {
        const std::size_t begin = t * chunk;
        const ByteView fragment = payload.subspan(std::min(begin, length), std::min(chunk, length - std::min(begin, length)));
        header.fragIndex = static_cast<std::uint16_t>(t);
        result.push_back({header.fragIndex, Packet::encodeVideo(header, fragment)});
        if (g == 0) continue;

        xorInto(parity.data() + lengthXorBytes, fragment);
        lengthXor ^= static_cast<std::uint16_t>(fragment.size());

        if (inGroup + 1 == g || t == fragCount - 1) {
            parity[0] = static_cast<std::uint8_t>(lengthXor >> 8);
            parity[1] = static_cast<std::uint8_t>(lengthXor);
            header.fragIndex = static_cast<std::uint16_t>(fragCount + t / g);
            result.push_back({header.fragIndex, Packet::encodeVideo(header, parity)});
            std::fill(parity.begin(), parity.end(), 0);
            lengthXor = 0;
            inGroup = 0;
        } else {
            ++inGroup;
        }
    }
    return result;
}

} // namespace ov
