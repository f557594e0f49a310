// Starts sleeping processes for the process tools' tests, runs one command
// beside them and reports what became of each.
//
//     process_driver SPEC... -- COMMAND ARG...
//
// A SPEC is "FLAGS[=COMM]:ARGV0 ARG...": the words (split at blanks) become
// the process's command line, COMM its command name (the base name of ARGV0
// by default); flag s puts it in a session of its own, g in a process group
// of its own. In the command's arguments "%N" stands for the pid of the Nth
// process. The command's output passes through; then a line "---", the
// command's status ("status N", or "killed N") and one line per process:
// "alive", "signal N" or "exit N".
//
// Meant to run as the first process of a fresh pid namespace, so that every
// process it starts ends with it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct child {
    std::string comm;
    pid_t pid;
};

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t blank = text.find(' ', at);
        const std::size_t end = blank == std::string::npos ? text.size() : blank;
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "process_driver: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// The sleeping process: names itself, tells the driver through fd 3 that it
// is ready, and waits for signals until one ends it.
[[noreturn]] void sleep_as(const char* comm, const char* flags) {
    if (std::strchr(flags, 's') && setsid() < 0)
        fail("setsid");
    if (std::strchr(flags, 'g') && setpgid(0, 0) < 0)
        fail("setpgid");
    prctl(PR_SET_NAME, comm);
    const char ready = 'r';
    if (write(3, &ready, 1) != 1)
        fail("ready");
    close(3);
    for (;;)
        pause();
}

child start_child(const std::string& spec) {
    const std::size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        errno = EINVAL;
        fail(spec.c_str());
    }
    std::string flags = spec.substr(0, colon);
    std::vector<std::string> words = split_words(spec.substr(colon + 1));
    std::string comm = words[0].substr(words[0].rfind('/') + 1);
    if (const std::size_t equals = flags.find('='); equals != std::string::npos) {
        comm = flags.substr(equals + 1);
        flags.resize(equals);
    }
    int ready[2];
    if (pipe(ready) != 0)
        fail("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (dup2(ready[1], 3) < 0)
            fail("dup2");
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // The words become the command line; the mode travels in the
        // environment so that it is not part of it.
        setenv("PROCESS_DRIVER_SLEEP", (flags + "/" + comm).c_str(), 1);
        execv("/proc/self/exe", argv.data());
        fail("exec");
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1)
        fail("child did not start");
    close(ready[0]);
    return {comm, pid};
}

std::string substitute_pids(const char* arg, const std::vector<child>& children) {
    std::string out;
    for (const char* c = arg; *c; ++c) {
        if (*c == '%' && c[1] >= '1' && c[1] <= '9') {
            const std::size_t n = c[1] - '1';
            if (n < children.size()) {
                out += std::to_string(children[n].pid);
                ++c;
                continue;
            }
        }
        out += *c;
    }
    return out;
}

int run_command(char** argv, const std::vector<child>& children) {
    std::vector<std::string> words;
    for (char** arg = argv; *arg; ++arg)
        words.push_back(substitute_pids(*arg, children));
    std::vector<char*> command;
    for (std::string& word : words)
        command.push_back(word.data());
    command.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        execvp(command[0], command.data());
        fail(command[0]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return status;
}

// Whether a signal that ends the process waits for it to run: the kernel
// marks such a process with a pending SIGKILL.
bool has_fatal_signal_pending(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* status = std::fopen(path, "r");
    if (!status)
        return false;
    char line[256];
    unsigned long long pending = 0;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long long mask;
        if (std::sscanf(line, "SigPnd: %llx", &mask) == 1 ||
            std::sscanf(line, "ShdPnd: %llx", &mask) == 1)
            pending |= mask;
    }
    std::fclose(status);
    constexpr unsigned long long HARMLESS = 1ULL << (SIGCONT - 1) | 1ULL << (SIGCHLD - 1) |
                                            1ULL << (SIGWINCH - 1) | 1ULL << (SIGURG - 1);
    return pending & ~HARMLESS;
}

// The state letter of /proc/PID/stat, or 0 when it cannot be read.
char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* stat = std::fopen(path, "r");
    if (!stat)
        return 0;
    char line[512];
    const bool got = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* close = got ? std::strrchr(line, ')') : nullptr;
    return close && close[1] == ' ' ? close[2] : 0;
}

// A child counts as alive once it is back asleep with no fatal signal
// pending; one that is still on its way out is waited for.
void report_child(const child& c) {
    int status = 0;
    pid_t reaped;
    for (;;) {
        reaped = waitpid(c.pid, &status, WNOHANG);
        if (reaped != 0)
            break;
        if (has_fatal_signal_pending(c.pid)) {
            reaped = waitpid(c.pid, &status, 0);
            break;
        }
        const char state = process_state(c.pid);
        if (state == 'S' || state == 'T')
            break;
        sched_yield();
    }
    if (reaped == 0)
        std::printf("%s alive\n", c.comm.c_str());
    else if (WIFSIGNALED(status))
        std::printf("%s signal %d\n", c.comm.c_str(), WTERMSIG(status));
    else
        std::printf("%s exit %d\n", c.comm.c_str(), WEXITSTATUS(status));
}

} // namespace

int main(int argc, char** argv) {
    if (const char* mode = std::getenv("PROCESS_DRIVER_SLEEP")) {
        const std::string text = mode;
        const std::size_t slash = text.find('/');
        unsetenv("PROCESS_DRIVER_SLEEP");
        sleep_as(text.substr(slash + 1).c_str(), text.substr(0, slash).c_str());
    }
    std::vector<child> children;
    int n = 1;
    for (; n < argc && std::strcmp(argv[n], "--") != 0; ++n)
        children.push_back(start_child(argv[n]));
    if (n + 1 >= argc) {
        std::fprintf(stderr, "usage: process_driver SPEC... -- COMMAND ARG...\n");
        return 2;
    }
    const int status = run_command(argv + n + 1, children);
    std::printf("---\n");
    if (WIFSIGNALED(status))
        std::printf("killed %d\n", WTERMSIG(status));
    else
        std::printf("status %d\n", WEXITSTATUS(status));
    for (const child& c : children)
        report_child(c);
    return 0;
}
