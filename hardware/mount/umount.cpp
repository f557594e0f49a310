// umount: detach file systems, one by one or all, newest first.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/loop_device.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("umount", umount_entry, bin, drop,
                "[-rlfda] [-t FSTYPE] FILESYSTEM|DIRECTORY\n"
                "\n"
                "Unmount filesystems\n"
                "\n"
                "\t-a\tUnmount all filesystems\n"
                "\t-r\tRemount devices read-only if mount is busy\n"
                "\t-l\tLazy umount (detach filesystem)\n"
                "\t-f\tForce umount (i.e., unreachable NFS server)\n"
                "\t-d\tFree loop device if it has been used\n"
                "\t-t FSTYPE[,...]\tUnmount only these filesystem type(s)\n"
                "\t-n, -c, -v, -i\tIgnored");

namespace {

constexpr const char* UMOUNT_OPTIONS = "fldnrat:cvi";

enum : unsigned {
    OPT_FORCE = option_bit(UMOUNT_OPTIONS, 'f'),
    OPT_LAZY = option_bit(UMOUNT_OPTIONS, 'l'),
    OPT_FREE_LOOP = option_bit(UMOUNT_OPTIONS, 'd'),
    OPT_REMOUNT = option_bit(UMOUNT_OPTIONS, 'r'),
    OPT_ALL = option_bit(UMOUNT_OPTIONS, 'a'),
};

constexpr const char PROC_MOUNTS[] = "/proc/mounts";

struct mounted_entry {
    std::string dir;
    std::string device;
};

// The mount table, newest first, of the types asked for.
std::vector<mounted_entry> read_mount_snapshot(bool all, const char* types) {
    std::vector<mounted_entry> snapshot;
    FILE* table = setmntent(PROC_MOUNTS, "re");
    if (!table) {
        if (all)
            fatal_errno("can't open '%s'", PROC_MOUNTS);
        return snapshot;
    }
    while (const mntent* entry = getmntent(table)) {
        if (fstype_list_matches(entry->mnt_type, types))
            snapshot.push_back({entry->mnt_dir, entry->mnt_fsname});
    }
    endmntent(table);
    return {snapshot.rbegin(), snapshot.rend()};
}

// Unmounts one directory (or the text as given); false after a reported failure.
bool unmount_one(unsigned options, const char* target, const mounted_entry* entry) {
    const int how =
        ((options & OPT_FORCE) ? MNT_FORCE : 0) | ((options & OPT_LAZY) ? MNT_DETACH : 0);
    if (umount2(target, how) == 0) {
        if ((options & OPT_FREE_LOOP) && entry)
            detach_loop_device(entry->device.c_str());
        return true;
    }
    if ((options & OPT_REMOUNT) && errno == EBUSY && entry) {
        if (mount(entry->device.c_str(), entry->dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                  nullptr) == 0) {
            report_error("%s busy - remounted read-only", entry->device.c_str());
            return true;
        }
        report_error("can't remount %s read-only", entry->device.c_str());
        return false;
    }
    report_errno("can't unmount %s", target);
    return false;
}

} // namespace

int umount_entry(int, char** argv) {
    const char* types = nullptr;
    const unsigned options = parse_options(argv, UMOUNT_OPTIONS, &types);
    const bool all = options & OPT_ALL;
    const std::vector<mounted_entry> snapshot = read_mount_snapshot(all, types);
    char** operands = argv + optind;
    if (!all && !*operands)
        show_usage_and_exit();
    bool failed = false;
    if (all) {
        for (const mounted_entry& entry : snapshot)
            failed |= !unmount_one(options, entry.dir.c_str(), &entry);
        return failed ? EXIT_FAILURE : EXIT_SUCCESS;
    }
    for (; *operands; ++operands) {
        const auto canonical = real_path_alloc(*operands);
        std::size_t match = snapshot.size();
        if (canonical) {
            for (std::size_t i = 0; i < snapshot.size() && match == snapshot.size(); ++i) {
                if (snapshot[i].dir == *canonical || snapshot[i].device == *canonical)
                    match = i;
            }
        }
        if (match == snapshot.size()) {
            failed |= !unmount_one(options, *operands, nullptr);
            continue;
        }
        failed |= !unmount_one(options, snapshot[match].dir.c_str(), &snapshot[match]);
        // A device named: its other mounts go too, newest first.
        for (std::size_t i = match + 1; i < snapshot.size(); ++i) {
            if (snapshot[i].device == *canonical)
                failed |= !unmount_one(options, snapshot[i].dir.c_str(), &snapshot[i]);
        }
    }
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
