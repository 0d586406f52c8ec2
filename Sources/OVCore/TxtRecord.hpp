#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"

namespace ov {

// The data of a DNS-SD TXT record: a run of strings, each one length byte and that many bytes of
// "key=value" (or a bare "key"):
//   +-----+-------------+-----+-------------+
//   | len | key=value   | len | key=value   | ...
//   +-----+-------------+-----+-------------+
namespace TxtRecord {

// Longest string a length byte can announce.
constexpr std::size_t maxStringLength = 255;

// The record for entries in the order given; a "key=value" longer than 255 bytes is cut there,
// at a UTF-8 character boundary.
Bytes encode(const std::vector<std::pair<std::string, std::string>>& entries);

// Key to value. Keys compare without regard to ASCII case (stored lower-cased); of a key given
// twice the first counts; a bare key has an empty value; empty strings and strings without a key
// ("=value") are skipped. A length byte that runs past the end throws OVError::truncated.
std::map<std::string, Bytes> decode(ByteView data);

} // namespace TxtRecord
} // namespace ov
