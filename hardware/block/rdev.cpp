// rdev: name the block device that holds the root filesystem.

#include <cstdio>

#include "core/command.h"
#include "lib/devices/system_query.h"

KORVANE_COMMAND("rdev", rdev_entry, usr_sbin, drop,
                "\n"
                "\n"
                "Print the device node associated with the filesystem mounted at '/'");

int rdev_entry(int, char**) {
    const auto device = block_device_path_of("/");
    if (!device)
        return 1;
    std::printf("%s /\n", device->c_str());
    return 0;
}
