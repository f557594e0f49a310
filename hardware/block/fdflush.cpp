// fdflush and freeramdisk: drop the buffers of a floppy or a RAM disk.

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"

// Opens the one device named and sends it a single flush ioctl, whose kind depends on the name the
// command was called by.
KORVANE_COMMAND("fdflush", fdflush_entry, bin, drop,
                "DEVICE\n"
                "\n"
                "Force floppy disk drive to detect disk change");
KORVANE_COMMAND("freeramdisk", fdflush_entry, sbin, drop,
                "DEVICE\n"
                "\n"
                "Free all memory used by the specified ramdisk");

int fdflush_entry(int, char** argv) {
    const char* device = single_argument_or_usage(argv + 1);
    const unique_fd fd = open_path_or_die(device, O_RDWR);
    // The second letter tells "freeramdisk" from "fdflush"; testing the first keeps an empty name
    // from being read past its end.
    const bool ramdisk = current_applet_name[0] && current_applet_name[1] == 'r';
    if (ioctl(fd.get(), ramdisk ? BLKFLSBUF : FDFLUSH, 0) != 0)
        fatal_errno("%s", device);
    return 0;
}
