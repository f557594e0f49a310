// raidautorun: have the kernel start the RAID arrays it can find.

#include <fcntl.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("raidautorun", raidautorun_entry, sbin, drop,
                "DEVICE\n"
                "\n"
                "Tell the kernel to automatically search and start RAID arrays");

int raidautorun_entry(int, char** argv) {
    const char* device = single_argument_or_usage(argv + 1);
    const unique_fd fd = open_path_or_die(device, O_RDONLY);
    if (ioctl(fd.get(), RAID_AUTORUN, 0) != 0)
        fatal_errno("RAID_AUTORUN");
    return 0;
}
