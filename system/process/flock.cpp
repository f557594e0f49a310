// flock: run a program, or a step of a script, holding a file lock.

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

// Takes or releases an flock lock in one of two forms, told apart by whether a second operand
// follows the first. A lone operand is a descriptor number inherited from the caller; the lock
// belongs to the open file description, so it stays with the caller after this process exits.
// Otherwise the first operand is opened and locked, the rest is run as a program, and its status
// becomes the exit status.
KORVANE_COMMAND("flock", flock_entry, usr_bin, drop,
                "[-sxun] FD | { FILE [-c] PROG ARGS }\n"
                "\n"
                "[Un]lock file descriptor, or lock FILE, run PROG\n"
                "\n"
                "\t-s, --shared\tShared lock\n"
                "\t-x, --exclusive\tExclusive lock (default)\n"
                "\t-u, --unlock\tUnlock FD\n"
                "\t-n, --nonblock\tFail rather than wait");

namespace {

constexpr const char* FLOCK_OPTIONS = "^+sxnu\0-1";
enum : unsigned {
    SHARED = option_bit(FLOCK_OPTIONS, 's'),
    EXCLUSIVE = option_bit(FLOCK_OPTIONS, 'x'),
    NONBLOCK = option_bit(FLOCK_OPTIONS, 'n'),
    UNLOCK = option_bit(FLOCK_OPTIONS, 'u'),
};
constexpr long_option FLOCK_LONG_OPTIONS[] = {
    {"shared", no_argument, 's'},
    {"exclusive", no_argument, 'x'},
    {"unlock", no_argument, 'u'},
    {"nonblock", no_argument, 'n'},
};

constexpr mode_t LOCK_FILE_MODE = 0666;
constexpr int NOT_RUN = 127;

// The lock file, made when it is missing; a directory is opened as it is.
unique_fd open_lock_file(const char* path) {
    // Reading is enough, since flock does not ask for write access. O_CLOEXEC keeps the descriptor
    // out of the executed program, so background processes it leaves behind do not prolong the
    // lock.
    unique_fd opened(open(path, O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, LOCK_FILE_MODE));
    // O_CREAT on an existing directory fails with EISDIR, hence the second try without it.
    if (!opened && errno == EISDIR)
        opened.reset(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!opened)
        fatal_errno("can't open '%s'", path);
    return opened;
}

// Exclusive is the starting value, so -x needs no test. Later tests override earlier ones: -s -u
// unlocks, while -s -n gives LOCK_SH | LOCK_NB.
int lock_operation(unsigned options) {
    int operation = LOCK_EX;
    if (options & SHARED)
        operation = LOCK_SH;
    if (options & UNLOCK)
        operation = LOCK_UN;
    if (options & NONBLOCK)
        operation |= LOCK_NB;
    return operation;
}

// "-c TEXT" runs TEXT with the user's shell, in shell_argv; else the program
// is as given.
char** program_to_run(char** program, char* (&shell_argv)[4]) {
    if (!program ||
        (std::strcmp(program[0], "-c") != 0 && std::strcmp(program[0], "--command") != 0))
        return program;
    if (!program[1] || program[2])
        fatal_error("-c takes only one argument");
    const char* shell = std::getenv("SHELL");
    // The array belongs to the caller because the returned pointer must outlive this call. Its
    // fourth slot is left untouched and has to be null already, as it ends the argument list.
    shell_argv[0] = const_cast<char*>(shell && *shell ? shell : "/bin/sh");
    shell_argv[1] = const_cast<char*>("-c");
    shell_argv[2] = program[1];
    return shell_argv;
}

} // namespace

int flock_entry(int, char** argv) {
    const unsigned options = parse_options_long(argv, FLOCK_OPTIONS, FLOCK_LONG_OPTIONS);
    char** operands = argv + optind;
    // Declared outside the branch so that the file stays open, and with it the lock, until the
    // program has finished.
    unique_fd opened;
    int fd;
    if (!operands[1]) {
        fd = static_cast<int>(text_to_u32_or_die(operands[0]));
    } else {
        opened = open_lock_file(operands[0]);
        fd = opened.get();
    }
    char* shell_argv[4] = {};
    char** program = program_to_run(operands[1] ? operands + 1 : nullptr, shell_argv);
    if (flock(fd, lock_operation(options)) != 0) {
        // Only -n can lead here: another holder has the lock, and status 1 is returned without a
        // message.
        if (errno == EWOULDBLOCK)
            return 1;
        fatal_errno("flock");
    }
    if (!program)
        return 0;
    const int status = launch_program_and_wait(program);
    // A negative result is reported through errno and becomes 127, apart from the program's own
    // statuses passed on below.
    if (status < 0) {
        report_errno("%s", program[0]);
        return NOT_RUN;
    }
    return status;
}
