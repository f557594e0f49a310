// fsfreeze: freeze a mounted filesystem against writes, or thaw it.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("fsfreeze", fsfreeze_entry, usr_sbin, drop,
                "--[un]freeze MOUNTPOINT\n"
                "\n"
                "Flush and halt writes to MOUNTPOINT, or let them go on again\n"
                "\n"
                "\t--freeze\tFreeze\n"
                "\t--unfreeze\tUnfreeze");

namespace {

constexpr const char* FSFREEZE_OPTIONS = "^\0=1";
enum : int { CODE_FREEZE = 128, CODE_UNFREEZE };
constexpr long_option FSFREEZE_LONG_OPTIONS[] = {
    {"freeze", no_argument, CODE_FREEZE},
    {"unfreeze", no_argument, CODE_UNFREEZE},
};
enum : std::uint32_t {
    OPT_FREEZE = option_bit(FSFREEZE_OPTIONS, FSFREEZE_LONG_OPTIONS, CODE_FREEZE),
    OPT_UNFREEZE = option_bit(FSFREEZE_OPTIONS, FSFREEZE_LONG_OPTIONS, CODE_UNFREEZE),
};

} // namespace

int fsfreeze_entry(int, char** argv) {
    const std::uint32_t options = parse_options_long(argv, FSFREEZE_OPTIONS, FSFREEZE_LONG_OPTIONS);
    if (options != OPT_FREEZE && options != OPT_UNFREEZE)
        show_usage_and_exit();
    const bool freeze = options == OPT_FREEZE;
    const unique_fd fd = open_path_or_die(argv[optind], O_RDONLY);
    if (ioctl(fd.get(), freeze ? FIFREEZE : FITHAW, 0) != 0)
        fatal_errno(freeze ? "FIFREEZE" : "FITHAW");
    return 0;
}
