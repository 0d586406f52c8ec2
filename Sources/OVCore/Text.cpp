#include "OVCore/Text.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <cstdio>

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

// Where the well-formed UTF-8 that starts at `from` ends: at the first byte that starts no valid
// sequence, or at bytes.size(). ASCII, most of what people copy, is stepped over eight bytes at once.
std::size_t validRunEnd(ByteView bytes, std::size_t from) {
    std::size_t i = from;
    while (i < bytes.size()) {
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t n = bytes[i] < 0x80 ? 1 : sequenceLength(bytes.subspan(i));
        if (n == 0) break;
        i += n;
    }
    return i;
}

void check(UErrorCode status, const char* what) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::int32_t icuLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("text too long for ICU");
    return static_cast<std::int32_t>(text.size());
}

// Walks the characters of text; it must outlive the walk. Boundaries are byte offsets.
class CharacterWalk {
public:
    explicit CharacterWalk(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_.adoptInstead(utext_openUTF8(nullptr, text.data(), icuLength(text), &status));
        check(status, "utext_openUTF8");
        breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "character break iterator");
        breaks_->setText(text_.getAlias(), status);
        check(status, "character break iterator");
    }
    // The next boundary after the last one given (0 first), or npos past the end.
    std::size_t next() {
        std::int32_t at = started_ ? breaks_->next() : breaks_->first();
        started_ = true;
        return at == icu::BreakIterator::DONE ? std::string_view::npos : static_cast<std::size_t>(at);
    }

private:
    icu::LocalUTextPointer text_;
    std::unique_ptr<icu::BreakIterator> breaks_;
    bool started_ = false;
};

} // namespace

bool isValidUtf8(ByteView bytes) { return validRunEnd(bytes, 0) == bytes.size(); }

std::string decodeLenient(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A well-formed run is copied whole; the invalid sequence that ends it becomes one U+FFFD.
        const std::size_t end = validRunEnd(bytes, i);
        out.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
        if (end == bytes.size()) break;
        out += "\xEF\xBF\xBD";
        i = end + invalidLength(bytes.subspan(end));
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

std::vector<std::size_t> characterBounds(std::string_view text) {
    std::vector<std::size_t> bounds;
    CharacterWalk walk(text);
    for (auto at = walk.next(); at != std::string_view::npos; at = walk.next()) bounds.push_back(at);
    return bounds;
}

std::size_t characterCount(std::string_view text) { return characterBounds(text).size() - 1; }

std::string_view firstCharacters(std::string_view text, std::size_t count) {
    CharacterWalk walk(text);
    std::size_t end = walk.next(); // 0
    for (std::size_t n = 0; n < count; ++n) {
        auto at = walk.next();
        if (at == std::string_view::npos) break;
        end = at;
    }
    return text.substr(0, end);
}

std::string upper(std::string_view text) {
    const auto length = icuLength(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, length);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), length), sink, nullptr, status);
    check(status, "upper-case mapping");
    return out;
}

bool isInvisibleFormat(char32_t c) {
    return c != 0x200C && c != 0x200D && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string loggable(std::string_view text) {
    const std::string valid = decodeLenient(bytes(text));
    std::string out;
    out.reserve(valid.size());
    char escape[16];
    for (std::size_t i = 0; i < valid.size();) {
        const auto b0 = static_cast<unsigned char>(valid[i]);
        const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        if (b0 < 0x20 || b0 == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", b0);
            out += escape;
        } else if (b0 == '\\') {
            out += "\\\\";
        } else {
            char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
            const bool hidden = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || isInvisibleFormat(cp);
            if (hidden) {
                std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(cp));
                out += escape;
            } else {
                out.append(valid, i, n);
            }
        }
        i += n;
    }
    return out;
}

std::string fileSize(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}


} // namespace ov::Text
