#include "OVCore/UserDefaults.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Fixtures/ScopedEnv.hpp"
#include "Fixtures/ScratchDir.hpp"

using namespace ov;
using namespace ov::test;
using nlohmann::json;

namespace {

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// JSON's own kinds: a whole number stays whole and a fraction stays a fraction.
std::string kind(const json& v) {
    if (v.is_number_float()) return "fraction";
    if (v.is_number()) return "whole number";
    return v.type_name();
}

} // namespace

TEST(UserDefaults, ValuesKeepTheirJSONTypes) {
    ScratchDir dir;
    const std::pair<const char*, json> values[] = {
        {"flag", true},
        {"count", 42},
        {"negative", -7},
        {"big", 4294967295u},
        {"ratio", 0.5},
        {"whole float", 3.0},
        {"name", "Orvane Remote"},
        {"list", json::array({1, "two", false, nullptr, 2.5})},
        {"dictionary", {{"mac", "00:1a:2b:3c:4d:5e"}, {"broadcasts", {3232236031u}}}},
    };
    {
        UserDefaults writer("Orvane", dir.path());
        for (const auto& [key, value] : values) ASSERT_TRUE(writer.set(key, value)) << key;
    }
    UserDefaults reader("Orvane", dir.path());
    for (const auto& [key, value] : values) {
        auto read = reader.value(key);
        EXPECT_EQ(read, value) << key;
        EXPECT_EQ(kind(read), kind(value)) << key;
    }
    EXPECT_TRUE(reader.value("missing").is_null());
}

TEST(UserDefaults, KeysItDoesNotKnowAreWrittenBack) {
    ScratchDir dir;
    UserDefaults defaults("ovclient", dir.path());
    json foreign = {{"later.setting", {{"nested", json::array({1, 2.25, "x", true, nullptr})}}}, {"n", 3}};
    std::filesystem::create_directories(dir.path());
    std::ofstream(defaults.file()) << foreign.dump();

    ASSERT_TRUE(defaults.set("allowControl", false));
    ASSERT_TRUE(defaults.remove("n"));
    auto all = defaults.dictionary();
    EXPECT_EQ(all["later.setting"], foreign["later.setting"]);
    EXPECT_EQ(all["allowControl"], false);
    EXPECT_FALSE(all.contains("n"));
}

TEST(UserDefaults, ProgramsHaveStoresOfTheirOwn) {
    ScratchDir dir;
    UserDefaults app("Orvane", dir.path());
    UserDefaults tool("ovclient", dir.path());
    ASSERT_TRUE(app.set("orvane.knownHosts", {{"ABCDE-FGHJK", {{"mac", "00:00:00:00:00:01"}}}}));
    ASSERT_TRUE(tool.set("orvane.knownHosts", json::object()));

    EXPECT_EQ(app.file(), dir.path() / "Orvane.json");
    EXPECT_EQ(tool.file(), dir.path() / "ovclient.json");
    EXPECT_TRUE(app.value("orvane.knownHosts").contains("ABCDE-FGHJK"));
    EXPECT_TRUE(tool.value("orvane.knownHosts").empty());
}

TEST(UserDefaults, ACrashInTheMiddleOfAWriteLeavesTheOldFile) {
    ScratchDir dir;
    UserDefaults defaults("Orvane", dir.path());
    ASSERT_TRUE(defaults.set("keepAwake", true));
    auto before = readText(defaults.file());

    // The child may write at most 4 KiB: the kernel kills it (SIGXFSZ) in the middle of writing
    // the 64 KiB object, as a crash or power loss would.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)defaults.set("lastPartner", std::string(64 * 1024, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was meant to die mid-write";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    EXPECT_EQ(readText(defaults.file()), before);
    EXPECT_EQ(defaults.value("keepAwake"), true);
    EXPECT_TRUE(defaults.value("lastPartner").is_null());
    // The next write goes through as usual.
    ASSERT_TRUE(defaults.set("lastPartner", "ABCDE-FGHJK"));
    EXPECT_EQ(defaults.value("lastPartner"), "ABCDE-FGHJK");
    EXPECT_EQ(defaults.value("keepAwake"), true);
}

TEST(UserDefaults, AFailedWriteSaysSoAndKeepsTheFile) {
    ScratchDir dir;
    auto folder = dir.path() / "Orvane";
    UserDefaults defaults("Orvane", folder);
    ASSERT_TRUE(defaults.set("allowWatchers", true));
    auto before = readText(defaults.file());
    // Tests run as root, which ignores file modes: make the write fail by putting a plain file
    // where the folder was.
    std::filesystem::rename(folder, dir.path() / "moved");
    std::ofstream(folder) << "not a folder";
    EXPECT_FALSE(defaults.set("allowWatchers", false));
    std::filesystem::remove(folder);
    std::filesystem::rename(dir.path() / "moved", folder);
    EXPECT_EQ(readText(defaults.file()), before);
}

TEST(UserDefaults, AnUnreadableFileReadsAsEmptyAndIsReplacedOnWrite) {
    ScratchDir dir;
    UserDefaults defaults("Orvane", dir.path());
    const char* contents[] = {"{not json", "[1, 2]", "\"text\"", ""};
    for (const char* text : contents) {
        std::ofstream(defaults.file()) << text;
        EXPECT_TRUE(defaults.dictionary().is_object()) << text;
        EXPECT_TRUE(defaults.dictionary().empty()) << text;
        ASSERT_TRUE(defaults.set("rememberThisMac", true)) << text;
        EXPECT_EQ(defaults.value("rememberThisMac"), true) << text;
    }
}

TEST(UserDefaults, WritersOfOneFileDoNotLoseEachOthersKeys) {
    ScratchDir dir;
    constexpr int writers = 4;
    constexpr int keysEach = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            UserDefaults mine("ovclient", dir.path()); // a store of its own, as another process has
            for (int k = 0; k < keysEach; ++k) {
                EXPECT_TRUE(mine.set("w" + std::to_string(w) + "k" + std::to_string(k), k));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(UserDefaults("ovclient", dir.path()).dictionary().size(), std::size_t{writers * keysEach});
}

struct FolderCase { const char* xdg; const char* home; const char* folder; };
const FolderCase folderCases[] = {
    {"/cfg", "/home/u", "/cfg/Orvane"},
    {nullptr, "/home/u", "/home/u/.config/Orvane"},
    {"", "/home/u", "/home/u/.config/Orvane"},
    {"relative/cfg", "/home/u", "/home/u/.config/Orvane"}, // relative paths are ignored
};

TEST(UserDefaults, FolderFollowsTheXDGConfigHome) {
    for (const auto& c : folderCases) {
        std::string xdg = c.xdg ? c.xdg : "", home = c.home;
        ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg ? &xdg : nullptr);
        ScopedEnv homeEnv("HOME", home);
        EXPECT_EQ(UserDefaults::defaultFolder(), std::filesystem::path(c.folder)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(UserDefaults, FolderAndFileAreForTheOwnerAloneWhateverTheUmask) {
    ScratchDir dir;
    mode_t old = ::umask(0);
    auto config = dir / "config";
    std::string xdg = config.string();
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg);
    UserDefaults defaults("ovclient", UserDefaults::defaultFolder());
    bool written = defaults.set("allowControl", true);
    ::umask(old);
    ASSERT_TRUE(written);
    auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions());
    };
    EXPECT_EQ(mode(config / "Orvane"), 0700u);
    EXPECT_EQ(mode(config), 0700u); // a missing parent is made the same way
    EXPECT_EQ(mode(defaults.file()), 0600u);
}

TEST(UserDefaults, UpdateChangesAValueInOneStep) {
    ScratchDir dir;
    UserDefaults defaults("ovclient", dir.path());
    constexpr int threads = 4;
    constexpr int incrementsEach = 25;
    std::vector<std::thread> counters;
    for (int t = 0; t < threads; ++t) {
        counters.emplace_back([&] {
            UserDefaults mine("ovclient", dir.path());
            for (int i = 0; i < incrementsEach; ++i) {
                EXPECT_TRUE(mine.update("count", [](json n) { return json(n.is_number() ? n.get<int>() + 1 : 1); }));
            }
        });
    }
    for (auto& c : counters) c.join();
    EXPECT_EQ(defaults.value("count"), threads * incrementsEach);
    EXPECT_TRUE(defaults.update("count", [](json) { return json(); })); // null removes the key
    EXPECT_TRUE(defaults.value("count").is_null());
}
