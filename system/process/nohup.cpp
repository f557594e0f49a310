// nohup: run a command that goes on after the terminal hangs up.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("nohup", nohup_entry, usr_bin, drop,
                "PROG ARGS\n"
                "\n"
                "Run PROG immune to hangups, with output to a non-tty");

namespace {

constexpr int NOHUP_FAILURE = 127;
constexpr int OUTPUT_FLAGS = O_WRONLY | O_CREAT | O_APPEND;
constexpr mode_t OUTPUT_MODE = 0600;
constexpr const char OUTPUT_NAME[] = "nohup.out";

// The file that takes the output: nohup.out here, else in HOME, else
// nothing at all. Its name is returned for the message.
std::string redirect_output() {
    std::string name = OUTPUT_NAME;
    int fd = open(name.c_str(), OUTPUT_FLAGS, OUTPUT_MODE);
    if (fd < 0) {
        if (const char* home = std::getenv("HOME")) {
            name = join_path_alloc(home, OUTPUT_NAME);
            fd = open_path_mode_or_die(name.c_str(), OUTPUT_FLAGS, OUTPUT_MODE).release();
        } else {
            name = "/dev/null";
            fd = open_path_or_die(name.c_str(), O_WRONLY).release();
        }
    }
    relocate_fd(fd, STDOUT_FILENO);
    return name;
}

} // namespace

int nohup_entry(int, char** argv) {
    fatal_exit_code = NOHUP_FAILURE;
    if (!argv[1])
        show_usage_and_exit();
    if (isatty(STDIN_FILENO))
        relocate_fd(open_path_or_die("/dev/null", O_RDONLY).release(), STDIN_FILENO);
    if (isatty(STDOUT_FILENO))
        report_error("appending output to %s", redirect_output().c_str());
    // Standard error on the terminal follows standard output, after the
    // message above has reached the terminal.
    if (isatty(STDERR_FILENO))
        dup2_or_die(STDOUT_FILENO, STDERR_FILENO);
    signal(SIGHUP, SIG_IGN);
    exec_argv_or_die(argv + 1);
}
