#pragma once

#include <cstdint>
#include <filesystem>

namespace ov::test {

// What a simulated link does to the datagrams it carries, the same in both directions.
struct LinkConditions {
    double bytesPerSecond = 25e6;        // 200 Mbit/s
    std::uint64_t delayNs = 1'000'000;   // one way
    double loss = 0;                     // share of datagrams lost
    double reorder = 0;                  // share of datagrams held back
    std::uint64_t reorderDelayNs = 10'000'000; // by this much more
    std::uint32_t seed = 1;
};

struct SealedTransferResult {
    bool completed = false;
    double seconds = 0;           // simulated, from the offer to the sender's confirmation
    double megabytesPerSecond = 0;
    std::uint64_t datagrams = 0;  // sealed and sent, both directions
    std::uint64_t unopened = 0;   // arrived and refused by the receiving channel
};

// One file from one transfer engine to another as a session carries it: every packet encoded,
// sealed, carried by a simulated link (a rate, a delay, loss and reordering, on a simulated clock
// that also drives both engines' 20 ms ticks) and opened by the peer's channel. The file is
// stored in `folder` and compared with the source; a mismatch counts as not completed. Gives up
// after `limitSeconds` of simulated time.
SealedTransferResult runSealedTransfer(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       const LinkConditions& link, double limitSeconds = 120);

} // namespace ov::test
