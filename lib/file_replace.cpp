// Rewriting a file's contents through a temporary and a rename.

#include "lib/file_replace.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/checked_calls.h"
#include "lib/unique_fd.h"

namespace {

constexpr mode_t PERMISSION_BITS = 07777;

} // namespace

std::optional<ssize_t> replace_file_contents(const char* path, std::string_view data) {
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return std::nullopt;
    std::string temporary = std::string(path) + ".XXXXXX";
    unique_fd fd(mkstemp(temporary.data()));
    if (!fd)
        return std::nullopt;
    if (fchown(fd.get(), info.st_uid, info.st_gid) != 0 ||
        fchmod(fd.get(), info.st_mode & PERMISSION_BITS) != 0) {
        unlink(temporary.c_str());
        return std::nullopt;
    }
    const ssize_t written = write_all(fd.get(), data.data(), data.size());
    int error = errno != 0 ? errno : EIO;
    bool whole = written == static_cast<ssize_t>(data.size());
    if (whole && fsync(fd.get()) != 0) {
        error = errno;
        whole = false;
    }
    if (close(fd.release()) != 0 && whole) {
        error = errno;
        whole = false;
    }
    if (whole && rename(temporary.c_str(), path) == 0)
        return written;
    if (whole)
        error = errno;
    unlink(temporary.c_str());
    errno = error;
    return -1;
}
