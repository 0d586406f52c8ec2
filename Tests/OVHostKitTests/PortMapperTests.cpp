#include "OVHostKit/PortMapper.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "Fixtures/Recorder.hpp"
#include "Fixtures/RouterGateway.hpp"
#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/Wait.hpp"

using namespace ov;
using namespace ov::test;
using Mapping = PortMapper::Mapping;

namespace ov {
void PrintTo(const PortMapper::Mapping& mapping, std::ostream* out) {
    *out << mapping.external.description() << " (" << PortMapper::name(mapping.method) << ")";
}
} // namespace ov

namespace {

constexpr std::uint16_t internalPort = 40000;
constexpr std::uint64_t halfLeaseNs = 1800'000'000'000;
constexpr const char* unavailableLine =
    "router port mapping unavailable (no NAT-PMP/UPnP, or the router is behind another NAT)";

// Stands in for the mapper's timer: records each delay asked for, and runs the refresh when the
// test says the time has come.
class ManualTimers {
public:
    PortMapper::Schedule seam() {
        return [this](SerialQueue& queue, std::uint64_t delayNs, std::function<void()> refresh) {
            std::lock_guard lock(mutex_);
            queue_ = &queue;
            delaysNs_.push_back(delayNs);
            pending_ = std::move(refresh);
            changed_.notify_all();
            return Timer();
        };
    }
    // Waits until count delays were asked for and returns them.
    std::vector<std::uint64_t> waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return delaysNs_.size() >= count; });
        return delaysNs_;
    }
    // The time of the last timer has come.
    void fire() {
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(pending_);
        queue_->async(std::exchange(pending_, nullptr));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SerialQueue* queue_ = nullptr;
    std::vector<std::uint64_t> delaysNs_;
    std::function<void()> pending_;
};

// A mapper made inside the host namespace (its queue's thread, and so every socket it opens,
// belongs there), with everything it reports recorded.
struct MapperUnderTest {
    explicit MapperUnderTest(const RouterGateway& network) {
        mapper = network.host().inside([] { return std::make_unique<PortMapper>(internalPort, 3600); });
        mapper->log = [this](const std::string& line) { lines.add(line); };
        mapper->onChange = [this](std::optional<Mapping> mapping) { changes.add(mapping); };
        mapper->schedule = timers.seam();
    }

    Recorder<std::string> lines;
    Recorder<std::optional<Mapping>> changes;
    ManualTimers timers;
    std::unique_ptr<PortMapper> mapper;
};

Mapping routerMapping(PortMapper::Method method) {
    return {Endpoint(*parseIPv4(RouterGateway::routerExternal), internalPort), method};
}

bool forwards(const RouterGateway& network) {
    auto rules = network.forwardRules();
    return rules.find("dnat") != std::string::npos && rules.find("192.168.77.2") != std::string::npos &&
           rules.find("40000") != std::string::npos;
}

} // namespace

TEST(PortMapper, MapsRenewsAndRemovesThroughNatPmp) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startMiniupnpd(/*natPmp=*/true);
    MapperUnderTest test(network);
    test.mapper->start();

    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values().front(), routerMapping(PortMapper::Method::natPMP));
    EXPECT_EQ(test.lines.values(), std::vector<std::string>{"✓ router forwards 203.0.114.7:40000 → :40000 (NAT-PMP)"});
    EXPECT_TRUE(forwards(network)) << network.forwardRules();
    EXPECT_EQ(test.timers.waitForCount(1), std::vector<std::uint64_t>{halfLeaseNs});
    EXPECT_EQ(test.mapper->current(), routerMapping(PortMapper::Method::natPMP));

    // The renewal asks again with the full lease; the same answer is not reported again.
    test.timers.fire();
    EXPECT_EQ(test.timers.waitForCount(2), (std::vector<std::uint64_t>{halfLeaseNs, halfLeaseNs}));
    auto log = network.routerLog();
    std::size_t requests = 0;
    for (auto at = log.find("port mapping request : 40000->192.168.77.2:40000 udp lifetime=3600s"); at != std::string::npos;
         at = log.find("port mapping request : 40000->192.168.77.2:40000 udp lifetime=3600s", at + 1)) {
        ++requests;
    }
    EXPECT_EQ(requests, 2u) << log;
    EXPECT_EQ(test.lines.values().size(), 1u);
    EXPECT_EQ(test.changes.values().size(), 1u);

    test.mapper->stop();
    EXPECT_NE(network.routerLog().find("port mapping request : 0->192.168.77.2:40000 udp lifetime=0s"), std::string::npos);
    EXPECT_FALSE(forwards(network)) << network.forwardRules();
    EXPECT_EQ(test.mapper->current(), std::nullopt);
    EXPECT_EQ(test.changes.values().size(), 1u); // stop raises nothing
}

TEST(PortMapper, MapsThroughUpnpWhenTheRouterHasNoNatPmp) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startMiniupnpd(/*natPmp=*/false);
    MapperUnderTest test(network);
    test.mapper->start();

    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values().front(), routerMapping(PortMapper::Method::upnp));
    EXPECT_EQ(test.lines.values(), std::vector<std::string>{"✓ router forwards 203.0.114.7:40000 → :40000 (UPnP)"});
    EXPECT_TRUE(forwards(network)) << network.forwardRules();
    EXPECT_EQ(test.timers.waitForCount(1), std::vector<std::uint64_t>{halfLeaseNs});

    test.mapper->stop();
    EXPECT_FALSE(forwards(network)) << network.forwardRules();
}

TEST(PortMapper, ReportsALostMappingOnceAndRetriesQuietly) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startMiniupnpd(/*natPmp=*/true);
    MapperUnderTest test(network);
    test.mapper->start();
    ASSERT_TRUE(test.changes.waitForCount(1));
    test.timers.waitForCount(1);

    network.stopRouter();
    test.timers.fire();
    ASSERT_TRUE(test.changes.waitForCount(2));
    EXPECT_EQ(test.changes.values().back(), std::nullopt);
    EXPECT_EQ(test.lines.values().back(), unavailableLine);
    EXPECT_EQ(test.timers.waitForCount(2).back(), PortMapper::retryDelayNs);

    test.timers.fire();
    EXPECT_EQ(test.timers.waitForCount(3).back(), PortMapper::retryDelayNs);
    EXPECT_EQ(test.changes.values().size(), 2u);
    EXPECT_EQ(test.lines.values().size(), 2u);
}

TEST(PortMapper, RefusesARouterWhoseOwnAddressIsNotPublic) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--external", "100.64.1.2", "--upnp-external", "10.1.2.3"});
    MapperUnderTest test(network);
    test.mapper->start();

    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values(), std::vector<std::optional<Mapping>>{std::nullopt});
    EXPECT_EQ(test.lines.values(), (std::vector<std::string>{
                                       "NAT-PMP mapped the port, but the router's own address 100.64.1.2 is not public",
                                       "UPnP mapped the port, but the router's own address 10.1.2.3 is not public",
                                       unavailableLine,
                                   }));
    EXPECT_EQ(test.timers.waitForCount(1), std::vector<std::uint64_t>{PortMapper::retryDelayNs});
    EXPECT_EQ(test.mapper->current(), std::nullopt);

    // The UPnP requests as the router got them.
    auto log = network.routerLog();
    EXPECT_NE(log.find("soap AddPortMapping \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\" "
                       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                       "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                       "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                       "<NewInternalPort>40000</NewInternalPort><NewInternalClient>192.168.77.2</NewInternalClient>"
                       "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Orvane Remote</NewPortMappingDescription>"
                       "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>"),
              std::string::npos)
        << log;

    // Later failures refuse the addresses again, but report no change.
    test.timers.fire();
    test.timers.waitForCount(2);
    auto lines = test.lines.values();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], lines[0]);
    EXPECT_EQ(lines[4], lines[1]);
    EXPECT_EQ(test.changes.values().size(), 1u);

    // Without a mapping, stop sends nothing.
    auto before = network.routerLog();
    test.mapper->stop();
    EXPECT_EQ(network.routerLog(), before);
}

TEST(PortMapper, ARefusingNatPmpAnswerEndsTheExchangeAtOnce) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--external", "203.0.113.7", "--result", "2"});
    MapperUnderTest test(network);
    test.mapper->start();

    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values().front(), std::nullopt);
    EXPECT_EQ(network.countLines("natpmp 0000"), 1u) << network.routerLog(); // no second try, no mapping request
    EXPECT_EQ(network.countLines("natpmp 0001"), 0u);
}

TEST(PortMapper, ReportsARenewalThatChangesTheExternalPort) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--external", "203.0.113.7", "--port-shift"});
    MapperUnderTest test(network);
    test.mapper->start();
    ASSERT_TRUE(test.changes.waitForCount(1));
    test.timers.waitForCount(1);

    test.timers.fire();
    ASSERT_TRUE(test.changes.waitForCount(2));
    EXPECT_EQ(test.changes.values().back(),
              (Mapping{Endpoint(*parseIPv4("203.0.113.7"), internalPort + 1), PortMapper::Method::natPMP}));
    EXPECT_EQ(test.lines.values(), (std::vector<std::string>{"✓ router forwards 203.0.113.7:40000 → :40000 (NAT-PMP)",
                                                            "✓ router forwards 203.0.113.7:40001 → :40000 (NAT-PMP)"}));

    // stop asks for the external address first, then deletes with port 0 and lifetime 0.
    test.mapper->stop();
    auto log = network.routerLog();
    EXPECT_NE(log.find("natpmp 0000\nnatpmp 000100009c40000000000000\n"), std::string::npos) << log;
}

TEST(PortMapper, TakesNatPmpAnswersOnlyFromTheGatewaysPort) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--external", "203.0.113.7", "--forge-from", RouterGateway::otherAddress});
    MapperUnderTest test(network);
    test.mapper->start();

    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values().front(), (Mapping{Endpoint(*parseIPv4("203.0.113.7"), internalPort), PortMapper::Method::natPMP}));
}

TEST(PortMapper, AsksNoHostButTheGatewayOverUpnp) {
    for (bool foreignControl : {false, true}) {
        RouterGateway network(OV_SOURCE_DIR);
        std::vector<std::string> arguments{"--upnp-external", "203.0.113.8", "--foreign", RouterGateway::otherAddress};
        if (foreignControl) arguments.push_back("--foreign-control");
        network.startResponder(arguments);
        MapperUnderTest test(network);
        test.mapper->start();

        ASSERT_TRUE(test.changes.waitForCount(1));
        EXPECT_EQ(network.countLines("foreign"), 0u) << network.routerLog();
        if (foreignControl) {
            EXPECT_EQ(test.changes.values().front(), std::nullopt);
            EXPECT_EQ(network.countLines("soap"), 0u);
        } else {
            EXPECT_EQ(test.changes.values().front(),
                      (Mapping{Endpoint(*parseIPv4("203.0.113.8"), internalPort), PortMapper::Method::upnp}));
            test.mapper->stop();
            EXPECT_EQ(network.countLines("soap DeletePortMapping"), 1u) << network.routerLog();
        }
    }
}

TEST(PortMapper, AFloodOfSearchAnswersEndsTheSearchOnTimeAndTheFirstLocationWins) {
    RouterGateway network(OV_SOURCE_DIR);
    // Answers with a new location every 10 ms for a minute after the router's own.
    network.startResponder({"--upnp-external", "203.0.113.8", "--ssdp-flood", "60"});
    MapperUnderTest test(network);
    test.mapper->start();
    ASSERT_TRUE(test.changes.waitForCount(1, std::chrono::seconds(30))) << network.routerLog();
    EXPECT_EQ(test.changes.values().front(),
              (Mapping{Endpoint(*parseIPv4("203.0.113.8"), internalPort), PortMapper::Method::upnp}));
    EXPECT_EQ(network.countLines("get "), 1u) << network.routerLog();
    test.mapper->stop();
}

TEST(PortMapper, StopBreaksOffTheSearchAtOnce) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--upnp-external", "203.0.113.8", "--ssdp-flood", "60"});
    MapperUnderTest test(network);
    test.mapper->start();
    ASSERT_TRUE(waitUntil([&] { return network.countLines("ssdp") > 0; }, std::chrono::seconds(20))) << network.routerLog();
    const auto before = std::chrono::steady_clock::now();
    test.mapper->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // Without the break it would wait for the whole search, or for syncWaitMs.
    EXPECT_LT(took, std::chrono::milliseconds(PortMapper::syncWaitMs / 2));
    EXPECT_TRUE(test.changes.values().empty());
}

TEST(PortMapper, AGatewayVariableThatIsNoAddressMeansNoGateway) {
    RouterGateway network(OV_SOURCE_DIR);
    network.startResponder({"--external", "203.0.113.7"});
    {
        ScopedEnv unset(PortMapper::gatewayVariable, nullptr);
        EXPECT_EQ(network.host().inside([] { return PortMapper::defaultGateway(); }), parseIPv4(RouterGateway::gatewayAddress));
    }
    {
        ScopedEnv named(PortMapper::gatewayVariable, std::string("192.168.77.1"));
        EXPECT_EQ(PortMapper::defaultGateway(), parseIPv4("192.168.77.1"));
    }
    ScopedEnv garbled(PortMapper::gatewayVariable, std::string("the router"));
    EXPECT_EQ(network.host().inside([] { return PortMapper::defaultGateway(); }), std::nullopt);
    MapperUnderTest test(network);
    test.mapper->start();
    ASSERT_TRUE(test.changes.waitForCount(1));
    EXPECT_EQ(test.changes.values().front(), std::nullopt);
    EXPECT_EQ(network.countLines("natpmp"), 0u);
}
