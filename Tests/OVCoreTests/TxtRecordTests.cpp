#include "OVCore/TxtRecord.hpp"

#include <gtest/gtest.h>

#include "OVCore/OVError.hpp"

using namespace ov;

namespace {
template <std::size_t N>
Bytes bytes(const char (&text)[N]) { return Bytes(text, text + N - 1); } // NUL bytes inside count
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
} // namespace

TEST(TxtRecord, EncodesLengthPrefixedKeyValueStrings) {
    EXPECT_EQ(TxtRecord::encode({{"id", "ABCDE-FGHJK"}, {"v", "0.5.0"}}),
              bytes("\x0E" "id=ABCDE-FGHJK" "\x07" "v=0.5.0"));
    EXPECT_EQ(TxtRecord::encode({}), Bytes{});
}

TEST(TxtRecord, CutsAnOverlongStringAtACharacterBoundary) {
    std::string value(251, 'x');
    value += "\xC3\xA9"; // "id=" and 251 bytes make 254: the é would end at 256
    auto record = TxtRecord::encode({{"id", value}});
    ASSERT_EQ(record[0], 254);
    EXPECT_EQ(record.size(), 255u);
    EXPECT_EQ(TxtRecord::decode(record).at("id"), bytes(value.substr(0, 251)));
}

struct DecodeCase { const char* what; Bytes record; std::map<std::string, Bytes> entries; };

TEST(TxtRecord, DecodesKeysAndValues) {
    const DecodeCase cases[] = {
        {"two keys", bytes("\x04id=A\x07v=0.5.0"), {{"id", bytes("A")}, {"v", bytes("0.5.0")}}},
        {"keys ignore case", bytes("\x04ID=A"), {{"id", bytes("A")}}},
        {"the first of a doubled key counts", bytes("\x04id=A\x04id=B"), {{"id", bytes("A")}}},
        {"a bare key has an empty value", bytes("\x02id"), {{"id", {}}}},
        {"value keeps later equals signs and any byte", bytes("\x06id=a=\xFF"), {{"id", bytes("a=\xFF")}}},
        {"empty strings and missing keys are skipped", bytes("\x00\x02=x\x03v=1"), {{"v", bytes("1")}}},
        {"the empty record", Bytes{0}, {}},
        {"nothing", Bytes{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(TxtRecord::decode(c.record), c.entries) << c.what;
}

TEST(TxtRecord, LengthPastTheEndIsTruncated) {
    for (const Bytes& record : {Bytes{5, 'i', 'd'}, bytes("\x04id=A\x01"), Bytes{0xFF}}) {
        EXPECT_THROW(TxtRecord::decode(record), OVError);
    }
}
