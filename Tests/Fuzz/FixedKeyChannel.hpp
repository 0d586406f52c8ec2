#pragma once

// What the channel fuzz targets share: the two ends of one channel under fixed keys (the seeds
// are genuine datagrams under these keys, so that mutations of them reach the authenticated
// path), a way to choose the counter of the next datagram sealed, and the check that stops the
// run where an expectation breaks.
#include <cstdint>
#include <cstdlib>

#include "OVCore/SecureChannel.hpp"

namespace ov {
// Lets a target choose the counter of the next datagram.
struct SecureChannelTestAccess {
    static void setSendCounter(SecureChannel& channel, std::uint64_t counter) { channel.sendCounter_ = counter; }
};
} // namespace ov

namespace ov::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

inline crypto::Key32 filled(std::uint8_t v) {
    crypto::Key32 k;
    k.fill(v);
    return k;
}

// The end that seals (with key 1, opening with key 2) and the end that opens what it seals.
inline SecureChannel fixedSender() { return SecureChannel(filled(1), filled(2)); }
inline SecureChannel fixedReceiver() { return SecureChannel(filled(2), filled(1)); }

} // namespace ov::fuzz
