// free: the use of memory and swap.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/time/date_time.h"

// Prints one table of memory and swap use, joining the totals of sysinfo() with the cache figures
// of /proc/meminfo. The two sources count in different units, so the /proc/meminfo values are
// first brought to sysinfo's unit, the sums are done there, and the result is scaled to the unit
// asked for only when printed.
KORVANE_COMMAND("free", free_entry, usr_bin, drop,
                "[-bkmg]\n"
                "\n"
                "Display free and used memory\n"
                "\n"
                "\t-b,-k,-m,-g\tShow in bytes, KiB (default), MiB or GiB");

namespace {

// A key of /proc/meminfo in KiB, or -1 when absent.
long long meminfo_kib(const std::optional<std::string>& meminfo, const char* key) {
    const auto value = meminfo ? meminfo_value(*meminfo, key) : std::nullopt;
    return value ? static_cast<long long>(*value) : -1;
}

} // namespace

int free_entry(int, char** argv) {
    // A shift by 10, 20 or 30 bits divides bytes into KiB, MiB or GiB. Only the first argument is
    // looked at, and one without a dash leaves the default.
    int shift = 10;
    if (argv[1]) {
        if (std::strcmp(argv[1], "-b") == 0)
            shift = 0;
        else if (std::strcmp(argv[1], "-k") == 0)
            shift = 10;
        else if (std::strcmp(argv[1], "-m") == 0)
            shift = 20;
        else if (std::strcmp(argv[1], "-g") == 0)
            shift = 30;
        else if (argv[1][0] == '-')
            show_usage_and_exit();
    }
    struct sysinfo info;
    sysinfo(&info);
    // A mem_unit of 0 is taken as bytes, which also keeps the division in in_units from dividing
    // by zero.
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    const std::optional<std::string> meminfo = read_file_alloc("/proc/meminfo");
    const long long cached = meminfo_kib(meminfo, "Cached");
    const long long available = meminfo_kib(meminfo, "MemAvailable");
    const long long reclaimable = meminfo_kib(meminfo, "SReclaimable");
    // An absent key (-1) adds nothing to the sums. With a unit of 4096, 8 KiB becomes 8 * 1024 /
    // 4096 = 2.
    auto in_units = [&](long long kib) {
        return kib < 0 ? 0ull : static_cast<unsigned long long>(kib) * 1024 / unit;
    };
    const unsigned long long total = info.totalram, free_memory = info.freeram;
    const unsigned long long buff_cache = in_units(cached) + in_units(reclaimable) + info.bufferram;
    // The figures come from two separate readings and may not fit together; the test keeps the
    // unsigned subtraction from wrapping to a huge number.
    const unsigned long long used =
        total > free_memory + buff_cache ? total - free_memory - buff_cache : 0;
    // Goes back to bytes before shifting, so small units are not lost: 3 units of 4096 bytes are
    // 12288 bytes, shown as 12 with -k.
    auto scaled = [&](unsigned long long value) { return (value * unit) >> shift; };
    std::printf("       %12s%12s%12s%12s%12s%12s\nMem:   ", "total", "used", "free", "shared",
                "buff/cache", "available");
    std::printf("%12llu %11llu %11llu %11llu %11llu %11llu\n", scaled(total), scaled(used),
                scaled(free_memory), scaled(info.sharedram), scaled(buff_cache),
                scaled(in_units(available)));
    // The extra line appears only when one of the three keys is absent; the sums above then hold 0
    // in its place.
    if (cached < 0 || available < 0 || reclaimable < 0)
        std::printf("-/+ buffers/cache: %11llu %11llu\n", scaled(used),
                    scaled(free_memory + buff_cache));
    std::printf("Swap:   %11llu %11llu %11llu\n", scaled(info.totalswap),
                scaled(info.totalswap - info.freeswap), scaled(info.freeswap));
    return 0;
}
