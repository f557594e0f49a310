// start-stop-daemon: start a daemon, or find and signal its processes.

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

KORVANE_COMMAND("start-stop-daemon", start_stop_daemon_entry, sbin, drop,
                "-S|-K [OPTIONS] [-- ARGS]\n"
                "\n"
                "Search for matching processes, and then\n"
                "-K: stop all matching processes\n"
                "-S: start a process unless a matching process is found\n"
                "\n"
                "\t-S, --start\tStart\n"
                "\t-K, --stop\tStop\n"
                "Process matching:\n"
                "\t-u, --user USERNAME|UID\tMatch only this user's processes\n"
                "\t-n, --name NAME\tMatch processes with NAME\n"
                "\t\t\tin comm field in /proc/PID/stat\n"
                "\t-x, --exec EXECUTABLE\tMatch processes with this command\n"
                "\t\t\tin /proc/PID/cmdline\n"
                "\t-p, --pidfile FILE\tMatch a process with PID from FILE\n"
                "\tAll specified conditions must match\n"
                "-S only:\n"
                "\t-x, --exec EXECUTABLE\tProgram to run\n"
                "\t-a, --startas NAME\tZeroth argument\n"
                "\t-b, --background\tBackground\n"
                "\t-N, --nicelevel N\tChange nice level\n"
                "\t-c, --chuid USER[:[GRP]]\tChange user/group\n"
                "\t-m, --make-pidfile\tWrite PID to pidfile specified by -p\n"
                "-K only:\n"
                "\t-s, --signal SIG\tSignal to send\n"
                "\t-t, --test\tMatch only, exit with 0 if found\n"
                "Other:\n"
                "\t-o, --oknodo\tExit with status 0 if nothing is done\n"
                "\t-v, --verbose\tVerbose\n"
                "\t-q, --quiet\tQuiet\n"
                "\t-R, --retry SCHEDULE\tAccepted, no effect");

namespace {

constexpr const char* START_STOP_DAEMON_OPTIONS =
    "^KSbqtma:n:s:u:c:x:p:ovN:R:\0K:S:K--S:S--K:m?p:K?xpun";

enum : unsigned {
    SSD_STOP = option_bit(START_STOP_DAEMON_OPTIONS, 'K'),
    SSD_START = option_bit(START_STOP_DAEMON_OPTIONS, 'S'),
    SSD_BACKGROUND = option_bit(START_STOP_DAEMON_OPTIONS, 'b'),
    SSD_QUIET = option_bit(START_STOP_DAEMON_OPTIONS, 'q'),
    SSD_TEST = option_bit(START_STOP_DAEMON_OPTIONS, 't'),
    SSD_MAKE_PIDFILE = option_bit(START_STOP_DAEMON_OPTIONS, 'm'),
    SSD_STARTAS = option_bit(START_STOP_DAEMON_OPTIONS, 'a'),
    SSD_NAME = option_bit(START_STOP_DAEMON_OPTIONS, 'n'),
    SSD_SIGNAL = option_bit(START_STOP_DAEMON_OPTIONS, 's'),
    SSD_USER = option_bit(START_STOP_DAEMON_OPTIONS, 'u'),
    SSD_CHUID = option_bit(START_STOP_DAEMON_OPTIONS, 'c'),
    SSD_EXEC = option_bit(START_STOP_DAEMON_OPTIONS, 'x'),
    SSD_PIDFILE = option_bit(START_STOP_DAEMON_OPTIONS, 'p'),
    SSD_OKNODO = option_bit(START_STOP_DAEMON_OPTIONS, 'o'),
    SSD_VERBOSE = option_bit(START_STOP_DAEMON_OPTIONS, 'v'),
    SSD_NICE = option_bit(START_STOP_DAEMON_OPTIONS, 'N'),
    SSD_RETRY = option_bit(START_STOP_DAEMON_OPTIONS, 'R'),
};

constexpr std::size_t COMMAND_NAME_MAX = 14;

struct ssd_state {
    const char* exec_path = nullptr;
    const char* name = nullptr;
    const char* pidfile = nullptr;
    bool by_user = false;
    uid_t uid = 0;
    std::vector<pid_t> found;
};

bool read_file(const std::string& path, std::string& content, std::size_t limit) {
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    content.assign(limit, '\0');
    const ssize_t got = read_retry(fd.get(), content.data(), limit);
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got >= 0;
}

bool process_matches(const ssd_state& state, pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (state.exec_path) {
        char target[4096];
        const ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
        bool same = false;
        if (length >= 0) {
            target[length] = '\0';
            same = std::strcmp(target, state.exec_path) == 0;
        }
        if (!same) {
            std::string command_line;
            if (!read_file(base + "/cmdline", command_line, 4096))
                return false;
            if (std::strcmp(command_line.c_str(), state.exec_path) != 0)
                return false;
        }
    }
    if (state.name) {
        std::string stat_text;
        if (!read_file(base + "/stat", stat_text, 31))
            return false;
        const std::size_t open_paren = stat_text.find('(');
        const std::size_t close_paren = stat_text.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos ||
            close_paren < open_paren)
            return false;
        const std::string comm = stat_text.substr(open_paren + 1, close_paren - open_paren - 1);
        if (std::strlen(state.name) > COMMAND_NAME_MAX || comm != state.name)
            return false;
    }
    if (state.by_user) {
        struct stat status;
        if (stat(base.c_str(), &status) != 0 || status.st_uid != state.uid)
            return false;
    }
    return true;
}

void consider(ssd_state& state, pid_t pid) {
    // A pid must name a real process other than this one.
    if (pid <= 0 || pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH))
        return;
    if (process_matches(state, pid))
        state.found.insert(state.found.begin(), pid);
}

void find_processes(ssd_state& state) {
    if (state.pidfile) {
        FILE* file = std::fopen(state.pidfile, "re");
        if (!file) {
            if (errno == ENOENT)
                return;
            fatal_errno("open pidfile %s", state.pidfile);
        }
        long pid = 0;
        const bool read = std::fscanf(file, "%ld", &pid) == 1;
        std::fclose(file);
        if (read && pid > 0 && pid <= INT32_MAX)
            consider(state, static_cast<pid_t>(pid));
        return;
    }
    const unique_dir proc(opendir("/proc"));
    bool any = false;
    while (proc) {
        const dirent* entry = readdir(proc.get());
        if (!entry)
            break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        any = true;
        consider(state, static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    if (!any)
        fatal_error("nothing in /proc - not mounted?");
}

std::string target_text(const ssd_state& state, const char* user_text) {
    if (state.name)
        return state.name;
    if (state.exec_path)
        return state.exec_path;
    if (state.pidfile)
        return std::string("process in pidfile '") + state.pidfile + "'";
    if (user_text)
        return std::string("process(es) owned by '") + user_text + "'";
    fatal_error("internal error, please report");
}

// Runs the daemon detached; returns in the parent only once the daemon has
// exec'd (or failed), with its pid file written.
void detach(const char* pidfile, bool make_pidfile) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fatal_errno("pipe");
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("fork");
    if (child > 0) {
        close(ready[1]);
        char byte;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        waitpid(child, nullptr, 0);
        _exit(0);
    }
    close(ready[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    if (null > 2)
        close(null);
    // Every other descriptor goes, however high: the pipe end that reports
    // the exec moves to 3 first.
    if (ready[1] != STDERR_FILENO + 1) {
        if (dup3(ready[1], STDERR_FILENO + 1, O_CLOEXEC) < 0)
            fatal_errno("dup3");
        ready[1] = STDERR_FILENO + 1;
    }
    closefrom(STDERR_FILENO + 2);
    const pid_t daemon = fork();
    if (daemon < 0)
        fatal_errno("fork");
    if (daemon > 0)
        _exit(0);
    if (make_pidfile)
        write_pid_to_path(pidfile);
}

constexpr uid_t NO_UID = static_cast<uid_t>(-1);
constexpr gid_t NO_GID = static_cast<gid_t>(-1);
constexpr int NICE_INCREMENT_MIN = -(1 << 30), NICE_INCREMENT_MAX = (1 << 30) - 1;

constexpr long_option SSD_LONG_OPTIONS[] = {
    {"stop", no_argument, 'K'},
    {"start", no_argument, 'S'},
    {"background", no_argument, 'b'},
    {"quiet", no_argument, 'q'},
    {"test", no_argument, 't'},
    {"make-pidfile", no_argument, 'm'},
    {"oknodo", no_argument, 'o'},
    {"verbose", no_argument, 'v'},
    {"nicelevel", required_argument, 'N'},
    {"startas", required_argument, 'a'},
    {"name", required_argument, 'n'},
    {"signal", required_argument, 's'},
    {"user", required_argument, 'u'},
    {"chuid", required_argument, 'c'},
    {"exec", required_argument, 'x'},
    {"pidfile", required_argument, 'p'},
    {"retry", required_argument, 'R'},
};

// What the command line asks for, beside the selection in ssd_state.
struct ssd_request {
    unsigned options = 0;
    const char* startas = nullptr;
    const char* user_text = nullptr;
    const char* chuid = nullptr;
    const char* nice_text = nullptr;
    const char* retry = nullptr;
    int signal_number = SIGTERM;
    const char* path = nullptr; // the program to start
    char** operands = nullptr;  // its arguments
};

ssd_request parse_ssd_arguments(char** argv, ssd_state& state) {
    ssd_request request;
    const char* signal_text = nullptr;
    request.options =
        parse_options_long(argv, START_STOP_DAEMON_OPTIONS, SSD_LONG_OPTIONS, &request.startas,
                           &state.name, &signal_text, &request.user_text, &request.chuid,
                           &state.exec_path, &state.pidfile, &request.nice_text, &request.retry);
    if (signal_text) {
        request.signal_number = signal_number_of_text(signal_text);
        if (request.signal_number < 0)
            show_usage_and_exit();
    }
    request.operands = argv + optind;
    return request;
}

// The program to start: --exec, --startas or the first operand. Without a
// selection the program to run is what is looked for.
void choose_program(ssd_request& request, ssd_state& state) {
    request.path = state.exec_path;
    if (!(request.options & SSD_START))
        return;
    if (!request.path)
        request.path = request.startas;
    if (!request.path) {
        if (!*request.operands)
            show_usage_and_exit();
        request.path = *request.operands++;
    }
    if (!state.exec_path && !state.name && !state.pidfile && !request.user_text)
        state.exec_path = request.path;
}

// --user by number or by name.
void select_user(ssd_state& state, const char* user_text) {
    state.by_user = true;
    char* end = nullptr;
    errno = 0;
    const unsigned number = text_to_u32_checked(user_text, &end, 10);
    state.uid = errno == 0 ? number : uid_of_user_name_or_die(user_text);
}

// Signals the processes found (with --test only checks that it could);
// 1 when none was signalled, unless --oknodo.
int stop_processes(const ssd_request& request, const ssd_state& state) {
    const bool testing = request.options & SSD_TEST;
    const bool quiet = request.options & SSD_QUIET;
    const std::string what = target_text(state, request.user_text);
    std::vector<pid_t> signalled;
    for (pid_t pid : state.found) {
        if (kill(pid, testing ? 0 : request.signal_number) == 0) {
            signalled.push_back(pid);
            continue;
        }
        report_errno("warning: killing process %u", static_cast<unsigned>(pid));
        if (testing) {
            signalled.clear();
            break;
        }
    }
    if (state.found.empty() && !quiet)
        std::printf("no %s found; none killed\n", what.c_str());
    if (!signalled.empty() && !quiet) {
        std::printf("stopped %s (pid", what.c_str());
        for (pid_t pid : signalled)
            std::printf(" %u", static_cast<unsigned>(pid));
        std::puts(")");
    }
    return signalled.empty() && !(request.options & SSD_OKNODO) ? 1 : 0;
}

void add_to_nice_value(const char* nice_text) {
    const int increment = text_to_i32_or_die(nice_text, NICE_INCREMENT_MIN, NICE_INCREMENT_MAX);
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, 0) + increment;
    if (setpriority(PRIO_PROCESS, 0, value) != 0)
        fatal_errno("setpriority(%d)", value);
}

// --chuid USER[:GROUP] or :GROUP.
void change_ids(const char* chuid) {
    owner_ids ids{NO_UID, NO_GID};
    parse_owner_spec_or_die(ids, chuid);
    if (ids.uid != NO_UID) {
        passwd account = *get_user_by_uid_or_die(ids.uid);
        if (ids.gid != NO_GID)
            account.pw_gid = ids.gid;
        become_user_or_die(account);
    } else if (ids.gid != NO_GID) {
        setgid_or_die(ids.gid);
        if (setgroups(1, &ids.gid) != 0)
            fatal_errno("setgroups");
    }
}

[[noreturn]] void start_program(const ssd_request& request, const ssd_state& state) {
    std::vector<char*> program;
    program.push_back(const_cast<char*>(request.startas ? request.startas : request.path));
    for (char** operand = request.operands; *operand; ++operand)
        program.push_back(*operand);
    program.push_back(nullptr);
    std::fflush(nullptr);
    if (request.options & SSD_BACKGROUND)
        detach(state.pidfile, request.options & SSD_MAKE_PIDFILE);
    else if (request.options & SSD_MAKE_PIDFILE)
        write_pid_to_path(state.pidfile);
    if (request.nice_text)
        add_to_nice_value(request.nice_text);
    if (request.chuid)
        change_ids(request.chuid);
    execvp(request.path, program.data());
    fatal_errno("can't execute '%s'", program[0]);
}

} // namespace

int start_stop_daemon_entry(int, char** argv) {
    ssd_state state;
    ssd_request request = parse_ssd_arguments(argv, state);
    choose_program(request, state);
    if (request.user_text)
        select_user(state, request.user_text);
    find_processes(state);
    if (request.options & SSD_STOP)
        return stop_processes(request, state);
    if (!state.found.empty()) {
        if (!(request.options & SSD_QUIET))
            std::printf("%s is already running\n", request.path);
        return (request.options & SSD_OKNODO) ? 0 : 1;
    }
    start_program(request, state);
}
