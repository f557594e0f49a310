// nproc: print the number of processors available.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <vector>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nproc", nproc_entry, usr_bin, drop,
                "[--all] [--ignore=N]\n"
                "\n"
                "Print number of available CPUs\n"
                "\n"
                "\t--all\t\tNumber of installed CPUs\n"
                "\t--ignore=N\tExclude N CPUs");

namespace {

constexpr const char* NPROC_OPTIONS = "^\0=0";

enum : std::uint8_t { CODE_ALL = 128, CODE_IGNORE };

constexpr long_option NPROC_LONG_OPTIONS[] = {
    {"all", no_argument, CODE_ALL},
    {"ignore", required_argument, CODE_IGNORE},
};

enum : unsigned {
    OPT_ALL = option_bit(NPROC_OPTIONS, NPROC_LONG_OPTIONS, CODE_ALL),
    OPT_IGNORE = option_bit(NPROC_OPTIONS, NPROC_LONG_OPTIONS, CODE_IGNORE),
};

constexpr std::size_t AFFINITY_MASK_BYTES = 8192;

// The entries "cpuN" of the kernel's processor directory.
unsigned count_installed_cpus() {
    unique_dir directory(opendir("/sys/devices/system/cpu"));
    if (!directory)
        return 0;
    unsigned count = 0;
    while (const dirent* entry = readdir(directory.get())) {
        const std::size_t length = std::strlen(entry->d_name);
        if (std::strstr(entry->d_name, "cpu") && length > 0 &&
            std::isdigit(static_cast<unsigned char>(entry->d_name[length - 1])))
            ++count;
    }
    return count;
}

unsigned count_usable_cpus() {
    std::vector<unsigned char> mask(AFFINITY_MASK_BYTES);
    if (sched_getaffinity(0, mask.size(), reinterpret_cast<cpu_set_t*>(mask.data())) != 0)
        return 0;
    unsigned count = 0;
    for (unsigned char byte : mask)
        count += static_cast<unsigned>(__builtin_popcount(byte));
    return count;
}

} // namespace

int nproc_entry(int, char** argv) {
    const char* ignore_text = nullptr;
    const unsigned options =
        parse_options_long(argv, NPROC_OPTIONS, NPROC_LONG_OPTIONS, &ignore_text);
    unsigned count = options & OPT_ALL ? count_installed_cpus() : count_usable_cpus();
    const unsigned ignore = options & OPT_IGNORE ? text_to_u32_or_die(ignore_text) : 0;
    count = count > ignore ? count - ignore : 1;
    std::printf("%u\n", count);
    return EXIT_SUCCESS;
}
