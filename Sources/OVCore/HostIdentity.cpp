#include "OVCore/HostIdentity.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

// Fixed labels of the two signed messages; every program and the rendezvous server agree.
constexpr std::string_view registrationLabel = "OVREG";           // 5 bytes
constexpr std::string_view deviceLabel = "Orvane device v1";      // 16 bytes
static_assert(registrationLabel.size() == 5 && deviceLabel.size() == 16);

constexpr std::size_t keyFileSize = crypto::ed25519KeySize;
constexpr mode_t keyFileMode = 0600;
constexpr const char* hostKeyName = "host-identity.key";
constexpr const char* deviceKeyName = "device-identity.key";
constexpr const char* invalidSuffix = ".invalid";

// Code points of valid UTF-8 (callers pass decodeLenient's output).
std::u32string codePoints(std::string_view utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode simple upper-case mapping from the C.UTF-8 locale's tables, whatever the process
// locale is; ASCII alone when that locale is missing.
char32_t upper(char32_t cp) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
    if (!utf8) return cp;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The whole content of a key-sized file, nothing when there is no file or it is not 32 bytes
// (`sizeWrong` says which); throws when an existing file cannot be read.
std::optional<Bytes> readKeyFile(const std::filesystem::path& path, bool& sizeWrong) {
    sizeWrong = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read key file", path, errno);
    }
    // Read one byte more than a key so that a longer file shows itself without being read whole.
    Bytes data(keyFileSize + 1);
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            fail("cannot read key file", path, error);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != keyFileSize) {
        crypto::wipe(data);
        sizeWrong = true;
        return std::nullopt;
    }
    data.resize(keyFileSize);
    return data;
}

// Writes the key to a private temporary file beside `path` and renames it into place.
void writeKeyFile(const std::filesystem::path& path, const crypto::Key32& key) {
    std::string pattern = path.string() + ".XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL and mode 0600: the key is never readable by others.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail("cannot create key file", path, errno);
    const std::filesystem::path temporary = pattern;
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail("cannot write key file", path, error);
    };
    if (::fchmod(fd, keyFileMode) != 0) abandon(errno);
    std::size_t put = 0;
    while (put < key.size()) {
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon(errno);
        put += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) abandon(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot write key file", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot write key file", path, error);
    }
}

} // namespace

HostIdentity::HostIdentity(crypto::Ed25519Key signingKey)
    : signingKey_(std::move(signingKey)), id_(id(signingKey_.publicKey())) {}

Bytes HostIdentity::publicKey() const {
    const auto& key = signingKey_.publicKey();
    return Bytes(key.begin(), key.end());
}

std::string HostIdentity::id(ByteView bytes) {
    auto digest = crypto::sha256(bytes);
    // The first 50 bits, most significant first, as ten 5-bit groups.
    std::uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = (bits << 8) | digest[i];
    bits >>= 56 - 50;
    std::string out(idLength, '0');
    for (std::size_t i = 0; i < idLength; ++i)
        out[i] = alphabet[(bits >> (5 * (idLength - 1 - i))) & 0x1F];
    return out;
}

std::string HostIdentity::normalize(std::string_view text) {
    std::string out;
    for (char32_t cp : codePoints(Text::decodeLenient(Text::bytes(text)))) {
        cp = upper(cp);
        if (cp == '-' || cp == ' ') continue;
        if (cp == 'O') cp = '0';
        else if (cp == 'I' || cp == 'L') cp = '1';
        appendUtf8(out, cp);
    }
    return out;
}

std::string HostIdentity::format(std::string_view text) {
    std::u32string cps = codePoints(Text::decodeLenient(Text::bytes(text)));
    if (cps.size() != idLength) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i == idLength / 2) out += '-';
        appendUtf8(out, cps[i]);
    }
    return out;
}

HostIdentity HostIdentity::loadOrCreate(const std::filesystem::path& path,
                                        const std::function<void(const std::string&)>& onLog) {
    bool sizeWrong = false;
    if (auto existing = readKeyFile(path, sizeWrong)) {
        HostIdentity identity(crypto::Ed25519Key::fromRaw(*existing));
        crypto::wipe(*existing);
        return identity;
    }
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    if (sizeWrong) {
        // Whatever was there may be somebody's key in another form: keep it for them, beside
        // any file kept the same way before.
        std::filesystem::path aside = path;
        aside += invalidSuffix;
        for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
            aside = path;
            aside += std::string(invalidSuffix) + "." + std::to_string(n);
        }
        std::filesystem::rename(path, aside);
        std::string line = "Key file " + path.string() + " is not a 32-byte key; moved it to " +
                           aside.string() + " and made a new key";
        if (onLog) onLog(line);
        else std::printf("%s\n", line.c_str());
    }
    auto key = crypto::Ed25519Key::generate();
    writeKeyFile(path, key.raw());
    return HostIdentity(std::move(key));
}

std::filesystem::path HostIdentity::defaultURL() {
    std::filesystem::path data;
    // The XDG rule: a relative XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') data = xdg;
    else data = homeFolder() / ".local" / "share";
    return data / "Orvane" / hostKeyName;
}

std::filesystem::path HostIdentity::defaultDeviceURL() {
    return defaultURL().parent_path() / deviceKeyName;
}

Bytes HostIdentity::registerMessage(std::string_view id, std::uint64_t timestampMs) {
    ByteWriter w(registrationLabel.size() + idLength + 8);
    w.bytes(Text::bytes(registrationLabel));
    w.bytes(Text::bytes(id.substr(0, idLength)));
    w.u64(timestampMs);
    return std::move(w).data();
}

Bytes HostIdentity::signRegistration(std::uint64_t timestampMs) const {
    auto signature = signingKey_.sign(registerMessage(id_, timestampMs));
    return Bytes(signature.begin(), signature.end());
}

Bytes HostIdentity::deviceMessage(ByteView transcript) {
    ByteWriter w(deviceLabel.size() + transcript.size());
    w.bytes(Text::bytes(deviceLabel));
    w.bytes(transcript);
    return std::move(w).data();
}

Bytes HostIdentity::signDevice(ByteView transcript) const {
    auto signature = signingKey_.sign(deviceMessage(transcript));
    return Bytes(signature.begin(), signature.end());
}

bool HostIdentity::verifyDevice(ByteView publicKey, ByteView signature, ByteView transcript) {
    return crypto::Ed25519Key::verify(publicKey, signature, deviceMessage(transcript));
}

} // namespace ov
