// env: run a program in a changed environment, or print the environment.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"

// Changes its own environment in steps, then hands the operands that are left to exec_argv_or_die
// or, when none are left, prints the environment. The steps run in a fixed order, whatever the
// order of the options: clearing, removing names, then adding the NAME=VALUE operands.
KORVANE_COMMAND("env", env_entry, usr_bin, drop,
                "[-i] [-u NAME]... [-] [NAME=VALUE]... [PROG ARGS]\n"
                "\n"
                "Print current environment or run PROG after setting up\n"
                "the specified environment\n"
                "\n"
                "\t-, -i\tStart with empty environment\n"
                "\t-u NAME\tRemove variable from environment");

namespace {

constexpr const char* ENV_OPTIONS = "+iu:*";

enum : unsigned {
    OPT_IGNORE_ENVIRONMENT = option_bit(ENV_OPTIONS, 'i'),
};

constexpr long_option ENV_LONG_OPTIONS[] = {
    {"ignore-environment", no_argument, 'i'},
    {"unset", required_argument, 'u'},
};

void print_environment() {
    for (char** entry = environ; *entry; ++entry)
        std::printf("%s\n", *entry);
}

} // namespace

int env_entry(int, char** argv) {
    option_list unset_names;
    unsigned options = parse_options_long(argv, ENV_OPTIONS, ENV_LONG_OPTIONS, &unset_names);
    char** operand = argv + optind;
    if (*operand && std::strcmp(*operand, "-") == 0) {
        options |= OPT_IGNORE_ENVIRONMENT;
        ++operand;
    }
    if (options & OPT_IGNORE_ENVIRONMENT)
        clearenv();
    for (const char* name : unset_names)
        unsetenv(name);
    // Assignments come last, so "env -u A A=1" leaves A set to 1. The first operand without a '='
    // ends them and names the program; later operands with a '=' are its arguments.
    for (; *operand && std::strchr(*operand, '='); ++operand) {
        if (putenv(*operand) != 0)
            fatal_errno_text("putenv");
    }
    if (*operand)
        exec_argv_or_die(operand);
    print_environment();
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
