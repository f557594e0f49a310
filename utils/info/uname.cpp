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

// The option letters, in the order in which the fields are printed.
enum : unsigned {
    OPT_SYSTEM = 1 << 0,
    OPT_NODE = 1 << 1,
    OPT_RELEASE = 1 << 2,
    OPT_VERSION = 1 << 3,
    OPT_MACHINE = 1 << 4,
    OPT_PROCESSOR = 1 << 5,
    OPT_PLATFORM = 1 << 6,
    OPT_OPERATING_SYSTEM = 1 << 7,
    OPT_ALL = 1 << 8,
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

constexpr unsigned FIELD_COUNT = 8;

} // namespace

int arch_entry(int, char** argv) {
    utsname system{};
    uname(&system);
    if (std::strcmp(current_applet_name, "arch") == 0) {
        std::puts(system.machine);
        return EXIT_SUCCESS;
    }

    unsigned selected = parse_options_long(argv, "^snrvmpioa\0?0", UNAME_LONG_OPTIONS);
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
