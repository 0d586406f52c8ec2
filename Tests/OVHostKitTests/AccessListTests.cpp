#include "OVHostKit/AccessList.hpp"

#include <fstream>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OVCore/Crypto.hpp"
#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// A list in a scratch folder with a clock and a log the test holds.
struct ListFixture {
    ScratchDir dir;
    fs::path file = dir / "Orvane" / AccessList::fileName;
    double now = 789'000'000.25;
    std::vector<std::string> lines;

    std::unique_ptr<AccessList> open() {
        return std::make_unique<AccessList>(
            file, [this](const std::string& line) { lines.push_back(line); }, [this] { return now; });
    }
};

} // namespace

TEST(AccessList, WithoutAFileIsEmptyAndTheFirstTrustWritesAPrivateFile) {
    ListFixture f;
    auto list = f.open();
    EXPECT_TRUE(list->trusted().empty());
    EXPECT_FALSE(fs::exists(f.file));

    EXPECT_TRUE(list->trust(key(1), "Anna's Mac"));
    struct stat info {};
    ASSERT_EQ(::stat(f.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.file.parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(f.lines.empty());
}

TEST(AccessList, FileIsACompactArrayWithBase64KeysAndSecondsSince2001) {
    ListFixture f;
    auto list = f.open();
    list->trust(key(0xAB), "Anna's Mac");
    f.now += 1.5;
    list->trust(key(0xCD), "Büro/PC");

    std::string text = readText(f.file);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    auto json = nlohmann::json::parse(text);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 2u);
    std::set<std::string> keys;
    for (auto& [k, v] : json[0].items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"publicKey", "name", "added"}));
    std::string encodedKey = json[0]["publicKey"];
    EXPECT_EQ(encodedKey.size(), 44u);
    EXPECT_EQ(encodedKey.back(), '=');
    EXPECT_EQ(crypto::base64Decode(encodedKey), key(0xAB));
    EXPECT_EQ(json[0]["name"], "Anna's Mac");
    EXPECT_EQ(json[0]["added"].get<double>(), 789'000'000.25);
    EXPECT_EQ(json[1]["name"], "Büro/PC");

    // What a new list reads back is what was stored, fractions included, in order.
    auto again = f.open();
    auto devices = again->trusted();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (AccessList::Device{key(0xAB), "Anna's Mac", 789'000'000.25}));
    EXPECT_EQ(devices[1], (AccessList::Device{key(0xCD), "Büro/PC", 789'000'001.75}));
}

TEST(AccessList, ReadsAFileItDidNotWrite) {
    ListFixture f;
    fs::create_directories(f.file.parent_path());
    writeText(f.file, R"([ {"added": 1.5e8, "name": "old", "publicKey": ")" + crypto::base64Encode(key(7)) +
                          R"(", "extra": true} ])");
    auto list = f.open();
    ASSERT_EQ(list->trusted().size(), 1u);
    EXPECT_EQ(list->trusted()[0], (AccessList::Device{key(7), "old", 1.5e8}));
    EXPECT_TRUE(list->isTrusted(key(7)));
    EXPECT_FALSE(list->isTrusted(key(8)));
}

TEST(AccessList, AnEmptyArrayIsAnEmptyListAndStaysWhereItIs) {
    ListFixture f;
    fs::create_directories(f.file.parent_path());
    writeText(f.file, "[]");
    auto list = f.open();
    EXPECT_TRUE(list->trusted().empty());
    EXPECT_TRUE(fs::exists(f.file));
    EXPECT_TRUE(f.lines.empty());
}

// Whatever the file holds when it does not read as a list of devices.
const char* const damagedContents[] = {
    "not json",
    "{\"publicKey\": \"AAAA\", \"name\": \"x\", \"added\": 1}",
    "[{\"name\": \"x\", \"added\": 1}]",
    "[{\"publicKey\": \"AAAA\", \"added\": 1}]",
    "[{\"publicKey\": \"AAAA\", \"name\": 5, \"added\": 1}]",
    "[{\"publicKey\": \"AAAA\", \"name\": \"x\", \"added\": \"yesterday\"}]",
    "[{\"publicKey\": \"not base64!\", \"name\": \"x\", \"added\": 1}]",
    "[{\"publicKey\": \"AAAA\", \"name\": \"x\", \"added\": 1}, 7]",
    "",
};

TEST(AccessList, ADamagedFileIsMovedAsideAndNeverOverwritten) {
    for (const char* content : damagedContents) {
        ListFixture f;
        fs::create_directories(f.file.parent_path());
        writeText(f.file, content);
        auto list = f.open();
        EXPECT_TRUE(list->trusted().empty()) << content;
        fs::path aside = f.file;
        aside += ".invalid";
        EXPECT_EQ(readText(aside), content);
        ASSERT_EQ(f.lines.size(), 1u) << content;
        EXPECT_NE(f.lines[0].find("moved it to " + aside.string()), std::string::npos) << f.lines[0];

        list->trust(key(1), "new");
        EXPECT_EQ(readText(aside), content);
        EXPECT_EQ(AccessList::decode(readText(f.file)).size(), 1u);
    }
}

TEST(AccessList, AnUnreadableFileIsMovedAsideBesideEarlierOnes) {
    ListFixture f;
    fs::create_directories(f.file.parent_path());
    fs::path first = f.file;
    first += ".invalid";
    writeText(first, "kept from before");
    ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0); // would block a plain read for ever
    auto list = f.open();
    EXPECT_TRUE(list->trusted().empty());
    fs::path second = f.file;
    second += ".invalid.1";
    EXPECT_TRUE(fs::is_fifo(second));
    EXPECT_EQ(readText(first), "kept from before");
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find("cannot be read"), std::string::npos) << f.lines[0];
}

TEST(AccessList, TrustNamesRenamesAndNeverDuplicates) {
    ListFixture f;
    auto list = f.open();
    list->trust(key(1), "");
    EXPECT_EQ(list->trusted()[0].name, "Device");
    f.now += 100;
    list->trust(key(1), "Renamed");
    ASSERT_EQ(list->trusted().size(), 1u);
    EXPECT_EQ(list->trusted()[0].name, "Renamed");
    EXPECT_EQ(list->trusted()[0].addedSeconds, 789'000'000.25);
    list->trust(key(1), "");
    ASSERT_EQ(list->trusted().size(), 1u);
    EXPECT_EQ(list->trusted()[0].name, "");
    EXPECT_EQ(f.open()->trusted(), list->trusted());
}

TEST(AccessList, RemoveMatchesByKeyAndAlwaysSavesAndNotifies) {
    ListFixture f;
    auto list = f.open();
    int changes = 0;
    std::size_t seen = 99;
    // The callback runs after the lock is released: it may read the list.
    list->setOnChange([&] {
        ++changes;
        seen = list->trusted().size();
    });
    list->trust(key(1), "one");
    list->trust(key(2), "two");
    EXPECT_EQ(changes, 2);
    list->remove({key(1), "another name", 0});
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(seen, 1u);
    fs::remove(f.file);
    list->remove({key(9), "absent", 0});
    EXPECT_EQ(changes, 4);
    ASSERT_TRUE(fs::exists(f.file));
    EXPECT_EQ(AccessList::decode(readText(f.file)), list->trusted());
}

TEST(AccessList, RefusesMoreThanTheCapOfDevices) {
    ListFixture f;
    auto list = f.open();
    for (std::size_t i = 0; i < AccessList::maxDevices; ++i)
        ASSERT_TRUE(list->trust(key(static_cast<std::uint8_t>(i)), "d" + std::to_string(i)));
    EXPECT_FALSE(list->trust(key(200), "one\ntoo many"));
    EXPECT_FALSE(list->isTrusted(key(200)));
    EXPECT_EQ(AccessList::decode(readText(f.file)).size(), AccessList::maxDevices);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "✗ trusted device one\\x0Atoo many not added: the list is full (64 devices)");
    // A known device is still renamed.
    EXPECT_TRUE(list->trust(key(3), "renamed"));
    EXPECT_EQ(list->trusted()[3].name, "renamed");
}

TEST(AccessList, InvitesAreEightDigitsAndExpireAfterTheirHours) {
    ListFixture f;
    auto list = f.open();
    for (int i = 0; i < 200; ++i) {
        auto invite = list->newInvite(24);
        ASSERT_EQ(invite.code.size(), 8u);
        for (char c : invite.code) ASSERT_TRUE(c >= '0' && c <= '9') << invite.code;
        EXPECT_EQ(invite.expiresSeconds, f.now + 24 * 3600);
    }
    EXPECT_EQ(list->liveInvites().size(), 200u);
    EXPECT_FALSE(fs::exists(f.file)); // invitations are never written
}

TEST(AccessList, ACodeAdmitsOnceAndNotAfterItExpired) {
    ListFixture f;
    auto list = f.open();
    auto once = list->newInvite(24);
    auto late = list->newInvite(1);
    EXPECT_FALSE(list->redeem(once.code + " "));
    EXPECT_TRUE(list->redeem(once.code));
    EXPECT_FALSE(list->redeem(once.code));

    f.now += 3600.5;
    EXPECT_TRUE(list->liveInvites().empty());
    EXPECT_FALSE(list->redeem(late.code));
    f.now -= 3600.5; // the expired invitation was purged, not merely hidden
    EXPECT_FALSE(list->redeem(late.code));
}

struct EqualCase { std::string_view a, b; bool equal; };
constexpr EqualCase equalCases[] = {
    {"123456", "123456", true}, {"", "", true},          {"123456", "123457", false},
    {"123456", "12345", false}, {"12345", "123456", false}, {"", "0", false},
    {std::string_view("12\0", 3), "12", false},
};

TEST(AccessList, ConstantTimeEqualComparesEveryByteAndTheLength) {
    for (const auto& c : equalCases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
