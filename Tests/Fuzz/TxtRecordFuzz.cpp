// TXT records come from any host on the local network. What decode gives is checked against a
// plain reading of the record (strings of one length byte and that many bytes; the key up to the
// first "=", ASCII lower-cased; empty keys skipped; the first of a key wins), a record that runs
// past its end must throw truncated, and the entries read encode to a record that reads the same.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "OVCore/OVError.hpp"
#include "OVCore/TxtRecord.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::optional<std::map<std::string, Bytes>> plainReading(const std::uint8_t* data, std::size_t size) {
    std::map<std::string, Bytes> entries;
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at++];
        if (length > size - at) return std::nullopt;
        std::string string(reinterpret_cast<const char*>(data + at), length);
        at += length;
        auto equals = string.find('=');
        std::string key = string.substr(0, equals);
        if (key.empty()) continue;
        for (char& c : key) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string value = equals == std::string::npos ? std::string() : string.substr(equals + 1);
        if (!entries.contains(key)) entries[key] = Bytes(value.begin(), value.end());
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto expected = plainReading(data, size);
    std::map<std::string, Bytes> entries;
    try {
        entries = TxtRecord::decode({data, size});
    } catch (const OVError& e) {
        check(!expected && e.kind() == OVError::Kind::truncated);
        return 0;
    }
    check(expected && entries == *expected);

    std::vector<std::pair<std::string, std::string>> again;
    for (const auto& [key, value] : entries) again.emplace_back(key, std::string(value.begin(), value.end()));
    check(TxtRecord::decode(TxtRecord::encode(again)) == entries);
    return 0;
}
