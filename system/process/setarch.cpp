// setarch, linux32 and linux64: run a program under another personality.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("setarch", linux32_entry, bin, drop,
                "PERSONALITY [-R] PROG ARGS\n"
                "\n"
                "PERSONALITY may be:\n"
                "\tlinux32\tSet 32bit uname emulation\n"
                "\tlinux64\tSet 64bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

KORVANE_COMMAND("linux32", linux32_entry, bin, drop,
                "[-R] PROG ARGS\n"
                "\n"
                "Run PROG with 32bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

KORVANE_COMMAND("linux64", linux32_entry, bin, drop,
                "[-R] PROG ARGS\n"
                "\n"
                "Run PROG with 64bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

int linux32_entry(int, char** argv) {
    const char* architecture = current_applet_name;
    if (std::strcmp(current_applet_name, "setarch") == 0) {
        // setarch takes the architecture as its first operand.
        if (!argv[1])
            show_usage_and_exit();
        architecture = argv[1];
        ++argv;
    }
    const unsigned options = parse_options(argv, "+R");
    unsigned long value;
    if (std::strlen(architecture) > 5 && architecture[5] == '3')
        value = PER_LINUX32;
    else if (std::strlen(architecture) > 5 && architecture[5] == '6')
        value = PER_LINUX;
    else
        show_usage_and_exit();
    if (options)
        value |= ADDR_NO_RANDOMIZE;
    if (personality(value) < 0)
        fatal_errno("personality(0x%lx)", value);
    char* shell[] = {const_cast<char*>("/bin/sh"), nullptr};
    exec_argv_or_die(argv[optind] ? argv + optind : shell);
}
