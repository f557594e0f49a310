// runsvdir: keep one runsv running for each subdirectory of a service
// directory, rescanning it when it changes or a runsv ends.
//
// Services are known by device and inode, so a renamed subdirectory keeps
// its supervisor and two links into different file systems are two services.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("runsvdir", runsvdir_entry, usr_bin, drop,
                "[-P] [-s SCRIPT] DIR\n"
                "\n"
                "Start a runsv process for each subdirectory of DIR, and restart it when\n"
                "it ends\n"
                "\n"
                "\t-P\tStart each runsv in a new session\n"
                "\t-s SCRIPT\tRun SCRIPT with the signal number when a signal comes in");

namespace {

constexpr const char* RUNSVDIR_OPTIONS = "^Ps:\0-1";

enum : unsigned {
    OPT_NEW_SESSION = option_bit(RUNSVDIR_OPTIONS, 'P'),
    OPT_SCRIPT = option_bit(RUNSVDIR_OPTIONS, 's'),
};

constexpr int EXIT_AFTER_HANGUP = 111;
constexpr unsigned CHDIR_RETRY_SECONDS = 5;
constexpr useconds_t SAME_SECOND_STEP_US = 100000;
constexpr int QUICK_RECHECK_SECONDS = 1;
constexpr int IDLE_RECHECK_SECONDS = 5;

struct service_key {
    dev_t device;
    ino_t inode;
    bool operator==(const service_key&) const = default;
};

struct service_key_hash {
    std::size_t operator()(const service_key& key) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.inode) *
                                              0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(key.device));
    }
};

struct runsv_table_entry {
    pid_t pid = 0;
    bool gone = false;
};

struct runsvdir_state {
    const char* directory = nullptr;
    const char* script = nullptr;
    bool new_session = false;
    unique_fd start_directory;
    std::unordered_map<service_key, runsv_table_entry, service_key_hash> services;
    std::unordered_map<pid_t, service_key> by_pid;
    bool rescan_needed = true;
    timespec last_mtime{};
    service_key last_key{};
    time_t next_check = 0;
    sigset_t wait_mask{};
};

void warn_cannot(const runsvdir_state& state, const char* action, const char* object) {
    report_errno("%s: warning: %s%s%s", state.directory, "can't ", action, object);
}

time_t monotonic_seconds() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec;
}

// The pid of a new runsv for the service, or 0 when none was started (a
// signal is pending, or fork failed).
pid_t spawn_runsv(runsvdir_state& state, const char* name) {
    if (last_signal_received)
        return 0;
    const pid_t pid = fork();
    if (pid < 0) {
        warn_cannot(state, "fork", "");
        return 0;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &state.wait_mask, nullptr);
        if (state.new_session)
            setsid();
        execlp("runsv", "runsv", name, static_cast<char*>(nullptr));
        report_errno("%s: fatal: can't %s%s", state.directory, "start runsv ", name);
        _exit(EXIT_FAILURE);
    }
    return pid;
}

// Starts the service's runsv when it has none; false when that failed.
bool keep_runsv(runsvdir_state& state, const service_key& key, runsv_table_entry& entry,
                const char* name) {
    entry.gone = false;
    if (entry.pid)
        return true;
    entry.pid = spawn_runsv(state, name);
    if (!entry.pid)
        return false;
    state.by_pid[entry.pid] = key;
    return true;
}

void forget_gone_services(runsvdir_state& state) {
    for (auto at = state.services.begin(); at != state.services.end();) {
        if (!at->second.gone) {
            ++at;
            continue;
        }
        if (at->second.pid) {
            kill(at->second.pid, SIGTERM);
            state.by_pid.erase(at->second.pid);
        }
        at = state.services.erase(at);
    }
}

// Run inside the directory; true when something must be tried again.
bool scan_service_directory(runsvdir_state& state) {
    unique_dir directory(opendir("."));
    if (!directory) {
        warn_cannot(state, "open directory ", state.directory);
        return true;
    }
    for (auto& [key, entry] : state.services)
        entry.gone = true;
    bool retry = false;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(directory.get());
        if (!item)
            break;
        if (item->d_name[0] == '.')
            continue;
        struct stat info {};
        if (stat(item->d_name, &info) != 0) {
            warn_cannot(state, "stat ", item->d_name);
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            continue;
        const service_key key{info.st_dev, info.st_ino};
        if (!keep_runsv(state, key, state.services[key], item->d_name))
            retry = true;
    }
    if (errno) {
        warn_cannot(state, "read directory ", state.directory);
        return true;
    }
    forget_gone_services(state);
    return retry;
}

void reap_runsvs(runsvdir_state& state) {
    for (;;) {
        int status = 0;
        const pid_t pid = reap_child_nohang(&status);
        if (pid <= 0)
            return;
        const auto found = state.by_pid.find(pid);
        if (found == state.by_pid.end())
            continue;
        const auto service = state.services.find(found->second);
        if (service != state.services.end())
            service->second.pid = 0;
        state.by_pid.erase(found);
        state.rescan_needed = true;
    }
}

void return_to_start_directory(const runsvdir_state& state) {
    while (fchdir(state.start_directory.get()) != 0) {
        warn_cannot(state, "change directory, pausing", "");
        sleep(CHDIR_RETRY_SECONDS);
    }
}

void check_directory(runsvdir_state& state) {
    const time_t now = monotonic_seconds();
    if (now < state.next_check)
        return;
    state.next_check = now + 1;
    struct stat info {};
    if (stat(state.directory, &info) != 0) {
        warn_cannot(state, "stat ", state.directory);
        return;
    }
    const service_key key{info.st_dev, info.st_ino};
    if (!state.rescan_needed && key == state.last_key &&
        info.st_mtim.tv_sec == state.last_mtime.tv_sec &&
        info.st_mtim.tv_nsec == state.last_mtime.tv_nsec)
        return;
    if (chdir(state.directory) != 0) {
        warn_cannot(state, "change directory to ", state.directory);
        state.rescan_needed = true;
        return;
    }
    state.last_key = key;
    state.last_mtime = info.st_mtim;
    // A change later in the same second would not move the time: wait for
    // the next second before reading the directory.
    while (time(nullptr) == info.st_mtim.tv_sec)
        usleep(SAME_SECOND_STEP_US);
    state.rescan_needed = scan_service_directory(state);
    return_to_start_directory(state);
}

// Sleeps, unless a signal comes first.
void pause_between_checks(const runsvdir_state& state) {
    const timespec timeout{state.rescan_needed ? QUICK_RECHECK_SECONDS : IDLE_RECHECK_SECONDS, 0};
    ppoll(nullptr, 0, &timeout, &state.wait_mask);
}

void run_signal_script(const runsvdir_state& state, int signal_number) {
    char number[DECIMAL_TEXT_SIZE];
    std::snprintf(number, sizeof number, "%d", signal_number);
    char* argv[] = {const_cast<char*>(state.script), number, nullptr};
    // The script gets the signals unblocked; one that comes meanwhile is
    // only recorded.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &state.wait_mask, &blocked);
    const pid_t pid = launch_program(argv);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (pid > 0)
        waitpid_retry(pid, nullptr, 0);
}

// Returns the exit status when the signal ends runsvdir, else -1.
int handle_signal(runsvdir_state& state) {
    const int signal_number = last_signal_received;
    if (!signal_number)
        return -1;
    last_signal_received = 0;
    if (state.script)
        run_signal_script(state, signal_number);
    if (signal_number == SIGHUP) {
        for (const auto& [key, entry] : state.services) {
            if (entry.pid)
                kill(entry.pid, SIGTERM);
        }
    }
    if (getpid() == 1)
        return -1;
    return signal_number == SIGHUP ? EXIT_AFTER_HANGUP : EXIT_SUCCESS;
}

void install_signal_handlers(runsvdir_state& state) {
    std::uint32_t caught = 1u << SIGHUP | 1u << SIGTERM;
    if (getpid() == 1)
        caught |= 1u << SIGINT | 1u << SIGUSR1 | 1u << SIGUSR2;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number = 1; number < 32; ++number) {
        if (caught & (1u << number))
            sigaddset(&blocked, number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &state.wait_mask);
    install_handler_for_mask_no_restart(caught, remember_last_signal);
}

} // namespace

int runsvdir_entry(int, char** argv) {
    runsvdir_state state;
    const unsigned options = parse_options(argv, RUNSVDIR_OPTIONS, &state.script);
    state.new_session = options & OPT_NEW_SESSION;
    if (!(options & OPT_SCRIPT))
        state.script = nullptr;
    state.directory = argv[optind];
    install_signal_handlers(state);
    state.start_directory.reset(open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!state.start_directory)
        fatal_errno("%s: fatal: can't %s%s", state.directory, "open current directory", "");
    for (;;) {
        reap_runsvs(state);
        check_directory(state);
        pause_between_checks(state);
        const int status = handle_signal(state);
        if (status >= 0)
            return status;
    }
}
