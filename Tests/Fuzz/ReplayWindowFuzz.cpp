// The replay window against a plain model, a set of every counter accepted so far: a counter is
// acceptable when it was never accepted and is above, or less than the width below, the highest
// one.
// Counters come out of order, near the highest, near the edge of the window, or anywhere. The
// same script runs through a channel pair, whose datagrams carry those counters: each opens
// exactly when the model accepts its counter, forged copies never open and move nothing.
#include <limits>
#include <set>

#include <fuzzer/FuzzedDataProvider.h>

#include "FixedKeyChannel.hpp"

using namespace ov;
using namespace ov::fuzz;

namespace {

struct Model {
    std::set<std::uint64_t> accepted;

    bool wouldAccept(std::uint64_t c) const {
        if (accepted.empty()) return true;
        std::uint64_t highest = *accepted.rbegin();
        if (c > highest) return true;
        return highest - c < ReplayWindow::width && !accepted.contains(c);
    }
    void commit(std::uint64_t c) {
        if (wouldAccept(c)) accepted.insert(c);
    }
};

std::uint64_t nextCounter(FuzzedDataProvider& in, const Model& model) {
    const std::uint64_t highest = model.accepted.empty() ? 0 : *model.accepted.rbegin();
    switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return highest + in.ConsumeIntegralInRange<std::uint64_t>(0, 70); // ahead
    case 1: return highest - in.ConsumeIntegralInRange<std::uint64_t>(0, 70); // behind (wraps near 0)
    case 2: return highest - in.ConsumeIntegralInRange<std::uint64_t>(ReplayWindow::width - 2, ReplayWindow::width + 1); // the edge
    case 5: return highest + in.ConsumeIntegralInRange<std::uint64_t>(60, 2 * ReplayWindow::width + 70); // a jump
    case 6: return highest - in.ConsumeIntegralInRange<std::uint64_t>(0, ReplayWindow::width + 70); // anywhere in it
    case 3: return std::numeric_limits<std::uint64_t>::max() - in.ConsumeIntegralInRange<std::uint64_t>(0, 70);
    default: return in.ConsumeIntegral<std::uint64_t>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    ReplayWindow window;
    Model model, channelModel;
    SecureChannel sender = fixedSender(), receiver = fixedReceiver();
    Bytes buffer(64);

    while (in.remaining_bytes() > 0) {
        const bool onChannel = in.ConsumeBool();
        const std::uint64_t c = nextCounter(in, onChannel ? channelModel : model);
        if (!onChannel) {
            check(window.wouldAccept(c) == model.wouldAccept(c));
            if (in.ConsumeBool()) {
                window.commit(c);
                model.commit(c);
                check(window.started && window.highest == *model.accepted.rbegin());
                // Near the highest counter and near the window's edge, every counter as the model.
                for (std::uint64_t d = 0; d < ReplayWindow::width && d <= window.highest; ++d) {
                    if (d == 130) d = ReplayWindow::width - 130;
                    if (d > window.highest) break;
                    check(window.wouldAccept(window.highest - d) == !model.accepted.contains(window.highest - d));
                }
            }
            continue;
        }
        if (c == std::numeric_limits<std::uint64_t>::max()) continue; // never sealed
        SecureChannelTestAccess::setSendCounter(sender, c);
        Bytes plaintext{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
        Bytes datagram = sender.seal(plaintext);
        if (in.ConsumeBool()) {
            Bytes forged = datagram;
            forged[in.ConsumeIntegralInRange<std::size_t>(0, forged.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
            check(!receiver.open(forged, buffer));
        }
        const bool expected = channelModel.wouldAccept(c);
        auto opened = receiver.open(datagram, buffer);
        check(opened.has_value() == expected);
        if (opened) check(Bytes(opened->begin(), opened->end()) == plaintext);
        channelModel.commit(c);
        check(!receiver.open(datagram)); // never twice
    }
    return 0;
}
