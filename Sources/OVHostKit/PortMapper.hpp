#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "OVCore/Endpoint.hpp"
#include "OVCore/SerialQueue.hpp"
#include "OVHostKit/RouterProtocol.hpp"

namespace ov {

// Asks the home router to forward the host's UDP port from the internet: NAT-PMP first, UPnP IGD
// second. A mapping is renewed at half its lease; while there is none the router is asked again
// every 300 s; stop removes it. A mapping whose external address is not public (the router sits
// behind another NAT) is refused, since it helps no viewer.
//
// All state and all router traffic live on the mapper's own "portmap" queue, whose exchanges block
// it (NAT-PMP up to 1.75 s per message, the SSDP search 1.5 s in all, the descriptions 3 s in all,
// HTTP up to 3 s per request). Only the gateway is ever sent to: NAT-PMP to its port 5351, and HTTP
// only to URLs on its address. The search keeps the first few locations it hears; a LAN neighbour
// that floods answers only ends it sooner. stop breaks off a NAT-PMP wait or the search at once.
class PortMapper {
public:
    enum class Method { natPMP, upnp };
    static std::string_view name(Method method) { return method == Method::natPMP ? "NAT-PMP" : "UPnP"; }

    struct Mapping {
        Endpoint external;
        Method method = Method::natPMP;
        friend bool operator==(const Mapping&, const Mapping&) = default;
    };

    // Arranges one refresh on queue after delayNs; the previous timer is dropped when the next
    // is made. The default is queue.once; tests record the delay and run the refresh themselves.
    using Schedule = std::function<Timer(SerialQueue& queue, std::uint64_t delayNs, std::function<void()> refresh)>;

    static constexpr std::uint64_t retryDelayNs = 300'000'000'000;
    static constexpr std::uint64_t soapTimeoutMs = 3000;
    static constexpr std::uint64_t deleteTimeoutMs = 1000;
    static constexpr std::uint64_t descriptionTimeoutMs = 3000;
    // The SSDP search, from the request to the last answer read, and the locations it keeps.
    static constexpr std::uint64_t searchTimeoutMs = 1500;
    static constexpr std::size_t maxSearchLocations = 4;
    static constexpr std::uint64_t natPmpTimeoutsMs[] = {250, 500, 1000};
    // How long stop and current wait for the queue. A refresh under way may hold it for longer; stop
    // then returns and the mapping is removed when the queue gets there (nothing is renewed or
    // reported once stop was called), and current gives the mapping last reported.
    static constexpr std::uint64_t syncWaitMs = 5000;
    // The environment variable that names the gateway instead of the routing table.
    static constexpr const char* gatewayVariable = "ORVANE_GATEWAY";

    PortMapper(std::uint16_t internalPort, std::uint32_t leaseSeconds);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Set by the owner before start; both are called on the mapper's queue.
    std::function<void(const std::string& line)> log;
    std::function<void(std::optional<Mapping>)> onChange;
    Schedule schedule;

    void start();
    // Removes the router mapping (waiting up to syncWaitMs) and ends renewals. Not restarted
    // afterwards; not called on the mapper's queue. onChange is not raised.
    void stop();
    std::optional<Mapping> current();

    // ORVANE_GATEWAY when set (nothing when it is not a dotted address), else the routing
    // table's default gateway, both of the calling thread's network namespace.
    static std::optional<std::uint32_t> defaultGateway();
    // The first local address on the gateway's /24, else the first local address.
    static std::optional<std::uint32_t> localAddressTowards(std::uint32_t gateway);

private:
    struct UpnpControl {
        std::string url;
        std::string serviceType;
    };

    void refresh();
    std::optional<Mapping> tryNatPmp(std::optional<std::uint32_t> gateway);
    std::optional<Mapping> tryUpnp(std::optional<std::uint32_t> gateway);
    std::optional<Endpoint> natPmpMap(std::uint32_t gateway, std::uint32_t lifetimeSeconds);
    std::optional<Bytes> natPmpExchange(std::uint32_t gateway, const Bytes& request, std::uint8_t opcode, std::size_t minimumBytes);
    std::optional<UpnpControl> discover(std::uint32_t gateway);
    std::optional<std::string> soap(const UpnpControl& control, std::string_view action, const Upnp::Arguments& arguments,
                                    std::uint64_t timeoutMs);
    void removeMapping();
    void scheduleRefresh(std::uint64_t delayNs);
    void emit(const std::string& line);
    void setMapping(std::optional<Mapping> mapping);
    // Runs work on the queue and waits for it at most syncWaitMs; false when it did not finish in time.
    bool waitOnQueue(std::function<void()> work);

    const std::uint16_t internalPort_;
    const std::uint32_t lease_;

    // Queue state.
    std::optional<Mapping> mapping_;
    std::optional<UpnpControl> upnpControl_;
    Timer timer_;
    bool attempted_ = false;

    // Set by stop on the caller's thread, read on the queue between exchanges.
    std::atomic<bool> stopped_{false};
    // The mapping as last stored on the queue, for current when the queue is busy. Written on the
    // queue, read by current's caller.
    std::mutex reportedLock_;
    std::optional<Mapping> reported_;

    // Readable once stop was called, until the stop's own work on the queue reads it: every wait
    // for a datagram also waits for it.
    class Wake {
    public:
        Wake();
        ~Wake();
        Wake(const Wake&) = delete;
        Wake& operator=(const Wake&) = delete;
        int fd() const { return fd_; }
        void raise() const;
        void clear() const;

    private:
        int fd_;
    };
    Wake wake_;

    // Last, so that it ends first: its thread and timers stop before the state above goes.
    SerialQueue queue_{"portmap"};
};

} // namespace ov
