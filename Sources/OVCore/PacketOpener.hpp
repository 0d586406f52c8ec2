#pragma once

#include <optional>

#include "OVCore/Bytes.hpp"
#include "OVCore/Packet.hpp"
#include "OVCore/SecureChannel.hpp"

namespace ov {

// The receiving end of sealed packets: opens each datagram into one plaintext buffer it keeps
// (grown to the largest datagram seen, never cleared) and decodes the packet from it, so that a
// receiver allocates no plaintext per datagram. Belongs to the one queue that receives.
class PacketOpener {
public:
    // The packet, or nothing for a datagram the channel refuses (short, replayed, too old, forged)
    // or whose plaintext is no packet; the channel's window has then moved exactly as its open
    // moves it.
    std::optional<Packet> open(SecureChannel& channel, ByteView datagram);

private:
    Bytes plaintext_;
};

} // namespace ov
