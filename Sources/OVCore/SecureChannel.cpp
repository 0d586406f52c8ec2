#include "OVCore/SecureChannel.hpp"

#include <limits>
#include <stdexcept>

#include "OVCore/Packet.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

namespace {

constexpr std::uint8_t sealedHeader[4] = {ovMagic >> 8, ovMagic & 0xFF, ovVersion,
                                          static_cast<std::uint8_t>(WireType::sealed)};
constexpr std::size_t counterOffset = 4;
// Counters 0 ... 2^64 - 2 are used; reaching the last value ends the channel's sealing.
constexpr std::uint64_t counterLimit = std::numeric_limits<std::uint64_t>::max();
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::thread::id>::is_always_lock_free);

crypto::ChaCha20Poly1305::Nonce nonceFor(std::uint64_t counter) {
    crypto::ChaCha20Poly1305::Nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

} // namespace

namespace {

constexpr std::uint64_t bitOf(std::uint64_t counter) { return std::uint64_t{1} << (counter % 64); }
constexpr std::size_t wordOf(std::uint64_t counter) { return static_cast<std::size_t>((counter / 64) % ReplayWindow::words); }

} // namespace

bool ReplayWindow::wouldAccept(std::uint64_t counter) const {
    if (!started || counter > highest) return true;
    if (highest - counter >= width) return false;
    return (bitmap[wordOf(counter)] & bitOf(counter)) == 0;
}

void ReplayWindow::commit(std::uint64_t counter) {
    if (!started || (counter > highest && counter / 64 - highest / 64 >= words)) {
        bitmap.fill(0);
    } else if (counter > highest) {
        // The words entered are those of counters not seen yet, or of counters left behind.
        for (std::uint64_t block = highest / 64 + 1; block <= counter / 64; ++block)
            bitmap[static_cast<std::size_t>(block % words)] = 0;
    } else if (highest - counter >= width) {
        return;
    }
    if (!started || counter > highest) highest = counter;
    started = true;
    bitmap[wordOf(counter)] |= bitOf(counter);
}

SecureChannel::SecureChannel(const crypto::Key32& sendKey, const crypto::Key32& recvKey, Bytes transcript)
    : sendKey_(sendKey), transcript_(std::move(transcript)), recv_(recvKey), send_(sendKey), spare_(sendKey) {}

SecureChannel::~SecureChannel() { crypto::wipe(sendKey_); }

std::uint64_t SecureChannel::takeCounter() {
    std::uint64_t counter = sendCounter_.load(std::memory_order_relaxed);
    do {
        if (counter == counterLimit) throw CryptoError::failed("counter exhausted");
    } while (!sendCounter_.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
    return counter;
}

Bytes SecureChannel::seal(ByteView plaintext) {
    Bytes datagram(overhead + plaintext.size());
    seal(plaintext, datagram);
    return datagram;
}

std::span<std::uint8_t> SecureChannel::seal(ByteView plaintext, std::span<std::uint8_t> out) {
    if (out.size() < overhead || out.size() - overhead < plaintext.size())
        throw std::length_error("sealed datagram buffer");
    const std::uint64_t counter = takeCounter();
    std::span<std::uint8_t> datagram = out.first(overhead + plaintext.size());
    std::copy(std::begin(sealedHeader), std::end(sealedHeader), datagram.begin());
    for (int i = 0; i < 8; ++i)
        datagram[counterOffset + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    ByteView header = datagram.first(headerSize);
    std::span<std::uint8_t> body = datagram.subspan(headerSize);
    const auto nonce = nonceFor(counter);

    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = sendOwner_.load(std::memory_order_acquire);
    if (owner == self ||
        (owner == std::thread::id{} && sendOwner_.compare_exchange_strong(owner, self, std::memory_order_acq_rel))) {
        send_.seal(nonce, header, plaintext, body);
    } else if (std::unique_lock spareGuard(spareLock_, std::try_to_lock); spareGuard.owns_lock()) {
        spare_.seal(nonce, header, plaintext, body);
    } else {
        crypto::ChaCha20Poly1305 own(sendKey_);
        own.seal(nonce, header, plaintext, body);
    }
    return datagram;
}

std::optional<Bytes> SecureChannel::open(ByteView datagram) {
    if (datagram.size() < overhead) return std::nullopt;
    Bytes plaintext(datagram.size() - overhead);
    if (!open(datagram, plaintext)) return std::nullopt;
    return plaintext;
}

std::optional<std::span<std::uint8_t>> SecureChannel::open(ByteView datagram, std::span<std::uint8_t> out) {
    if (datagram.size() >= overhead && out.size() < datagram.size() - overhead)
        throw std::length_error("opened datagram buffer");
    if (datagram.size() < overhead) return std::nullopt;
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | datagram[counterOffset + i];
    std::span<std::uint8_t> plaintext = out.first(datagram.size() - overhead);

    std::lock_guard guard(lock_);
    if (!window_.wouldAccept(counter)) return std::nullopt;
    if (!recv_.open(nonceFor(counter), datagram.first(headerSize), datagram.subspan(headerSize), plaintext))
        return std::nullopt;
    window_.commit(counter);
    return plaintext;
}

} // namespace ov
