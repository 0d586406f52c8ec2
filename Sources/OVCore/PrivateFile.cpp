#include "OVCore/PrivateFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

namespace {
constexpr mode_t privateFileMode = 0600;
} // namespace

PrivateFileWrite replacePrivateFile(const std::filesystem::path& path, ByteView data, std::error_code& ec) {
    ec.clear();
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600 less the umask; fchmod makes it exactly 0600.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return PrivateFileWrite::notCreated;
    }
    auto abandon = [&](int error, bool open) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        ec.assign(error, std::generic_category());
        return PrivateFileWrite::notWritten;
    };
    if (::fchmod(fd, privateFileMode) != 0) return abandon(errno, true);
    for (std::size_t put = 0; put < data.size();) {
        ssize_t n = ::write(fd, data.data() + put, data.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO, true);
        put += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno, true);
    if (::close(fd) != 0) return abandon(errno, false);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno, false);
    return PrivateFileWrite::written;
}

} // namespace ov
