// pmap: the memory mappings of processes.

#include <cerrno>
#include <cstdio>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/process/process_scan.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("pmap", pmap_entry, usr_bin, drop,
                "[-xq] PID...\n"
                "\n"
                "Display process memory usage\n"
                "\n"
                "\t-x\tShow details\n"
                "\t-q\tQuiet");

namespace {

constexpr int PMAP_UNREADABLE = 42;

struct pmap_options {
    bool extended;
};

void print_mapping(const memory_map_totals& mapping, void* argument) {
    const auto& options = *static_cast<const pmap_options*>(argument);
    std::printf("%016llx ", static_cast<unsigned long long>(mapping.start));
    if (options.extended)
        std::printf("%7lu %7lu %7lu %7lu ", static_cast<unsigned long>(mapping.mapping_size),
                    static_cast<unsigned long>(mapping.pss),
                    static_cast<unsigned long>(mapping.private_dirty + mapping.shared_dirty),
                    static_cast<unsigned long>(mapping.swap));
    else
        std::printf("%7luK", static_cast<unsigned long>(mapping.mapping_size));
    std::printf(" %.4s  %s\n", mapping.mode, mapping.name.c_str());
}

} // namespace

int pmap_entry(int, char** argv) {
    static constexpr const char* PMAP_OPTIONS = "^xq\0-1";
    enum : unsigned {
        EXTENDED = option_bit(PMAP_OPTIONS, 'x'),
        QUIET = option_bit(PMAP_OPTIONS, 'q')
    };
    const unsigned options = parse_options(argv, PMAP_OPTIONS);
    pmap_options how{(options & EXTENDED) != 0};
    int status = 0;
    for (char** operand = argv + optind; *operand; ++operand) {
        const pid_t pid = static_cast<pid_t>(text_to_u32_or_die(*operand));
        char command[257];
        format_process_command_line(command, pid, nullptr);
        std::printf("%u: %s\n", static_cast<unsigned>(pid), command);
        if (how.extended && !(options & QUIET))
            std::puts("Address\t\t  Kbytes     PSS   Dirty    Swap  Mode  Mapping");
        memory_map_totals totals{};
        if (read_memory_maps(pid, totals, print_mapping, &how) != 0) {
            status = PMAP_UNREADABLE;
            continue;
        }
        if (options & QUIET)
            continue;
        if (how.extended)
            std::printf("----------------  ------  ------  ------  ------\n"
                        "total\t\t %7lu %7lu %7lu %7lu\n",
                        static_cast<unsigned long>(totals.mapping_size),
                        static_cast<unsigned long>(totals.pss),
                        static_cast<unsigned long>(totals.private_dirty + totals.shared_dirty),
                        static_cast<unsigned long>(totals.swap));
        else
            std::printf("mapped: %luK\n", static_cast<unsigned long>(totals.mapping_size));
    }
    return status;
}
