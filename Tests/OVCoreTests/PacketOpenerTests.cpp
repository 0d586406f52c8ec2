#include "OVCore/PacketOpener.hpp"

#include <gtest/gtest.h>

using namespace ov;

namespace {

Packet video(std::uint32_t frameId, std::size_t size) {
    VideoFragmentHeader header;
    header.frameId = frameId;
    header.fragCount = 1;
    return Packet{Packet::Video{header, Bytes(size, static_cast<std::uint8_t>(frameId))}};
}

struct Pair {
    const crypto::Key32 toReceiver{1}, toSender{2};
    SecureChannel sender{toReceiver, toSender};
    SecureChannel receiver{toSender, toReceiver};
    PacketOpener opener;
};

} // namespace

TEST(PacketOpener, OpensPacketsOfAnySizeInTurnFromOneBuffer) {
    Pair p;
    // Large, then smaller: nothing of an earlier plaintext shows in a later packet.
    const Packet sent[] = {video(1, 1100), Packet{Packet::Ping{42}}, video(2, 300), video(3, 1100), video(4, 0)};
    for (const auto& packet : sent) EXPECT_EQ(p.opener.open(p.receiver, p.sender.seal(packet.encode())), packet);
}

TEST(PacketOpener, RefusesWhatTheChannelRefusesOrIsNoPacket) {
    Pair p;
    const Bytes good = p.sender.seal(Packet{Packet::Ping{1}}.encode());
    Bytes forged = p.sender.seal(Packet{Packet::Ping{2}}.encode());
    forged.back() ^= 0x01;
    const Bytes notAPacket = p.sender.seal(Bytes{0xFF, 0xFF, 0xFF});
    EXPECT_EQ(p.opener.open(p.receiver, good), (Packet{Packet::Ping{1}}));

    const struct {
        const char* what;
        Bytes datagram;
    } refused[] = {
        {"short", Bytes(good.begin(), good.begin() + SecureChannel::overhead - 1)},
        {"empty", {}},
        {"replayed", good},
        {"forged", forged},
        {"no packet", notAPacket},
    };
    for (const auto& c : refused) EXPECT_EQ(p.opener.open(p.receiver, c.datagram), std::nullopt) << c.what;
    // No refusal stops what comes next.
    EXPECT_EQ(p.opener.open(p.receiver, p.sender.seal(Packet{Packet::Ping{3}}.encode())), (Packet{Packet::Ping{3}}));
}
