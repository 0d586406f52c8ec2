#include "OVCore/Text.hpp"

#include <gtest/gtest.h>

using namespace ov;

struct LenientCase { std::string_view in; std::string_view out; };
const LenientCase lenientCases[] = {
    {"plain", "plain"},
    {"caf\xC3\xA9", "caf\xC3\xA9"},
    {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    {"\xE2\x82", "\xEF\xBF\xBD"},                 // truncated 3-byte sequence: one replacement
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is three bad bytes
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

TEST(Text, DecodesLenientlyWithReplacementCharacters) {
    for (const auto& c : lenientCases) {
        EXPECT_EQ(Text::decodeLenient(Text::bytes(c.in)), c.out) << c.in;
        EXPECT_EQ(Text::isValidUtf8(Text::bytes(c.in)), c.in == c.out) << c.in;
    }
}

TEST(Text, CutNeverSplitsACodePoint) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80"; // a, é, 😀: 1 + 2 + 4 bytes
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 3, 7, 7};
    for (std::size_t max = 0; max <= 8; ++max) {
        auto cut = Text::cut(text, max);
        EXPECT_EQ(cut.size(), expected[max]) << max;
        EXPECT_TRUE(Text::isValidUtf8(Text::bytes(cut)));
    }
}
