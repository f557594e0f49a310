// blkid and findfs: volume identification at the command line.

#include <cstdio>
#include <cstring>

#include "core/command.h"
#include "hardware/volume_id/volume_id.h"
#include "lib/base/messages.h"

// Prints what the volume cache knows about block devices, or turns a LABEL or UUID into a device
// name. Detection itself is left to the volume_id library.
KORVANE_COMMAND("blkid", blkid_entry, sbin, drop,
                "[BLOCKDEV]...\n"
                "\n"
                "Print UUIDs of all filesystems\n"
                "\n"
                "Without BLOCKDEV, every block device under /dev is probed; each\n"
                "identified volume is listed with its LABEL, UUID and TYPE");

KORVANE_COMMAND("findfs", findfs_entry, sbin, keep,
                "LABEL=label or UUID=uuid\n"
                "\n"
                "Find a filesystem device based on a label or UUID");

int blkid_entry(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            add_volume_to_cache(argv[i]);
        // With devices named, only those were added above; the true in the other branch asks for
        // all devices to be probed.
        print_volume_cache(false);
    } else {
        print_volume_cache(true);
    }
    return 0;
}

int findfs_entry(int argc, char** argv) {
    if (argc < 2)
        show_usage_and_exit();
    char* spec = argv[1];
    // Already a device name, so it is echoed without checking that it exists.
    if (std::strncmp(spec, "/dev/", 5) == 0) {
        std::puts(spec);
        return 0;
    }
    if (!resolve_volume_spec(&spec))
        show_usage_and_exit();
    // A pointer that still equals argv[1] means no device was put in its place: exit 1, printing
    // nothing.
    if (spec == argv[1])
        return 1;
    std::puts(spec);
    return 0;
}
