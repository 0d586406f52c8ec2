#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "OVCore/Bytes.hpp"

namespace ov {

// UTF-8 as the wire carries it. Received texts are read leniently (each invalid sequence becomes
// U+FFFD) except where a field must be valid; texts written under a byte cap are cut at a
// code-point boundary, so that what we send is always what a strict reader accepts.
namespace Text {

bool isValidUtf8(ByteView bytes);
std::string decodeLenient(ByteView bytes);
// The longest prefix of text that is at most maxBytes long and does not end inside a code point.
std::string_view cut(std::string_view text, std::size_t maxBytes);

inline ByteView bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace Text
} // namespace ov
