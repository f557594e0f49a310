// partprobe: have the kernel read the partition tables of disks again.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("partprobe", partprobe_entry, usr_sbin, drop,
                "DEVICE...\n"
                "\n"
                "Ask kernel to rescan partition table");

int partprobe_entry(int, char** argv) {
    parse_options(argv, "");
    for (char** device = argv + optind; *device; ++device) {
        const unique_fd fd = open_path_or_die(*device, O_RDONLY);
        if (ioctl(fd.get(), BLKRRPART, 0) != 0)
            fatal_errno("%s", *device);
    }
    return 0;
}
