// volname: print the volume label of a CD-ROM's ISO 9660 filesystem.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

KORVANE_COMMAND("volname", volname_entry, usr_bin, drop,
                "[DEVICE]\n"
                "\n"
                "Print the volume name of a CD-ROM (default /dev/cdrom)");

namespace {

// The volume identifier of the primary volume descriptor: sector 16 of
// 2048 bytes, at offset 40.
constexpr off_t VOLUME_ID_OFFSET = 16 * 2048 + 40;
constexpr std::size_t VOLUME_ID_LENGTH = 32;

} // namespace

int volname_entry(int, char** argv) {
    parse_options(argv, "^\0?1");
    const char* device = argv[optind] ? argv[optind] : "/dev/cdrom";
    const unique_fd fd = open_path_or_die(device, O_RDONLY);
    lseek_or_die(fd.get(), VOLUME_ID_OFFSET, SEEK_SET);
    char label[VOLUME_ID_LENGTH];
    read_exact_or_die(fd.get(), label, sizeof label);
    std::printf("%32.32s\n", label);
    return EXIT_SUCCESS;
}
