#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Characters, wherever the system counts them for people (IDs, file names), are what a reader
// sees as one: extended grapheme clusters, so "e" + U+0301 is one character and a flag is one.
// These take valid UTF-8 (decodeLenient's output); ICU does the segmenting and the case mapping.

// The byte offset at which each character of text begins, then text.size().
std::vector<std::size_t> characterBounds(std::string_view text);
std::size_t characterCount(std::string_view text);
// The first `count` characters of text (all of it when it has no more).
std::string_view firstCharacters(std::string_view text, std::size_t count);
// The full Unicode upper-case mapping, the same in every locale: "ß" is "SS", "ﬁ" is "FI".
std::string upper(std::string_view text);

// A format character (Unicode category Cf) other than the two joiners: it shows nothing of its
// own and may reorder or hide what is around it. So the bidirectional embeddings, overrides,
// isolates and marks, zero-width spaces, the word joiner, the byte-order mark, the soft hyphen and
// the tag characters. The zero-width non-joiner and joiner (U+200C, U+200D) are not counted: they
// are part of how Persian, the Indic scripts and emoji sequences are spelt, and reorder nothing.
bool isInvisibleFormat(char32_t c);

// Text from a peer made fit for one log line: read leniently, then every control character (C0,
// DEL, C1, so also ESC and CSI, which start terminal escape sequences), the line and paragraph
// separators and the invisible format characters are written as \xNN or \u{NNNN}, and a backslash as
// \\, so that the line shows what was sent and nothing in it can end or rewrite the line.
std::string loggable(std::string_view text);

// A file size the way the desktop shows one: decimal units, "1 byte", "512 bytes", "2 KB",
// "1.5 MB", "1.25 GB".
std::string fileSize(std::uint64_t bytes);

inline ByteView bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace Text
} // namespace ov
