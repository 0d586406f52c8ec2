#include "OVCore/ChannelData.hpp"

#include "OVCore/ByteCodec.hpp"

namespace ov::ChannelData {

bool isChannelData(ByteView datagram) {
    return datagram.size() >= headerSize && datagram[0] >= 0x40 && datagram[0] <= 0x7F;
}

Bytes encode(std::uint16_t channel, ByteView payload) {
    ByteWriter w(headerSize + payload.size());
    w.u16(channel);
    w.u16(static_cast<std::uint16_t>(payload.size()));
    w.bytes(payload);
    return std::move(w).data();
}

std::optional<std::pair<std::uint16_t, Bytes>> decode(ByteView datagram) {
    if (datagram.size() < headerSize) return std::nullopt;
    ByteReader r(datagram);
    auto channel = r.u16();
    auto length = r.u16();
    if (r.remaining() < length) return std::nullopt;
    return std::pair{channel, r.bytes(length)};
}

} // namespace ov::ChannelData
