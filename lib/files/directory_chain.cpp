// The directories from the top of a tree down to the one being worked on.

#include "lib/files/directory_chain.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Descriptors kept open for the deepest levels; those above are given up.
constexpr std::size_t MAX_OPEN_LEVELS = 16;
constexpr std::size_t DIRECTORY_READ_BUFFER = 16 * 1024;

// The head of one record of getdents64; the name follows, NUL-terminated.
struct kernel_directory_record {
    std::uint64_t inode;
    std::int64_t next_offset;
    std::uint16_t length;
    unsigned char type;
    char name[1];
};

bool same_directory(int fd, dev_t device, ino_t inode) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

} // namespace

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int directory_chain::fd() const {
    return levels_.empty() ? AT_FDCWD : levels_.back().fd.get();
}

std::string directory_chain::entry_path(const char* name) const {
    if (levels_.empty())
        return name;
    std::string path = path_;
    if (path.empty() || path.back() != '/')
        path += '/';
    while (*name == '/')
        ++name;
    path += name;
    return path;
}

bool directory_chain::enter(const char* name, bool follow_links) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    unique_fd opened(openat(fd(), name, flags));
    struct stat status;
    if (!opened || fstat(opened.get(), &status) != 0)
        return false;
    if (follow_links && is_on_chain(status)) {
        errno = ELOOP;
        return false;
    }
    path_ = entry_path(name);
    levels_.push_back({std::move(opened), status.st_dev, status.st_ino, path_.size()});
    if (++open_count_ > MAX_OPEN_LEVELS) {
        for (level& above : levels_) {
            if (above.fd) {
                above.fd.reset();
                --open_count_;
                break;
            }
        }
    }
    return true;
}

void directory_chain::leave() {
    unique_fd child = std::move(levels_.back().fd);
    if (child)
        --open_count_;
    levels_.pop_back();
    if (!levels_.empty() && !levels_.back().fd)
        reopen_top(child.get());
    path_.resize(levels_.empty() ? 0 : levels_.back().path_length);
}

// Through ".." of the child first; a directory reached through a followed
// symbolic link has another parent, so its full path is the fallback.
void directory_chain::reopen_top(int child_fd) {
    level& top = levels_.back();
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    unique_fd parent;
    if (child_fd >= 0)
        parent.reset(openat(child_fd, "..", FLAGS));
    if (!parent || !same_directory(parent.get(), top.device, top.inode)) {
        parent.reset(open(path_.substr(0, top.path_length).c_str(), FLAGS));
        if (parent && !same_directory(parent.get(), top.device, top.inode))
            parent.reset();
    }
    if (!parent) {
        errno = ESTALE;
        return;
    }
    top.fd = std::move(parent);
    ++open_count_;
}

// Followed links can lead back to a directory already being worked on;
// entering it again would never end.
bool directory_chain::is_on_chain(const struct stat& status) const {
    for (const level& above : levels_) {
        if (above.device == status.st_dev && above.inode == status.st_ino)
            return true;
    }
    return false;
}

directory_chain::read_result
directory_chain::read_entry_names(std::vector<std::string>& names,
                                  std::vector<unsigned char>* types) const {
    names.clear();
    if (types)
        types->clear();
    // A level's own descriptor is read from its start; only the caller's
    // directory at the top is opened for the reading.
    unique_fd opened;
    int reading = fd();
    if (reading == AT_FDCWD) {
        opened.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        reading = opened.get();
    } else if (reading >= 0 && lseek(reading, 0, SEEK_SET) != 0) {
        return NAMES_UNREADABLE;
    }
    if (reading < 0)
        return NAMES_UNREADABLE;
    // The kernel's records are read straight into a buffer on the stack: a
    // directory stream's own buffer is large enough for the allocator to map
    // and unmap it for every directory of a tree.
    alignas(8) char buffer[DIRECTORY_READ_BUFFER];
    int read_error = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, reading, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            read_error = got < 0 ? errno : 0;
            break;
        }
        for (long at = 0; at < got;) {
            kernel_directory_record record;
            std::memcpy(&record, buffer + at, offsetof(kernel_directory_record, name));
            const char* name = buffer + at + offsetof(kernel_directory_record, name);
            at += record.length;
            if (is_dot_entry(name))
                continue;
            names.emplace_back(name);
            if (types)
                types->push_back(record.type);
        }
    }
    if (!opened.close())
        return NAMES_NOT_CLOSED;
    errno = read_error;
    return read_error == 0 ? NAMES_READ : NAMES_UNREADABLE;
}
