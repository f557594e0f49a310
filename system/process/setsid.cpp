// setsid: run a program in a new session.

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

KORVANE_COMMAND("setsid", setsid_entry, usr_bin, drop,
                "[-c] PROG ARGS\n"
                "\n"
                "Run PROG in a new session. PROG will have no controlling terminal\n"
                "and will not be affected by keyboard signals (^C etc).\n"
                "\n"
                "\t-c\tSet controlling terminal to stdin");

int setsid_entry(int, char** argv) {
    const unsigned options = parse_options(argv, "^+c\0-1");
    if (setsid() < 0) {
        const pid_t child = fork();
        if (child < 0)
            fatal_errno("fork");
        if (child > 0)
            return 0;
        setsid();
    }
    if (options && ioctl(STDIN_FILENO, TIOCSCTTY, 1) != 0)
        fatal_errno("TIOCSCTTY");
    exec_argv_or_die(argv + optind);
}
