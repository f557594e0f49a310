// whoami: print the user name of the effective uid.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"

KORVANE_COMMAND("whoami", whoami_entry, usr_bin, drop,
                "\n"
                "\n"
                "Print the user name associated with the current effective user id");

int whoami_entry(int, char** argv) {
    if (argv[1])
        show_usage_and_exit();
    std::puts(user_name_of_uid_or_die(geteuid()));
    return EXIT_SUCCESS;
}
