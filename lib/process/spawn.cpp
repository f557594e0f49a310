// Starting programs, waiting for children, replacing the process by a program
// or a shell, detaching as a daemon, and the pid files "/var/run/NAME.pid".

#include "lib/process/spawn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/process/signals.h"

constinit std::uint8_t pidfile_written = 0;

namespace {

constexpr int EXIT_NOT_FOUND = 127;
constexpr int EXIT_NOT_EXECUTABLE = 126;
constexpr int EXIT_FAILED_EXEC = 127;
constexpr std::size_t RUN_PIDFILE_PATH_SIZE = 73;
constexpr int SIGNAL_BITS = 0x7f;
constexpr int LOW_STATUS_BITS = 0xffff;
constexpr int LARGEST_KILLED_STATUS = 0xff;

std::string run_pidfile_path(const char* name) {
    char path[RUN_PIDFILE_PATH_SIZE];
    std::snprintf(path, sizeof path, "/var/run/%s.pid", name);
    return path;
}

} // namespace

pid_t waitpid_retry(pid_t pid, int* status, int options) {
    for (;;) {
        const pid_t result = waitpid(pid, status, options);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

pid_t reap_child_nohang(int* status) {
    return waitpid_retry(-1, status, WNOHANG);
}

int wait_exit_code(pid_t pid) {
    if (pid <= 0)
        return -1;
    int status = 0;
    if (waitpid_retry(pid, &status, 0) == -1)
        return -1;
    if ((status & SIGNAL_BITS) == 0)
        return WEXITSTATUS(status);
    const int low = status & LOW_STATUS_BITS;
    if (low >= 1 && low <= LARGEST_KILLED_STATUS)
        return WAIT_KILLED_BASE + (status & SIGNAL_BITS);
    return 0;
}

int wait_status_or_die(pid_t pid) {
    int status = 0;
    if (waitpid_retry(pid, &status, 0) == -1)
        fatal_errno_text("waitpid");
    return status;
}

pid_t launch_program(char* const argv[]) {
    flush_all_streams();
    // The child runs on this process's memory until it execs or ends, so it
    // can hand back why the exec failed.
    volatile int child_errno = 0;
    const pid_t pid = vfork();
    if (pid < 0)
        return pid;
    if (pid == 0) {
        execvp(argv[0], argv);
        child_errno = errno;
        _exit(EXIT_FAILED_EXEC);
    }
    if (child_errno) {
        waitpid_retry(pid, nullptr, 0);
        errno = child_errno;
        return -1;
    }
    return pid;
}

int launch_program_and_wait(char* const argv[]) {
    const pid_t pid = launch_program(argv);
    if (pid < 0)
        return -1;
    return wait_exit_code(pid);
}

void vfork_parent_relays_exit() {
    flush_all_streams();
    // The child returns from here and goes on, so it must have a stack of its
    // own: with shared memory its calls would overwrite the parent's frame.
    const pid_t pid = fork();
    if (pid < 0)
        fatal_errno_text("vfork");
    if (pid == 0)
        return;
    const int status = wait_status_or_die(pid);
    if (WIFSIGNALED(status))
        reraise_fatal_signal(WTERMSIG(status));
    _exit(WEXITSTATUS(status));
}

bool is_executable_regular_file(const char* path) {
    struct stat info {};
    return access(path, X_OK) == 0 && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> search_path_next(const char* name, const char*& cursor) {
    while (cursor) {
        const char* colon = std::strchr(cursor, ':');
        std::string directory = colon ? std::string(cursor, colon) : std::string(cursor);
        if (directory.empty())
            directory = ".";
        cursor = colon ? colon + 1 : nullptr;
        std::string candidate = join_path_alloc(directory.c_str(), name);
        if (is_executable_regular_file(candidate.c_str()))
            return candidate;
    }
    return std::nullopt;
}

void exec_argv_or_die(char* const argv[]) {
    execvp(argv[0], argv);
    fatal_exit_code = errno == ENOENT ? EXIT_NOT_FOUND : EXIT_NOT_EXECUTABLE;
    fatal_errno("can't execute '%s'", argv[0]);
}

void exec_shell_or_die(const char* shell, bool login, char* const extra[]) {
    if (!shell || !*shell)
        shell = "/bin/sh";
    std::string first = login ? "-" : "";
    first += base_name_or_root(shell);
    std::vector<char*> args{first.data()};
    for (; extra && *extra; ++extra)
        args.push_back(*extra);
    args.push_back(nullptr);
    execv(shell, args.data());
    fatal_errno("can't execute '%s'", shell);
}

void exec_argv_or_user_shell(char* const argv[]) {
    if (argv[0])
        exec_argv_or_die(argv);
    exec_shell_or_die(std::getenv("SHELL"), true, nullptr);
}

void become_daemon(unsigned flags) {
    if (flags & DAEMON_CHDIR_ROOT)
        chdir_or_die("/");
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        fd = open_path_or_die("/", O_RDONLY).release();
    if (flags & DAEMON_DEVNULL_STDIO) {
        dup2_or_die(fd, STDIN_FILENO);
        dup2_or_die(fd, STDOUT_FILENO);
        dup2_or_die(fd, STDERR_FILENO);
    } else {
        while (fd == STDIN_FILENO || fd == STDOUT_FILENO)
            fd = dup(fd);
    }
    if (!(flags & DAEMON_NO_FORK)) {
        if (fork_or_die() != 0)
            _exit(EXIT_SUCCESS);
        setsid();
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    if (fd > STDERR_FILENO)
        close(fd);
    if (flags & DAEMON_CLOSE_EXTRA_FDS)
        closefrom(STDERR_FILENO + 1);
}

void ensure_standard_fds_open() {
    become_daemon(DAEMON_NO_FORK);
}

void write_pid_to_path(const char* path) {
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        pidfile_written = 1;
        char line[24];
        const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
        write_retry(fd, line, static_cast<std::size_t>(length));
    } else {
        pidfile_written = 0;
    }
    close(fd);
}

void write_run_pidfile(const char* name) {
    write_pid_to_path(run_pidfile_path(name).c_str());
}

void remove_run_pidfile(const char* name) {
    if (pidfile_written)
        unlink(run_pidfile_path(name).c_str());
}
