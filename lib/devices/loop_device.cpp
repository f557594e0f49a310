// Binding files to loop block devices.

#include "lib/devices/loop_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/io/unique_fd.h"

namespace {

constexpr unsigned LOOP_MAJOR_NUMBER = 7;
constexpr unsigned LAST_SCANNED_NUMBER = 0xFFFFF;
// Group access, as for the other disk devices: a loop device reads its file.
constexpr mode_t LOOP_NODE_MODE = 0660;

enum class attempt { BOUND, NEXT, END };

std::string loop_path(unsigned number) {
    char path[sizeof "/dev/loop4294967295"];
    std::snprintf(path, sizeof path, "/dev/loop%u", number);
    return path;
}

// A missing node is made; an existing one must be a block device.
bool ensure_loop_node(const std::string& path, unsigned number) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISBLK(status.st_mode))
            return true;
        errno = ENOTBLK;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return mknod(path.c_str(), S_IFBLK | LOOP_NODE_MODE, makedev(LOOP_MAJOR_NUMBER, number)) == 0;
}

bool set_status(int device, const char* file, std::uint64_t offset, unsigned flags) {
    loop_info64 info{};
    info.lo_offset = offset;
    std::strncpy(reinterpret_cast<char*>(info.lo_file_name), file, LO_NAME_SIZE - 1);
    info.lo_flags = flags & ~LOOP_BIND_READ_ONLY;
    if (ioctl(device, LOOP_SET_STATUS64, &info) == 0)
        return true;
    if (!(info.lo_flags & LOOP_BIND_AUTOCLEAR))
        return false;
    info.lo_flags &= ~LOOP_BIND_AUTOCLEAR;
    return ioctl(device, LOOP_SET_STATUS64, &info) == 0;
}

struct backing_file {
    int fd;
    int mode;
    const char* name;
    std::uint64_t offset;
    unsigned flags;
};

attempt try_device(const std::string& path, const backing_file& file, unique_fd& bound) {
    unique_fd device(open(path.c_str(), file.mode | O_CLOEXEC));
    if (!device && errno == EROFS && file.mode == O_RDWR)
        device.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device)
        return errno == ENXIO ? attempt::END : attempt::NEXT;
    loop_info64 info;
    if (ioctl(device.get(), LOOP_GET_STATUS64, &info) == 0 || errno != ENXIO) {
        errno = EBUSY;
        return attempt::NEXT;
    }
    if (ioctl(device.get(), LOOP_SET_FD, file.fd) != 0)
        return attempt::NEXT;
    if (!set_status(device.get(), file.name, file.offset, file.flags)) {
        const int error = errno;
        ioctl(device.get(), LOOP_CLR_FD, 0);
        errno = error;
        return attempt::NEXT;
    }
    bound = std::move(device);
    return attempt::BOUND;
}

int scan_for_free_device(std::string& device, const backing_file& file) {
    for (unsigned number = 0; number <= LAST_SCANNED_NUMBER; ++number) {
        const std::string path = loop_path(number);
        if (!ensure_loop_node(path, number))
            return -1;
        unique_fd bound;
        const attempt result = try_device(path, file, bound);
        if (result == attempt::END)
            return -1;
        if (result == attempt::BOUND) {
            device = path;
            return bound.release();
        }
    }
    errno = ENXIO;
    return -1;
}

} // namespace

int allocate_free_loop_number() {
    unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        return -2;
    return ioctl(control.get(), LOOP_CTL_GET_FREE);
}

int attach_loop_device(std::string& device, const char* file, std::uint64_t offset,
                       unsigned flags) {
    int mode = (flags & LOOP_BIND_READ_ONLY) ? O_RDONLY : O_RDWR;
    unique_fd backing(open(file, mode | O_CLOEXEC));
    if (!backing && mode == O_RDWR) {
        mode = O_RDONLY;
        backing.reset(open(file, mode | O_CLOEXEC));
    }
    if (!backing)
        return -errno;
    const backing_file source{backing.get(), mode, file, offset, flags};
    if (device.empty()) {
        const int number = allocate_free_loop_number();
        if (number == -1)
            return -1;
        if (number == -2)
            return scan_for_free_device(device, source);
        const std::string path = loop_path(static_cast<unsigned>(number));
        if (!ensure_loop_node(path, static_cast<unsigned>(number)))
            return -1;
        device = path;
    }
    unique_fd bound;
    if (try_device(device, source, bound) != attempt::BOUND)
        return -1;
    return bound.release();
}

int detach_loop_device(const char* device) {
    unique_fd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 1;
    return ioctl(fd.get(), LOOP_CLR_FD, 0) == 0 ? 0 : -1;
}

std::optional<std::string> describe_loop_device(const char* device) {
    unique_fd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    loop_info64 info{};
    if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0)
        return std::nullopt;
    char name[LO_NAME_SIZE + 1] = {};
    std::memcpy(name, info.lo_file_name, LO_NAME_SIZE);
    char text[sizeof name + 24];
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(info.lo_offset),
                  name);
    return std::string(text);
}
