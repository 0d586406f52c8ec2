#pragma once

#include <filesystem>
#include <system_error>

#include "OVCore/Bytes.hpp"

namespace ov {

// How far replacePrivateFile got.
enum class PrivateFileWrite { written, notCreated, notWritten };

// Gives the file at path the contents `data`, for this user alone (0600, whatever the umask).
// They go to a new file beside it (".<name>.XXXXXX"), reach the disk, and only then take path's
// name: a reader sees the old file or the new one, never a part of either. On failure the new
// file is removed again (the old one stays as it was) and ec says why.
PrivateFileWrite replacePrivateFile(const std::filesystem::path& path, ByteView data, std::error_code& ec);

} // namespace ov
