#include "Fixtures/SealedTransferLink.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/PacketOpener.hpp"
#include "OVCore/SecureChannel.hpp"
#include "OVCore/TransferEngine.hpp"

namespace ov::test {

namespace {

constexpr std::uint64_t tickNs = 20'000'000;

crypto::Key32 key(std::uint8_t fill) {
    crypto::Key32 k{};
    k.fill(fill);
    return k;
}

Bytes contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Arrival {
    std::uint64_t atNs;
    std::uint64_t order; // ties keep the order of sending
    int toSide;
    Bytes datagram;
    bool operator>(const Arrival& other) const { return atNs != other.atNs ? atNs > other.atNs : order > other.order; }
};

} // namespace

SealedTransferResult runSealedTransfer(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       const LinkConditions& link, double limitSeconds) {
    SealedTransferResult result;
    std::uint64_t nowNs = 1'000'000'000;
    const std::uint64_t startNs = nowNs;
    std::mt19937 random(link.seed);
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> inFlight;
    std::uint64_t order = 0;
    std::uint64_t linkFreeNs[2] = {0, 0}; // per direction: when the link has sent what it holds

    // Side 0 sends the file; side 1 receives it.
    SecureChannel channels[2][2] = {{{key(1), key(2)}, {key(3), key(4)}}, {{key(2), key(1)}, {key(4), key(3)}}};
    // channels[side][0] seals what side sends, channels[side][1] opens what it receives.
    SecureChannel* sealer[2] = {&channels[0][0], &channels[1][1]};
    SecureChannel* opener[2] = {&channels[0][1], &channels[1][0]};
    PacketOpener openers[2];
    std::unique_ptr<TransferEngine> engines[2];
    for (int side = 0; side < 2; ++side) {
        engines[side] = std::make_unique<TransferEngine>([&, side](const Packet& packet) {
            Bytes datagram = sealer[side]->seal(packet.encode());
            ++result.datagrams;
            auto& freeNs = linkFreeNs[side];
            freeNs = std::max(freeNs, nowNs) +
                     static_cast<std::uint64_t>(static_cast<double>(datagram.size()) / link.bytesPerSecond * 1e9);
            std::uniform_real_distribution<> chance(0, 1);
            if (link.loss > 0 && chance(random) < link.loss) return;
            std::uint64_t atNs = freeNs + link.delayNs;
            if (link.reorder > 0 && chance(random) < link.reorder) atNs += link.reorderDelayNs;
            inFlight.push(Arrival{atNs, order++, 1 - side, std::move(datagram)});
        });
        engines[side]->clock = [&] { return nowNs; };
    }
    std::filesystem::path stored;
    bool sent = false, failed = false;
    engines[1]->onIncomingFile = [&](const std::string& name, std::uint64_t) { return TransferEngine::uniqueURL(folder, name); };
    engines[1]->onFileReceived = [&](const std::filesystem::path& file) { stored = file; };
    engines[0]->onFileSent = [&](const std::string&) { sent = true; };
    engines[0]->onFailed = [&](const std::string&) { failed = true; };

    engines[0]->sendFile(source);
    const auto limitNs = startNs + static_cast<std::uint64_t>(limitSeconds * 1e9);
    std::uint64_t nextTickNs = nowNs + tickNs;
    while (!sent && !failed && nowNs < limitNs) {
        if (!inFlight.empty() && inFlight.top().atNs <= nextTickNs) {
            Arrival arrival = inFlight.top();
            inFlight.pop();
            nowNs = std::max(nowNs, arrival.atNs);
            if (auto packet = openers[arrival.toSide].open(*opener[arrival.toSide], arrival.datagram))
                engines[arrival.toSide]->handle(*packet);
            else
                ++result.unopened;
        } else {
            nowNs = nextTickNs;
            nextTickNs += tickNs;
            engines[0]->tick();
            engines[1]->tick();
        }
    }
    result.seconds = static_cast<double>(nowNs - startNs) / 1e9;
    result.completed = sent && !stored.empty() && contents(stored) == contents(source);
    if (result.completed)
        result.megabytesPerSecond = static_cast<double>(std::filesystem::file_size(source)) / 1e6 / result.seconds;
    return result;
}

} // namespace ov::test
