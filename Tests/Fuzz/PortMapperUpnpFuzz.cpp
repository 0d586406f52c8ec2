// The port mapper's UPnP exchanges against a router whose answers are whatever the input holds.
// NAT-PMP is refused at once; every SSDP search is answered with four locations on the router's
// HTTP server, which serves the input's device description for each of them and the input's
// answers to AddPortMapping, GetExternalIPAddress and DeletePortMapping. What must hold:
//   - every SOAP request names only our own port, UDP and our own address, and comes only once a
//     description gave a control URL;
//   - a mapping is reported only when AddPortMapping was answered with a success and the
//     GetExternalIPAddress answer held a public address; then it is reported once, with exactly
//     that address and our port, with its log line; a non-public address is logged, never reported;
//   - stop always returns promptly, after which current() gives nothing; only a reported mapping
//     is deleted, once;
//   - nothing escapes as an exception (the fuzzer would stop on it).
// The harness runs in a network namespace of its own: loopback, plus a tun interface whose other
// end is only the harness's file descriptor (the mapper needs an address that is not loopback to
// name itself as the internal client). The gateway is 127.0.0.1 by the mapper's environment
// variable and the search group is routed to loopback, so nothing leaves the process's network.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PortMapperHarness.hpp"
#include "OVCore/Endpoint.hpp"
#include "OVHostKit/PortMapper.hpp"
#include "OVHostKit/RouterProtocol.hpp"

using namespace ov;

namespace {

constexpr std::uint16_t internalPort = 40000;
constexpr std::uint32_t leaseSeconds = 3600;
constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::uint16_t httpPort = 49152;
constexpr const char* tunName = "ovfuzz0";
constexpr const char* tunAddress = "10.77.0.2";
// Generous: the machine may be loaded, and nothing here waits for a time-out.
constexpr auto patience = std::chrono::seconds(20);
constexpr auto stopLimit = std::chrono::seconds(6);

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "PortMapperUpnpFuzz: broken: %s\n", what);
    std::abort();
}
#define check(expectation) require((expectation), #expectation)

bool setFlags(int fd, const char* name, short flags) {
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | flags);
    return ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
}

int tunFd = -1;

// A network of the process's own: loopback (carrying the search group too) and the tun interface.
bool isolate() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = setFlags(fd, "lo", IFF_UP | IFF_MULTICAST);

    tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq tun{};
    tun.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(tun.ifr_name, sizeof tun.ifr_name, "%s", tunName);
    ok = ok && tunFd >= 0 && ::ioctl(tunFd, TUNSETIFF, &tun) == 0;
    ifreq address{};
    std::snprintf(address.ifr_name, sizeof address.ifr_name, "%s", tunName);
    auto* in = reinterpret_cast<sockaddr_in*>(&address.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, tunAddress, &in->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &address) == 0 && setFlags(fd, tunName, IFF_UP);

    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    ::inet_pton(AF_INET, Upnp::searchAddress, &destination->sin_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFF;
    route.rt_flags = RTF_UP | RTF_HOST;
    char device[] = "lo";
    route.rt_dev = device;
    ok = ok && ::ioctl(fd, SIOCADDRT, &route) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) << 8 | static_cast<std::uint8_t>(b[at + 1]));
}

int udpSocket(std::uint32_t ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    auto address = Endpoint(ip, port).sockaddr();
    check(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    return fd;
}

// One answer of the router's HTTP server.
struct Answer {
    bool ok = false; // 200, else 500
    std::string body;
};

// The value of every <tag>...</tag> in a request body the mapper wrote (it writes no prefixes).
std::vector<std::string> values(const std::string& body, const std::string& tag) {
    std::vector<std::string> found;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const auto start = at + open.size();
        const auto end = body.find(close, start);
        check(end != std::string::npos);
        found.push_back(body.substr(start, end - start));
    }
    return found;
}

// The router: NAT-PMP and SSDP on loopback, and its HTTP server, all served from the harness's thread.
class Router {
public:
    Router()
        : natPmp_(udpSocket(loopback, NatPmp::serverPort)), ssdp_(udpSocket(INADDR_ANY, Upnp::searchPort)),
          http_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        ip_mreqn membership{};
        ::inet_pton(AF_INET, Upnp::searchAddress, &membership.imr_multiaddr);
        membership.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
        check(::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0);
        const int yes = 1;
        ::setsockopt(http_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        auto address = Endpoint(loopback, httpPort).sockaddr();
        check(http_ >= 0 && ::bind(http_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(http_, 16) == 0);
    }

    void begin(Answer description, Answer added, Answer address, Answer deleted) {
        description_ = std::move(description);
        added_ = std::move(added);
        address_ = std::move(address);
        deleted_ = std::move(deleted);
        controlFound_ = false;
        adds_ = addressQueries_ = deletes_ = 0;
    }
    void expectControl(bool found) { controlFound_ = found; }

    // Serves whatever comes within waitMs.
    void serveOnce(int waitMs) {
        pollfd ready[] = {{natPmp_, POLLIN, 0}, {ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
        if (::poll(ready, 3, waitMs) <= 0) return;
        if (ready[0].revents & POLLIN) refuseNatPmp();
        if (ready[1].revents & POLLIN) answerSearch();
        if (ready[2].revents & POLLIN) serveHTTP();
    }

    std::size_t adds() const { return adds_; }
    std::size_t deletes() const { return deletes_; }

private:
    void refuseNatPmp() {
        std::uint8_t buffer[512];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        auto n = ::recvfrom(natPmp_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 2) return;
        Bytes refusal(buffer[1] == NatPmp::externalAddressOpcode ? 12 : 16, 0);
        refusal[1] = static_cast<std::uint8_t>(NatPmp::answerOpcodeBit | buffer[1]);
        refusal[3] = 3; // network failure
        ::sendto(natPmp_, refusal.data(), refusal.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    void answerSearch() {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        auto n = ::recvfrom(ssdp_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n <= 0) return;
        check(std::string(buffer, static_cast<std::size_t>(n)) == Upnp::searchRequest());
        // Four locations, so the search ends at once.
        std::string answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
        for (int i = 0; i < 4; ++i) answer += "LOCATION: " + base() + "/d" + std::to_string(i) + ".xml\r\n";
        answer += "\r\n";
        ::sendto(ssdp_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    void serveHTTP() {
        const int client = ::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request;
        std::size_t wanted = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                std::size_t length = 0;
                auto header = lower(request.substr(0, end)).find("content-length:");
                if (header != std::string::npos) length = std::strtoul(request.c_str() + header + 15, nullptr, 10);
                wanted = end + 4 + length;
            }
        }
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) respond(client, request.substr(0, end), request.substr(end + 4));
        ::close(client);
    }

    void respond(int client, const std::string& head, const std::string& body) {
        const Answer* answer = nullptr;
        Answer missing;
        const auto line = head.substr(0, head.find("\r\n"));
        if (line.starts_with("GET /d")) {
            answer = &description_;
        } else {
            check(line.starts_with("POST "));
            check(controlFound_);
            const auto action = lower(head).find("soapaction:");
            check(action != std::string::npos);
            const auto actionValue = head.substr(action, head.find("\r\n", action) - action);
            for (const auto& port : values(body, "NewExternalPort")) check(port == "40000");
            for (const auto& port : values(body, "NewInternalPort")) check(port == "40000");
            for (const auto& protocol : values(body, "NewProtocol")) check(protocol == "UDP");
            if (actionValue.find("#AddPortMapping\"") != std::string::npos) {
                check(values(body, "NewExternalPort").size() == 1 && values(body, "NewInternalPort").size() == 1);
                check(values(body, "NewInternalClient") == std::vector<std::string>{tunAddress});
                ++adds_;
                answer = &added_;
            } else if (actionValue.find("#GetExternalIPAddress\"") != std::string::npos) {
                ++addressQueries_;
                check(adds_ > 0);
                answer = &address_;
            } else {
                check(actionValue.find("#DeletePortMapping\"") != std::string::npos);
                check(values(body, "NewExternalPort").size() == 1 && values(body, "NewProtocol").size() == 1);
                ++deletes_;
                answer = &deleted_;
            }
        }
        const std::string reply = std::string(answer->ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Internal Server Error\r\n") +
                                  "Content-Type: text/xml\r\nContent-Length: " + std::to_string(answer->body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + answer->body;
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
    }

    static std::string lower(std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

public:
    static std::string base() { return "http://127.0.0.1:" + std::to_string(httpPort); }

private:
    int natPmp_;
    int ssdp_;
    int http_;
    Answer description_, added_, address_, deleted_;
    bool controlFound_ = false;
    std::size_t adds_ = 0;
    std::size_t addressQueries_ = 0;
    std::size_t deletes_ = 0;
};

Router* router = nullptr;

const std::string unavailable = "router port mapping unavailable (no NAT-PMP/UPnP, or the router is behind another NAT)";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::mapThroughLoopbackGateway(isolate(), "PortMapperUpnpFuzz",
                                    "a network namespace of its own and a tun device (run as root)");
    router = new Router;
    return 0;
}

// Input: four records, each a flag byte (low bit set: the answer is a failure status), a two-byte
// length (taken modulo 4096) and that many bytes: the device description, then the answers to
// AddPortMapping, GetExternalIPAddress and DeletePortMapping.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<Answer> answers;
    for (std::size_t at = 0; answers.size() < 4;) {
        Answer answer;
        if (at + 3 <= input.size()) {
            answer.ok = (input[at] & 1) == 0;
            const std::size_t length = std::min<std::size_t>(u16(input, at + 1) % 4096, input.size() - at - 3);
            answer.body = input.substr(at + 3, length);
            at += 3 + length;
        } else {
            at = input.size();
        }
        answers.push_back(std::move(answer));
    }

    const std::string location = Router::base() + "/d0.xml";
    const auto control = answers[0].ok ? Upnp::readDescription(answers[0].body, location, loopback) : std::nullopt;

    Router& r = *router;
    r.begin(answers[0], answers[1], answers[2], answers[3]);
    r.expectControl(control.has_value());
    fuzz::MapperReports reports;
    std::optional<std::string> text;
    std::optional<std::uint32_t> address;
    std::optional<PortMapper::Mapping> expected;
    bool reportable = false;
    {
        PortMapper mapper(internalPort, leaseSeconds);
        reports.start(mapper);

        // The first attempt ends with a mapping or with the line that says there is none.
        auto finished = [&] {
            std::lock_guard lock(reports.lock);
            return !reports.changes.empty();
        };
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!finished() && std::chrono::steady_clock::now() < deadline) r.serveOnce(5);
        check(finished());

        // What the answers call for, once the mapper reached the control URL (one on another port
        // of the gateway reaches nobody).
        check(r.adds() <= (control ? 1u : 0u));
        if (r.adds() == 1 && answers[1].ok && answers[2].ok) text = Upnp::xmlValue(answers[2].body, "NewExternalIPAddress");
        if (text) address = parseIPv4(*text);
        if (address) expected = PortMapper::Mapping{Endpoint(*address, internalPort), PortMapper::Method::upnp};
        reportable = expected && isPublicIPv4(expected->external.ip);

        check(fuzz::stopWhileServing(mapper, r) < stopLimit);
        check(!mapper.current());
        check(r.deletes() == (reportable ? 1u : 0u));
    }

    std::lock_guard lock(reports.lock);
    if (reportable) {
        check(reports.changes.size() == 1 && reports.changes[0] == expected);
        check(Endpoint(reports.changes[0]->external.ip, 0).ipString() == *text);
        check(reports.lines.size() == 1 && reports.lines[0] == "✓ router forwards " + expected->external.description() +
                                                                   " → :40000 (UPnP)");
    } else {
        check(reports.changes.size() == 1 && !reports.changes[0]);
        if (expected) {
            check(reports.lines == (std::vector<std::string>{"UPnP mapped the port, but the router's own address " + *text +
                                                                 " is not public",
                                                             unavailable}));
        } else {
            check(reports.lines == std::vector<std::string>{unavailable});
        }
    }
    return 0;
}
