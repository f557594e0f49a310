// uname, arch: print facts about the running system.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("uname", arch_entry, bin, drop,
                "[-amnrspvio]\n"
                "\n"
                "Print system information\n"
                "\n"
                "\t-a\tPrint all\n"
                "\t-m\tMachine (hardware) type\n"
                "\t-n\tHostname\n"
                "\t-r\tKernel release\n"
                "\t-s\tKernel name (default)\n"
                "\t-p\tProcessor type\n"
                "\t-v\tKernel version\n"
                "\t-i\tHardware platform\n"
                "\t-o\tOS name");

KORVANE_COMMAND("arch", arch_entry, bin, drop,
                "\n"
                "\n"
                "Print system architecture");

namespace {

constexpr const char* UNAME_OPTIONS = "^snrvmpioa\0?0";

// The option letters, in the order in which the fields are printed.
enum : unsigned {
    OPT_SYSTEM = option_bit(UNAME_OPTIONS, 's'),
    OPT_NODE = option_bit(UNAME_OPTIONS, 'n'),
    OPT_RELEASE = option_bit(UNAME_OPTIONS, 'r'),
    OPT_VERSION = option_bit(UNAME_OPTIONS, 'v'),
    OPT_MACHINE = option_bit(UNAME_OPTIONS, 'm'),
    OPT_PROCESSOR = option_bit(UNAME_OPTIONS, 'p'),
    OPT_PLATFORM = option_bit(UNAME_OPTIONS, 'i'),
    OPT_OPERATING_SYSTEM = option_bit(UNAME_OPTIONS, 'o'),
    OPT_ALL = option_bit(UNAME_OPTIONS, 'a'),
};

constexpr long_option UNAME_LONG_OPTIONS[] = {
    {"all", no_argument, 'a'},
    {"kernel-name", no_argument, 's'},
    {"nodename", no_argument, 'n'},
    {"kernel-release", no_argument, 'r'},
    {"release", no_argument, 'r'},
    {"kernel-version", no_argument, 'v'},
    {"machine", no_argument, 'm'},
    {"processor", no_argument, 'p'},
    {"hardware-platform", no_argument, 'i'},
    {"operating-system", no_argument, 'o'},
};

// The fields in the order of their option bits, up to -o.
constexpr unsigned FIELD_COUNT = 8;
static_assert(OPT_SYSTEM == 1u << 0 && OPT_OPERATING_SYSTEM == 1u << (FIELD_COUNT - 1));

} // namespace

int arch_entry(int, char** argv) {
    utsname system{};
    uname(&system);
    if (std::strcmp(current_applet_name, "arch") == 0) {
        std::puts(system.machine);
        return EXIT_SUCCESS;
    }

    unsigned selected = parse_options_long(argv, UNAME_OPTIONS, UNAME_LONG_OPTIONS);
    const char* unknown = "unknown";
    if (selected & OPT_ALL) {
        selected = ~0u;
        unknown = "";
    } else if (selected == 0) {
        selected = OPT_SYSTEM;
    }
    const char* const fields[FIELD_COUNT] = {
        system.sysname, system.nodename, system.release, system.version,
        system.machine, unknown,         unknown,        "GNU/Linux",
    };
    const char* separator = "";
    for (unsigned i = 0; i < FIELD_COUNT; ++i) {
        if ((selected & (1u << i)) && fields[i][0] != '\0') {
            std::printf("%s%s", separator, fields[i]);
            separator = " ";
        }
    }
    std::putchar('\n');
    return EXIT_SUCCESS;
}
