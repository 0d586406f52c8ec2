#include "OVCore/PacketOpener.hpp"

#include <exception>

namespace ov {

std::optional<Packet> PacketOpener::open(SecureChannel& channel, ByteView datagram) {
    if (datagram.size() < SecureChannel::overhead) return std::nullopt;
    const std::size_t size = datagram.size() - SecureChannel::overhead;
    if (plaintext_.size() < size) plaintext_.resize(size);
    const auto plaintext = channel.open(datagram, plaintext_);
    if (!plaintext) return std::nullopt;
    try {
        return Packet::decode(*plaintext);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace ov
