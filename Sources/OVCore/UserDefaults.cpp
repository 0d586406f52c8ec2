#include "OVCore/UserDefaults.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OVCore/PrivateFile.hpp"
#include "OVCore/PrivateFolder.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

// An open descriptor, closed when the owner goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Holds the folder's advisory lock for as long as it lives; taking it may wait for another writer.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (folder_.fd >= 0) {
            while (::flock(folder_.fd, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    int fd() const { return folder_.fd; }

private:
    Descriptor folder_; // closing it releases the lock
};

nlohmann::json readObject(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

} // namespace

UserDefaults::UserDefaults(std::string domain, std::filesystem::path folder)
    : domain_(std::move(domain)), folder_(std::move(folder)), file_(folder_ / (domain_ + ".json")) {}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(program_invocation_short_name);
    return defaults;
}

std::filesystem::path UserDefaults::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return std::filesystem::path(config) / "Orvane";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* user = ::getpwuid(::getuid());
        home = user && user->pw_dir ? user->pw_dir : "/";
    }
    return std::filesystem::path(home) / ".config" / "Orvane";
}

nlohmann::json UserDefaults::value(std::string_view key) const {
    auto object = dictionary();
    auto found = object.find(key);
    return found == object.end() ? nlohmann::json() : *found;
}

nlohmann::json UserDefaults::dictionary() const { return readObject(file_); }

bool UserDefaults::set(std::string_view key, nlohmann::json value) {
    return update(key, [&](const nlohmann::json&) { return std::move(value); });
}

bool UserDefaults::update(std::string_view key, const std::function<nlohmann::json(nlohmann::json current)>& change) {
    std::lock_guard guard(mutex_);
    std::error_code ec;
    createPrivateFolders(folder_, ec);
    FolderLock lock(folder_);
    if (lock.fd() < 0) return false;

    auto object = readObject(file_);
    auto found = object.find(key);
    nlohmann::json value = change(found == object.end() ? nlohmann::json() : *found);
    if (value.is_null()) {
        if (object.erase(std::string(key)) == 0) return true;
    } else {
        object[std::string(key)] = std::move(value);
    }
    if (!write(object)) return false;
    ::fsync(lock.fd()); // the rename itself reaches the disk
    return true;
}

// The new text goes to a temporary file beside the old one, reaches the disk, and only then takes
// the old file's name: readers see the old object or the new one, never a part of either.
bool UserDefaults::write(const nlohmann::json& object) const {
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::error_code ec;
    return replacePrivateFile(file_, Text::bytes(text), ec) == PrivateFileWrite::written;
}

} // namespace ov
