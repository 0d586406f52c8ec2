// The port mapper's NAT-PMP exchanges against a router that answers with whatever the input holds:
// each request the mapper sends is answered first with the input's next datagram, then with a
// refusal of that request (so an exchange never waits for its time-out). What must hold:
//   - the mapper sends only the two requests it knows: the external address request, and the UDP
//     mapping request for its own port with its lease (or, when it removes the mapping, with a
//     lifetime of 0);
//   - a mapping is reported only when the address answer and the mapping answer were both
//     successes of version 0 and the right length and opcode and the mapping answer named our
//     internal port, and the address is public; then it is reported once, exactly as the answers said, with
//     its log line; a non-public address is logged and never reported;
//   - stop always returns promptly, after which current() gives nothing; only a reported mapping
//     is removed.
// The harness runs in a network namespace of its own with only loopback up; the gateway is
// 127.0.0.1 by the mapper's environment variable, so nothing leaves the machine.
#include "LoopbackNetwork.hpp"
#include "PortMapperHarness.hpp"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/Endpoint.hpp"
#include "OVHostKit/PortMapper.hpp"
#include "OVHostKit/RouterProtocol.hpp"

using namespace ov;

namespace {

constexpr std::uint16_t internalPort = 40000;
constexpr std::uint32_t leaseSeconds = 3600;
constexpr std::uint32_t loopback = 0x7F000001;
// Generous: the machine may be loaded, and nothing here waits for a time-out.
constexpr auto patience = std::chrono::seconds(10);
constexpr auto stopLimit = std::chrono::seconds(4);

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "PortMapperNatPmpFuzz: broken: %s\n", what);
    std::abort();
}
#define check(expectation) require((expectation), #expectation)

std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The router: the gateway's NAT-PMP port on loopback, served from the harness's thread.
class Router {
public:
    Router() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        auto address = Endpoint(loopback, NatPmp::serverPort).sockaddr();
        check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    }

    void begin(std::vector<Bytes> answers) {
        answers_ = std::move(answers);
        next_ = 0;
        served_ = 0;
        removals_ = 0;
    }

    // Answers one request if one comes within waitMs; checks that it is one the mapper may send.
    void serveOnce(int waitMs) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return;
        std::uint8_t buffer[512];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) return;
        Bytes request(buffer, buffer + n);
        check(request.size() >= 2 && request[0] == 0);
        const std::uint8_t opcode = request[1];
        if (opcode == NatPmp::externalAddressOpcode) {
            check(request.size() == 2);
        } else {
            check(opcode == NatPmp::mapUdpOpcode);
            check(request.size() == 12 && request[2] == 0 && request[3] == 0);
            check(u16(request, 4) == internalPort);
            const auto lifetime = u32(request, 8);
            check((lifetime == leaseSeconds && u16(request, 6) == internalPort) || (lifetime == 0 && u16(request, 6) == 0));
            if (lifetime == 0) ++removals_;
        }
        if (next_ < answers_.size()) reply(answers_[next_++], from);
        Bytes refusal(opcode == NatPmp::externalAddressOpcode ? 12 : 16, 0);
        refusal[1] = static_cast<std::uint8_t>(NatPmp::answerOpcodeBit | opcode);
        refusal[3] = 3; // network failure
        reply(refusal, from);
        ++served_;
    }

    // Drops whatever is still queued (the mapper is gone by then).
    void drain() {
        std::uint8_t buffer[512];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {}
    }

    std::size_t served() const { return served_; }
    std::size_t removals() const { return removals_; }

private:
    void reply(const Bytes& datagram, const sockaddr_in& to) const {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd_;
    std::vector<Bytes> answers_;
    std::size_t next_ = 0;
    std::size_t served_ = 0;
    std::size_t removals_ = 0;
};

Router* router = nullptr;

bool success(const Bytes& answer, std::uint8_t opcode, std::size_t length) {
    return answer.size() >= length && answer[0] == 0 && answer[1] == (NatPmp::answerOpcodeBit | opcode) && answer[2] == 0 && answer[3] == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::mapThroughLoopbackGateway(fuzz::isolateOnLoopback(), "PortMapperNatPmpFuzz",
                                    "a network namespace of its own (run as root)");
    router = new Router;
    return 0;
}

// Input: records of a length byte (taken modulo 65) and that many bytes, each one answer, in the
// order the requests come (address, mapping, then the removal's address and mapping).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> answers;
    for (std::size_t at = 0; at < size && answers.size() < 4;) {
        const std::size_t wanted = data[at] % 65;
        ++at;
        const std::size_t length = std::min(wanted, size - at);
        answers.emplace_back(data + at, data + at + length);
        at += length;
    }

    // What the answers call for.
    const bool addressOk = !answers.empty() && success(answers[0], NatPmp::externalAddressOpcode, 12);
    const bool mappingOk = addressOk && answers.size() > 1 && success(answers[1], NatPmp::mapUdpOpcode, 16) &&
                           u16(answers[1], 8) == internalPort;
    std::optional<PortMapper::Mapping> expected;
    if (mappingOk) expected = PortMapper::Mapping{Endpoint(u32(answers[0], 8), u16(answers[1], 10)), PortMapper::Method::natPMP};
    const bool reportable = expected && isPublicIPv4(expected->external.ip);
    const std::size_t requests = addressOk ? 2 : 1;

    Router& r = *router;
    r.begin(answers);
    fuzz::MapperReports reports;
    {
        PortMapper mapper(internalPort, leaseSeconds);
        reports.start(mapper);

        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (r.served() < requests && std::chrono::steady_clock::now() < deadline) r.serveOnce(100);
        check(r.served() == requests);
        auto reported = [&] {
            std::lock_guard lock(reports.lock);
            return !reports.changes.empty() || !reports.lines.empty();
        };
        if (expected) {
            // A mapping, or the line that says why it is not used, comes next.
            while (!reported() && std::chrono::steady_clock::now() < deadline) r.serveOnce(1);
            check(reported());
        }

        check(fuzz::stopWhileServing(mapper, r) < stopLimit);
        check(!mapper.current());
        // Only a reported mapping is removed, once (when the router still gives its address).
        check(r.removals() <= (reportable ? 1u : 0u));
    }
    r.drain();

    if (reportable) {
        check(reports.changes.size() == 1 && reports.changes[0] == expected);
        check(reports.lines.size() == 1 && reports.lines[0] == "✓ router forwards " + expected->external.description() +
                                                                   " → :40000 (NAT-PMP)");
    } else {
        check(reports.changes.empty());
        if (expected) {
            check(reports.lines.size() == 1 && reports.lines[0] == "NAT-PMP mapped the port, but the router's own address " +
                                                                       expected->external.ipString() + " is not public");
        } else {
            check(reports.lines.empty());
        }
    }
    return 0;
}
