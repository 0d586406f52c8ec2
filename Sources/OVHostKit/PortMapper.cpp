#include "OVHostKit/PortMapper.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OVCore/OVClock.hpp"
#include "OVHostKit/RouterHTTP.hpp"

namespace ov {

namespace {

// A datagram socket of one exchange, closed when the exchange ends.
class Datagrams {
public:
    Datagrams() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Datagrams() {
        if (fd_ >= 0) ::close(fd_);
    }
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Waits up to timeoutMs for a datagram and reads at most capacity bytes of it; nothing on
    // time-out, error (an ICMP error on a connected socket too) or when wakeFd becomes readable.
    std::optional<Bytes> receive(std::size_t capacity, std::uint64_t timeoutMs, int wakeFd) const {
        pollfd ready[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(ready, 2, static_cast<int>(timeoutMs)) <= 0 || ready[1].revents != 0 || !(ready[0].revents & POLLIN))
            return std::nullopt;
        Bytes data(capacity);
        auto n = ::recv(fd_, data.data(), data.size(), 0);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        return data;
    }

private:
    int fd_;
};

std::string readFile(const char* path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

PortMapper::PortMapper(std::uint16_t internalPort, std::uint32_t leaseSeconds)
    : internalPort_(internalPort), lease_(leaseSeconds) {}

PortMapper::~PortMapper() = default;

PortMapper::Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PortMapper::Wake::~Wake() {
    if (fd_ >= 0) ::close(fd_);
}

void PortMapper::Wake::raise() const {
    const std::uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void PortMapper::Wake::clear() const {
    std::uint64_t count = 0;
    if (fd_ >= 0) [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

void PortMapper::start() {
    queue_.async([this] { refresh(); });
}

void PortMapper::stop() {
    if (stopped_.exchange(true)) return;
    // Breaks off the exchange under way; the removal's own exchanges wait as usual.
    wake_.raise();
    waitOnQueue([this] {
        wake_.clear();
        timer_.cancel();
        timer_ = Timer();
        removeMapping();
    });
}

std::optional<PortMapper::Mapping> PortMapper::current() {
    auto seen = std::make_shared<std::optional<Mapping>>();
    if (waitOnQueue([this, seen] { *seen = mapping_; })) return *seen;
    std::lock_guard lock(reportedLock_);
    return reported_;
}

bool PortMapper::waitOnQueue(std::function<void()> work) {
    if (queue_.isCurrent()) {
        work();
        return true;
    }
    struct Shared {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    queue_.async([shared, work = std::move(work)] {
        work();
        std::lock_guard lock(shared->lock);
        shared->done = true;
        shared->finished.notify_all();
    });
    std::unique_lock lock(shared->lock);
    return shared->finished.wait_for(lock, std::chrono::milliseconds(syncWaitMs), [&] { return shared->done; });
}

std::optional<std::uint32_t> PortMapper::defaultGateway() {
    if (const char* named = std::getenv(gatewayVariable)) return parseIPv4(named);
    // /proc/net follows the process's first thread; the calling thread may live in another
    // network namespace.
    return readDefaultGateway(readFile("/proc/thread-self/net/route"));
}

std::optional<std::uint32_t> PortMapper::localAddressTowards(std::uint32_t gateway) {
    auto addresses = localIPv4Addresses();
    for (auto address : addresses) {
        if (address >> 8 == gateway >> 8) return address;
    }
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

void PortMapper::emit(const std::string& line) {
    if (log) log(line);
}

void PortMapper::setMapping(std::optional<Mapping> mapping) {
    mapping_ = mapping;
    std::lock_guard lock(reportedLock_);
    reported_ = mapping;
}

void PortMapper::scheduleRefresh(std::uint64_t delayNs) {
    // The refresh may hold the mapper plainly: timers and queued work end with the queue, which
    // ends before the rest of the mapper.
    auto work = [this] { refresh(); };
    timer_ = schedule ? schedule(queue_, delayNs, work) : queue_.once(delayNs, work);
}

void PortMapper::refresh() {
    if (stopped_) return;
    std::optional<Mapping> result;
    try {
        auto gateway = defaultGateway();
        result = tryNatPmp(gateway);
        if (!result && !stopped_) result = tryUpnp(gateway);
    } catch (const std::exception&) {
        result.reset(); // a failure of this attempt, like any other
    }
    if (stopped_) {
        // stop came during the exchanges; its removal, queued behind this, deletes what was made.
        if (result) setMapping(result);
        return;
    }

    if (!result) {
        if (mapping_ || !attempted_) {
            attempted_ = true;
            setMapping(std::nullopt);
            emit("router port mapping unavailable (no NAT-PMP/UPnP, or the router is behind another NAT)");
            if (onChange) onChange(std::nullopt);
        }
        scheduleRefresh(retryDelayNs);
        return;
    }
    if (!(attempted_ && result == mapping_)) {
        attempted_ = true;
        setMapping(result);
        emit("✓ router forwards " + result->external.description() + " → :" + std::to_string(internalPort_) + " (" +
             std::string(name(result->method)) + ")");
        if (onChange) onChange(result);
    }
    scheduleRefresh(std::uint64_t{lease_} * 500'000'000);
}

std::optional<PortMapper::Mapping> PortMapper::tryNatPmp(std::optional<std::uint32_t> gateway) {
    if (!gateway) return std::nullopt;
    auto external = natPmpMap(*gateway, lease_);
    if (!external) return std::nullopt;
    if (isPublicIPv4(external->ip)) return Mapping{*external, Method::natPMP};
    emit("NAT-PMP mapped the port, but the router's own address " + external->ipString() + " is not public");
    return std::nullopt;
}

std::optional<Endpoint> PortMapper::natPmpMap(std::uint32_t gateway, std::uint32_t lifetimeSeconds) {
    auto address = natPmpExchange(gateway, NatPmp::externalAddressRequest(),
                                  NatPmp::answerOpcodeBit | NatPmp::externalAddressOpcode,
                                  NatPmp::externalAddressAnswerBytes);
    if (!address) return std::nullopt;
    auto suggested = lifetimeSeconds == 0 ? std::uint16_t{0} : internalPort_;
    auto mapped = natPmpExchange(gateway, NatPmp::mappingRequest(internalPort_, suggested, lifetimeSeconds),
                                 NatPmp::answerOpcodeBit | NatPmp::mapUdpOpcode, NatPmp::mappingAnswerBytes);
    // A mapping of another port (another program's, or a confused router's) forwards nothing to us.
    if (!mapped || NatPmp::mappedInternalPort(*mapped) != internalPort_) return std::nullopt;
    return Endpoint(NatPmp::externalAddress(*address), NatPmp::mappedExternalPort(*mapped));
}

std::optional<Bytes> PortMapper::natPmpExchange(std::uint32_t gateway, const Bytes& request, std::uint8_t opcode,
                                                std::size_t minimumBytes) {
    Datagrams socket;
    if (!socket.valid()) return std::nullopt;
    // Connected: the kernel hands over only datagrams from the gateway's NAT-PMP port, so nobody
    // else on the network can answer in its name.
    auto server = Endpoint(gateway, NatPmp::serverPort).sockaddr();
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return std::nullopt;
    for (auto timeoutMs : natPmpTimeoutsMs) {
        if (::send(socket.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) continue;
        auto deadlineNs = OVClock::nowNs() + timeoutMs * 1'000'000;
        for (auto nowNs = OVClock::nowNs(); nowNs < deadlineNs; nowNs = OVClock::nowNs()) {
            auto answer = socket.receive(NatPmp::maxAnswerBytes, (deadlineNs - nowNs + 999'999) / 1'000'000, wake_.fd());
            if (!answer) break;
            switch (NatPmp::judge(*answer, opcode, minimumBytes)) {
            case NatPmp::Verdict::accepted: return answer;
            case NatPmp::Verdict::refused: return std::nullopt;
            case NatPmp::Verdict::notAnswer: break;
            }
        }
    }
    return std::nullopt;
}

std::optional<PortMapper::Mapping> PortMapper::tryUpnp(std::optional<std::uint32_t> gateway) {
    // Only the gateway is asked, so without one there is nobody to ask.
    if (!gateway) return std::nullopt;
    if (upnpControl_ && !Upnp::isGatewayURL(upnpControl_->url, *gateway)) upnpControl_.reset();
    if (!upnpControl_) upnpControl_ = discover(*gateway);
    if (!upnpControl_) return std::nullopt;
    auto local = localAddressTowards(*gateway);
    if (!local) return std::nullopt;

    auto port = std::to_string(internalPort_);
    auto added = soap(*upnpControl_, "AddPortMapping",
                      {{"NewRemoteHost", ""},
                       {"NewExternalPort", port},
                       {"NewProtocol", "UDP"},
                       {"NewInternalPort", port},
                       {"NewInternalClient", Endpoint(*local, 0).ipString()},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", "Orvane Remote"},
                       {"NewLeaseDuration", std::to_string(lease_)}},
                      soapTimeoutMs);
    if (!added) {
        upnpControl_.reset(); // the next attempt discovers again
        return std::nullopt;
    }
    auto answer = soap(*upnpControl_, "GetExternalIPAddress", {}, soapTimeoutMs);
    if (!answer) return std::nullopt;
    auto text = Upnp::xmlValue(*answer, "NewExternalIPAddress");
    if (!text) return std::nullopt;
    auto address = parseIPv4(*text);
    if (!address) return std::nullopt;
    if (isPublicIPv4(*address)) return Mapping{Endpoint(*address, internalPort_), Method::upnp};
    emit("UPnP mapped the port, but the router's own address " + *text + " is not public");
    return std::nullopt;
}

std::optional<PortMapper::UpnpControl> PortMapper::discover(std::uint32_t gateway) {
    Datagrams socket;
    if (!socket.valid()) return std::nullopt;
    auto search = Upnp::searchRequest();
    auto group = Endpoint(*parseIPv4(Upnp::searchAddress), Upnp::searchPort).sockaddr();
    for (int i = 0; i < 2; ++i) {
        ::sendto(socket.fd(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
    // One deadline for the whole search; the first locations heard are the ones asked.
    std::vector<std::string> locations;
    const std::uint64_t searchEndNs = OVClock::nowNs() + searchTimeoutMs * 1'000'000;
    for (auto nowNs = OVClock::nowNs(); nowNs < searchEndNs && locations.size() < maxSearchLocations;
         nowNs = OVClock::nowNs()) {
        auto answer = socket.receive(Upnp::maxSearchAnswerBytes, (searchEndNs - nowNs + 999'999) / 1'000'000, wake_.fd());
        if (stopped_) return std::nullopt;
        if (!answer) break;
        Upnp::readLocations(*answer, gateway, locations);
    }
    if (locations.size() > maxSearchLocations) locations.resize(maxSearchLocations);
    const std::uint64_t descriptionsEndNs = OVClock::nowNs() + descriptionTimeoutMs * 1'000'000;
    for (const auto& location : locations) {
        const std::uint64_t nowNs = OVClock::nowNs();
        if (stopped_ || nowNs >= descriptionsEndNs) return std::nullopt;
        const std::uint64_t leftMs = std::max<std::uint64_t>((descriptionsEndNs - nowNs) / 1'000'000, 1);
        auto description = RouterHTTP::exchange({.method = "GET", .url = location, .headers = {}, .body = {}, .timeoutMs = leftMs});
        if (!description) continue;
        if (auto control = Upnp::readDescription(*description, location, gateway)) {
            return UpnpControl{control->url, control->serviceType};
        }
    }
    return std::nullopt;
}

std::optional<std::string> PortMapper::soap(const UpnpControl& control, std::string_view action,
                                            const Upnp::Arguments& arguments, std::uint64_t timeoutMs) {
    return RouterHTTP::exchange({.method = "POST",
                                 .url = control.url,
                                 .headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                             {"SOAPAction", Upnp::soapActionHeader(action, control.serviceType)}},
                                 .body = Upnp::soapBody(action, control.serviceType, arguments),
                                 .timeoutMs = timeoutMs});
}

void PortMapper::removeMapping() {
    if (!mapping_) return;
    try {
        if (mapping_->method == Method::upnp) {
            auto gateway = defaultGateway();
            if (upnpControl_ && gateway && Upnp::isGatewayURL(upnpControl_->url, *gateway)) {
                auto port = std::to_string(internalPort_);
                (void)soap(*upnpControl_, "DeletePortMapping",
                           {{"NewRemoteHost", ""}, {"NewExternalPort", port}, {"NewProtocol", "UDP"}}, deleteTimeoutMs);
            }
        } else if (auto gateway = defaultGateway()) {
            (void)natPmpMap(*gateway, 0);
        }
    } catch (const std::exception&) {
        // nothing more to do: the router lets the mapping expire
    }
    setMapping(std::nullopt);
}

} // namespace ov
