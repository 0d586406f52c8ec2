#include "OVCore/LANBrowser.hpp"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "OVCore/LANAdvertiser.hpp"
#include "OVCore/TxtRecord.hpp"
#include "Fixtures/AvahiDaemon.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Recorder.hpp"

using namespace ov;
using namespace ov::test;
using udp = boost::asio::ip::udp;
using Host = LANBrowser::Host;

namespace {

udp::endpoint v4(const char* address, std::uint16_t port) { return {boost::asio::ip::make_address_v4(address), port}; }
udp::endpoint v6(const char* address, std::uint16_t port) { return {boost::asio::ip::make_address_v6(address), port}; }
Bytes txt(const std::string& id) { return TxtRecord::encode({{"id", id}, {"v", "0.5.0"}}); }

// One event of the search, as the daemon would raise it.
struct Event {
    enum Kind { found, removed, resolved } kind;
    std::string name;
    std::optional<Bytes> txt = {};
    std::optional<std::vector<udp::endpoint>> addresses = {};
};

Event foundEvent(std::string name) { return {Event::found, std::move(name)}; }
Event removedEvent(std::string name) { return {Event::removed, std::move(name)}; }
Event resolvedEvent(std::string name, std::optional<Bytes> record, std::optional<std::vector<udp::endpoint>> addresses) {
    return {Event::resolved, std::move(name), std::move(record), std::move(addresses)};
}

struct SequenceCase {
    const char* what;
    std::vector<Event> events;
    std::vector<std::vector<Host>> published; // every list handed to onChange, in order
    std::vector<std::string> stillPending = {};
};

const Endpoint hostA(0x0A000005, 9000);

} // namespace

// The list rules, played as event sequences on a browser that is not searching.
TEST(LANBrowser, ListFollowsFoundResolvedAndRemovedServices) {
    const SequenceCase cases[] = {
        {"found alone publishes nothing", {foundEvent("Mac")}, {}, {"Mac"}},
        {"resolved to IPv4 is listed",
         {foundEvent("Mac"), resolvedEvent("Mac", txt("ABCDE-FGHJK"), {{v4("10.0.0.5", 9000)}})},
         {{{"Mac", "ABCDE-FGHJK", hostA}}}},
        {"the first IPv4 address counts",
         {foundEvent("Mac"), resolvedEvent("Mac", txt("ABCDE-FGHJK"),
                                           {{v6("fe80::1", 1), v4("10.0.0.5", 9000), v4("10.0.0.6", 9001)}})},
         {{{"Mac", "ABCDE-FGHJK", hostA}}}},
        {"own ID is never listed and publishes nothing",
         {foundEvent("Me"), resolvedEvent("Me", txt("OWNID-OWNID"), {{v4("10.0.0.5", 9000)}})}, {}},
        {"IPv6 only publishes the unchanged list",
         {foundEvent("Six"), resolvedEvent("Six", txt("SIXSI-XSIXS"), {{v6("fd00::5", 9000)}})}, {{}}},
        {"no TXT record is forgotten silently", {foundEvent("Mac"), resolvedEvent("Mac", std::nullopt, {{v4("10.0.0.5", 9000)}})}, {}},
        {"no id key is forgotten silently",
         {foundEvent("Mac"), resolvedEvent("Mac", TxtRecord::encode({{"v", "0.5.0"}}), {{v4("10.0.0.5", 9000)}})}, {}},
        {"a TXT record that does not decode is forgotten",
         {foundEvent("Mac"), resolvedEvent("Mac", Bytes{9, 'i', 'd'}, {{v4("10.0.0.5", 9000)}})}, {}},
        {"no address list is forgotten silently", {foundEvent("Mac"), resolvedEvent("Mac", txt("ABCDE-FGHJK"), std::nullopt)}, {}},
        {"two names with one ID are both listed",
         {foundEvent("One"), foundEvent("Two"), resolvedEvent("One", txt("ABCDE-FGHJK"), {{v4("10.0.0.5", 9000)}}),
          resolvedEvent("Two", txt("ABCDE-FGHJK"), {{v4("10.0.0.5", 9000)}})},
         {{{"One", "ABCDE-FGHJK", hostA}}, {{"One", "ABCDE-FGHJK", hostA}, {"Two", "ABCDE-FGHJK", hostA}}}},
        {"sorted by name, case first",
         {resolvedEvent("beta", txt("B"), {{v4("10.0.0.5", 9000)}}), resolvedEvent("alpha", txt("a"), {{v4("10.0.0.5", 9000)}}),
          resolvedEvent("Alpha", txt("A"), {{v4("10.0.0.5", 9000)}})},
         {{{"beta", "B", hostA}},
          {{"alpha", "a", hostA}, {"beta", "B", hostA}},
          {{"Alpha", "A", hostA}, {"alpha", "a", hostA}, {"beta", "B", hostA}}}},
        {"removal takes the host away",
         {resolvedEvent("Mac", txt("ABCDE-FGHJK"), {{v4("10.0.0.5", 9000)}}), removedEvent("Mac")},
         {{{"Mac", "ABCDE-FGHJK", hostA}}, {}}},
        {"removing a service never resolved publishes the unchanged list", {foundEvent("Ghost"), removedEvent("Ghost")}, {{}}},
        {"a later resolution replaces the entry",
         {resolvedEvent("Mac", txt("ABCDE-FGHJK"), {{v4("10.0.0.5", 9000)}}),
          resolvedEvent("Mac", txt("KLMNP-QRSTU"), {{v4("10.0.0.6", 9100)}})},
         {{{"Mac", "ABCDE-FGHJK", hostA}}, {{"Mac", "KLMNP-QRSTU", Endpoint(0x0A000006, 9100)}}}},
        {"invalid UTF-8 in the id is decoded leniently",
         {resolvedEvent("Mac", TxtRecord::encode({{"id", "AB\xFF"}}), {{v4("10.0.0.5", 9000)}})},
         {{{"Mac", "AB\xEF\xBF\xBD", hostA}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LANBrowser browser;
        browser.ownID = "OWNID-OWNID";
        std::vector<std::vector<Host>> published;
        browser.onChange = [&](const std::vector<Host>& hosts) { published.push_back(hosts); };
        for (const auto& e : c.events) {
            switch (e.kind) {
            case Event::found: browser.serviceFound(e.name); break;
            case Event::removed: browser.serviceRemoved(e.name); break;
            case Event::resolved: browser.addressResolved(e.name, e.txt, e.addresses); break;
            }
        }
        EXPECT_EQ(published, c.published);
        for (const auto& e : c.events) {
            bool pending = std::ranges::find(c.stillPending, e.name) != c.stillPending.end();
            EXPECT_EQ(browser.isPending(e.name), pending) << e.name;
        }
    }
}

namespace {

std::string describe(const std::vector<Host>& hosts) {
    std::string text;
    for (const auto& h : hosts) text += "[" + h.name + " " + h.hostID + " " + h.endpoint.description() + "] ";
    return text;
}

class LANDiscovery : public ::testing::Test {
protected:
    void TearDown() override {
        queue_.sync([&] {
            browser_.reset();
            advertiser_.reset();
        });
    }

    void startBrowser(std::optional<std::string> ownID = {}) {
        queue_.sync([&] {
            browser_ = std::make_unique<LANBrowser>(queue_);
            browser_->ownID = ownID;
            browser_->onChange = [this](const std::vector<Host>& hosts) { published_.add(hosts); };
            browser_->start();
        });
    }

    AvahiDaemon daemon_;
    SerialQueue queue_{"lan-test"};
    std::unique_ptr<LANBrowser> browser_;
    std::unique_ptr<LANAdvertiser> advertiser_;
    Recorder<std::vector<Host>> published_;
};

const Endpoint daemonHost(0x0ACB0001, 0); // 10.203.0.1

Host listed(const std::string& name, const std::string& id, std::uint16_t port) {
    return {name, id, Endpoint(daemonHost.ip, port)};
}

} // namespace

TEST_F(LANDiscovery, BrowserListsEachServiceOnceSortedWithoutItsOwnID) {
    daemon_.publish({"-s", "beta", "_orvane._udp", "9001", "id=BBBBB-BBBBB", "v=0.5.0"});
    daemon_.publish({"-s", "Alpha", "_orvane._udp", "9002", "id=AAAAA-AAAAA", "v=0.5.0"});
    daemon_.publish({"-s", "zeta", "_orvane._udp", "9003", "id=CCCCC-CCCCC", "v=0.5.0"});
    daemon_.publish({"-s", "Twin", "_orvane._udp", "9004", "id=AAAAA-AAAAA", "v=0.5.0"});
    daemon_.publish({"-s", "Myself", "_orvane._udp", "9005", "id=OWNID-OWNID", "v=0.5.0"});
    daemon_.publish({"-s", "Other type", "_other._udp", "9006", "id=DDDDD-DDDDD"});
    startBrowser("OWNID-OWNID");

    // The daemon reports every service over IPv4 and over IPv6: each is still listed once. (DNS
    // names ignore case, so "Alpha" and "alpha" cannot both be on one network; capitals still
    // sort first.)
    const std::vector<Host> expected{listed("Alpha", "AAAAA-AAAAA", 9002), listed("Twin", "AAAAA-AAAAA", 9004),
                                     listed("beta", "BBBBB-BBBBB", 9001), listed("zeta", "CCCCC-CCCCC", 9003)};
    EXPECT_TRUE(published_.waitForLatest([&](const auto& hosts) { return hosts == expected; }))
        << describe(published_.values().empty() ? std::vector<Host>{} : published_.values().back());
    for (const auto& list : published_.values()) {
        for (const auto& host : list) EXPECT_NE(host.hostID, "OWNID-OWNID");
    }
    // Its resolution ends with it forgotten, listed at no time.
    ASSERT_TRUE(waitUntil([&] { return !queue_.sync([&] { return browser_->isPending("Myself"); }); }, std::chrono::seconds(15))) << "Myself to resolve";
    for (const auto& list : published_.values()) {
        for (const auto& host : list) EXPECT_NE(host.hostID, "OWNID-OWNID");
    }
}

TEST_F(LANDiscovery, RemovedServiceLeavesTheList) {
    auto& beta = daemon_.publish({"-s", "beta", "_orvane._udp", "9001", "id=BBBBB-BBBBB"});
    daemon_.publish({"-s", "gamma", "_orvane._udp", "9002", "id=GGGGG-GGGGG"});
    startBrowser();
    ASSERT_TRUE(published_.waitForLatest([](const auto& hosts) { return hosts.size() == 2; }));

    beta.stop(); // avahi-publish withdraws its service as it ends
    EXPECT_TRUE(published_.waitForLatest([](const auto& hosts) {
        return hosts == std::vector<Host>{listed("gamma", "GGGGG-GGGGG", 9002)};
    }));
}

TEST_F(LANDiscovery, ServiceWithOnlyAnIPv6AddressIsNotListedButPublishes) {
    daemon_.publish({"-a", "-R", "sixonly.local", "fd00::5"});
    daemon_.publish({"-s", "-H", "sixonly.local", "Six", "_orvane._udp", "9001", "id=SIXSI-XSIXS"});
    startBrowser();
    // Resolution ends when the daemon gives up looking for an IPv4 address, after 5 s.
    EXPECT_TRUE(published_.waitForLatest([](const auto& hosts) { return hosts.empty(); }));
    EXPECT_FALSE(queue_.sync([&] { return browser_->isPending("Six"); }));
}

TEST_F(LANDiscovery, BrowserStartedBeforeTheDaemonFindsHostsOnceItRuns) {
    daemon_.stopDaemon();
    startBrowser();
    daemon_.startDaemon();
    daemon_.publish({"-s", "Late", "_orvane._udp", "9001", "id=LLLLL-LLLLL"});
    EXPECT_TRUE(published_.waitForLatest([](const auto& hosts) {
        return hosts == std::vector<Host>{listed("Late", "LLLLL-LLLLL", 9001)};
    }));
}

TEST_F(LANDiscovery, AdvertisedHostIsFoundByOurBrowser) {
    std::promise<std::string> name;
    queue_.sync([&] {
        advertiser_ = std::make_unique<LANAdvertiser>(queue_);
        advertiser_->onPublished = [&name, done = false](const std::string& n) mutable {
            if (!done) name.set_value(n), done = true;
        };
        advertiser_->start("Studio Mac", 9400, "ABCDE-FGHJK");
    });
    ASSERT_EQ(name.get_future().get(), "Studio Mac");
    startBrowser();
    EXPECT_TRUE(published_.waitForLatest([](const auto& hosts) {
        return hosts == std::vector<Host>{listed("Studio Mac", "ABCDE-FGHJK", 9400)};
    }));
}
