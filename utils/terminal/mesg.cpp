// mesg: allow or forbid other users' messages on this terminal.

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("mesg", mesg_entry, usr_bin, drop,
                "[y|n]\n"
                "\n"
                "Control write access to your terminal\n"
                "\ty\tAllow write access to your terminal\n"
                "\tn\tDisallow write access to your terminal");

int mesg_entry(int, char** argv) {
    parse_options(argv, "^\0?1");
    const char* answer = argv[optind];
    if (answer && answer[0] != 'y' && answer[0] != 'n')
        show_usage_and_exit();
    if (!isatty(STDIN_FILENO))
        fatal_error_text("not a tty");
    struct stat status;
    fstat_or_die(STDIN_FILENO, &status, "stdin");

    constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
    if (!answer) {
        std::puts(status.st_mode & OTHERS_WRITE ? "is y" : "is n");
        return EXIT_SUCCESS;
    }
    mode_t mode = status.st_mode & ALLPERMS;
    if (answer[0] == 'n')
        mode &= ~OTHERS_WRITE;
    else
        mode |= S_IWGRP;
    if (fchmod(STDIN_FILENO, mode) != 0)
        fatal_errno_text("stdin");
    return EXIT_SUCCESS;
}
