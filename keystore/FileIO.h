#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

// Reading and replacing the agent's small files.
namespace Kovra::FileIO {

struct ReadResult {
    std::error_code error;  // ENOENT when there is no file; EISDIR/EINVAL when it is no regular file
    std::string bytes;
};

// The file's content, at most `limit` bytes plus one (so that a caller sees it was longer).
// Anything but a regular file is refused without being opened for reading (a FIFO would block).
// With followLinks false, a symbolic link at the path is refused (ELOOP).
ReadResult read(const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max() - 1,
                bool followLinks = true);

// Writes the bytes to a new file next to the target (created exclusively with this mode, never
// through a symbolic link), flushes it to disk and renames it over the target. The folder must
// exist. On failure the target is untouched, the temporary file is gone and the error is
// returned.
std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace Kovra::FileIO
