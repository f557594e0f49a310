// Jobs, job control, traps and signals.

#include "shells/ash/jobs.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "lib/process/signals.h"
#include "shells/ash/builtins.h"
#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/input.h"
#include "shells/ash/redirect.h"
#include "shells/ash/render.h"
#include "shells/ash/variables.h"
#include "shells/common/random.h"

namespace ash {

random_state& shell_random();

namespace {

constexpr int SIGNAL_COUNT = 65; // 0 is EXIT
constexpr int FIRST_TTY_FD = 10;
constexpr int STATUS_COLUMN = 33;
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int STATUS_NOT_FOUND = 127;
constexpr int STATUS_NOT_EXECUTABLE = 126;

enum signal_mode : std::uint8_t {
    SIGMODE_UNKNOWN,
    SIGMODE_DEFAULT,
    SIGMODE_CATCH,
    SIGMODE_IGNORE,
    SIGMODE_HARD_IGNORE,
};

enum job_state : std::uint8_t { JOB_RUNNING, JOB_STOPPED, JOB_DONE };

struct job_process {
    pid_t pid;
    int status; // -1 while running
    std::string command;
};

} // namespace

struct shell_job {
    std::vector<job_process> procs;
    int stop_status = 0;
    job_state state = JOB_RUNNING;
    bool killed_by_sigint = false;
    bool control = false;
    bool waited = false;
    bool used = false;
    bool changed = false;
};

namespace {

struct job_table {
    std::vector<std::unique_ptr<shell_job>> jobs;
    std::vector<shell_job*> recency; // front is the current job
    std::array<std::optional<std::string>, SIGNAL_COUNT> traps;
    std::array<std::optional<std::string>, SIGNAL_COUNT> listed_traps; // for $(trap) in a child
    bool listing_parent_traps = false;
    std::array<signal_mode, SIGNAL_COUNT> modes{};
    pid_t last_background = -1;
    bool job_control = false;
    int tty_fd = -1;
    pid_t original_pgrp = 0;
    int stopped_warning = 0;
};

constinit job_table* jt = nullptr;
constinit volatile sig_atomic_t pending[SIGNAL_COUNT] = {};
constinit volatile sig_atomic_t got_child = 0;

job_table& table() {
    if (!jt)
        jt = new job_table;
    return *jt;
}

void on_signal(int signo) {
    if (signo == SIGCHLD) {
        got_child = 1;
        if (!jt || !jt->traps[SIGCHLD])
            return;
    }
    pending[signo] = 1;
    g.pending_signals = 1;
    if (signo == SIGINT && (!jt || !jt->traps[SIGINT]))
        g.pending_interrupt = 1;
}

void move_to_front(shell_job* job, bool stopped) {
    auto& r = table().recency;
    std::erase(r, job);
    if (stopped) {
        r.insert(r.begin(), job);
        return;
    }
    auto it = r.begin();
    while (it != r.end() && (*it)->state == JOB_STOPPED)
        ++it;
    r.insert(it, job);
}

void free_job(shell_job* job) {
    std::erase(table().recency, job);
    job->procs.clear();
    job->used = false;
    job->changed = false;
}

int job_number(const shell_job* job) {
    auto& jobs = table().jobs;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].get() == job)
            return static_cast<int>(i + 1);
    return 0;
}

int status_of(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSTOPPED(raw))
        return SIGNAL_STATUS_BASE + WSTOPSIG(raw);
    return SIGNAL_STATUS_BASE + WTERMSIG(raw);
}

int job_status(shell_job* job) {
    if (job->state == JOB_STOPPED)
        return status_of(job->stop_status);
    int raw = job->procs.empty() ? 0 : job->procs.back().status;
    if (g.options[OPT_PIPEFAIL])
        for (auto it = job->procs.rbegin(); it != job->procs.rend(); ++it)
            if (it->status > 0 && status_of(it->status) != 0) {
                raw = it->status;
                break;
            }
    if (raw < 0)
        raw = 0;
    if (WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT)
        job->killed_by_sigint = true;
    return status_of(raw);
}

// Records the status of one reaped process.
void record_status(pid_t pid, int raw) {
    for (auto& job : table().jobs) {
        if (!job->used)
            continue;
        for (job_process& p : job->procs) {
            if (p.pid != pid)
                continue;
            p.status = raw;
            bool running = false, stopped = false;
            for (job_process& q : job->procs) {
                if (q.status == -1)
                    running = true;
                else if (WIFSTOPPED(q.status))
                    stopped = true;
            }
            const job_state before = job->state;
            if (running)
                job->state = JOB_RUNNING;
            else if (stopped) {
                job->state = JOB_STOPPED;
                job->stop_status = raw;
            } else
                job->state = JOB_DONE;
            if (WIFCONTINUED(raw)) {
                p.status = -1;
                job->state = JOB_RUNNING;
            }
            if (job->state != before)
                job->changed = true;
            return;
        }
    }
}

// Reaps children; with block, waits for one. Returns the number reaped.
int reap(bool block) {
    int count = 0;
    for (;;) {
        int raw;
        const int flags = (block && count == 0 ? 0 : WNOHANG) |
                          (table().job_control ? WUNTRACED | WCONTINUED : 0);
        const pid_t pid = waitpid(-1, &raw, flags);
        if (pid < 0) {
            if (errno == EINTR && block && count == 0)
                return -1;
            return count;
        }
        if (pid == 0)
            return count;
        record_status(pid, raw);
        ++count;
    }
}

std::string status_text(const shell_job* job) {
    if (job->state == JOB_RUNNING)
        return "Running";
    const int raw = job->state == JOB_STOPPED ? job->stop_status : job->procs.back().status;
    if (WIFEXITED(raw)) {
        if (WEXITSTATUS(raw) == 0)
            return "Done";
        return "Done(" + std::to_string(WEXITSTATUS(raw)) + ")";
    }
    const int sig = WIFSTOPPED(raw) ? WSTOPSIG(raw) : WTERMSIG(raw);
    std::string text = strsignal(sig);
    if (WIFSIGNALED(raw) && WCOREDUMP(raw))
        text += " (core dumped)";
    return text;
}

enum : int { SHOW_PID_ONLY = 1, SHOW_PIDS = 2, SHOW_CHANGED = 4, SHOW_TO_STDERR = 8 };

void show_job(shell_job* job, int mode) {
    std::FILE* out = (mode & SHOW_TO_STDERR) ? stderr : stdout;
    if (mode & SHOW_PID_ONLY) {
        std::fprintf(out, "%d\n", static_cast<int>(job->procs[0].pid));
        return;
    }
    std::string line = "[" + std::to_string(job_number(job)) + "]";
    auto& r = table().recency;
    line += (!r.empty() && r[0] == job) ? "+  " : (r.size() > 1 && r[1] == job) ? "-  " : "   ";
    if (mode & SHOW_PIDS)
        line += std::to_string(job->procs[0].pid) + " ";
    line += status_text(job);
    for (std::size_t i = 0; i < job->procs.size(); ++i) {
        if (i && (mode & SHOW_PIDS)) {
            line += "\n";
            const std::size_t indent = std::to_string(job_number(job)).size() + 4;
            line += std::string(indent, ' ') + std::to_string(job->procs[i].pid) + " ";
        }
        std::size_t column =
            line.size() - (line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
        if (i == 0 || (mode & SHOW_PIDS)) {
            if (column < STATUS_COLUMN)
                line.append(STATUS_COLUMN - column, ' ');
            else
                line += ' ';
        }
        line += job->procs[i].command;
        if (i + 1 < job->procs.size())
            line += (mode & SHOW_PIDS) ? "" : " | ";
    }
    line += '\n';
    std::fputs(line.c_str(), out);
    job->changed = false;
    if (job->state == JOB_DONE)
        free_job(job);
}

void show_jobs(int mode) {
    reap(false);
    for (auto& job : table().jobs)
        if (job->used && (!(mode & SHOW_CHANGED) || job->changed))
            show_job(job.get(), mode);
}

[[noreturn]] void job_error(const char* format, const char* text) {
    raise_error(format, text);
}

shell_job* find_job(const char* spec, bool need_control) {
    auto& r = table().recency;
    shell_job* found = nullptr;
    if (!spec || std::strcmp(spec, "%%") == 0 || std::strcmp(spec, "%+") == 0 ||
        std::strcmp(spec, "%") == 0) {
        if (r.empty())
            raise_error("No current job");
        found = r[0];
    } else if (std::strcmp(spec, "%-") == 0) {
        if (r.size() < 2)
            raise_error("No previous job");
        found = r[1];
    } else if (spec[0] == '%' && spec[1] >= '0' && spec[1] <= '9') {
        const unsigned long n = std::strtoul(spec + 1, nullptr, 10);
        auto& jobs = table().jobs;
        if (n == 0 || n > jobs.size() || !jobs[n - 1]->used)
            job_error("%s: no such job", spec);
        found = jobs[n - 1].get();
    } else if (spec[0] == '%') {
        const bool contains = spec[1] == '?';
        const char* text = spec + (contains ? 2 : 1);
        for (auto& job : table().jobs) {
            if (!job->used || job->procs.empty())
                continue;
            const std::string& command = job->procs[0].command;
            const bool match = contains ? command.find(text) != std::string::npos
                                        : command.compare(0, std::strlen(text), text) == 0;
            if (match) {
                if (found)
                    job_error("%s: ambiguous", spec);
                found = job.get();
            }
        }
        if (!found)
            job_error("%s: no such job", spec);
    } else {
        job_error("%s: no such job", spec);
    }
    if (need_control && !found->control)
        job_error("job %s not created under job control", spec ? spec : "%%");
    return found;
}

void restore_terminal_group() {
    job_table& t = table();
    if (t.job_control && t.tty_fd >= 0)
        tcsetpgrp(t.tty_fd, getpgrp());
}

int wait_job_blocking(shell_job* job) {
    sigset_t block, old;
    sigfillset(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    for (;;) {
        reap(false);
        if (!job || job->state != JOB_RUNNING)
            break;
        got_child = 0;
        sigsuspend(&old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

} // namespace

shell_job* make_job(int process_count) {
    job_table& t = table();
    shell_job* job = nullptr;
    for (auto& j : t.jobs)
        if (!j->used || (!t.job_control && j->state == JOB_DONE && j->waited)) {
            if (j->used)
                free_job(j.get());
            job = j.get();
            break;
        }
    if (!job) {
        t.jobs.push_back(std::make_unique<shell_job>());
        job = t.jobs.back().get();
    }
    *job = shell_job{};
    job->used = true;
    job->control = t.job_control;
    job->procs.reserve(static_cast<std::size_t>(process_count));
    t.recency.insert(t.recency.begin(), job);
    return job;
}

namespace {

// The parent's side of a fork: the child joins its job's process group.
void record_forked_child(shell_job* job, const node* tree, fork_mode mode, pid_t pid) {
    job_table& t = table();
    if (t.job_control) {
        const pid_t group = job->procs.empty() ? pid : job->procs[0].pid;
        setpgid(pid, group);
    }
    if (mode == FORK_BACKGROUND) {
        t.last_background = pid;
        move_to_front(job, false);
    }
    std::string command;
    if (t.job_control && tree)
        render_command(tree, command);
    job->procs.push_back({pid, -1, std::move(command)});
}

// Whether the child runs the lone word name (a $(trap) or $(jobs) that lists
// the parent's state).
bool runs_lone_word(const node* tree, fork_mode mode, const char* name) {
    return mode == FORK_NO_JOB && tree && tree->kind == NODE_COMMAND && tree->words &&
           std::strcmp(tree->words->text, name) == 0;
}

// A child's traps are reset, except that $(trap) still lists the parent's.
void reset_child_traps(const node* tree, fork_mode mode) {
    job_table& t = table();
    if (runs_lone_word(tree, mode, "trap") && !tree->words->next) {
        t.listed_traps = t.traps;
        t.listing_parent_traps = true;
    }
    for (int sig = 0; sig < SIGNAL_COUNT; ++sig)
        if (t.traps[sig] && !t.traps[sig]->empty()) {
            t.traps[sig].reset();
            if (sig)
                set_signal(sig);
        }
    g.may_have_traps = false;
}

// A job's child under job control takes its process group (and the terminal
// in the foreground); a background child without it ignores ^C and ^\ and,
// as the first of its job, reads /dev/null.
void set_child_job_signals(shell_job* job, fork_mode mode, bool had_control, bool first_level) {
    job_table& t = table();
    if (had_control && first_level && job) {
        const pid_t group = job->procs.empty() ? getpid() : job->procs[0].pid;
        setpgid(0, group);
        if (mode == FORK_FOREGROUND && t.tty_fd >= 0)
            tcsetpgrp(t.tty_fd, group);
        std::signal(SIGTSTP, SIG_DFL);
        std::signal(SIGTTOU, SIG_DFL);
        std::signal(SIGTTIN, SIG_DFL);
    } else if (mode == FORK_BACKGROUND) {
        ignore_signal(SIGINT);
        ignore_signal(SIGQUIT);
        if (!job || job->procs.empty()) {
            close(0);
            if (open("/dev/null", O_RDONLY) != 0)
                raise_error("can't open '%s': %s", "/dev/null", std::strerror(errno));
        }
    }
}

// The signals the top shell caught for itself go back to their defaults.
void restore_first_level_signals(fork_mode mode, bool had_control) {
    job_table& t = table();
    const bool keeps_interrupts = mode == FORK_BACKGROUND && !had_control;
    if (interactive()) {
        if (t.modes[SIGINT] != SIGMODE_HARD_IGNORE && !keeps_interrupts)
            std::signal(SIGINT, SIG_DFL), t.modes[SIGINT] = SIGMODE_DEFAULT;
        if (t.modes[SIGTERM] != SIGMODE_HARD_IGNORE)
            std::signal(SIGTERM, SIG_DFL), t.modes[SIGTERM] = SIGMODE_DEFAULT;
    }
    if (t.modes[SIGQUIT] != SIGMODE_HARD_IGNORE && !keeps_interrupts)
        std::signal(SIGQUIT, SIG_DFL), t.modes[SIGQUIT] = SIGMODE_DEFAULT;
}

void prepare_forked_child(shell_job* job, const node* tree, fork_mode mode) {
    job_table& t = table();
    clear_random(shell_random());
    const bool first_level = g.subshell_level == 0;
    ++g.subshell_level;
    drop_input_sources_in_child();
    forget_redirection_frames();
    reset_child_traps(tree, mode);
    const bool had_control = t.job_control;
    t.job_control = false;
    if (mode != FORK_NO_JOB)
        set_child_job_signals(job, mode, had_control, first_level);
    if (first_level)
        restore_first_level_signals(mode, had_control);
    if (t.tty_fd >= 0) {
        close(t.tty_fd);
        t.tty_fd = -1;
    }
    // The child keeps no job of its parent, except to list them for $(jobs).
    if (!runs_lone_word(tree, mode, "jobs")) {
        t.jobs.clear();
        t.recency.clear();
    }
}

} // namespace

pid_t fork_shell(shell_job* job, const node* tree, fork_mode mode) {
    flush_all();
    const pid_t pid = fork();
    if (pid < 0) {
        if (job)
            free_job(job);
        raise_error("can't fork: %s", std::strerror(errno));
    }
    if (pid == 0)
        prepare_forked_child(job, tree, mode);
    else if (mode != FORK_NO_JOB && job)
        record_forked_child(job, tree, mode, pid);
    return pid;
}

bool can_spawn_program() {
#ifdef KORVANE_SANITIZED
    // The sanitizers do not follow a child that shares the shell's memory.
    return false;
#else
    return g.subshell_level == 0;
#endif
}

pid_t spawn_program(shell_job* job, const node* tree, spawn_request& request) {
    job_table& t = table();
    // What a program must not inherit: a handler, or an ignore the shell
    // chose for itself (an ignore asked for by trap '' stays).
    int reset[SIGNAL_COUNT];
    int reset_count = 0;
    for (int sig = 1; sig < SIGNAL_COUNT; ++sig) {
        const signal_mode mode = t.modes[sig];
        const bool trapped_ignore = t.traps[sig] && t.traps[sig]->empty();
        if (mode == SIGMODE_CATCH || (mode == SIGMODE_IGNORE && !trapped_ignore))
            reset[reset_count++] = sig;
    }
    const bool control = t.job_control;
    const int tty = t.tty_fd;
    flush_all();
    // Blocked until the child has reset them: no handler of the shell may
    // run in the child, which shares the shell's memory until it executes.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    volatile int exec_error = 0;
    const pid_t pid = vfork();
    if (pid == 0) {
        if (control) {
            setpgid(0, 0);
            tcsetpgrp(tty, getpid());
        }
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        for (int i = 0; i < reset_count; ++i)
            sigaction(reset[i], &default_action, nullptr);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execve(request.path, request.argv, request.envp);
        int error = errno;
        if (error == ENOEXEC) {
            execve("/proc/self/exe", request.script_argv, request.envp);
            error = errno;
        }
        exec_error = error;
        _exit(error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP
                  ? STATUS_NOT_FOUND
                  : STATUS_NOT_EXECUTABLE);
    }
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        free_job(job);
        raise_error("can't fork: %s", std::strerror(fork_error));
    }
    if (control)
        setpgid(pid, pid);
    std::string command;
    if (control && tree)
        render_command(tree, command);
    job->procs.push_back({pid, -1, std::move(command)});
    request.exec_error = exec_error;
    return pid;
}

int wait_for_job(shell_job* job) {
    if (!job)
        return g.exit_status;
    wait_job_blocking(job);
    const int status = job_status(job);
    if (job->control)
        restore_terminal_group();
    if (job->state == JOB_STOPPED) {
        job->changed = true;
        show_job(job, SHOW_TO_STDERR);
        return status;
    }
    const bool sigint = job->killed_by_sigint && job->control;
    free_job(job);
    if (sigint) {
        // The job died of ^C: so does what the shell was doing.
        g.exit_status = status;
        raise(SIGINT);
    }
    check_interrupt();
    return status;
}

int wait_for_pid(pid_t pid) {
    for (;;) {
        int raw;
        const pid_t got = waitpid(pid, &raw, 0);
        if (got == pid)
            return status_of(raw);
        if (got < 0 && errno != EINTR)
            return g.exit_status;
    }
}

void init_signals() {
    table();
    set_signal(SIGCHLD);
}

void set_signal(int signo) {
    job_table& t = table();
    signal_mode want;
    if (t.traps[signo])
        want = t.traps[signo]->empty() ? SIGMODE_IGNORE : SIGMODE_CATCH;
    else {
        want = SIGMODE_DEFAULT;
        if (g.subshell_level == 0) {
            // A shell that runs a command string or a script file takes ^C
            // after its foreground job has ended, and then dies of it.
            if (signo == SIGINT &&
                (interactive() || g.options[OPT_COMMAND] || !g.options[OPT_STDIN]))
                want = SIGMODE_CATCH;
            else if (signo == SIGQUIT)
                want = SIGMODE_IGNORE;
            else if (signo == SIGTERM && interactive())
                want = SIGMODE_IGNORE;
            else if ((signo == SIGTSTP || signo == SIGTTOU) && g.options[OPT_MONITOR])
                want = SIGMODE_IGNORE;
        }
    }
    if (signo == SIGCHLD)
        want = SIGMODE_CATCH;
    signal_mode& current = t.modes[signo];
    if (current == SIGMODE_UNKNOWN) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) != 0)
            return;
        if (old.sa_handler == SIG_IGN) {
            if ((signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU) &&
                g.options[OPT_MONITOR])
                current = SIGMODE_IGNORE;
            else {
                current = SIGMODE_HARD_IGNORE;
                return;
            }
        } else {
            current = SIGMODE_DEFAULT;
        }
    }
    if (current == SIGMODE_HARD_IGNORE || current == want)
        return;
    struct sigaction action = {};
    action.sa_handler = want == SIGMODE_CATCH    ? on_signal
                        : want == SIGMODE_IGNORE ? SIG_IGN
                                                 : SIG_DFL;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signo, &action, nullptr);
    current = want;
}

void ignore_signal(int signo) {
    job_table& t = table();
    if (t.modes[signo] != SIGMODE_IGNORE && t.modes[signo] != SIGMODE_HARD_IGNORE)
        std::signal(signo, SIG_IGN);
    t.modes[signo] = SIGMODE_HARD_IGNORE;
}

void reset_signals_for_exec() {
    job_table& t = table();
    // SIGQUIT is ignored only by the shell itself, never for its programs.
    if (t.modes[SIGQUIT] == SIGMODE_IGNORE && !t.traps[SIGQUIT]) {
        std::signal(SIGQUIT, SIG_DFL);
        t.modes[SIGQUIT] = SIGMODE_DEFAULT;
    }
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGTTOU, SIGTTIN})
        if (t.modes[sig] == SIGMODE_IGNORE && !t.traps[sig] && g.subshell_level == 0) {
            std::signal(sig, SIG_DFL);
            t.modes[sig] = SIGMODE_DEFAULT;
        }
}

void set_job_control(bool on) {
    job_table& t = table();
    if (on == t.job_control || g.subshell_level > 0)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        if (fd < 0) {
            for (fd = 2; fd >= 0 && !isatty(fd); --fd) {
            }
            if (fd >= 0)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_TTY_FD);
        } else {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_TTY_FD);
            close(fd);
            fd = moved;
        }
        if (fd < 0) {
            print_error("can't access tty; job control turned off");
            g.options[OPT_MONITOR] = false;
            return;
        }
        pid_t group;
        for (;;) {
            group = tcgetpgrp(fd);
            if (group < 0) {
                print_error("can't access tty; job control turned off");
                close(fd);
                g.options[OPT_MONITOR] = false;
                return;
            }
            if (group == getpgrp())
                break;
            killpg(0, SIGTTIN);
        }
        t.original_pgrp = group;
        t.tty_fd = fd;
        t.job_control = true;
        set_signal(SIGTSTP);
        set_signal(SIGTTIN);
        set_signal(SIGTTOU);
        setpgid(0, 0);
        tcsetpgrp(fd, getpid());
        return;
    }
    if (t.tty_fd >= 0) {
        tcsetpgrp(t.tty_fd, t.original_pgrp);
        setpgid(0, t.original_pgrp);
        close(t.tty_fd);
        t.tty_fd = -1;
    }
    t.job_control = false;
    set_signal(SIGTSTP);
    set_signal(SIGTTIN);
    set_signal(SIGTTOU);
}

bool trap_is_set(int signo) {
    return table().traps[signo].has_value();
}

int take_pending_signal() {
    for (int sig = 1; sig < SIGNAL_COUNT; ++sig)
        if (pending[sig]) {
            if (sig == SIGINT && !table().traps[SIGINT])
                continue;
            pending[sig] = 0;
            return sig;
        }
    g.pending_signals = 0;
    return 0;
}

const char* trap_action(int signo) {
    auto& trap = table().traps[signo];
    return trap ? trap->c_str() : nullptr;
}

void clear_trap(int signo) {
    table().traps[signo].reset();
}

bool has_stopped_jobs() {
    auto& r = table().recency;
    return !r.empty() && r[0]->state == JOB_STOPPED;
}

bool stopped_jobs_warning_due() {
    job_table& t = table();
    if (!has_stopped_jobs() || t.stopped_warning)
        return false;
    std::fputs("You have stopped jobs.\n", stderr);
    t.stopped_warning = 2;
    return true;
}

void halve_stopped_warning() {
    table().stopped_warning /= 2;
}

void show_changed_jobs() {
    if (table().job_control)
        show_jobs(SHOW_CHANGED | SHOW_TO_STDERR);
}

void notify_changed_jobs() {
    if (!g.options[OPT_NOTIFY] || !table().job_control)
        return;
    if (got_child) {
        got_child = 0;
        reap(false);
    }
    for (auto& job : table().jobs)
        if (job->used && job->changed)
            show_job(job.get(), SHOW_TO_STDERR);
}

pid_t last_background_pid() {
    return table().last_background;
}

int trap_builtin(int argc, char** argv) {
    job_table& t = table();
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--") == 0)
        ++i;
    if (i >= argc) {
        auto& traps = t.listing_parent_traps ? t.listed_traps : t.traps;
        for (int sig = 0; sig < SIGNAL_COUNT; ++sig) {
            if (!traps[sig])
                continue;
            std::string line = "trap -- ";
            append_single_quoted(line, *traps[sig]);
            line += ' ';
            line += sig == 0 ? "EXIT" : signal_name_of_number(sig);
            line += '\n';
            std::fputs(line.c_str(), stdout);
        }
        return 0;
    }
    const char* action = nullptr;
    const bool is_number = *argv[i] && std::strspn(argv[i], "0123456789") == std::strlen(argv[i]);
    if (argc - i >= 2 && !is_number)
        action = argv[i++];
    int status = 0;
    for (; i < argc; ++i) {
        const int sig = signal_number_of_text(argv[i]);
        if (sig < 0 || sig >= SIGNAL_COUNT) {
            print_error("%s: invalid signal specification", argv[i]);
            status = 1;
            continue;
        }
        if (sig && t.modes[sig] == SIGMODE_UNKNOWN) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN &&
                g.subshell_level == 0 &&
                !((sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) && g.options[OPT_MONITOR])) {
                t.modes[sig] = SIGMODE_HARD_IGNORE;
            }
        }
        if (sig && t.modes[sig] == SIGMODE_HARD_IGNORE)
            continue; // ignored at start: cannot be trapped
        if (!action || std::strcmp(action, "-") == 0) {
            t.traps[sig].reset();
        } else {
            t.traps[sig] = action;
            if (*action) {
                g.may_have_traps = true;
                ev.trap_ever_set = true;
            }
        }
        if (sig)
            set_signal(sig);
    }
    return status;
}

int jobs_builtin(int argc, char** argv) {
    int mode = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* p = argv[i] + 1; *p; ++p) {
            if (*p == 'l')
                mode |= SHOW_PIDS;
            else if (*p == 'p')
                mode |= SHOW_PID_ONLY;
            else
                raise_error("illegal option -%c", *p);
        }
    }
    if (i >= argc) {
        show_jobs(mode);
        return 0;
    }
    for (; i < argc; ++i)
        show_job(find_job(argv[i], false), mode);
    return 0;
}

int fg_builtin(int argc, char** argv) {
    const bool foreground = argv[0][0] == 'f';
    int status = 0;
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--") == 0)
        ++i;
    do {
        shell_job* job = find_job(i < argc ? argv[i] : nullptr, true);
        if (!foreground) {
            move_to_front(job, false);
            std::printf("[%d] ", job_number(job));
        }
        std::string text;
        for (std::size_t k = 0; k < job->procs.size(); ++k) {
            if (k)
                text += " | ";
            text += job->procs[k].command;
        }
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        const pid_t group = job->procs[0].pid;
        if (job->state != JOB_DONE) {
            job->state = JOB_RUNNING;
            for (job_process& p : job->procs)
                if (p.status != -1 && WIFSTOPPED(p.status))
                    p.status = -1;
        }
        if (foreground && table().tty_fd >= 0)
            tcsetpgrp(table().tty_fd, group);
        killpg(group, SIGCONT);
        if (foreground)
            status = wait_for_job(job);
    } while (++i < argc);
    return status;
}

namespace {

// 128 + the number of a trapped signal (or ^C) that came during a wait; 0
// for none.
int wait_interrupted() {
    for (int sig = 1; sig < SIGNAL_COUNT; ++sig)
        if (pending[sig] && (sig != SIGINT || table().traps[SIGINT]))
            return SIGNAL_STATUS_BASE + sig;
    if (g.pending_interrupt)
        return SIGNAL_STATUS_BASE + SIGINT;
    return 0;
}

bool any_job_running() {
    for (auto& job : table().jobs)
        if (job->used && job->state == JOB_RUNNING)
            return true;
    return false;
}

// wait -n: the status of the next job to end; nullopt while none has.
std::optional<int> take_done_job() {
    for (auto& job : table().jobs)
        if (job->used && job->state == JOB_DONE && !job->waited) {
            const int status = job_status(job.get());
            job->waited = true;
            free_job(job.get());
            return status;
        }
    return std::nullopt;
}

// Every job has ended: they count as waited for (and go, without job control).
void forget_done_jobs() {
    for (auto& job : table().jobs)
        if (job->used && job->state == JOB_DONE) {
            job->waited = true;
            if (!table().job_control)
                free_job(job.get());
        }
}

// wait without operands, for all jobs or (any) the next one, with signals
// blocked but while suspended.
int wait_for_all(bool any) {
    sigset_t block, old;
    sigfillset(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    int status = 0;
    for (;;) {
        reap(false);
        const bool running = any_job_running();
        if (any) {
            if (const std::optional<int> done = take_done_job()) {
                sigprocmask(SIG_SETMASK, &old, nullptr);
                return *done;
            }
            if (!running)
                break;
        } else if (!running) {
            forget_done_jobs();
            break;
        }
        if ((status = wait_interrupted()) != 0)
            break;
        sigsuspend(&old);
        if ((status = wait_interrupted()) != 0)
            break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    check_interrupt();
    return status;
}

// The job an operand names: "%..." or the pid of its last process.
shell_job* job_of_operand(const char* operand) {
    if (operand[0] == '%')
        return find_job(operand, false);
    const pid_t pid = static_cast<pid_t>(std::strtol(operand, nullptr, 10));
    shell_job* job = nullptr;
    for (auto& j : table().jobs)
        if (j->used && !j->procs.empty() && j->procs.back().pid == pid)
            job = j.get();
    return job;
}

// Waits for one job and gives its status; false with 128 + a signal's
// number when one came first.
bool wait_for_one(shell_job* job, int& status) {
    sigset_t block, old;
    sigfillset(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    int signal_status = 0;
    for (;;) {
        reap(false);
        if (job->state != JOB_RUNNING)
            break;
        if ((signal_status = wait_interrupted()) != 0)
            break;
        sigsuspend(&old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (signal_status) {
        check_interrupt();
        status = signal_status;
        return false;
    }
    status = job_status(job);
    job->waited = true;
    if (job->state == JOB_DONE)
        free_job(job);
    return true;
}

} // namespace

int wait_builtin(int argc, char** argv) {
    int i = 1;
    bool any = false;
    if (i < argc && std::strcmp(argv[i], "-n") == 0) {
        any = true;
        ++i;
    }
    if (i < argc && std::strcmp(argv[i], "--") == 0)
        ++i;
    if (i >= argc)
        return wait_for_all(any);
    int status = 0;
    for (; i < argc; ++i) {
        shell_job* job = job_of_operand(argv[i]);
        if (!job && argv[i][0] != '%') {
            status = STATUS_NOT_FOUND;
            continue;
        }
        if (!wait_for_one(job, status))
            return status;
    }
    return status;
}

std::vector<std::string> job_arguments_for_kill(int argc, char** argv) {
    std::vector<std::string> out;
    const bool listing = argc > 1 && std::strcmp(argv[1], "-l") == 0;
    for (int i = 0; i < argc; ++i) {
        if (listing || i == 0 || argv[i][0] != '%') {
            out.emplace_back(argv[i]);
            continue;
        }
        shell_job* job = find_job(argv[i], false);
        std::string text;
        if (job->control && (job->procs[0].status == -1 || WIFSTOPPED(job->procs[0].status))) {
            text = " -" + std::to_string(job->procs[0].pid);
        } else {
            for (job_process& p : job->procs)
                if (p.status == -1 || WIFSTOPPED(p.status))
                    text += " " + std::to_string(p.pid);
        }
        out.push_back(text);
    }
    return out;
}

} // namespace ash
