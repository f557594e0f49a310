// runsv: keep one service running, with an optional log service fed by a
// pipe, take one-byte commands from a FIFO and publish the state under
// "supervise".
//
// Signal handlers only write a byte into a self-pipe (and SIGTERM sets a
// flag); both signals stay blocked except while the main loop polls, so all
// work happens in the loop.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "system/supervision/service_status.h"

KORVANE_COMMAND("runsv", runsv_entry, usr_bin, drop,
                "DIR\n"
                "\n"
                "Start and monitor a service and optionally an appendant log service\n"
                "\n"
                "DIR holds ./run, and optionally ./finish, ./down, ./log and control/?\n"
                "hooks; the state is kept in DIR/supervise, commands are read from\n"
                "DIR/supervise/control");

namespace {

enum : std::uint8_t {
    FLAG_GOT_TERM = 1 << 0,
    FLAG_PAUSED = 1 << 1,
};

enum service_want : std::uint8_t {
    WANT_UP = 0,
    WANT_DOWN = 1,
    WANT_EXIT = 2,
};

constexpr int POLL_TIMEOUT_SECONDS = 3600;
constexpr unsigned FORK_RETRY_SECONDS = 5;
constexpr std::size_t LINK_TEXT_SIZE = 256;
constexpr mode_t SUPERVISE_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PUBLIC_FILE_MODE = 0644;
constexpr int SIGNAL_NUMBER_BITS = 0x7f;

struct service_slot {
    pid_t pid = 0;
    std::uint8_t state = SERVICE_DOWN;
    std::uint8_t flags = 0;
    std::uint8_t want = WANT_UP;
    bool is_log = false;
    // "pid" is rewritten only after the pid changed; each slot has its own
    // flag, so a write of one slot never hides the other's change.
    bool pid_changed = true;
    timespec start{};
    unique_fd lock;
    unique_fd control_read;
    unique_fd control_write;
    unique_fd ok_read;
    int wait_status = 0;
};

struct runsv_state {
    const char* directory = nullptr;
    service_slot main;
    service_slot log;
    bool has_log = false;
    bool log_closing = false;
    unique_fd log_pipe_read;
    unique_fd log_pipe_write;
    unique_fd self_pipe_read;
    unique_fd service_directory;
    sigset_t poll_mask{};
};

// What the handlers record.
volatile sig_atomic_t sigterm_received = 0;
int self_pipe_write_fd = -1;

void note_signal(int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(self_pipe_write_fd, &byte, 1);
    errno = saved;
}

void note_sigterm(int signal_number) {
    sigterm_received = 1;
    note_signal(signal_number);
}

void warn_cannot(const runsv_state& state, const char* action, const char* object) {
    report_errno("%s: warning: can't %s%s", state.directory, action, object);
}

[[noreturn]] void fatal_cannot(const runsv_state& state, const char* action, const char* object) {
    fatal_errno("%s: fatal: can't %s%s", state.directory, action, object);
}

timespec now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

bool path_exists(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0;
}

// ---- Writing the status. --------------------------------------------------

std::string status_line(const service_slot& slot) {
    static constexpr const char* STATE_WORDS[] = {"down", "run", "finish"};
    std::string line = STATE_WORDS[slot.state];
    if (slot.flags & FLAG_PAUSED)
        line += ", paused";
    if (slot.flags & FLAG_GOT_TERM)
        line += ", got TERM";
    if (slot.state != SERVICE_DOWN) {
        if (slot.want == WANT_DOWN)
            line += ", want down";
        else if (slot.want == WANT_EXIT)
            line += ", want exit";
    }
    line += '\n';
    return line;
}

service_status_record status_record(const service_slot& slot) {
    service_status_record record{};
    record.tai_seconds = tai64_of_unix(slot.start.tv_sec);
    record.nanoseconds = static_cast<std::uint32_t>(slot.start.tv_nsec);
    set_status_record_pid(record, static_cast<std::uint32_t>(slot.pid));
    record.paused = (slot.flags & FLAG_PAUSED) ? 1 : 0;
    record.want = slot.want == WANT_UP ? WANT_UP_BYTE : WANT_DOWN_BYTE;
    record.got_term = (slot.flags & FLAG_GOT_TERM) ? 1 : 0;
    record.state = slot.state;
    return record;
}

// Writes data into a new file (a "NAME.new" that is then renamed); false
// after the warning when it could not be made or written whole, and a
// partial file is removed, so that a full disk never leaves a cut record.
bool write_new_file(const runsv_state& state, const std::string& path, const void* data,
                    std::size_t length) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_TRUNC | O_CREAT | O_CLOEXEC,
                      PUBLIC_FILE_MODE));
    if (!fd) {
        report_errno("%s: warning: cannot open %s", state.directory, path.c_str());
        return false;
    }
    const ssize_t written = length ? write_all(fd.get(), data, length) : 0;
    const bool whole = written == static_cast<ssize_t>(length);
    if (!fd.close() || !whole) {
        warn_cannot(state, "write ", path.c_str());
        unlink(path.c_str());
        return false;
    }
    return true;
}

void write_service_status(runsv_state& state, service_slot& slot) {
    const std::string prefix = slot.is_log ? "log/supervise/" : "supervise/";
    if (slot.pid_changed) {
        char text[DECIMAL_TEXT_SIZE + 1] = "";
        if (slot.pid)
            std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(slot.pid));
        const std::string fresh = prefix + "pid.new";
        if (!write_new_file(state, fresh, text, std::strlen(text)))
            return;
        if (move_path_or_warn(fresh.c_str(), (prefix + "pid").c_str()) != 0)
            return;
        slot.pid_changed = false;
    }
    const std::string line = status_line(slot);
    const std::string fresh_stat = prefix + "stat.new";
    if (!write_new_file(state, fresh_stat, line.data(), line.size()))
        return;
    move_path_or_warn(fresh_stat.c_str(), (prefix + "stat").c_str());

    const service_status_record record = status_record(slot);
    const std::string fresh_status = prefix + "status.new";
    if (!write_new_file(state, fresh_status, &record, sizeof record))
        return;
    move_path_or_warn(fresh_status.c_str(), (prefix + "status").c_str());
}

// ---- Control hooks. -------------------------------------------------------

// Runs "control/C" when it exists and its owner may execute it; true when it
// exited normally with status 0, which means it handled the command. A hook
// killed by a signal handled nothing.
bool run_control_hook(runsv_state& state, const service_slot& slot, char command) {
    if (slot.is_log)
        return false;
    char path[] = "control/?";
    path[sizeof path - 2] = command;
    struct stat info {};
    if (stat(path, &info) != 0) {
        if (errno != ENOENT)
            warn_cannot(state, "stat ", path);
        return false;
    }
    if (!(info.st_mode & S_IXUSR))
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        warn_cannot(state, "fork for ", path);
        return false;
    }
    if (pid == 0) {
        if (state.has_log && dup2(state.log_pipe_write.get(), STDOUT_FILENO) < 0)
            warn_cannot(state, "setup stdout for ", path);
        sigprocmask(SIG_SETMASK, &state.poll_mask, nullptr);
        execl(path, path, static_cast<char*>(nullptr));
        report_errno("%s: fatal: can't %s%s", state.directory, "run ", path);
        _exit(EXIT_FAILURE);
    }
    int status = 0;
    if (waitpid_retry(pid, &status, 0) < 0) {
        warn_cannot(state, "wait for child ", path);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Starting and stopping. -----------------------------------------------

void stop_service(runsv_state& state, service_slot& slot) {
    if (slot.pid && !run_control_hook(state, slot, 't')) {
        kill(slot.pid, SIGTERM);
        slot.flags |= FLAG_GOT_TERM;
        write_service_status(state, slot);
    }
    if (slot.want == WANT_UP)
        return;
    if (slot.pid)
        kill(slot.pid, SIGCONT);
    run_control_hook(state, slot, slot.want == WANT_DOWN ? 'd' : 'x');
}

// Gives the child its end of the log pipe; false when that failed.
bool attach_log_pipe(const runsv_state& state, const service_slot& slot) {
    if (!state.has_log)
        return true;
    if (!slot.is_log)
        return dup2(state.log_pipe_write.get(), STDOUT_FILENO) >= 0;
    return chdir("./log") == 0 && dup2(state.log_pipe_read.get(), STDIN_FILENO) >= 0;
}

[[noreturn]] void run_in_child(const runsv_state& state, const service_slot& slot,
                               char* const* argv) {
    // The pipe ends are close-on-exec, so only the duplicate stays open.
    if (attach_log_pipe(state, slot)) {
        sigprocmask(SIG_SETMASK, &state.poll_mask, nullptr);
        execv(argv[0], argv);
    }
    report_errno("%s: fatal: can't %s%s", state.directory, slot.is_log ? "start log/" : "start ",
                 argv[0]);
    _exit(EXIT_FAILURE);
}

void start_service(runsv_state& state, service_slot& slot) {
    char run_path[] = "./run";
    char finish_path[] = "./finish";
    char exit_text[DECIMAL_TEXT_SIZE];
    char signal_text[DECIMAL_TEXT_SIZE];
    char* argv[4] = {run_path, nullptr, nullptr, nullptr};
    const bool finishing = slot.state == SERVICE_FINISH;
    if (!finishing) {
        run_control_hook(state, slot, 'u');
    } else {
        const int status = slot.wait_status;
        std::snprintf(exit_text, sizeof exit_text, "%d",
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::snprintf(signal_text, sizeof signal_text, "%d",
                      WIFEXITED(status) ? 0 : status & SIGNAL_NUMBER_BITS);
        argv[0] = finish_path;
        argv[1] = exit_text;
        argv[2] = signal_text;
    }
    if (slot.pid)
        stop_service(state, slot);

    pid_t pid;
    while ((pid = fork()) < 0) {
        warn_cannot(state, "fork, sleeping", "");
        sleep(FORK_RETRY_SECONDS);
    }
    if (pid == 0)
        run_in_child(state, slot, argv);
    if (!finishing) {
        slot.start = now();
        slot.state = SERVICE_RUN;
    }
    slot.pid = pid;
    slot.pid_changed = true;
    slot.flags = 0;
    write_service_status(state, slot);
}

// ---- Commands. ------------------------------------------------------------

// Sends the signal of a command to a running process unless its hook
// handled the command.
bool signal_service(runsv_state& state, service_slot& slot, char command, int signal_number) {
    if (slot.state != SERVICE_RUN || run_control_hook(state, slot, command))
        return false;
    if (slot.pid)
        kill(slot.pid, signal_number);
    return true;
}

void handle_command(runsv_state& state, service_slot& slot, char command) {
    switch (command) {
    case 'u':
    case 'o':
        slot.want = command == 'u' ? WANT_UP : WANT_DOWN;
        write_service_status(state, slot);
        if (slot.state == SERVICE_DOWN)
            start_service(state, slot);
        return;
    case 'x':
        if (slot.is_log)
            return;
        [[fallthrough]];
    case 'd':
        slot.want = command == 'd' ? WANT_DOWN : WANT_EXIT;
        write_service_status(state, slot);
        if (slot.state == SERVICE_RUN)
            stop_service(state, slot);
        return;
    case 't':
        if (slot.state == SERVICE_RUN)
            stop_service(state, slot);
        return;
    case 'k':
        // The reaping writes the status.
        if (signal_service(state, slot, command, SIGKILL))
            slot.state = SERVICE_DOWN;
        return;
    case 'p':
        signal_service(state, slot, command, SIGSTOP);
        slot.flags |= FLAG_PAUSED;
        write_service_status(state, slot);
        return;
    case 'c':
        signal_service(state, slot, command, SIGCONT);
        slot.flags &= static_cast<std::uint8_t>(~FLAG_PAUSED);
        write_service_status(state, slot);
        return;
    }
    static constexpr struct {
        char command;
        int signal_number;
    } SIGNAL_COMMANDS[] = {
        {'h', SIGHUP},  {'a', SIGALRM}, {'i', SIGINT},
        {'q', SIGQUIT}, {'1', SIGUSR1}, {'2', SIGUSR2},
    };
    for (const auto& row : SIGNAL_COMMANDS) {
        if (row.command == command)
            signal_service(state, slot, command, row.signal_number);
    }
}

void read_one_command(runsv_state& state, service_slot& slot) {
    char command;
    if (read(slot.control_read.get(), &command, 1) == 1)
        handle_command(state, slot, command);
}

// ---- Reaping. -------------------------------------------------------------

// A slot whose process ended is down with a new start time; a service that
// ends within the second of its start waits a second, so that it restarts at
// most once a second.
void mark_down(runsv_state& state, service_slot& slot) {
    const time_t previous = slot.start.tv_sec;
    slot.state = SERVICE_DOWN;
    slot.start = now();
    write_service_status(state, slot);
    if (slot.start.tv_sec <= previous)
        sleep(1);
}

void reap_children(runsv_state& state) {
    for (;;) {
        int status = 0;
        const pid_t pid = reap_child_nohang(&status);
        if (pid <= 0)
            return;
        for (service_slot* slot : {&state.main, &state.log}) {
            if (slot->pid != pid)
                continue;
            slot->flags &= static_cast<std::uint8_t>(~FLAG_GOT_TERM);
            slot->pid_changed = true;
            slot->wait_status = status;
            slot->pid = 0;
            if (!slot->is_log && slot->state != SERVICE_FINISH) {
                unique_fd finish(open("finish", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                if (finish) {
                    slot->state = SERVICE_FINISH;
                    write_service_status(state, *slot);
                    continue;
                }
            }
            mark_down(state, *slot);
        }
    }
}

void drain_self_pipe(const runsv_state& state) {
    char bytes[64];
    while (read(state.self_pipe_read.get(), bytes, sizeof bytes) > 0) {
    }
}

// ---- Start-up. ------------------------------------------------------------

void install_signal_handlers(runsv_state& state) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        fatal_errno_text("can't create pipe");
    state.self_pipe_read.reset(ends[0]);
    self_pipe_write_fd = ends[1];

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &state.poll_mask);
    sigdelset(&state.poll_mask, SIGCHLD);
    sigdelset(&state.poll_mask, SIGTERM);

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_signal;
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = note_sigterm;
    sigaction(SIGTERM, &action, nullptr);
}

// Makes "supervise" (in the working directory); a dangling symbolic link gets
// its target made.
void make_supervise_directory(const runsv_state& state, const char* label) {
    if (mkdir("supervise", SUPERVISE_MODE) == 0 || errno != EEXIST)
        return;
    struct stat info {};
    if (lstat("supervise", &info) != 0 || !S_ISLNK(info.st_mode) || stat("supervise", &info) == 0)
        return;
    char target[LINK_TEXT_SIZE];
    const ssize_t length = readlink("supervise", target, sizeof target);
    if (length < 0)
        fatal_cannot(state, "readlink ", label);
    if (static_cast<std::size_t>(length) >= sizeof target) {
        errno = 0;
        fatal_cannot(state, "readlink ", (std::string(label) + ": name too long").c_str());
    }
    target[length] = '\0';
    mkdir(target, SUPERVISE_MODE);
}

unique_fd open_lock(const runsv_state& state, const char* path, bool wait) {
    unique_fd lock(
        open(path, O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (!lock || flock(lock.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
        fatal_cannot(state, "lock ", path);
    return lock;
}

void prepare_supervise(runsv_state& state) {
    make_supervise_directory(state, "./supervise");
    state.main.lock = open_lock(state, "supervise/lock", false);
    if (!state.has_log)
        return;
    if (chdir("./log") != 0)
        fatal_cannot(state, "change directory to ", "./log");
    make_supervise_directory(state, "./log/supervise");
    if (fchdir(state.service_directory.get()) != 0)
        fatal_cannot(state, "change back to service directory", "");
    state.log.lock = open_lock(state, "log/supervise/lock", true);
}

// Makes the FIFO unless it exists; something else under its name is fatal.
void make_fifo(const runsv_state& state, const char* path) {
    if (mkfifo(path, PRIVATE_FILE_MODE) == 0)
        return;
    struct stat info {};
    if (stat(path, &info) != 0)
        fatal_cannot(state, "create ", path);
    if (!S_ISFIFO(info.st_mode)) {
        errno = 0;
        fatal_error("%s: fatal: %s exists but is not a fifo", state.directory, path);
    }
}

unique_fd open_fifo(const runsv_state& state, const char* path, int mode) {
    unique_fd fd(open(path, mode | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        fatal_cannot(state, "open ", path);
    return fd;
}

void open_control(runsv_state& state, service_slot& slot) {
    const char* path = slot.is_log ? "log/supervise/control" : "supervise/control";
    make_fifo(state, path);
    slot.control_read = open_fifo(state, path, O_RDONLY);
    // Held open for writing too, so that the FIFO never reports its end.
    slot.control_write = open_fifo(state, path, O_WRONLY);
    write_service_status(state, slot);
}

void open_ok(runsv_state& state, service_slot& slot) {
    const char* path = slot.is_log ? "log/supervise/ok" : "supervise/ok";
    make_fifo(state, path);
    slot.ok_read = open_fifo(state, path, O_RDONLY);
}

void prepare_log(runsv_state& state) {
    struct stat info {};
    if (stat("log", &info) != 0) {
        if (errno != ENOENT)
            warn_cannot(state, "stat ", "./log");
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = 0;
        warn_cannot(state, "stat log/down", ": log is not a directory");
        return;
    }
    state.has_log = true;
    state.log.is_log = true;
    state.log.want = path_exists("log/down") ? WANT_DOWN : WANT_UP;
    state.log.start = now();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fatal_errno_text("can't create pipe");
    state.log_pipe_read.reset(ends[0]);
    state.log_pipe_write.reset(ends[1]);
}

void start_up(runsv_state& state) {
    install_signal_handlers(state);
    if (chdir(state.directory) != 0)
        fatal_cannot(state, "change to directory", "");
    state.service_directory.reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!state.service_directory)
        fatal_cannot(state, "open ", ".");
    state.main.start = now();
    if (path_exists("down"))
        state.main.want = WANT_DOWN;
    prepare_log(state);
    prepare_supervise(state);
    open_control(state, state.main);
    if (state.has_log)
        open_control(state, state.log);
    open_ok(state, state.main);
    if (state.has_log)
        open_ok(state, state.log);
}

// ---- The main loop. -------------------------------------------------------

void wait_for_events(runsv_state& state) {
    pollfd descriptors[3] = {
        {state.self_pipe_read.get(), POLLIN, 0},
        {state.main.control_read.get(), POLLIN, 0},
        {state.log.control_read.get(), POLLIN, 0},
    };
    const nfds_t count = state.has_log ? 3 : 2;
    const timespec timeout{POLL_TIMEOUT_SECONDS, 0};
    ppoll(descriptors, count, &timeout, &state.poll_mask);
}

// With the main service down for good, ends the log service through the end
// of its input; true once nothing runs any more.
bool finished(runsv_state& state) {
    if (state.main.state != SERVICE_DOWN || state.main.pid || state.main.want != WANT_EXIT)
        return false;
    if (!state.has_log || !state.log.pid)
        return true;
    if (!state.log_closing) {
        state.log_closing = true;
        state.log.want = WANT_EXIT;
        write_service_status(state, state.log);
        state.log_pipe_read.reset();
        state.log_pipe_write.reset();
    }
    return false;
}

} // namespace

int runsv_entry(int, char** argv) {
    runsv_state state;
    state.directory = single_argument_or_usage(argv + 1);
    ensure_standard_fds_open();
    start_up(state);
    for (;;) {
        if (state.has_log && !state.log.pid && state.log.want == WANT_UP)
            start_service(state, state.log);
        if (!state.main.pid && (state.main.want == WANT_UP || state.main.state == SERVICE_FINISH))
            start_service(state, state.main);
        wait_for_events(state);
        drain_self_pipe(state);
        reap_children(state);
        read_one_command(state, state.main);
        if (state.has_log)
            read_one_command(state, state.log);
        if (sigterm_received) {
            sigterm_received = 0;
            handle_command(state, state.main, 'x');
        }
        if (finished(state))
            return EXIT_SUCCESS;
    }
}
