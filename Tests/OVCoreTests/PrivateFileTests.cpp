#include "OVCore/PrivateFile.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDir.hpp"
#include "OVCore/Text.hpp"

using namespace ov;
namespace fs = std::filesystem;

namespace {

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned modeOf(const fs::path& path) {
    struct stat found {};
    return ::stat(path.c_str(), &found) == 0 ? found.st_mode & 07777 : 0;
}

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(PrivateFile, ReplacesTheFileWithOneForThisUserAloneUnderAnyUmask) {
    test::ScratchDir dir;
    const auto path = dir / "settings.json";
    std::ofstream(path) << "old contents, longer than the new";
    ::chmod(path.c_str(), 0644);
    const mode_t old = ::umask(0277); // would leave the owner unable to write
    std::error_code ec;
    const auto result = replacePrivateFile(path, Text::bytes("new"), ec);
    ::umask(old);
    EXPECT_EQ(result, PrivateFileWrite::written);
    EXPECT_FALSE(ec);
    EXPECT_EQ(contentsOf(path), "new");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file is left beside it";
}

TEST(PrivateFile, AFolderThatIsNotThereMakesNoFile) {
    test::ScratchDir dir;
    std::error_code ec;
    EXPECT_EQ(replacePrivateFile(dir / "missing" / "key", Text::bytes("k"), ec), PrivateFileWrite::notCreated);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(PrivateFile, AFailedReplacementLeavesWhatWasThereAndNoTemporaryFile) {
    test::ScratchDir dir;
    const auto path = dir / "taken";
    fs::create_directory(path); // a file cannot take a folder's name
    std::ofstream(path / "inside") << "kept";
    std::error_code ec;
    EXPECT_EQ(replacePrivateFile(path, Text::bytes("new"), ec), PrivateFileWrite::notWritten);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(contentsOf(path / "inside"), "kept");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}
