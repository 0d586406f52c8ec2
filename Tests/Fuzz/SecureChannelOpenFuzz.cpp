// SecureChannel::open against what an attacker can send, with fixed keys and fresh channels for
// every input (nothing carries over from one input to the next, so each one replays alone).
//   - The input's first byte 0: the rest is one datagram for a fresh receiver. When it opens, it
//     must be exactly what the sender seals for that plaintext at that counter, and it must not
//     open twice. (The seeds are genuine datagrams under the fixed keys, so mutations of them
//     reach the authenticated path.)
//   - Otherwise: a few genuine datagrams are sealed, then delivered in the input's order, each as
//     it is or changed (a byte flipped, cut, grown). A datagram opens exactly when it is a genuine
//     one whose counter has not opened yet, and gives back its plaintext.
#include <set>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FixedKeyChannel.hpp"

using namespace ov;
using namespace ov::fuzz;

namespace {

std::uint64_t counterOf(ByteView datagram) {
    std::uint64_t c = 0;
    for (int i = 4; i < 12; ++i) c = (c << 8) | datagram[i];
    return c;
}

void openOne(ByteView datagram) {
    SecureChannel receiver = fixedReceiver();
    Bytes buffer(datagram.size());
    auto opened = receiver.open(datagram, buffer);
    auto again = receiver.open(datagram);
    check(!again);
    if (!opened) return;
    check(opened->size() + SecureChannel::overhead == datagram.size());
    const std::uint64_t counter = counterOf(datagram);
    check(counter != ~std::uint64_t{0});
    SecureChannel sender = fixedSender();
    SecureChannelTestAccess::setSendCounter(sender, counter);
    check(sender.seal(*opened) == Bytes(datagram.begin(), datagram.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 0) {
        openOne(ByteView(data + 1, size - 1));
        return 0;
    }
    FuzzedDataProvider in(data, size);
    SecureChannel sender = fixedSender(), receiver = fixedReceiver();
    std::vector<Bytes> plaintexts, genuine;
    const int count = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < count; ++i) {
        plaintexts.push_back(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 48)));
        genuine.push_back(sender.seal(plaintexts.back()));
    }
    std::set<std::size_t> opened;
    Bytes buffer(128);
    while (in.remaining_bytes() > 0) {
        const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, genuine.size() - 1);
        Bytes d = genuine[which];
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: break;
        case 1: d[in.ConsumeIntegralInRange<std::size_t>(0, d.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255); break;
        case 2: d.resize(in.ConsumeIntegralInRange<std::size_t>(0, d.size())); break;
        case 3: {
            Bytes more = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 8));
            d.insert(d.end(), more.begin(), more.end());
            break;
        }
        default: {
            // Another datagram's counter on this one's body and tag.
            const Bytes& other = genuine[in.ConsumeIntegralInRange<std::size_t>(0, genuine.size() - 1)];
            std::copy(other.begin() + 4, other.begin() + 12, d.begin() + 4);
            break;
        }
        }
        const bool isGenuine = d == genuine[which];
        const bool expected = isGenuine && !opened.contains(which);
        std::optional<Bytes> result;
        if (in.ConsumeBool()) {
            result = receiver.open(d);
        } else if (auto span = receiver.open(d, buffer)) {
            result = Bytes(span->begin(), span->end());
        }
        check(result.has_value() == expected);
        if (result) {
            check(*result == plaintexts[which]);
            opened.insert(which);
        }
    }
    return 0;
}
