// ubirename: rename UBI volumes, all in one request.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"

KORVANE_COMMAND("ubirename", ubirename_entry, usr_sbin, drop,
                "UBI_DEVICE OLD_NAME NEW_NAME [OLD_NAME NEW_NAME]...\n"
                "\n"
                "Rename UBI volumes, up to 32 at once");

int ubirename_entry(int, char** argv) {
    parse_options(argv, "^\0-3");
    char** operands = argv + optind;
    int count = 0;
    while (operands[count])
        ++count;
    if (count % 2 == 0)
        show_usage_and_exit();
    const int pairs = count / 2;
    if (pairs > UBI_MAX_RNVOL)
        fatal_error("too many renames requested");
    const char* node = operands[0];
    const unique_fd fd = open_path_or_die(node, O_RDWR);
    const unsigned device = ubi_device_number_or_die(node);
    auto* request = static_cast<ubi_rnvol_req*>(alloc_zeroed_or_die(sizeof(ubi_rnvol_req)));
    request->count = pairs;
    for (int i = 0; i < pairs; ++i) {
        const char* old_name = operands[1 + 2 * i];
        const char* new_name = operands[2 + 2 * i];
        const std::size_t length = std::strlen(new_name);
        if (length > UBI_MAX_VOLUME_NAME)
            fatal_error("new name '%s' is too long", new_name);
        request->ents[i].vol_id =
            static_cast<std::int32_t>(find_ubi_volume_by_name_or_die(device, old_name));
        request->ents[i].name_len = static_cast<std::int16_t>(length);
        std::memcpy(request->ents[i].name, new_name, length);
    }
    ioctl_or_die_named(fd.get(), UBI_IOCRNVOL, request, "UBI_IOCRNVOL");
    std::free(request);
    return EXIT_SUCCESS;
}
