#include "OVCore/HostIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/PrivateFile.hpp"
#include "OVCore/PrivateFolder.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

// Fixed labels of the three signed messages; every program, the rendezvous server and the
// signaling service agree.
constexpr std::string_view registrationLabel = "OVREG";           // 5 bytes
constexpr std::string_view deviceLabel = "Orvane device v1";      // 16 bytes
constexpr std::string_view signInLabel = "OVSI";                  // 4 bytes
static_assert(registrationLabel.size() == 5 && deviceLabel.size() == 16 && signInLabel.size() == 4);

constexpr std::size_t keyFileSize = crypto::ed25519KeySize;
constexpr const char* hostKeyName = "host-identity.key";
constexpr const char* deviceKeyName = "device-identity.key";
constexpr const char* invalidSuffix = ".invalid";

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Why an existing file at the key path holds no key.
enum class Unusable { no, wrongSize, notRegular };

// The whole content of a key-sized file, nothing when there is no file, it is not 32 bytes or it
// is not a regular file (`unusable` says which); throws when an existing file cannot be read and
// for a folder. The open never waits: a FIFO, a socket or a device at the path is refused, not read.
std::optional<Bytes> readKeyFile(const std::filesystem::path& path, Unusable& unusable) {
    unusable = Unusable::no;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // A FIFO nobody writes to opens at once for reading; ENXIO comes from a socket or a
        // device without its driver. Neither is a key file.
        if (errno == ENXIO) return unusable = Unusable::notRegular, std::nullopt;
        fail("cannot read key file", path, errno);
    }
    struct stat found {};
    if (::fstat(fd, &found) != 0) {
        int error = errno;
        ::close(fd);
        fail("cannot read key file", path, error);
    }
    if (S_ISDIR(found.st_mode)) {
        // A folder is nobody's key in another form, and not ours to move: reported as unreadable.
        ::close(fd);
        fail("cannot read key file", path, EISDIR);
    }
    if (!S_ISREG(found.st_mode)) {
        ::close(fd);
        unusable = Unusable::notRegular;
        return std::nullopt;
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
        unusable = Unusable::wrongSize;
        return std::nullopt;
    }
    data.resize(keyFileSize);
    return data;
}

// Puts the key in place through a private temporary file beside `path`.
void writeKeyFile(const std::filesystem::path& path, const crypto::Key32& key) {
    std::error_code ec;
    switch (replacePrivateFile(path, key, ec)) {
    case PrivateFileWrite::written: return;
    case PrivateFileWrite::notCreated: fail("cannot create key file", path, ec.value());
    case PrivateFileWrite::notWritten: fail("cannot write key file", path, ec.value());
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
    const std::string upper = Text::upper(Text::decodeLenient(Text::bytes(text)));
    const auto bounds = Text::characterBounds(upper);
    std::string out;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        auto character = std::string_view(upper).substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (character == "-" || character == " ") continue;
        if (character == "O") out += '0';
        else if (character == "I" || character == "L") out += '1';
        else out += character;
    }
    return out;
}

std::string HostIdentity::format(std::string_view text) {
    const std::string decoded = Text::decodeLenient(Text::bytes(text));
    const auto bounds = Text::characterBounds(decoded);
    if (bounds.size() != idLength + 1) return std::string(text);
    const auto middle = bounds[idLength / 2];
    std::string formatted = decoded.substr(0, middle) + "-" + decoded.substr(middle);
    // A second half that starts with a combining mark (after a control character, say) would join
    // the dash into one character, which normalizing keeps: such a text is left as it is, so that
    // formatting what normalizing gives back never adds a second dash.
    const auto joined = Text::characterBounds(formatted);
    if (std::find(joined.begin(), joined.end(), middle + 1) == joined.end()) return std::string(text);
    return formatted;
}

HostIdentity HostIdentity::loadOrCreate(const std::filesystem::path& path,
                                        const std::function<void(const std::string&)>& onLog) {
    Unusable unusable = Unusable::no;
    if (auto existing = readKeyFile(path, unusable)) {
        HostIdentity identity(crypto::Ed25519Key::fromRaw(*existing));
        crypto::wipe(*existing);
        return identity;
    }
    if (path.has_parent_path()) createPrivateFolders(path.parent_path());
    if (unusable != Unusable::no) {
        // Whatever was there may be somebody's key in another form: keep it for them, beside
        // any file kept the same way before. A FIFO or a device is moved aside the same way (the
        // rename touches only the name, never what it stands for).
        std::filesystem::path aside = path;
        aside += invalidSuffix;
        for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
            aside = path;
            aside += std::string(invalidSuffix) + "." + std::to_string(n);
        }
        std::filesystem::rename(path, aside);
        std::string line = unusable == Unusable::wrongSize
                               ? "Key file " + path.string() + " is not a 32-byte key; moved it to " + aside.string() +
                                     " and made a new key"
                               : "Key file " + path.string() + " is not a regular file; moved it to " +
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

std::string HostIdentity::signInMessage(std::string_view id, std::string_view nonce) {
    return std::string(signInLabel) + std::string(id) + std::string(nonce);
}

Bytes HostIdentity::signSignIn(std::string_view nonce) const {
    auto signature = signingKey_.sign(Text::bytes(signInMessage(id_, nonce)));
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
