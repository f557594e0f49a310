// which: find the programs that commands name in the search path.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"

// Prints where each command name given as an operand is found. which_entry takes the search path
// from PATH, or a built-in list when that is unset, and hands it with each operand to
// find_command, which prints the matches. An operand without a match makes the exit status a
// failure, but the operands after it are still looked up.
KORVANE_COMMAND("which", which_entry, usr_bin, drop,
                "[-a] COMMAND...\n"
                "\n"
                "Locate COMMAND\n"
                "\n"
                "\t-a\tShow all matches");

namespace {

constexpr const char* WHICH_OPTIONS = "^a\0-1";

enum : unsigned { OPT_ALL = option_bit(WHICH_OPTIONS, 'a') };

constexpr const char* DEFAULT_SEARCH_PATH = "/sbin:/usr/sbin:/bin:/usr/bin";

bool find_command(const char* name, const char* search_path, bool all) {
    // A name with a slash is a path already, so the search path is not consulted and the name is
    // printed as given.
    if (std::strchr(name, '/')) {
        if (!is_executable_regular_file(name))
            return false;
        std::puts(name);
        return true;
    }
    bool found = false;
    const char* cursor = search_path;
    while (const std::optional<std::string> match = search_path_next(name, cursor)) {
        std::puts(match->c_str());
        found = true;
        if (!all)
            break;
    }
    return found;
}

} // namespace

int which_entry(int, char** argv) {
    const unsigned options = parse_options(argv, WHICH_OPTIONS);
    const char* search_path = std::getenv("PATH");
    if (!search_path)
        search_path = DEFAULT_SEARCH_PATH;
    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (!find_command(*operand, search_path, options & OPT_ALL))
            status = EXIT_FAILURE;
    }
    return status;
}
