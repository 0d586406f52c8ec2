#include "OVCore/LANAdvertiser.hpp"

#include <gtest/gtest.h>

#include "Fixtures/AvahiDaemon.hpp"
#include "Fixtures/Wait.hpp"
#include "Fixtures/Recorder.hpp"

using namespace ov;
using namespace ov::test;

namespace {

// One resolved line of `avahi-browse -rpt`, its fields unescaped.
struct Resolved {
    std::string protocol, name, type, domain, address, port, txt;
};

// avahi-browse writes special characters of names as \DDD (decimal).
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(text[i + 1]) && std::isdigit(text[i + 2]) &&
            std::isdigit(text[i + 3])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<Resolved> resolved(const AvahiDaemon& daemon) {
    std::vector<Resolved> services;
    for (const auto& line : daemon.browseResolved("_orvane._udp")) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (int i = 0; i < 9; ++i) {
            auto end = line.find(';', start);
            f.push_back(line.substr(start, end - start));
            start = end == std::string::npos ? line.size() : end + 1;
        }
        f.push_back(line.substr(start)); // the TXT strings may hold ';'
        services.push_back({f[2], unescape(f[3]), f[4], f[5], f[7], f[8], f[9]});
    }
    return services;
}

// The IPv4 reports of the service with this name.
std::vector<Resolved> named(const std::vector<Resolved>& all, const std::string& name) {
    std::vector<Resolved> found;
    for (const auto& s : all) {
        if (s.name == name && s.protocol == "IPv4") found.push_back(s);
    }
    return found;
}

class LANAdvertising : public ::testing::Test {
protected:
    void SetUp() override {
        queue_.sync([&] {
            advertiser_ = std::make_unique<LANAdvertiser>(queue_);
            advertiser_->onPublished = [this](const std::string& name) { names_.add(name); };
        });
    }
    void TearDown() override {
        queue_.sync([&] { advertiser_.reset(); });
    }
    void start(const std::string& name, std::uint16_t port, const std::string& id) {
        queue_.sync([&] { advertiser_->start(name, port, id); });
    }
    bool waitForName(const std::string& name) {
        return names_.waitForLatest([&](const std::string& n) { return n == name; });
    }

    AvahiDaemon daemon_;
    SerialQueue queue_{"lan-test"};
    std::unique_ptr<LANAdvertiser> advertiser_;
    Recorder<std::string> names_;
};

} // namespace

TEST_F(LANAdvertising, ServiceIsSeenAndResolvedByAvahiBrowse) {
    start("Studio Mac", 9400, "ABCDE-FGHJK");
    ASSERT_TRUE(waitForName("Studio Mac"));

    auto found = named(resolved(daemon_), "Studio Mac");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, "_orvane._udp");
    EXPECT_EQ(found[0].domain, "local");
    EXPECT_EQ(found[0].address, AvahiDaemon::address);
    EXPECT_EQ(found[0].port, "9400");
    EXPECT_NE(found[0].txt.find("\"id=ABCDE-FGHJK\""), std::string::npos) << found[0].txt;
    EXPECT_NE(found[0].txt.find("\"v=0.5.0\""), std::string::npos) << found[0].txt;
}

TEST_F(LANAdvertising, StartReplacesTheAdvertisementAndStopWithdrawsIt) {
    start("First Name", 9400, "ABCDE-FGHJK");
    ASSERT_TRUE(waitForName("First Name"));
    start("Second Name", 9401, "ABCDE-FGHJK");
    ASSERT_TRUE(waitForName("Second Name"));

    // A withdrawn service leaves the caches a second after its goodbye.
    ASSERT_TRUE(waitUntil([&] { return named(resolved(daemon_), "First Name").empty(); }, std::chrono::seconds(15))) << "the first name to go";
    auto second = named(resolved(daemon_), "Second Name");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].port, "9401");

    queue_.sync([&] { advertiser_->stop(); });
    ASSERT_TRUE(waitUntil([&] { return resolved(daemon_).empty(); }, std::chrono::seconds(15))) << "the service to go";
}

TEST_F(LANAdvertising, TakenNameIsReplacedByTheNextFreeOne) {
    daemon_.publish({"-s", "Studio Mac", "_orvane._udp", "9000", "id=OTHER-OTHER"});
    ASSERT_TRUE(waitUntil([&] { return !named(resolved(daemon_), "Studio Mac").empty(); }, std::chrono::seconds(15))) << "the first service";

    start("Studio Mac", 9400, "ABCDE-FGHJK");
    ASSERT_TRUE(waitForName("Studio Mac #2"));
    auto all = resolved(daemon_);
    ASSERT_EQ(named(all, "Studio Mac #2").size(), 1u);
    EXPECT_NE(named(all, "Studio Mac #2")[0].txt.find("id=ABCDE-FGHJK"), std::string::npos);
    ASSERT_EQ(named(all, "Studio Mac").size(), 1u);
    EXPECT_NE(named(all, "Studio Mac")[0].txt.find("id=OTHER-OTHER"), std::string::npos);
}

TEST_F(LANAdvertising, AdvertisementComesBackAfterTheDaemonRestarts) {
    start("Studio Mac", 9400, "ABCDE-FGHJK");
    ASSERT_TRUE(waitForName("Studio Mac"));
    daemon_.stopDaemon();
    daemon_.startDaemon();
    ASSERT_TRUE(names_.waitForCount(2));
    EXPECT_EQ(named(resolved(daemon_), "Studio Mac").size(), 1u);
}
