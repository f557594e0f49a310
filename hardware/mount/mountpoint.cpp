// mountpoint: whether a directory is a mount point, and which device a
// directory's file system or a block device is.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"

KORVANE_COMMAND("mountpoint", mountpoint_entry, bin, drop,
                "[-q] <[-dn] DIR | -x DEVICE>\n"
                "\n"
                "Check if the directory is a mountpoint\n"
                "\n"
                "\t-q\tQuiet\n"
                "\t-d\tPrint major:minor of the filesystem\n"
                "\t-n\tPrint device name of the filesystem\n"
                "\t-x\tPrint major:minor of DEVICE");

int mountpoint_entry(int, char** argv) {
    static constexpr const char* MOUNTPOINT_OPTIONS = "^qdxn\0=1";
    enum : unsigned {
        QUIET = option_bit(MOUNTPOINT_OPTIONS, 'q'),
        DEVICE = option_bit(MOUNTPOINT_OPTIONS, 'd'),
        BLOCK = option_bit(MOUNTPOINT_OPTIONS, 'x'),
        NAME = option_bit(MOUNTPOINT_OPTIONS, 'n')
    };
    const unsigned options = parse_options(argv, MOUNTPOINT_OPTIONS);
    const char* path = argv[optind];
    struct stat status;
    auto failed = [&](const char* name) {
        if (!(options & QUIET))
            report_errno("%s", name);
        return EXIT_FAILURE;
    };
    if (options & BLOCK) {
        if (stat(path, &status) != 0)
            return failed(path);
        if (!S_ISBLK(status.st_mode)) {
            errno = ENOTBLK;
            return failed(path);
        }
        std::printf("%u:%u\n", major(status.st_rdev), minor(status.st_rdev));
        return EXIT_SUCCESS;
    }
    if (lstat(path, &status) != 0)
        return failed(path);
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return failed(path);
    }
    const std::string parent_path = std::string(path) + "/..";
    struct stat parent;
    if (stat(parent_path.c_str(), &parent) != 0)
        return failed(parent_path.c_str());
    const bool is_mount_point = status.st_dev != parent.st_dev ||
                                (status.st_dev == parent.st_dev && status.st_ino == parent.st_ino);
    if (options & DEVICE) {
        std::printf("%u:%u\n", major(status.st_dev), minor(status.st_dev));
    } else if (options & NAME) {
        const auto device = block_device_path_of(path);
        std::printf("%s %s\n", device ? device->c_str() : "UNKNOWN", path);
    } else if (!(options & QUIET)) {
        std::printf("%s is %sa mountpoint\n", path, is_mount_point ? "" : "not ");
    }
    return is_mount_point ? EXIT_SUCCESS : EXIT_FAILURE;
}
