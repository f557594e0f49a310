// Rewriting a file's contents through a temporary and a rename, or in place.

#include "lib/io/file_replace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/io/unique_fd.h"

namespace {

// Tries the careful route first and falls back to a plain overwrite. write_file_contents asks
// replace_file_contents, which writes a temporary beside the target and renames it over the
// target; only when that declines with none does write_in_place open the path itself. A result of
// -1 is final and ends the attempt. Failures travel in errno, so cleanup calls run before errno is
// given its final value.
constexpr mode_t PERMISSION_BITS = 07777;

// Whether the file system holding fd has room for size bytes in place of
// the current ones; true when it cannot tell.
bool has_room(int fd, std::size_t size) {
    struct stat info;
    struct statvfs space;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fstatvfs(fd, &space) != 0)
        return true;
    const auto current = static_cast<unsigned long long>(info.st_size);
    if (size <= current)
        return true;
    // Root may also use the blocks reserved for it.
    const unsigned long long blocks = geteuid() == 0 ? space.f_bfree : space.f_bavail;
    const unsigned long long available = blocks * space.f_frsize;
    // size is above current here, so the subtraction cannot wrap. Growing a file from 10000 to
    // 14096 bytes needs room for 4096.
    return size - current <= available;
}

file_write_result write_in_place(const char* path, std::string_view data) {
    unique_fd fd(open(path, O_WRONLY | O_CREAT, 0666));
    if (!fd)
        return file_write_result::not_opened;
    if (!has_room(fd.get(), data.size())) {
        errno = ENOSPC;
        return file_write_result::failed;
    }
    const ssize_t written = write_all(fd.get(), data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        // Callers read errno after a failure, so it must not stay 0.
        if (errno == 0)
            errno = EIO;
        return file_write_result::failed;
    }
    struct stat info;
    // The cut comes after the write, so old bytes are given up only once all new ones are in: 4
    // bytes over a file of 10 are written first, then the length drops to 4. Devices and pipes
    // have no length to cut.
    if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0)
        return file_write_result::failed;
    return close(fd.release()) == 0 ? file_write_result::written : file_write_result::failed;
}

} // namespace

std::optional<ssize_t> replace_file_contents(const char* path, std::string_view data) {
    struct stat info;
    if (lstat(path, &info) != 0)
        return std::nullopt;
    std::string target = path;
    if (S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        // Without resolving the link, the rename would replace the link itself. The second lstat
        // refills info, so the checks below judge the file behind it.
        if (realpath(path, resolved) == nullptr || lstat(resolved, &info) != 0)
            return std::nullopt;
        target = resolved;
    }
    // A file the user may not write is not replaced behind its back.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || access(target.c_str(), W_OK) != 0)
        return std::nullopt;
    // Same directory, because rename cannot cross file systems.
    std::string temporary = target + ".XXXXXX";
    unique_fd fd(mkstemp(temporary.data()));
    if (!fd)
        return std::nullopt;
    // Owner before mode, since a change of owner can clear the set-user-ID and set-group-ID bits.
    if (fchown(fd.get(), info.st_uid, info.st_gid) != 0 ||
        fchmod(fd.get(), info.st_mode & PERMISSION_BITS) != 0) {
        unlink(temporary.c_str());
        return std::nullopt;
    }
    const ssize_t written = write_all(fd.get(), data.data(), data.size());
    int error = errno != 0 ? errno : EIO;
    bool whole = written == static_cast<ssize_t>(data.size());
    // The bytes must reach the disk before the rename makes them the file.
    if (whole && fsync(fd.get()) != 0) {
        error = errno;
        whole = false;
    }
    // Closed in either case, but an earlier error takes precedence over one from close.
    if (close(fd.release()) != 0 && whole) {
        error = errno;
        whole = false;
    }
    if (whole && rename(temporary.c_str(), target.c_str()) == 0)
        return written;
    if (whole)
        error = errno;
    unlink(temporary.c_str());
    errno = error;
    return -1;
}

file_write_result write_file_contents(const char* path, std::string_view data) {
    if (const std::optional<ssize_t> replaced = replace_file_contents(path, data))
        return *replaced >= 0 ? file_write_result::written : file_write_result::failed;
    return write_in_place(path, data);
}
