#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "OVCore/Bytes.hpp"
#include "OVCore/Crypto.hpp"

namespace ov {

// The counters a receiver has accepted: the highest one and the width - 1 below it. Wide enough
// that a datagram held back by 10 ms on a link carrying a file or a keyframe (some 200,000
// datagrams a second at most) still opens. Kept as a ring of bits, one bit per counter (counter c
// at bit c % 64 of word (c / 64) % words), with one word more than the width needs, so that the
// word of the highest counter never has to hold counters of the oldest one; moving the highest
// counter clears the words it passes, at most `words`, so each datagram costs the same whatever
// the jump.
struct ReplayWindow {
    static constexpr std::uint64_t width = 2048;
    static constexpr std::size_t words = width / 64 + 1;

    std::uint64_t highest = 0;
    std::array<std::uint64_t, words> bitmap{};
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
// reused and never wrap; the receiver keeps a replay window of ReplayWindow::width counters that
// moves only for datagrams that authenticated.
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
    // The same, sealed into the front of `out`, which holds at least plaintext.size() + overhead
    // bytes (std::length_error otherwise, before a counter is taken); returns that front part. A
    // caller that keeps one buffer for every datagram allocates and clears nothing per datagram.
    std::span<std::uint8_t> seal(ByteView plaintext, std::span<std::uint8_t> out);

    // The plaintext, or nothing for a short, replayed, too old or forged datagram; a refusal has
    // no side effect. Short datagrams and replays are refused before any cryptography. Any thread.
    std::optional<Bytes> open(ByteView datagram);
    // The same, opened into the front of `out`, which holds at least datagram.size() - overhead
    // bytes (std::length_error otherwise, before anything else); returns that front part, or
    // nothing as above (what `out` then holds is unspecified).
    std::optional<std::span<std::uint8_t>> open(ByteView datagram, std::span<std::uint8_t> out);

    // The handshake transcript that made this channel (empty for a channel made by hand).
    const Bytes& transcript() const { return transcript_; }

private:
    friend struct SecureChannelTestAccess;

    std::uint64_t takeCounter();

    crypto::Key32 sendKey_; // for sealers other than the owner; wiped at the end
    const Bytes transcript_;

    // The next counter to seal; taken with one atomic step, so sealing takes no lock.
    std::atomic<std::uint64_t> sendCounter_ = 0;

    // Guards, in open, the window and the receive context from the replay check through
    // decryption to the commit.
    std::mutex lock_;
    ReplayWindow window_;
    crypto::ChaCha20Poly1305 recv_;

    // The send context belongs to the first thread that seals (normally the one queue that sends
    // on this channel), which then seals with it and no lock. Any other thread takes the spare
    // context when it is free, else a context of its own for that datagram rather than wait.
    std::atomic<std::thread::id> sendOwner_{};
    crypto::ChaCha20Poly1305 send_;
    std::mutex spareLock_;
    crypto::ChaCha20Poly1305 spare_;
};

} // namespace ov
