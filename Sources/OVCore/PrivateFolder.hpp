#pragma once

#include <filesystem>
#include <system_error>

namespace ov {

// Creates a folder and its missing parents for this user alone: every folder made here is 0700,
// whatever the umask, so that no other local user can put, swap or read a file in it (a host key,
// the settings). Folders that already exist are left as they are. Fails (the error code set, or
// std::filesystem::filesystem_error) when a folder cannot be made or the path names a non-folder.
bool createPrivateFolders(const std::filesystem::path& path, std::error_code& ec);
void createPrivateFolders(const std::filesystem::path& path);

} // namespace ov
