#include "OVCore/CommandLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ov;

namespace {

struct BlankCase {
    std::vector<std::string> arguments;  // without the program's name
    std::vector<std::string> afterwards;
};

const BlankCase blankCases[] = {
    {{"--pin", "314159", "--port", "9000"}, {"--pin", "xxxxxx", "--port", "9000"}},
    {{"--port", "--pin", "--pin", "27"}, {"--port", "--pin", "--pin", "xx"}},  // the first --pin is --port's value
    {{"--pin", "--unlock", "pw"}, {"--pin", "xxxxxxxx", "pw"}},              // "--unlock" is the PIN
    {{"--pin", "1", "--pin", "22"}, {"--pin", "x", "--pin", "xx"}},          // every occurrence
    {{"--unlock", "open sesame", "--pin"}, {"--unlock", "xxxxxxxxxxx", "--pin"}},
    {{"314159", "--other", "314159"}, {"314159", "--other", "314159"}},      // no option, no secret
};

} // namespace

TEST(CommandLine, BlanksTheValuesOfSecretOptionsInPlace) {
    for (const auto& c : blankCases) {
        std::vector<std::string> strings{"program"};
        strings.insert(strings.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        CommandLine::blankValues(static_cast<int>(strings.size()), argv.data(), {"--pin", "--unlock", "--port"},
                                 {"--pin", "--unlock"});
        std::vector<std::string> seen;
        for (std::size_t i = 1; i < strings.size(); ++i) seen.emplace_back(argv[i]);
        EXPECT_EQ(seen, c.afterwards) << c.arguments.front();
    }
}
