#include "OVCore/VideoPacketizer.hpp"

#include <map>
#include <numeric>

#include <gtest/gtest.h>

using namespace ov;

namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

std::vector<VideoFragmentPacket> packetize(const Bytes& payload, int fecGroup, int chunkSize = maxVideoChunk) {
    return packetizeVideoFrame(77, VideoCodec::hevc, true, fecGroup, 100, 200, 300, payload, chunkSize);
}

Packet::Video decodeVideo(const Bytes& packet) {
    Packet p = Packet::decode(packet);
    const auto* video = p.as<Packet::Video>();
    if (!video) throw std::runtime_error("not a video packet");
    return *video;
}

std::vector<std::uint16_t> indices(const std::vector<VideoFragmentPacket>& packets) {
    std::vector<std::uint16_t> out;
    for (const auto& p : packets) out.push_back(p.index);
    return out;
}

} // namespace

struct OrderCase {
    std::size_t length;
    int chunkSize;
    int fecGroup;
    std::vector<std::uint16_t> order;
};

TEST(VideoPacketizer, SendsParityRightAfterTheLastFragmentOfItsGroup) {
    const OrderCase cases[] = {
        {0, 1100, 0, {0}},
        {0, 1100, 4, {0, 1}},
        {1100, 1100, 0, {0}},
        {1101, 1100, 0, {0, 1}},
        {2200, 1100, 3, {0, 1, 2}},
        {5000, 1100, 2, {0, 1, 5, 2, 3, 6, 4, 7}},
        {5000, 1100, 5, {0, 1, 2, 3, 4, 5}},
        {5000, 1100, 1, {0, 5, 1, 6, 2, 7, 3, 8, 4, 9}},
        {10, 3, 3, {0, 1, 2, 4, 3, 5}},
        {5000, 1100, -1, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indices(packetize(pattern(c.length), c.fecGroup, c.chunkSize)), c.order)
            << c.length << " bytes, chunk " << c.chunkSize << ", group " << c.fecGroup;
    }
}

TEST(VideoPacketizer, CutsThePayloadIntoChunksInOrder) {
    const Bytes payload = pattern(5000);
    Bytes joined;
    std::vector<std::size_t> sizes;
    for (const auto& p : packetize(payload, 2)) {
        auto video = decodeVideo(p.packet);
        EXPECT_EQ(video.header.fragIndex, p.index);
        if (video.header.isParity()) continue;
        sizes.push_back(video.data.size());
        joined.insert(joined.end(), video.data.begin(), video.data.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1100, 1100, 1100, 1100, 600}));
    EXPECT_EQ(joined, payload);
}

TEST(VideoPacketizer, CopiesTheFrameFieldsIntoEveryHeader) {
    for (const auto& p : packetizeVideoFrame(0xCAFE, VideoCodec::h264, false, 2, 11, 22, 33, pattern(5000), 1100)) {
        auto h = decodeVideo(p.packet).header;
        EXPECT_EQ(h.frameId, 0xCAFEu);
        EXPECT_EQ(h.fragCount, 5);
        EXPECT_EQ(h.codec, VideoCodec::h264);
        EXPECT_FALSE(h.isKeyframe);
        EXPECT_EQ(h.fecGroup, 2);
        EXPECT_EQ(h.captureNs, 11u);
        EXPECT_EQ(h.encodedNs, 22u);
        EXPECT_EQ(h.sentNs, 33u);
        EXPECT_EQ(h.isParity(), p.index >= 5) << p.index;
    }
}

TEST(VideoPacketizer, WritesTheGroupSizeItUsed) {
    const std::pair<int, int> cases[] = {{300, 255}, {255, 255}, {4, 4}, {0, 0}, {-1, 0}};
    for (auto [asked, written] : cases) {
        for (const auto& p : packetize(pattern(3000), asked)) {
            EXPECT_EQ(decodeVideo(p.packet).header.fecGroup, written) << asked;
        }
    }
}

TEST(VideoPacketizer, ParityCarriesTheLengthXorAndTheZeroExtendedXor) {
    const Bytes payload = pattern(5000);
    auto packets = packetize(payload, 2);
    auto last = decodeVideo(packets.back().packet);
    ASSERT_EQ(last.header.fragIndex, 7);
    Bytes expected = {0x02, 0x58}; // 600
    Bytes tail(payload.begin() + 4400, payload.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.resize(2 + 1100, 0);
    EXPECT_EQ(last.data, expected);

    auto empty = packetize({}, 4);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_TRUE(decodeVideo(empty[0].packet).data.empty());
    EXPECT_EQ(decodeVideo(empty[1].packet).data, Bytes(2 + 1100, 0));

    auto even = packetize(pattern(2200), 3);
    auto parity = decodeVideo(even[2].packet).data;
    EXPECT_EQ(parity[0], 0); // 1100 XOR 1100
    EXPECT_EQ(parity[1], 0);
}

// Drops each data fragment in turn and rebuilds it from its group's parity and the others.
TEST(VideoPacketizer, ParityRebuildsAnyOneLostFragmentOfAGroup) {
    struct Case { std::size_t length; int chunk; int group; };
    const Case cases[] = {{5000, 1100, 2}, {5000, 1100, 3}, {333, 100, 4}, {1, 1100, 4}, {7, 2, 255}};
    for (const auto& c : cases) {
        std::map<int, Packet::Video> byIndex;
        for (const auto& p : packetize(pattern(c.length), c.group, c.chunk)) byIndex.emplace(p.index, decodeVideo(p.packet));
        const int fragCount = byIndex.begin()->second.header.fragCount;
        const int g = byIndex.begin()->second.header.fecGroup;
        for (int lost = 0; lost < fragCount; ++lost) {
            const int group = lost / g;
            Bytes parity = byIndex.at(fragCount + group).data;
            std::uint16_t length = static_cast<std::uint16_t>(parity[0] << 8 | parity[1]);
            Bytes rebuilt(parity.begin() + 2, parity.end());
            for (int i = group * g; i < std::min(fragCount, (group + 1) * g); ++i) {
                if (i == lost) continue;
                const Bytes& data = byIndex.at(i).data;
                length ^= static_cast<std::uint16_t>(data.size());
                for (std::size_t b = 0; b < data.size(); ++b) rebuilt[b] ^= data[b];
            }
            rebuilt.resize(length);
            EXPECT_EQ(rebuilt, byIndex.at(lost).data) << c.length << "/" << c.chunk << "/" << c.group << " lost " << lost;
        }
    }
}

TEST(VideoPacketizer, RefusesABadChunkSizeOrTooManyFragments) {
    struct Case { const char* name; std::size_t length; int chunk; int group; const char* error; };
    const Case cases[] = {
        {"chunk 0", 10, 0, 0, "invalid(\"chunk size\")"},
        {"negative chunk", 10, -3, 2, "invalid(\"chunk size\")"},
        {"65536 fragments", 65536, 1, 0, "invalid(\"fragment count\")"},
        {"32768 fragments with parity", 32768, 1, 1, "invalid(\"fragment count\")"},
        {"65535 fragments", 65535, 1, 0, nullptr},
        {"32767 fragments with parity", 32767, 1, 200, nullptr},
    };
    for (const auto& c : cases) {
        try {
            auto packets = packetize(Bytes(c.length, 1), c.group, c.chunk);
            EXPECT_EQ(c.error, nullptr) << c.name << " packetized";
            EXPECT_EQ(decodeVideo(packets.back().packet).header.fragCount, c.length) << c.name;
        } catch (const OVError& e) {
            EXPECT_STREQ(e.what(), c.error ? c.error : "no error") << c.name;
        }
    }
}
