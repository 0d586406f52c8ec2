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
    // Invalid sequences at the edges of well-formed runs.
    {"\x80" "abcdefghij", "\xEF\xBF\xBD" "abcdefghij"},         // first byte, then a long run
    {"abcdefgh\xF0\x9F\x98", "abcdefgh\xEF\xBF\xBD"},           // truncated 4-byte sequence last
    {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // two in a row, no run between
    {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},       // a cut-off sequence just before a whole one
    {"abcdefg\xC3\xA9\xC3" "abcdefgh", "abcdefg\xC3\xA9\xEF\xBF\xBD" "abcdefgh"},
};

TEST(Text, DecodesLenientlyWithReplacementCharacters) {
    for (const auto& c : lenientCases) {
        EXPECT_EQ(Text::decodeLenient(Text::bytes(c.in)), c.out) << c.in;
        EXPECT_EQ(Text::isValidUtf8(Text::bytes(c.in)), c.in == c.out) << c.in;
    }
}

// Long ASCII runs are read in steps of several bytes: a sequence of each kind at every offset of
// such a run, and at its end, comes out as it would on its own.
TEST(Text, DecodesLenientlyWhereverInARunASequenceFalls) {
    const std::string ascii = "0123456789abcdefghijklmn";
    const std::pair<std::string_view, std::string_view> sequences[] = {
        {"\xFF", "\xEF\xBF\xBD"}, {"\xE2\x82", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
    for (const auto& [in, out] : sequences) {
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            const std::string text = ascii.substr(0, at) + std::string(in) + ascii.substr(at);
            const std::string expected = ascii.substr(0, at) + std::string(out) + ascii.substr(at);
            EXPECT_EQ(Text::decodeLenient(Text::bytes(text)), expected) << at;
            EXPECT_EQ(Text::isValidUtf8(Text::bytes(text)), in == out) << at;
        }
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

// "e" + U+0301 (é decomposed), a flag (two regional indicators), a family (emoji joined by
// U+200D), a Hangul syllable in jamo, CR LF: each is one character.
struct CharacterCase { std::string_view text; std::size_t characters; std::string_view firstTwo; };
const CharacterCase characterCases[] = {
    {"", 0, ""},
    {"ab", 2, "ab"},
    {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301"},
    {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "x", 2, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "x"},
    {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "yz", 3, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "y"},
    {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8" "!", 2, "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8" "!"},
    {"\r\n\r\n\r\n", 3, "\r\n\r\n"},
};

TEST(Text, CountsCharactersAsReadersSeeThem) {
    for (const auto& c : characterCases) {
        EXPECT_EQ(Text::characterCount(c.text), c.characters) << c.text;
        EXPECT_EQ(Text::firstCharacters(c.text, 2), c.firstTwo) << c.text;
        auto bounds = Text::characterBounds(c.text);
        ASSERT_EQ(bounds.size(), c.characters + 1) << c.text;
        EXPECT_EQ(bounds.front(), 0u);
        EXPECT_EQ(bounds.back(), c.text.size());
    }
}

TEST(Text, FirstCharactersKeepsWholeTextsAndGivesNothingForZero) {
    EXPECT_EQ(Text::firstCharacters("abc", 0), "");
    EXPECT_EQ(Text::firstCharacters("abc", 3), "abc");
    EXPECT_EQ(Text::firstCharacters("abc", 99), "abc");
}

struct UpperCase { std::string_view in; std::string_view out; };
const UpperCase upperCases[] = {
    {"csm7n-bfrca", "CSM7N-BFRCA"},
    {"stra\xC3\x9F" "e", "STRASSE"},         // ß
    {"\xEF\xAC\x81" "x", "FIX"},             // the ligature ﬁ
    {"\xC3\xA9", "\xC3\x89"},                 // é
    {"e\u0301", "E\u0301"},                   // e + combining acute keeps its mark
    {"i", "I"},                               // no dotted capital I: the same in every locale
    {"\xCE\x90", "\xCE\x99\u0308\u0301"},     // ΐ: one letter, three code points
};

TEST(Text, UpperCasesWithTheFullMapping) {
    for (const auto& c : upperCases) EXPECT_EQ(Text::upper(c.in), c.out) << c.in;
}

struct LoggableCase { std::string_view in; std::string_view out; };
const LoggableCase loggableCases[] = {
    {"Anna's Mac", "Anna's Mac"},
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"two\nlines\r", "two\\x0Alines\\x0D"},
    {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
    {"tab\there\x7F", "tab\\x09here\\x7F"},
    {"csi \xC2\x9B" "31m", "csi \\u{009B}31m"},
    {"sep\xE2\x80\xA8" "rtl\xE2\x80\xAE", "sep\\u{2028}rtl\\u{202E}"},
    {"back\\slash", "back\\\\slash"},
    {"bad\xFF", "bad\xEF\xBF\xBD"},
    {std::string_view("nul\0x", 5), "nul\\x00x"},
    {"iso\u2066late\u2069 mark\u200F zw\u200B\uFEFF", "iso\\u{2066}late\\u{2069} mark\\u{200F} zw\\u{200B}\\u{FEFF}"},
    {"tag\U000E0041", "tag\\u{E0041}"},
    {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
};

TEST(Text, LoggableLeavesNothingThatCanBreakOrRewriteALine) {
    for (const auto& c : loggableCases) EXPECT_EQ(Text::loggable(c.in), c.out) << c.out;
}
