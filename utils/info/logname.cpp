// logname: print the name under which the user logged in.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"

// Prints the login name that getlogin_r finds for the session and takes no operands.
KORVANE_COMMAND("logname", logname_entry, usr_bin, drop,
                "\n"
                "\n"
                "Print the name of the current user");

namespace {
constexpr std::size_t LOGIN_NAME_SIZE = 64;
}

int logname_entry(int, char** argv) {
    if (argv[1])
        show_usage_and_exit();
    char name[LOGIN_NAME_SIZE];
    const int error = getlogin_r(name, sizeof name);
    if (error != 0) {
        // getlogin_r returns its error number, so it goes into errno, where fatal_errno_text looks
        // for the reason.
        errno = error;
        fatal_errno_text("getlogin");
    }
    std::puts(name);
    return EXIT_SUCCESS;
}
