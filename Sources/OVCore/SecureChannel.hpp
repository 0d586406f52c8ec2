#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "OVCore/Bytes.hpp"
#include "OVCore/Crypto.hpp"

namespace ov {

// The counters a receiver has accepted: the highest one and the 63 below it.
struct ReplayWindow {
    static constexpr std::uint64_t width = 64;

    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0; // bit d: counter highest - d was accepted
    bool started = false;

    bool wouldAccept(std::uint64_t counter) const;
    void commit(std::uint64_t counter);
};

// Sealed datagram:
//   0      2   3    4          12           12+n       12+n+16
//   +------+---+----+----------+------------+----------+
//   | "OV" | 1 |0x22| counter  | ciphertext |   tag    |
//   +------+---+----+----------+------------+----------+
//   header (12 bytes) is the AEAD's associated data; nonce = 4 zero bytes + counter.
//
// One channel per established handshake, shared by whoever seals and opens on it. Each direction
// has its own key and its own reused ChaCha20-Poly1305 context. Counters start at 0, are never
// reused and never wrap; the receiver keeps a 64-counter replay window that moves only for
// datagrams that authenticated.
class SecureChannel {
public:
    static constexpr std::size_t headerSize = 12;
    static constexpr std::size_t overhead = headerSize + crypto::ChaCha20Poly1305::tagSize; // 28

    SecureChannel(const crypto::Key32& sendKey, const crypto::Key32& recvKey, Bytes transcript = {});
    ~SecureChannel();
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // The sealed datagram (plaintext.size() + overhead bytes). Any thread. Throws
    // CryptoError::failed("counter exhausted") rather than ever reuse a counter.
    Bytes seal(ByteView plaintext);
    // The plaintext, or nothing for a short, replayed, too old or forged datagram; a refusal has
    // no side effect. Short datagrams and replays are refused before any cryptography. Any thread.
    std::optional<Bytes> open(ByteView datagram);

    // The handshake transcript that made this channel (empty for a channel made by hand).
    const Bytes& transcript() const { return transcript_; }

private:
    friend struct SecureChannelTestAccess;

    crypto::Key32 sendKey_; // for the occasional second sealer's context; wiped at the end
    const Bytes transcript_;

    // Guards sendCounter_ (held only to take a counter) and, in open, the window and the
    // receive context from the replay check through decryption to the commit.
    std::mutex lock_;
    std::uint64_t sendCounter_ = 0;
    ReplayWindow window_;
    crypto::ChaCha20Poly1305 recv_;

    // The send context serves one sealer at a time; a second thread sealing at the same moment
    // uses a context of its own for that datagram rather than wait.
    std::mutex sendContextLock_;
    crypto::ChaCha20Poly1305 send_;
};

} // namespace ov
