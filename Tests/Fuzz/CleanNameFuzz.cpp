// File names offered by a peer, made safe to store. A name reaches the cleaner as the packet
// decoder reads it (UTF-8, invalid sequences replaced). Whatever is offered, the name is one path
// component that stays in its folder (no "/", no NUL, not empty, ".", ".." or hidden), with no
// control character, ":" or invisible format character (no bidirectional control), at most 255 bytes and (unless "file" was put in front of it) 200
// characters as a reader counts them; cleaning it again can only shorten its end.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "OVCore/Text.hpp"
#include "OVCore/TransferEngine.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The code points of valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF); nothing
// for anything else.
std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return std::nullopt;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (t & 0x3F);
        }
        constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out += c;
        i += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string offered = Text::decodeLenient({data, size});
    std::string name = TransferEngine::cleanName(offered);
    check(!name.empty() && name.front() != '.' && name != "." && name != "..");
    check(name.find('/') == std::string::npos && name.find(':') == std::string::npos);
    for (unsigned char c : name) check(c >= 0x20 && c != 0x7F);
    // Valid UTF-8, without C1 controls either.
    check(decode(offered).has_value());
    auto cleaned = decode(name);
    check(cleaned.has_value());
    for (char32_t c : *cleaned) {
        check(!(c >= 0x80 && c <= 0x9F));
        const bool bidi = (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
                          c == 0x061C;
        const bool zeroWidth = c == 0x200B || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
        check(!bidi && !zeroWidth && !Text::isInvisibleFormat(c));
    }
    // A hidden or empty name gets "file" in front and keeps its length (up to the byte limit).
    check(name.size() <= 255 && (Text::characterCount(name) <= 200 || name.starts_with("file")));
    const std::filesystem::path folder = "/downloads/Orvane";
    check((folder / name).parent_path() == folder && (folder / name).filename() == name);
    // Cleaning again can only shorten the end (a cut, blanks the cut left), and a name within the
    // limits that ends in a letter or digit is already clean.
    std::string again = TransferEngine::cleanName(name);
    check(name.starts_with(again));
    if (Text::characterCount(name) <= 200 && std::isalnum(static_cast<unsigned char>(name.back()))) check(again == name);
    return 0;
}
