// How the viewer weighs the paths it probed to a host found by its ID.

#include <algorithm>

#include "OVClientKit/ClientSignaling.hpp"
#include "OVCore/HostIdentity.hpp"

namespace ov {

namespace {

bool inBlock(std::uint32_t ip, std::uint32_t block, int bits) { return (ip >> (32 - bits)) == (block >> (32 - bits)); }

// Not in a private, shared, loopback, link-local, "this network" or documentation block: an
// address a server on the Internet can send to.
bool isPublic(std::uint32_t ip) {
    return !(inBlock(ip, 0x00000000, 8) || inBlock(ip, 0x0A000000, 8) || inBlock(ip, 0x64400000, 10) ||
             inBlock(ip, 0x7F000000, 8) || inBlock(ip, 0xA9FE0000, 16) || inBlock(ip, 0xAC100000, 12) ||
             inBlock(ip, 0xC0A80000, 16) || inBlock(ip, 0xC0000200, 24) || inBlock(ip, 0xC6336400, 24) ||
             inBlock(ip, 0xCB007100, 24));
}

constexpr std::size_t idCharacters = 10;

} // namespace

std::uint64_t ClientSignaling::pathCost(const Probe& probe) {
    if (!probe.path.isRelay()) return probe.rttNs;
    return probe.rttNs + probe.rttNs / 10 + relayCostNs;
}

std::optional<PeerPath> ClientSignaling::pickPath(const std::vector<Probe>& probes) {
    const Probe* best = nullptr;
    for (const auto& probe : probes) {
        if (probe.rttNs == 0) continue;
        if (!best || pathCost(probe) < pathCost(*best)) best = &probe;
    }
    if (!best) return std::nullopt;
    return best->path;
}

bool ClientSignaling::pathSettled(const std::vector<Probe>& probes, std::uint64_t nowNs, std::uint64_t firstAnswerNs) {
    std::optional<std::uint64_t> fastest;
    for (const auto& probe : probes) {
        if (probe.rttNs == 0) continue;
        if (!probe.path.isRelay() && probe.rttNs <= settleAtOnceNs) return true;
        fastest = std::min(fastest.value_or(UINT64_MAX), probe.rttNs);
    }
    if (!fastest) return false;
    const std::uint64_t wait = std::min(3 * *fastest + settleExtraNs, settleMaxNs);
    return nowNs > firstAnswerNs && nowNs - firstAnswerNs > wait;
}

std::optional<Endpoint> ClientSignaling::turnPeer(const std::vector<Endpoint>& hostCandidates) {
    if (hostCandidates.empty()) return std::nullopt;
    const auto found = std::find_if(hostCandidates.begin(), hostCandidates.end(),
                                    [](const Endpoint& candidate) { return isPublic(candidate.ip); });
    return found != hostCandidates.end() ? *found : hostCandidates.front();
}

std::optional<std::string> ClientSignaling::dialledID(std::string_view typed) {
    std::string id = HostIdentity::normalize(typed);
    // Ten characters that are ten bytes: the encoders take nothing else.
    if (id.size() != idCharacters || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x80; }))
        return std::nullopt;
    return id;
}

} // namespace ov
