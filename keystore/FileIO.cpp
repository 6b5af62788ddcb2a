/*
 * Reads and atomically replaces small files with POSIX calls. read opens without blocking, refuses
 * anything but a regular file and caps the size. writeAtomically writes a randomly named sibling
 * created exclusively, flushes it, renames it over the target, then flushes the folder so the
 * rename itself lasts.
 */
#include "keystore/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace Kovra::FileIO {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string randomSuffix() {
    // One generator per thread, seeded once from random_device; 16 hex digits plus the terminator
    // fill the 17 chars.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

std::error_code writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A short write only advances the view and loops; EINTR retries, and any other error stops
        // with errno.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// So that the rename itself survives a crash; not every file system allows it.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

ReadResult read(const std::filesystem::path& path, std::size_t limit, bool followLinks) {
    ReadResult result;
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The type is then checked by
    // fstat on the opened descriptor, so it cannot change between the check and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        result.error = lastError();
        return result;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        result.error = lastError();
    } else if (!S_ISREG(status.st_mode)) {
        result.error = std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::invalid_argument);
    } else {
        char buffer[4096];
        // Reads until end of file or limit+1 bytes; wanted never takes the total past limit+1. The
        // default limit is max-1 so that limit+1 does not wrap to 0.
        while (result.bytes.size() <= limit) {
            const std::size_t wanted = std::min(sizeof buffer, limit + 1 - result.bytes.size());
            const ssize_t got = ::read(fd, buffer, wanted);
            if (got < 0) {
                if (errno == EINTR) continue;
                result.error = lastError();
                break;
            }
            if (got == 0) break;
            result.bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // On any error the caller gets no partial content.
    if (result.error) result.bytes.clear();
    return result;
}

std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = target.parent_path();
    std::filesystem::path temporary;
    int fd = -1;
    // O_EXCL: a name planted by someone else (file or link) is never opened, only skipped.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string name = ".";  // piece by piece: GCC 12 at -O3 wrongly warns on "." + temporary
        name += target.filename().string();
        name += ".tmp-";
        name += randomSuffix();
        temporary = folder / name;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return lastError();
    }
    if (fd < 0) return std::make_error_code(std::errc::file_exists);

    std::error_code error = writeAll(fd, bytes);
    // The fsync comes before the rename so the renamed file already has its content on disk; a
    // failing close also counts as an error.
    if (!error && ::fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
    // The temporary file is removed on every failure, a failed rename included, so the target
    // stays as it was.
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // A target with no parent folder sits in the working directory, so that directory is flushed.
    syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
    return {};
}

}  // namespace Kovra::FileIO
