// run-parts: run the programs of a directory in the order of their names.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/directory_walk.h"
#include "lib/files/remove_path.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("run-parts", run_parts_entry, bin, drop,
                "[-a ARG]... [-u UMASK] [--reverse] [--test] [--exit-on-error] [--list] DIRECTORY\n"
                "\n"
                "Run a bunch of scripts in DIRECTORY\n"
                "\n"
                "\t-a, --arg ARG\tPass ARG as argument to scripts\n"
                "\t-u, --umask UMASK\tSet UMASK before running scripts\n"
                "\t--reverse\tReverse execution order\n"
                "\t--test\t\tDry run\n"
                "\t--exit-on-error\tExit if a script exits with non-zero\n"
                "\t--list\t\tPrint names of matching files even if they are not executable");

namespace {

constexpr std::size_t MAX_PROGRAM_ARGUMENTS = 122;

bool has_part_name(const char* name) {
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '_' || *c == '-'))
            return false;
    }
    return true;
}

struct run_parts_walk {
    bool list;
    std::vector<std::string> paths;
};

int collect_part(const char* path, const struct stat& status, void* user_data, int depth) {
    auto& walk = *static_cast<run_parts_walk*>(user_data);
    if (depth == 0 || S_ISFIFO(status.st_mode))
        return 1;
    const char* slash = std::strrchr(path, '/');
    if (has_part_name(slash ? slash + 1 : path) && (walk.list || access(path, X_OK) == 0))
        walk.paths.emplace_back(path);
    return 1;
}

int skip_subdirectories(const char*, const struct stat&, void*, int depth) {
    return depth == 0 ? WALK_DESCEND : WALK_SKIP_CONTENTS;
}

} // namespace

int run_parts_entry(int, char** argv) {
    static constexpr const char* RUN_PARTS_OPTIONS = "^a:*u:\0=1";
    static constexpr long_option LONG_OPTIONS[] = {
        {"arg", required_argument, 'a'},     {"umask", required_argument, 'u'},
        {"reverse", no_argument, 128},       {"test", no_argument, 129},
        {"exit-on-error", no_argument, 130}, {"list", no_argument, 131},
    };
    enum : unsigned {
        REVERSE = option_bit(RUN_PARTS_OPTIONS, LONG_OPTIONS, 128),
        TEST = option_bit(RUN_PARTS_OPTIONS, LONG_OPTIONS, 129),
        EXIT_ON_ERROR = option_bit(RUN_PARTS_OPTIONS, LONG_OPTIONS, 130),
        LIST = option_bit(RUN_PARTS_OPTIONS, LONG_OPTIONS, 131),
    };
    option_list arguments;
    const char* mask_text = "22";
    const unsigned options =
        parse_options_long(argv, RUN_PARTS_OPTIONS, LONG_OPTIONS, &arguments, &mask_text);
    umask(static_cast<mode_t>(text_to_u32_or_die(mask_text, 0, 07777, nullptr, 8)));
    run_parts_walk walk{(options & LIST) != 0, {}};
    walk_directory_tree(argv[optind], WALK_RECURSE | WALK_FOLLOW_LINKS, collect_part,
                        skip_subdirectories, &walk, 0);
    std::sort(walk.paths.begin(), walk.paths.end());
    if (options & REVERSE)
        std::reverse(walk.paths.begin(), walk.paths.end());
    std::vector<char*> program_argv(1);
    for (std::size_t i = 0; i < arguments.size() && i < MAX_PROGRAM_ARGUMENTS; ++i)
        program_argv.push_back(const_cast<char*>(arguments[i]));
    program_argv.push_back(nullptr);
    int status = 0;
    for (std::string& path : walk.paths) {
        if (options & (TEST | LIST)) {
            std::puts(path.c_str());
            continue;
        }
        program_argv[0] = path.data();
        const int result = launch_program_and_wait(program_argv.data());
        if (result == 0)
            continue;
        if (result < 0)
            report_errno("can't execute '%s'", path.c_str());
        else
            report_error("%s: exit status %u", path.c_str(),
                         static_cast<unsigned>(result >= WAIT_KILLED_BASE
                                                   ? 128 + (result - WAIT_KILLED_BASE)
                                                   : result) &
                             0xFF);
        if (options & EXIT_ON_ERROR)
            return 1;
        status = 1;
    }
    return status;
}
