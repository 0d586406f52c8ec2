// Host IDs as users type them. For any text, normalizing and formatting settle at once: formatting
// the normalized text and normalizing that again gives the same text back. For a valid ID (ten
// characters of the alphabet, built from the input), format gives "ABCDE-FGHJK", and normalize
// brings back the ID from its formatted text however it is typed: lower case, O for 0, I or L for
// 1, with spaces and dashes anywhere.
#include <cctype>
#include <cstdlib>
#include <string>

#include "OVCore/HostIdentity.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A user's rendering of the ID, steered by the input bytes.
std::string typed(const std::string& id, const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        std::uint8_t how = i < size ? data[i] : 0;
        char c = id[i];
        if (how & 1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (id[i] == '0' && (how & 2)) c = (how & 1) ? 'o' : 'O';
        if (id[i] == '1' && (how & 2)) c = (how & 4) ? ((how & 1) ? 'l' : 'L') : ((how & 1) ? 'i' : 'I');
        out += c;
        if (how & 8) out += ' ';
        if (how & 16) out += '-';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string settled = HostIdentity::format(HostIdentity::normalize(text));
    check(HostIdentity::format(HostIdentity::normalize(settled)) == settled);

    std::string id;
    for (std::size_t i = 0; i < HostIdentity::idLength; ++i)
        id += HostIdentity::alphabet[i < size ? data[i] % HostIdentity::alphabet.size() : 0];
    std::string formatted = HostIdentity::format(id);
    check(formatted == id.substr(0, 5) + "-" + id.substr(5));
    check(HostIdentity::normalize(formatted) == id && HostIdentity::normalize(id) == id);
    std::size_t offset = std::min(size, HostIdentity::idLength);
    check(HostIdentity::normalize(typed(id, data + offset, size - offset)) == id);
    check(HostIdentity::normalize(typed(formatted, data + offset, size - offset)) == id);

    std::string derived = HostIdentity::id({data, size});
    check(derived.size() == HostIdentity::idLength && HostIdentity::normalize(derived) == derived);
    check(derived.find_first_not_of(HostIdentity::alphabet) == std::string::npos);
    return 0;
}
