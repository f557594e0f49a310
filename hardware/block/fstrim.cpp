// fstrim: discard the unused blocks of a mounted filesystem.

#include <cstdint>
#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("fstrim", fstrim_entry, sbin, drop,
                "[OPTIONS] MOUNTPOINT\n"
                "\n"
                "Discard the blocks a mounted filesystem does not use\n"
                "\n"
                "\t-o,--offset OFFSET\tStart at byte OFFSET\n"
                "\t-l,--length LEN\t\tTrim at most LEN bytes\n"
                "\t-m,--minimum MIN\tSkip free extents shorter than MIN bytes\n"
                "\t-v,--verbose\t\tShow how many bytes were trimmed\n"
                "\tSizes may end in K, M, G (powers of 1024) or KB, MB, GB (of 1000)");

namespace {

constexpr const char* FSTRIM_OPTIONS = "^o:l:m:v\0=1";
constexpr long_option FSTRIM_LONG_OPTIONS[] = {
    {"offset", required_argument, 'o'},
    {"length", required_argument, 'l'},
    {"minimum", required_argument, 'm'},
    {"verbose", no_argument, 'v'},
};
enum : std::uint32_t { OPT_VERBOSE = option_bit(FSTRIM_OPTIONS, 'v') };

std::uint64_t size_or_die(const char* text, std::uint64_t unset) {
    return text ? text_to_u64_or_die(text, 0, UINT64_MAX, binary_and_decimal_size_suffixes) : unset;
}

} // namespace

int fstrim_entry(int, char** argv) {
    const char* offset = nullptr;
    const char* length = nullptr;
    const char* minimum = nullptr;
    const std::uint32_t options =
        parse_options_long(argv, FSTRIM_OPTIONS, FSTRIM_LONG_OPTIONS, &offset, &length, &minimum);
    fstrim_range range{};
    range.start = size_or_die(offset, 0);
    range.len = size_or_die(length, UINT64_MAX);
    range.minlen = size_or_die(minimum, 0);
    const char* mount_point = argv[optind];
    const unique_fd fd = open_path_nonblocking_or_die(mount_point);
    if (ioctl(fd.get(), FITRIM, &range) != 0)
        fatal_errno("FITRIM");
    if (options & OPT_VERBOSE)
        std::printf("%s: %llu bytes trimmed\n", mount_point,
                    static_cast<unsigned long long>(range.len));
    return 0;
}
