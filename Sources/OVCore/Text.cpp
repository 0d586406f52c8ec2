#include "OVCore/Text.hpp"

namespace ov::Text {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s (Unicode 15, table 3-7), or 0 when
// the first byte starts no valid sequence. Surrogates and overlong forms are invalid.
std::size_t sequenceLength(ByteView s) {
    const auto b0 = s[0];
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return i < s.size() && s[i] >= lo && s[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// How many bytes one invalid sequence covers: the lead byte plus the continuation bytes that
// could still have completed it (the "maximal subpart" rule, as in every common decoder).
std::size_t invalidLength(ByteView s) {
    const auto b0 = s[0];
    std::size_t need = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < need && n < s.size()) {
        auto b = s[n];
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (n == 1) {
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
        ++n;
    }
    return n;
}

} // namespace

bool isValidUtf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto n = sequenceLength(bytes.subspan(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decodeLenient(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto rest = bytes.subspan(i);
        if (auto n = sequenceLength(rest)) {
            out.append(reinterpret_cast<const char*>(rest.data()), n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalidLength(rest);
        }
    }
    return out;
}

std::string_view cut(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the code point that would be split.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

} // namespace ov::Text
