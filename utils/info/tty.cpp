// tty: print the name of the terminal on standard input.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

KORVANE_COMMAND("tty", tty_entry, usr_bin, drop,
                "[-s]\n"
                "\n"
                "Print file name of stdin's terminal\n"
                "\n"
                "\t-s\tPrint nothing, only return exit status");

namespace {
constexpr const char* TTY_OPTIONS = "s";

enum : unsigned { OPT_SILENT = option_bit(TTY_OPTIONS, 's') };
constexpr int TTY_USAGE_STATUS = 2;
} // namespace

int tty_entry(int, char** argv) {
    fatal_exit_code = TTY_USAGE_STATUS;
    const unsigned options = parse_options(argv, TTY_OPTIONS);
    fatal_exit_code = EXIT_FAILURE;
    warn_arguments_ignored(argv[optind]);

    const std::optional<std::string> name = tty_name_alloc(STDIN_FILENO);
    if (!(options & OPT_SILENT))
        std::puts(name ? name->c_str() : "not a tty");
    return name ? EXIT_SUCCESS : EXIT_FAILURE;
}
