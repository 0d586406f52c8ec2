#pragma once

#include <string_view>

#include "OVCore/Bytes.hpp"

namespace ov::test {

// Bytes from hex digits; spaces, colons and other separators are skipped.
Bytes hex(std::string_view text);

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace ov::test
