#include "OVCore/KnownHosts.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
using nlohmann::json;

namespace {

const Bytes mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

} // namespace

TEST(KnownHosts, SaveStoresMacTextAndBroadcastNumbersUnderTheID) {
    ScratchDir dir;
    UserDefaults defaults("ovclient", dir.path());
    ASSERT_TRUE(KnownHosts::save("ABCDE-FGHJK", mac, {0xC0A801FF, 0x0A0000FF}, defaults));

    json expected = {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d:5e"}, {"broadcasts", {3232236031u, 167772415u}}}}};
    EXPECT_EQ(defaults.value("orvane.knownHosts"), expected);
    auto info = KnownHosts::wakeInfo("ABCDE-FGHJK", defaults);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mac, mac);
    EXPECT_EQ(info->broadcasts, (std::vector<std::uint32_t>{0xC0A801FF, 0x0A0000FF}));
}

TEST(KnownHosts, ANewerSaveReplacesTheEntryAndKeepsTheOthers) {
    ScratchDir dir;
    UserDefaults defaults("ovclient", dir.path());
    ASSERT_TRUE(KnownHosts::save("ABCDE-FGHJK", mac, {1, 2, 3}, defaults));
    ASSERT_TRUE(KnownHosts::save("KLMNP-QRSTU", Bytes{1, 2, 3, 4, 5, 6}, {7}, defaults));
    ASSERT_TRUE(KnownHosts::save("ABCDE-FGHJK", Bytes{9, 9, 9, 9, 9, 9}, {}, defaults));

    EXPECT_EQ(KnownHosts::wakeInfo("ABCDE-FGHJK", defaults),
              (KnownHosts::WakeInfo{Bytes{9, 9, 9, 9, 9, 9}, {}}));
    EXPECT_EQ(KnownHosts::wakeInfo("KLMNP-QRSTU", defaults), (KnownHosts::WakeInfo{Bytes{1, 2, 3, 4, 5, 6}, {7}}));
}

TEST(KnownHosts, SaveReplacesAStoredValueThatIsNotADictionary) {
    ScratchDir dir;
    UserDefaults defaults("ovclient", dir.path());
    ASSERT_TRUE(defaults.set("orvane.knownHosts", json::array({1, 2})));
    ASSERT_TRUE(KnownHosts::save("ABCDE-FGHJK", mac, {5}, defaults));
    EXPECT_EQ(KnownHosts::wakeInfo("ABCDE-FGHJK", defaults), (KnownHosts::WakeInfo{mac, {5}}));
}

struct StoredCase {
    const char* what;
    json stored; // the value under "orvane.knownHosts"; null: the key is missing
    std::optional<KnownHosts::WakeInfo> info;
};

TEST(KnownHosts, WakeInfoReadsWhatIsThereAndNothingElse) {
    const StoredCase cases[] = {
        {"no key", nullptr, std::nullopt},
        {"not a dictionary", json::array({"ABCDE-FGHJK"}), std::nullopt},
        {"no entry", {{"OTHER-HOSTS", {{"mac", "00:1a:2b:3c:4d:5e"}}}}, std::nullopt},
        {"entry not a dictionary", {{"ABCDE-FGHJK", "00:1a:2b:3c:4d:5e"}}, std::nullopt},
        {"mac missing", {{"ABCDE-FGHJK", {{"broadcasts", {1}}}}}, std::nullopt},
        {"mac not text", {{"ABCDE-FGHJK", {{"mac", 12345}}}}, std::nullopt},
        {"mac of five bytes", {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d"}}}}, std::nullopt},
        {"broadcasts missing", {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d:5e"}}}}, KnownHosts::WakeInfo{mac, {}}},
        {"broadcasts not a list", {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d:5e"}, {"broadcasts", "x"}}}},
         KnownHosts::WakeInfo{mac, {}}},
        {"broadcasts with text", {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d:5e"}, {"broadcasts", {1, "2"}}}}},
         KnownHosts::WakeInfo{mac, {}}},
        {"broadcasts of other number kinds",
         {{"ABCDE-FGHJK", {{"mac", "00:1a:2b:3c:4d:5e"}, {"broadcasts", {4294967295u, 7.9, -1}}}}},
         KnownHosts::WakeInfo{mac, {0xFFFFFFFF, 7, 0xFFFFFFFF}}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        UserDefaults defaults("ovclient", dir.path());
        if (!c.stored.is_null()) {
            ASSERT_TRUE(defaults.set("orvane.knownHosts", c.stored)) << c.what;
        }
        EXPECT_EQ(KnownHosts::wakeInfo("ABCDE-FGHJK", defaults), c.info) << c.what;
    }
}

// Sessions ending at the same moment each save their host: through one store and through two
// stores of the same file, none of them may be lost.
TEST(KnownHosts, ConcurrentSavesLoseNothing) {
    ScratchDir dir;
    UserDefaults first("ovclient", dir.path());
    UserDefaults second("ovclient", dir.path());
    constexpr int threads = 8;
    constexpr int savesEach = 10;
    std::vector<std::thread> savers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < savesEach; ++i) {
                std::string id = "HOST" + std::to_string(t) + "-" + std::to_string(i);
                Bytes own{0x02, 0, 0, 0, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                if (!KnownHosts::save(id, own, {static_cast<std::uint32_t>(t * 100 + i)}, t % 2 ? first : second)) ++failed;
            }
        });
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(first.value("orvane.knownHosts").size(), std::size_t{threads * savesEach});
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < savesEach; ++i) {
            auto info = KnownHosts::wakeInfo("HOST" + std::to_string(t) + "-" + std::to_string(i), first);
            ASSERT_TRUE(info) << t << " " << i;
            EXPECT_EQ(info->broadcasts, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(t * 100 + i)}));
        }
    }
}
