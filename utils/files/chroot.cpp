// chroot: run a program, or the user's shell, with another root directory.

#include <string>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/spawn.h"

// Changes the root before choosing the program, so the path of PROG or of the shell is resolved
// inside the new root; each exec call either replaces the process or ends it.
KORVANE_COMMAND("chroot", chroot_entry, usr_sbin, drop,
                "NEWROOT [PROG ARGS]\n"
                "\n"
                "Run PROG with root directory set to NEWROOT;\n"
                "without PROG, the user's shell with -i");

int chroot_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    chroot_or_die(argv[1]);
    if (argv[2])
        exec_argv_or_die(argv + 2);
    std::string shell = user_login_shell();
    char interactive[] = "-i";
    // The list points into shell and ends with the null exec needs.
    char* const shell_argv[] = {shell.data(), interactive, nullptr};
    exec_argv_or_die(shell_argv);
}
