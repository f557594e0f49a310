// Starting programs, waiting for children, replacing the process by a program
// or a shell, detaching as a daemon, and the pid files "/var/run/NAME.pid".
//
// Wait results are one int: the exit status 0..255 for a normal exit,
// WAIT_KILLED_BASE + the signal number for a child killed by a signal, and -1
// when waiting failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr int WAIT_KILLED_BASE = 384;

// Daemon flags of become_daemon.
enum : unsigned {
    DAEMON_CHDIR_ROOT = 1 << 0,
    DAEMON_DEVNULL_STDIO = 1 << 1,
    DAEMON_CLOSE_EXTRA_FDS = 1 << 2,
    DAEMON_NO_FORK = 1 << 3,
};

// 1 when the last pid file written was a regular file, so that
// remove_run_pidfile may delete it.
extern std::uint8_t pidfile_written;

// waitpid, repeated while it fails with EINTR.
pid_t waitpid_retry(pid_t pid, int* status, int options);
pid_t reap_child_nohang(int* status);
// Waits for pid and returns its wait result; -1 for a pid that is not
// positive.
int wait_exit_code(pid_t pid);
// Waits for pid and returns the raw status; failure is fatal "waitpid".
int wait_status_or_die(pid_t pid);

// Starts argv[0] (searched in PATH) with argv; returns the child's pid, or
// -1 with errno when it could not be run (the child is reaped then).
pid_t launch_program(char* const argv[]);
// The wait result of the program, or -1 with errno when it did not start.
int launch_program_and_wait(char* const argv[]);

// The child returns and goes on; the parent waits for it and ends as it
// ended, re-raising the signal that killed it.
void vfork_parent_relays_exit();

bool is_executable_regular_file(const char* path);
// The next entry of the PATH text at cursor ("" meaning ".") that holds an
// executable regular file called name; cursor moves past that entry, to null
// after the last. None when nothing is left.
std::optional<std::string> search_path_next(const char* name, const char*& cursor);

// These never return: execvp, or the shell ("/bin/sh" when null or empty)
// with argv[0] its base name, "-" in front for a login shell, then extra.
// A program that is not found exits with 127, another failure with 126.
[[noreturn]] void exec_argv_or_die(char* const argv[]);
[[noreturn]] void exec_shell_or_die(const char* shell, bool login, char* const extra[]);
// argv when it names a program, else $SHELL as a login shell.
[[noreturn]] void exec_argv_or_user_shell(char* const argv[]);

void become_daemon(unsigned flags);
// Descriptors 0, 1 and 2 open, on "/dev/null" where they were closed.
void ensure_standard_fds_open();

// Best effort: a pid file that cannot be written is not reported. A null
// path does nothing.
void write_pid_to_path(const char* path);
void write_run_pidfile(const char* name);
void remove_run_pidfile(const char* name);
