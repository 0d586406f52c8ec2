#include "OVCore/PrivateFolder.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace ov {

namespace {
constexpr mode_t privateFolderMode = 0700;
} // namespace

bool createPrivateFolders(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::filesystem::path folder;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue; // the trailing "/" of "a/b/"
        folder /= part;
        if (::mkdir(folder.c_str(), privateFolderMode) == 0) {
            // The umask may have taken more than the group and other bits away.
            if (::chmod(folder.c_str(), privateFolderMode) != 0) {
                ec.assign(errno, std::generic_category());
                return false;
            }
        } else if (errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return false;
        }
    }
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (!S_ISDIR(found.st_mode)) {
        ec.assign(ENOTDIR, std::generic_category());
        return false;
    }
    return true;
}

void createPrivateFolders(const std::filesystem::path& path) {
    std::error_code ec;
    if (!createPrivateFolders(path, ec)) throw std::filesystem::filesystem_error("cannot create folder", path, ec);
}

} // namespace ov
