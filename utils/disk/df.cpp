// df: report the size, use and free space of mounted file systems.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <sys/statvfs.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/text/numbers.h"
#include "lib/text/unicode.h"

// Prints one table row of size, use and free space for each mounted file system chosen. The
// options are first reduced to a df_settings holding the option bits and a display unit, which the
// header and the rows share. Without operands the rows come from /proc/mounts, where empty file
// systems are dropped unless -a is given; with operands each path is first turned into its mount
// entry. A file system that can't be found or queried is reported and makes the exit status a
// failure, but the remaining ones are still printed.
KORVANE_COMMAND("df", df_entry, bin, drop,
                "[-PkmhTai] [-B SIZE] [FILESYSTEM]...\n"
                "\n"
                "Print filesystem usage statistics\n"
                "\n"
                "\t-P\tPOSIX output format\n"
                "\t-k\t1024-byte blocks (default)\n"
                "\t-m\t1M-byte blocks\n"
                "\t-h\tHuman readable (e.g. 1K 243M 2G)\n"
                "\t-T\tPrint filesystem type\n"
                "\t-a\tShow all filesystems\n"
                "\t-i\tInodes\n"
                "\t-B SIZE\tBlocksize");

namespace {

// The literal holds two strings parted by a NUL: the option letters, then rules relating k, m and
// B. Code that stops at the first NUL sees only the letters.
constexpr const char* DF_OPTIONS = "^kPTaiB:hm\0k-mB:m-Bk:B-km";

enum : unsigned {
    OPT_KILOBYTES = option_bit(DF_OPTIONS, 'k'),
    OPT_POSIX = option_bit(DF_OPTIONS, 'P'),
    OPT_TYPE = option_bit(DF_OPTIONS, 'T'),
    OPT_ALL = option_bit(DF_OPTIONS, 'a'),
    OPT_INODES = option_bit(DF_OPTIONS, 'i'),
    OPT_BLOCK_SIZE = option_bit(DF_OPTIONS, 'B'),
    OPT_HUMAN = option_bit(DF_OPTIONS, 'h'),
    OPT_MEGABYTES = option_bit(DF_OPTIONS, 'm'),
};

constexpr std::uint64_t KILOBYTE_UNIT = 1024;
constexpr std::uint64_t MEGABYTE_UNIT = 1048576;
constexpr std::uint64_t POSIX_UNIT = 512;
constexpr int NAME_COLUMNS = 20;
constexpr int TYPE_COLUMNS = 10;
// Above this the two figures of the percentage are halved, so that the
// product with 100 stays far from the top of 32 bits.
constexpr std::uint64_t PERCENT_SCALE_LIMIT = 21262213;

struct df_settings {
    unsigned options;
    // Bytes per displayed block; 0 stands for human-readable sizes, so a real block size must
    // never be 0.
    std::uint64_t unit;
};

// A bare suffix is looked up first, because it has no digits for the number parser to read; the
// table ends at the row whose multiplier is 0. Anything else must be a number of at least 1, which
// keeps -B 0 from being taken for the human-readable unit.
std::uint64_t block_size_of_text(const char* text) {
    for (const number_suffix* row = binary_and_decimal_size_suffixes; row->multiplier; ++row) {
        if (std::strcmp(row->suffix, text) == 0)
            return row->multiplier;
    }
    return text_to_u64_or_die(text, 1, UINT64_MAX, binary_and_decimal_size_suffixes);
}

// The order of the tests is the precedence: -h, then -m, -B, -k. POSIXLY_CORRECT matters only when
// none of them is given, and its mere presence in the environment selects 512, whatever its value.
std::uint64_t chosen_unit(unsigned options, const char* block_size_text) {
    if (options & OPT_HUMAN)
        return 0;
    if (options & OPT_MEGABYTES)
        return MEGABYTE_UNIT;
    if (options & OPT_BLOCK_SIZE)
        return block_size_of_text(block_size_text);
    if (options & OPT_KILOBYTES)
        return KILOBYTE_UNIT;
    return std::getenv("POSIXLY_CORRECT") ? POSIX_UNIT : KILOBYTE_UNIT;
}

void print_header(const df_settings& settings) {
    std::string size_heading;
    if (settings.options & OPT_INODES)
        size_heading = "   Inodes";
    else if (settings.options & OPT_HUMAN)
        size_heading = "     Size";
    else
        size_heading =
            format_size_human(settings.unit, 0, settings.options & OPT_POSIX ? 1 : 0) + "-blocks";
    std::printf("Filesystem           %s%-15sUsed Available %s Mounted on\n",
                settings.options & OPT_TYPE ? "Type       " : "", size_heading.c_str(),
                settings.options & OPT_POSIX ? "Capacity" : "Use%");
}

// The base is used plus available, not the size, so blocks that are free but withheld from
// ordinary users count in neither. With 100 blocks, 20 free and 15 available, used is 80 and whole
// is 95, giving (8000 + 47) / 95 = 84. Adding half of whole rounds to the nearest percent, and the
// zero test prevents a division by zero.
unsigned use_percentage(std::uint64_t used, std::uint64_t available) {
    std::uint64_t whole = used + available;
    if (whole == 0)
        return 0;
    while (whole > PERCENT_SCALE_LIMIT) {
        used /= 2;
        whole /= 2;
    }
    return static_cast<unsigned>((used * 100 + whole / 2) / whole);
}

// A text in its column, or on a line of its own when it is too wide (and
// the output is not POSIX): the row then goes on below, after the column.
void print_column(const char* format_wide, const char* format_padded, const char* text, int columns,
                  int continue_at, bool posix) {
    // Width is counted in screen columns rather than bytes, so the padding is computed here and
    // printed as an empty string of that width. A 9-column name in a 20-column field gets 11
    // spaces. The difference is held at 0 because printf would take a negative width as
    // left-justified padding, which would push an overlong POSIX row further out.
    text_width_stats stats{};
    const std::string printable = printable_copy_unicode(&stats, text);
    if (stats.columns > columns && !posix)
        std::printf(format_wide, printable.c_str(), continue_at, "");
    else
        std::printf(format_padded, printable.c_str(), std::max(columns - stats.columns, 0), "");
}

// False after reporting a file system that could not be queried.
bool print_filesystem(const df_settings& settings, const mntent& entry, bool listing_all) {
    if (std::strcmp(entry.mnt_fsname, "rootfs") == 0)
        return true;
    struct statvfs info {};
    if (statvfs(entry.mnt_dir, &info) != 0) {
        report_errno_text(entry.mnt_dir);
        return false;
    }
    if (info.f_frsize == 0)
        info.f_frsize = info.f_bsize;
    // Uses the block count even under -i, since the inode figures are put in place only below. A
    // file system named by an operand is shown even with no blocks.
    if (listing_all && !(settings.options & OPT_ALL) && info.f_blocks == 0)
        return true;
    std::uint64_t unit = settings.unit;
    std::uint64_t size = info.f_frsize;
    std::uint64_t blocks = info.f_blocks;
    std::uint64_t free = info.f_bfree;
    std::uint64_t available = info.f_bavail;
    // Inodes go through the same arithmetic as blocks by treating each as a one-byte block. The
    // unit becomes 1 so that plain counts appear, but 0 is kept so that -h still shortens them.
    if (settings.options & OPT_INODES) {
        size = 1;
        blocks = info.f_files;
        free = available = info.f_ffree;
        if (unit != 0)
            unit = 1;
    }
    const std::uint64_t used = blocks - free;
    const bool posix = settings.options & OPT_POSIX;
    print_column("%s\n%*s", "%s%*s", entry.mnt_fsname, NAME_COLUMNS, NAME_COLUMNS, posix);
    if (settings.options & OPT_TYPE)
        print_column(" %s\n%*s", " %s%*s", entry.mnt_type, TYPE_COLUMNS,
                     NAME_COLUMNS + 1 + TYPE_COLUMNS, posix);
    std::printf(" %9s ", format_size_human(blocks, size, unit).c_str());
    std::printf("%9s ", format_size_human(used, size, unit).c_str());
    std::printf("%9s %3u%% %s\n", format_size_human(available, size, unit).c_str(),
                use_percentage(used, available), entry.mnt_dir);
    return true;
}

} // namespace

int df_entry(int, char** argv) {
    const char* block_size_text = nullptr;
    const unsigned options = parse_options(argv, DF_OPTIONS, &block_size_text);
    const df_settings settings{options, chosen_unit(options, block_size_text)};
    print_header(settings);

    int status = EXIT_SUCCESS;
    char** operands = argv + optind;
    if (!*operands) {
        std::FILE* table = setmntent("/proc/mounts", "r");
        if (!table)
            fatal_errno_text("/proc/mounts");
        // getmntent reuses its storage, so each entry must be printed before the next call.
        while (const mntent* entry = getmntent(table)) {
            if (!print_filesystem(settings, *entry, true))
                status = EXIT_FAILURE;
        }
        endmntent(table);
        return status;
    }
    for (; *operands; ++operands) {
        const mntent* entry = mount_entry_for_path(*operands, true);
        if (!entry) {
            report_error("%s: can't find mount point", *operands);
            status = EXIT_FAILURE;
        } else if (!print_filesystem(settings, *entry, false)) {
            status = EXIT_FAILURE;
        }
    }
    return status;
}
