#include "OVCore/TxtRecord.hpp"

#include <algorithm>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Text.hpp"

namespace ov::TxtRecord {

Bytes encode(const std::vector<std::pair<std::string, std::string>>& entries) {
    ByteWriter writer;
    for (const auto& [key, value] : entries) {
        std::string entry = key + "=" + value;
        auto text = Text::cut(entry, maxStringLength);
        writer.u8(static_cast<std::uint8_t>(text.size()));
        writer.bytes(Text::bytes(text));
    }
    return std::move(writer).data();
}

std::map<std::string, Bytes> decode(ByteView data) {
    std::map<std::string, Bytes> entries;
    ByteReader reader(data);
    while (reader.remaining() > 0) {
        auto string = reader.view(reader.u8());
        auto equals = std::ranges::find(string, '=');
        std::string key(string.begin(), equals);
        if (key.empty()) continue;
        std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        Bytes value(equals == string.end() ? string.end() : equals + 1, string.end());
        entries.try_emplace(std::move(key), std::move(value));
    }
    return entries;
}

} // namespace ov::TxtRecord
