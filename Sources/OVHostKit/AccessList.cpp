#include "OVHostKit/AccessList.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OVCore/Crypto.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/PrivateFile.hpp"
#include "OVCore/PrivateFolder.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

constexpr mode_t fileMode = 0600;
constexpr const char* invalidSuffix = ".invalid";
constexpr std::uint32_t codeRange = 100'000'000; // eight decimal digits
constexpr const char* unnamedDevice = "Device";

// The whole content of a regular file; nothing when there is none; throws when one exists but
// cannot be read (not a regular file included: a FIFO would block the host's start).
std::optional<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    }
    std::string text;
    std::array<char, 8192> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "read");
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
    const std::size_t length = a.size() > b.size() ? a.size() : b.size();
    // volatile keeps the optimiser from ending the loop at the first difference.
    volatile std::uint8_t accumulator = a.size() != b.size() ? 1 : 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : std::uint8_t{0};
        auto y = i < b.size() ? static_cast<std::uint8_t>(b[i]) : std::uint8_t{0};
        accumulator = accumulator | static_cast<std::uint8_t>(x ^ y);
    }
    return accumulator == 0;
}

std::string AccessList::Device::id() const { return crypto::base64Encode(publicKey); }

AccessList::AccessList(std::filesystem::path file, Log log, Clock clock)
    : url_(std::move(file)), log_(std::move(log)), clock_(std::move(clock)) {
    load();
}

std::filesystem::path AccessList::defaultURL() { return HostIdentity::defaultURL().parent_path() / fileName; }

double AccessList::nowSeconds() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - referenceDateOffsetSeconds;
}

void AccessList::logLine(const std::string& line) const {
    if (log_) log_(line);
    else std::printf("%s\n", line.c_str());
}

void AccessList::load() {
    std::string problem;
    try {
        auto text = readFile(url_);
        if (!text) return;
        devices_ = decode(*text);
        return;
    } catch (const std::system_error& error) {
        problem = "cannot be read (" + std::string(error.what()) + ")";
    } catch (const std::exception&) {
        problem = "does not hold a list of devices";
    }
    devices_.clear();
    // Whatever is there may be the only record of the devices the user trusted: keep it for them
    // rather than let the next save write an empty list over it.
    std::filesystem::path aside = url_;
    aside += invalidSuffix;
    std::error_code error;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, error)); ++n) {
        aside = url_;
        aside += std::string(invalidSuffix) + "." + std::to_string(n);
    }
    std::filesystem::rename(url_, aside, error);
    if (error) {
        saveRefused_ = true;
        logLine("Trusted devices file " + url_.string() + " " + problem +
                " and cannot be moved aside; changes to trusted devices will not be saved");
    } else {
        logLine("Trusted devices file " + url_.string() + " " + problem + "; moved it to " + aside.string() +
                " and started with no trusted devices");
    }
}

std::string AccessList::encode(const std::vector<Device>& devices) {
    auto array = nlohmann::json::array();
    for (const auto& d : devices)
        array.push_back({{"publicKey", crypto::base64Encode(d.publicKey)}, {"name", d.name}, {"added", d.addedSeconds}});
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<AccessList::Device> AccessList::decode(std::string_view text) {
    auto json = nlohmann::json::parse(text); // throws for text that is not JSON
    if (!json.is_array()) throw OVError::invalid("trusted devices");
    std::vector<Device> devices;
    for (const auto& item : json) {
        if (!item.is_object()) throw OVError::invalid("trusted device");
        auto key = item.find("publicKey");
        auto name = item.find("name");
        auto added = item.find("added");
        if (key == item.end() || !key->is_string() || name == item.end() || !name->is_string() ||
            added == item.end() || !added->is_number())
            throw OVError::invalid("trusted device");
        auto bytes = crypto::base64Decode(key->get_ref<const std::string&>());
        if (!bytes) throw OVError::invalid("publicKey");
        devices.push_back({std::move(*bytes), name->get<std::string>(), added->get<double>()});
    }
    return devices;
}

std::vector<AccessList::Device> AccessList::trusted() const {
    std::lock_guard guard(lock_);
    return devices_;
}

bool AccessList::isTrusted(ByteView publicKey) const {
    std::lock_guard guard(lock_);
    for (const auto& d : devices_)
        if (std::equal(d.publicKey.begin(), d.publicKey.end(), publicKey.begin(), publicKey.end())) return true;
    return false;
}

bool AccessList::trust(ByteView publicKey, const std::string& name) {
    bool full = false;
    {
        std::lock_guard guard(lock_);
        Device* known = nullptr;
        for (auto& d : devices_)
            if (std::equal(d.publicKey.begin(), d.publicKey.end(), publicKey.begin(), publicKey.end())) {
                known = &d;
                break;
            }
        if (known) {
            known->name = name;
        } else if (devices_.size() >= maxDevices) {
            full = true;
        } else {
            devices_.push_back({Bytes(publicKey.begin(), publicKey.end()), name.empty() ? unnamedDevice : name, now()});
        }
        if (!full) save();
    }
    if (full) {
        logLine("✗ trusted device " + Text::loggable(name) + " not added: the list is full (" +
                std::to_string(maxDevices) + " devices)");
        return false;
    }
    notify();
    return true;
}

void AccessList::remove(const Device& device) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(devices_, [&](const Device& d) { return d.publicKey == device.publicKey; });
        save();
    }
    notify();
}

AccessList::Invite AccessList::newInvite(double hours) {
    // Uniform below codeRange: draws above the largest multiple of it are drawn again.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % codeRange);
    std::uint32_t number = 0;
    for (;;) {
        std::array<std::uint8_t, 4> random;
        crypto::randomBytes(random);
        std::uint32_t value = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                              (std::uint32_t{random[2]} << 8) | random[3];
        if (value < limit) {
            number = value % codeRange;
            break;
        }
    }
    char code[codeDigits + 1];
    std::snprintf(code, sizeof code, "%08u", static_cast<unsigned>(number));
    Invite invite{code, now() + hours * 3600};
    std::lock_guard guard(lock_);
    invites_.push_back(invite);
    return invite;
}

bool AccessList::redeem(std::string_view code) {
    std::lock_guard guard(lock_);
    std::erase_if(invites_, [&](const Invite& invite) { return invite.expiresSeconds < now(); });
    // Every live code is compared in full, so the time taken says nothing of how close a guess was.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < invites_.size(); ++i)
        if (constantTimeEqual(invites_[i].code, code) && !match) match = i;
    if (!match) return false;
    invites_.erase(invites_.begin() + static_cast<std::ptrdiff_t>(*match));
    return true;
}

std::vector<AccessList::Invite> AccessList::liveInvites() const {
    std::lock_guard guard(lock_);
    std::vector<Invite> live;
    for (const auto& invite : invites_)
        if (invite.expiresSeconds > now()) live.push_back(invite);
    return live;
}

void AccessList::setOnChange(std::function<void()> onChange) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
}

void AccessList::notify() {
    std::function<void()> onChange;
    {
        std::lock_guard guard(lock_);
        onChange = onChange_;
    }
    if (onChange) onChange();
}

void AccessList::save() {
    if (saveRefused_) return;
    std::error_code ignored;
    if (url_.has_parent_path()) createPrivateFolders(url_.parent_path(), ignored);
    std::string text;
    try {
        text = encode(devices_);
    } catch (const std::exception&) {
        return;
    }
    replacePrivateFile(url_, Text::bytes(text), ignored);
    ::chmod(url_.c_str(), fileMode);
}

} // namespace ov
