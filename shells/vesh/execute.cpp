// The executor of the second shell.

#include "shells/vesh/execute.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "shells/vesh/builtins.h"
#include "shells/vesh/expand.h"
#include "shells/vesh/input.h"

namespace {

// Runs parsed command lists for the shell: each pipeline either runs in this process or is forked
// into a job that is then waited for. Control goes from run_source or run_text through run_list
// and run_pipeline to run_command and run_simple, which picks a function, a builtin or an external
// program. The stages share the state behind vesh: last_status carries $?, while returning,
// abandon and the break and continue counts unwind nested calls without exceptions. Signal
// handlers mostly just set flags, which run_list acts on between pipelines. Replaced descriptors
// go on a stack that must be unwound to the mark taken before.
constexpr int FIRST_SAVED_FD = 10;
// The process umask is taken off this mode when open creates a file, so a umask of 022 gives 0644.
constexpr mode_t CREATE_MODE = 0666;
// Exit status of exec_external when execve fails for a reason other than ENOENT or EACCES.
constexpr int STATUS_EXEC_OTHER = 2;
constexpr std::size_t JOB_TEXT_WIDTH = 40;

// Runs as a signal handler, so it only sets flags; the trap or default action follows later in
// run_pending_traps. The slot is set before the summary flag, so whoever sees the flag also finds
// the slot.
void record_signal(int signal_number) {
    pending_signals[signal_number] = 1;
    any_signal_pending = 1;
}

// The terminal has to be handed back before the signal is raised again, because after that nothing
// in this process runs to do it.
void die_by_signal(int signal_number) {
    give_terminal_back();
    reraise_fatal_signal(signal_number);
}

bool in_mask(std::uint64_t mask, int signal_number) {
    return (mask & signal_bit(signal_number)) != 0;
}

void set_disposition(int signal_number, void (*handler)(int)) {
    // sa_flags stays zero, so SA_RESTART is off: a caught signal makes a blocked open or waitpid
    // fail with EINTR. open_source and wait_builtin_for depend on that to notice ^C and trapped
    // signals.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// True while something is unwinding. Lists stop before their next pipeline, and the loop, function
// or source that the request is meant for clears its own part of the state.
bool control_flow_pending() {
    return vesh->returning || vesh->break_count > 0 || vesh->continue_count > 0 || vesh->abandon;
}

// Redirections --------------------------------------------------------------

// Moves the shell's own descriptors and saved copies away from fd.
void clear_descriptor(int fd) {
    // These are pointers to the owners' variables, so writing the new number through them is
    // enough for the owner to go on reading from the moved descriptor. The new number is the
    // lowest free one from FIRST_SAVED_FD up, out of the way of the single digits scripts use.
    for (int* own : vesh->own_descriptors) {
        if (*own == fd) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SAVED_FD);
            if (moved >= 0) {
                close(fd);
                *own = moved;
            }
        }
    }
    // A saved copy can be hit too, for instance when a script redirects descriptor 10 itself.
    // Without the move, the later restore would put back the wrong file.
    for (auto& [target, copy] : vesh->saved_descriptors) {
        if (copy == fd) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SAVED_FD);
            if (moved >= 0) {
                close(fd);
                copy = moved;
            }
        }
    }
}

// A descriptor that is closed cannot be duplicated; it is noted as -1, which tells
// restore_redirections to close the target again instead of copying something back.
void save_descriptor(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SAVED_FD);
    if (copy < 0)
        copy = -1;
    vesh->saved_descriptors.emplace_back(fd, copy);
}

// The read end of a pipe that holds the body; a body larger than the pipe
// is written by a grandchild so that the shell never blocks on it.
int feed_here_document(const heredoc_body& heredoc) {
    std::string text;
    if (heredoc.quoted) {
        // A quoted delimiter means that the body is taken literally, so no expansion is run on it;
        // a body with no parts is empty text.
        text = heredoc.body.parts.empty() ? std::string() : heredoc.body.parts[0].text;
    } else {
        auto expanded = expand_text(heredoc.body);
        if (!expanded)
            return -1;
        text = std::move(*expanded);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        report_errno_text("pipe");
        return -1;
    }
    // Without O_NONBLOCK a body larger than the pipe would block this write for good, since the
    // reader has not started yet. What fits is written here and the rest is left over: if the pipe
    // takes 65536 of 100000 bytes, 34464 remain for the grandchild.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ssize_t written = write(fds[1], text.data(), text.size());
    if (written < 0)
        written = 0;
    if (static_cast<std::size_t>(written) < text.size()) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0)
            fatal_errno_text("fork");
        if (child == 0) {
            // The middle child exits at once and is reaped below, so the writer is orphaned and no
            // longer a child of the shell. A later waitpid(-1) therefore never reports a process
            // that belongs to no job.
            if (fork() == 0) {
                // The writer must not hold the read end, or it would keep its own pipe alive and
                // block forever once the real reader has gone.
                close(fds[0]);
                // Blocking mode comes back here, because this process is meant to wait until the
                // reader makes room.
                fcntl(fds[1], F_SETFL, 0);
                write_all(fds[1], text.data() + written, text.size() - written);
                _exit(0);
            }
            _exit(0);
        }
        int status;
        waitpid_retry(child, &status, 0);
    }
    close(fds[1]);
    return fds[0];
}

// Also true when nothing at all is pending, so an EINTR with no recorded signal retries the open.
bool only_sigchld_pending() {
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number)
        if (pending_signals[signal_number] && signal_number != SIGCHLD)
            return false;
    return true;
}

int open_flags(redirect_type type) {
    switch (type) {
    case redirect_type::input: return O_RDONLY;
    case redirect_type::output: return O_WRONLY | O_CREAT | O_TRUNC;
    case redirect_type::append: return O_WRONLY | O_CREAT | O_APPEND;
    case redirect_type::read_write: return O_RDWR | O_CREAT;
    case redirect_type::heredoc: break;
    }
    return O_RDONLY;
}

// The descriptor that a redirection puts in place; -1 after a reported error.
int open_source(const vesh_redirect& redirect) {
    if (redirect.type == redirect_type::heredoc)
        return feed_here_document(*redirect.heredoc);
    const auto name = expand_text(redirect.target);
    if (!name)
        return -1;
    // Opening a FIFO waits for its other end; a child that ends meanwhile
    // must not end that wait, though ^C or a trapped signal does.
    int fd;
    do
        fd = open(name->c_str(), open_flags(redirect.type) | O_CLOEXEC, CREATE_MODE);
    while (fd < 0 && errno == EINTR && only_sigchld_pending());
    if (fd < 0)
        report_errno("can't open '%s'", name->c_str());
    return fd;
}

// Opens the source first, then frees the target number, saves it and finally replaces it. A
// failure may leave an entry on the saved stack, so callers that save must restore to their mark
// even when this returns false.
bool apply_one(const vesh_redirect& redirect, bool save) {
    int source = redirect.source_fd;
    if (source == REDIRECT_OPEN) {
        source = open_source(redirect);
        if (source < 0)
            return false;
    }
    clear_descriptor(redirect.fd);
    if (source == redirect.fd && redirect.source_fd == REDIRECT_OPEN) {
        // Opened straight onto its target (the target was closed).
        if (save)
            vesh->saved_descriptors.emplace_back(redirect.fd, -1);
        fcntl(source, F_SETFD, 0);
        return true;
    }
    if (save)
        save_descriptor(redirect.fd);
    if (source == REDIRECT_CLOSE) {
        close(redirect.fd);
        return true;
    }
    // Duplicating a descriptor onto itself, as in "2>&2", needs no call. In the other cases dup2
    // also leaves the target without close-on-exec, which is what lets an executed program inherit
    // it.
    if (source != redirect.fd && dup2(source, redirect.fd) < 0) {
        report_errno("%d", source);
        if (redirect.source_fd == REDIRECT_OPEN)
            close(source);
        return false;
    }
    if (redirect.source_fd == REDIRECT_OPEN)
        close(source);
    return true;
}

// Applies redirections; with save, the replaced descriptors are kept so that
// restore_redirections puts them back.
bool apply_redirections(const std::vector<vesh_redirect>& redirects, bool save) {
    // The order is significant: ">f 2>&1" sends both streams to f, while "2>&1 >f" leaves errors
    // on the old output. Redirections applied before a failing one stay in force until the caller
    // undoes them.
    for (const auto& redirect : redirects)
        if (!apply_one(redirect, save))
            return false;
    return true;
}

void restore_redirections(std::size_t mark) {
    auto& saved = vesh->saved_descriptors;
    // Undone last to first, so a descriptor replaced twice ends up as it was at the start. For ">a
    // >b" the stack holds the original output, then a; a is put back first and the original over
    // it.
    while (saved.size() > mark) {
        const auto [target, copy] = saved.back();
        saved.pop_back();
        if (copy >= 0) {
            dup2(copy, target);
            close(copy);
        } else
            close(target);
    }
}

// Jobs and children -------------------------------------------------------

int decode_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return STATUS_SIGNAL_BASE + WTERMSIG(raw);
    if (WIFSTOPPED(raw))
        return STATUS_SIGNAL_BASE + WSTOPSIG(raw);
    return raw;
}

// The job being waited for in the foreground is a local object of its caller and not in
// vesh->jobs, so update_job_status needs this pointer to find it. It is null outside
// finish_foreground.
vesh_job* foreground_job = nullptr;

void announce_done(const vesh_job& job) {
    std::fflush(stdout);
    std::fprintf(stderr, "[%u] %-22s %.40s\n", job.number, "Done", job.text.c_str());
}

// Books one wait result for the process at index. pids, members and statuses run in parallel, and
// alive counts the processes that have not ended, stopped ones included.
void job_process_ended(vesh_job& job, std::size_t index, int raw) {
    if (WIFSTOPPED(raw)) {
        ++job.stopped;
        job.statuses[index] = raw;
        return;
    }
    if (WIFCONTINUED(raw)) {
        if (job.stopped > 0)
            --job.stopped;
        return;
    }
    job.statuses[index] = raw;
    // Only background jobs leave a status behind here, because a later "wait PID" may ask for it
    // after the job has gone from the list.
    if (job.background)
        vesh->finished_statuses[job.pids[index]] = decode_status(raw);
    // Zero marks the slot as ended, so a new process that gets the same pid is not taken for this
    // one. members still holds the original pid.
    job.pids[index] = 0;
    --job.alive;
}

// Records one wait result; announces background jobs that are done.
void update_job_status(pid_t pid, int raw) {
    // Not a pure test: on a match it also records the result through job_process_ended. A pid that
    // belongs to no job is dropped silently.
    auto matches = [&](vesh_job& job) {
        for (std::size_t i = 0; i < job.pids.size(); ++i) {
            if (job.pids[i] == pid) {
                job_process_ended(job, i, raw);
                return true;
            }
        }
        return false;
    };
    if (foreground_job && matches(*foreground_job))
        return;
    for (auto it = vesh->jobs.begin(); it != vesh->jobs.end(); ++it) {
        if (!matches(*it))
            continue;
        // An interactive shell drops the finished job right here, so pointers to jobs held across
        // this call may be stale. Otherwise the job stays listed until a wait collects it.
        if (it->alive == 0 && vesh->interactive) {
            announce_done(*it);
            vesh->jobs.erase(it);
        }
        return;
    }
}

pid_t shell_process_group() {
    return getpgrp();
}

void give_terminal_to(pid_t group) {
    if (vesh->job_control && !vesh->in_child)
        tcsetpgrp(vesh->terminal_fd, group);
}

// Resets what a program must not inherit: caught signals go back to their
// defaults; a signal ignored at start or by trap '' stays ignored.
void reset_signals_for_exec() {
    // Executing a program resets handlers by itself but keeps SIG_IGN. The terminal stop signals
    // that install_shell_signals ignores would therefore stay ignored in a program started by
    // exec, and ^Z would not stop it.
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
        const auto& trap = vesh->traps[signal_number];
        if (trap && trap->empty())
            continue;
        if (in_mask(vesh->ignored_at_start, signal_number))
            continue;
        if ((trap && !trap->empty()) || in_mask(vesh->special_signals, signal_number))
            set_disposition(signal_number, SIG_DFL);
    }
}

// The state of a forked child: no terminal, no jobs, and none of the
// parent's traps with a text. It keeps the editor's history for `history`.
void become_forked_child() {
    vesh->in_child = true;
    clear_random(vesh->random);
    vesh->interactive = false;
    vesh->job_control = false;
    vesh->jobs.clear();
    vesh->finished_statuses.clear();
    // Lets an EXIT trap that the child sets for itself run at its end, even if the parent was
    // already running its own.
    vesh->exit_trap_ran = false;
    if (vesh->traps[0] && !vesh->traps[0]->empty())
        vesh->traps[0].reset();
    // special_signals is consulted throughout this loop and may only be cleared after it. Pending
    // marks are dropped as well, since a signal recorded before the fork is the parent's to
    // handle.
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
        auto& trap = vesh->traps[signal_number];
        if (trap && !trap->empty()) {
            trap.reset();
            set_disposition(signal_number, SIG_DFL);
        }
        if (!trap && in_mask(vesh->special_signals, signal_number) &&
            !in_mask(vesh->ignored_at_start, signal_number))
            set_disposition(signal_number, SIG_DFL);
        pending_signals[signal_number] = 0;
    }
    vesh->special_signals = 0;
    any_signal_pending = 0;
}

// fork with the job-control bookkeeping; the child returns 0.
pid_t fork_child(pid_t& group, bool foreground) {
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const bool job_control = vesh->job_control;
    const pid_t pid = fork();
    if (pid < 0) {
        report_errno_text("fork");
        return -1;
    }
    if (pid == 0) {
        if (job_control) {
            // Parent and child both set the group, since either may run first: the child must be
            // in it before it takes the terminal, and the parent before it signals the group or
            // forks the next member.
            setpgid(0, group);
            // This has to come before become_forked_child. SIGTTOU is still ignored at this point;
            // with its default action, a tcsetpgrp from a background group would stop the child.
            if (foreground)
                tcsetpgrp(vesh->terminal_fd, group ? group : getpid());
        }
        become_forked_child();
        return 0;
    }
    if (job_control)
        setpgid(pid, group ? group : pid);
    if (!group)
        group = job_control ? pid : 0;
    return pid;
}

// ^C and a broken pipe are ordinary ends, so just a newline is printed for them; other signals are
// named.
void print_killed_by(int raw) {
    if (!WIFSIGNALED(raw))
        return;
    const int signal_number = WTERMSIG(raw);
    std::fflush(stdout);
    if (signal_number == SIGINT || signal_number == SIGPIPE)
        write_char_stderr('\n');
    else {
        write_text_stderr(strsignal(signal_number));
        write_char_stderr('\n');
    }
}

// One above the highest number in use, so gaps are not filled: with jobs 1 and 3 the next is 4,
// and with none it is 1.
int next_job_number() {
    int highest = 0;
    for (const auto& job : vesh->jobs)
        highest = std::max(highest, job.number);
    return highest + 1;
}

// Takes the job over, numbers it and makes it the current one. The argument is moved from, so
// callers must go on with the returned reference.
vesh_job& add_job(vesh_job&& job) {
    job.number = next_job_number();
    vesh->jobs.push_back(std::move(job));
    vesh->current_job = vesh->jobs.back().number;
    return vesh->jobs.back();
}

// Waits until every process of the job has ended or stopped.
void wait_job_processes(vesh_job& job) {
    // A job with one process ended and the other stopped has alive 1 and stopped 1, so the wait
    // ends; with two alive and one stopped it goes on.
    while (job.alive > 0 && job.stopped < job.alive) {
        int raw = 0;
        // Collects whichever child changes state, so background jobs that end in the meantime are
        // recorded too. A caught signal only restarts the wait; its trap runs once run_list gets
        // control back.
        const pid_t pid = waitpid(-1, &raw, WUNTRACED);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            if (errno != ECHILD)
                report_errno_text("waitpid");
            break;
        }
        update_job_status(pid, raw);
    }
}

// Commands ----------------------------------------------------------------

int run_command(const vesh_command& command);
int run_simple(const vesh_command& command, bool in_child);

void write_xtrace(const vesh_command& command, const std::vector<std::string>& fields,
                  const std::vector<std::string>& values) {
    // One plus sign, and one more for each run_text in progress, so a command inside an eval is
    // shown with "++".
    std::string line(static_cast<std::size_t>(vesh->eval_level) + 1, '+');
    for (std::size_t i = 0; i < values.size(); ++i)
        line += " " + command.assignment_names[i] + "=" + quote_for_reading(values[i]);
    for (const auto& field : fields)
        line += " " + quote_for_reading(field);
    line += '\n';
    std::fflush(stdout);
    write_all(vesh->xtrace_fd >= 0 ? vesh->xtrace_fd : STDERR_FILENO, line.data(), line.size());
}

// Runs the command of a forked child and ends the child with its status.
int run_with_redirections(const vesh_command& command, int (*body)(const vesh_command&));
int run_compound_body(const vesh_command& command);
int finish_foreground(vesh_job& job);

// A compound command's redirections stay in force until the child ends, so
// that its EXIT trap writes where the command did.
[[noreturn]] void finish_child(const vesh_command& command) {
    switch (command.kind) {
    case vesh_command::SIMPLE: vesh_exit(run_simple(command, true));
    case vesh_command::FUNCTION_DEFINITION: vesh_exit(run_command(command));
    default:
        if (!apply_redirections(command.redirects, false))
            vesh_exit(1);
        vesh_exit(run_compound_body(command));
    }
}

// A parenthesised group met outside a pipeline, such as a function body.
int run_subshell(const vesh_command& command) {
    vesh_job job;
    job.text = command_text(command);
    const pid_t pid = fork_child(job.process_group, true);
    if (pid == 0)
        finish_child(command);
    if (pid < 0)
        return 1;
    job.pids.push_back(pid);
    job.members.push_back(pid);
    job.statuses.push_back(0);
    job.alive = 1;
    return finish_foreground(job);
}

// With pipefail the last failing process decides: exits of 1, 2 and 0 give 2. Without it only the
// final process counts, which gives 0.
int job_status_of(const vesh_job& job) {
    int status = 0;
    for (const int raw : job.statuses) {
        const int code = decode_status(raw);
        if (!vesh->pipefail || code != 0)
            status = code;
    }
    if (!vesh->pipefail && !job.statuses.empty())
        status = decode_status(job.statuses.back());
    return status;
}

// Waits, takes the terminal back and turns the result into $?. If the job has stopped instead, it
// is moved into the job list and the caller's object must not be used any more.
int finish_foreground(vesh_job& job) {
    foreground_job = &job;
    wait_job_processes(job);
    foreground_job = nullptr;
    give_terminal_to(shell_process_group());
    if (job.alive > 0 && job.stopped > 0) {
        job.background = true;
        vesh_job& stopped = add_job(std::move(job));
        std::fflush(stdout);
        std::fprintf(stderr, "[%u] %-22s %.40s\n", stopped.number, "Stopped", stopped.text.c_str());
        return STATUS_SIGNAL_BASE + SIGTSTP;
    }
    if (!job.statuses.empty())
        print_killed_by(job.statuses.back());
    return job_status_of(job);
}

// Forks every command of a pipeline; waits for it unless it is in the
// background.
int fork_pipeline(const vesh_pipeline& pipeline, bool background) {
    vesh_job job;
    job.text = command_text(*pipeline.commands.front());
    job.background = background;
    int input = -1;
    const std::size_t count = pipeline.commands.size();
    for (std::size_t i = 0; i < count; ++i) {
        int fds[2] = {-1, -1};
        if (i + 1 < count && pipe2(fds, O_CLOEXEC) < 0) {
            report_errno_text("pipe");
            break;
        }
        const pid_t pid = fork_child(job.process_group, !background);
        if (pid == 0) {
            if (input >= 0) {
                dup2(input, STDIN_FILENO);
                close(input);
            } else if (i == 0 && background && !vesh->job_control) {
                const int null = open("/dev/null", O_RDONLY);
                if (null >= 0 && null != STDIN_FILENO) {
                    dup2(null, STDIN_FILENO);
                    close(null);
                }
            }
            if (fds[1] >= 0) {
                dup2(fds[1], STDOUT_FILENO);
                close(fds[1]);
                close(fds[0]);
            }
            // The pipe ends are already on descriptors 0 and 1 here, so the command's own
            // redirections act on top of them; that is why "a 2>&1 | b" sends errors into the
            // pipe.
            finish_child(*pipeline.commands[i]);
        }
        // The parent drops its copies as soon as the child has its own. If it kept a write end
        // open, the reading command would never see the end of its input.
        if (input >= 0)
            close(input);
        if (fds[1] >= 0)
            close(fds[1]);
        input = fds[0];
        if (pid < 0)
            break;
        job.pids.push_back(pid);
        job.members.push_back(pid);
        job.statuses.push_back(0);
        ++job.alive;
    }
    if (input >= 0)
        close(input);
    // After a failed pipe or fork, the commands that did start are still waited for; only when
    // none started is the result a plain 1.
    if (job.pids.empty())
        return 1;
    if (!background)
        return finish_foreground(job);
    // $! is the last process of the pipeline, whereas the notice below shows the first. Both pids
    // are read before std::move empties the job.
    vesh->last_background = job.pids.back();
    const pid_t first = job.pids.front();
    vesh_job& added = add_job(std::move(job));
    if (vesh->interactive) {
        std::fflush(stdout);
        std::fprintf(stderr, "[%u] %u %s\n", added.number, static_cast<unsigned>(first),
                     added.text.c_str());
    }
    return 0;
}

int run_with_redirections(const vesh_command& command, int (*body)(const vesh_command&)) {
    // The mark makes nesting work: this call undoes only what it pushed. Output is flushed on both
    // sides because buffered text would otherwise come out on whichever descriptor is in place at
    // a later flush.
    const std::size_t mark = vesh->saved_descriptors.size();
    std::fflush(stdout);
    int status = 1;
    if (apply_redirections(command.redirects, true))
        status = body(command);
    std::fflush(stdout);
    restore_redirections(mark);
    return status;
}

// While condition_level is above zero, run_list does not let a failing command end the shell under
// errexit, including commands in functions called from the condition.
int run_condition(const vesh_list& list) {
    ++vesh->condition_level;
    const int status = run_list(list);
    --vesh->condition_level;
    return status;
}

int run_if(const vesh_command& command) {
    for (std::size_t i = 0; i < command.conditions.size(); ++i) {
        const int status = run_condition(*command.conditions[i]);
        if (control_flow_pending())
            return status;
        if (status == 0)
            return run_list(*command.bodies[i]);
    }
    // Each condition has the body of the same index; one body more than conditions is the else
    // part. With no branch taken the status is 0.
    if (command.bodies.size() > command.conditions.size())
        return run_list(*command.bodies.back());
    return 0;
}

// After a loop body: whether the loop ends here (break, return, or a
// continue that belongs to an outer loop).
bool loop_ends() {
    if (vesh->returning || vesh->abandon)
        return true;
    if (vesh->break_count > 0) {
        --vesh->break_count;
        return true;
    }
    if (vesh->continue_count > 0)
        return --vesh->continue_count > 0;
    return false;
}

int run_while(const vesh_command& command) {
    const bool until = command.kind == vesh_command::UNTIL;
    int status = 0;
    ++vesh->loop_depth;
    for (;;) {
        const int condition = run_condition(*command.conditions[0]);
        if (control_flow_pending() && loop_ends())
            break;
        // For while, a condition of 0 compares true with false and the body runs; for until the
        // same 0 compares true with true and the loop ends. The result is that of the last body,
        // or 0 if none ran.
        if ((condition == 0) == until)
            break;
        status = run_list(*command.bodies[0]);
        if (loop_ends())
            break;
    }
    --vesh->loop_depth;
    return status;
}

int run_for(const vesh_command& command) {
    std::vector<std::string> values;
    // Working on a copy keeps the rounds fixed even if the body changes the positional parameters.
    if (!command.for_has_in)
        values = vesh->positional;
    else if (!expand_words(command.words, values))
        return 1;
    int status = 0;
    ++vesh->loop_depth;
    for (const auto& value : values) {
        if (!set_shell_variable(command.name, value)) {
            status = 1;
            break;
        }
        status = run_list(*command.bodies[0]);
        if (loop_ends())
            break;
    }
    --vesh->loop_depth;
    return status;
}

int run_case(const vesh_command& command) {
    const auto subject = expand_text(command.subject);
    if (!subject)
        return 1;
    // Patterns are expanded one at a time and only up to the first match, so substitutions in
    // later patterns do not run. With no fnmatch flags set, "*" also matches slashes and leading
    // dots.
    for (const auto& item : command.items) {
        for (const auto& pattern_word : item.patterns) {
            const auto pattern = expand_pattern(pattern_word);
            if (!pattern)
                return 1;
            if (fnmatch(pattern->c_str(), subject->c_str(), 0) == 0)
                return run_list(*item.body);
        }
    }
    return 0;
}

int run_compound_body(const vesh_command& command) {
    switch (command.kind) {
    case vesh_command::BRACE_GROUP:
    case vesh_command::SUBSHELL: return run_list(*command.bodies[0]);
    case vesh_command::IF: return run_if(command);
    case vesh_command::WHILE:
    case vesh_command::UNTIL: return run_while(command);
    case vesh_command::FOR: return run_for(command);
    case vesh_command::CASE: return run_case(command);
    default: return 0;
    }
}

int run_command(const vesh_command& command) {
    switch (command.kind) {
    case vesh_command::SIMPLE: return run_simple(command, false);
    case vesh_command::FUNCTION_DEFINITION:
        // Replaces an earlier definition of the same name. A call still running the old body keeps
        // it alive through its own shared pointer.
        vesh->functions[command.name] = command.function_body;
        return 0;
    case vesh_command::SUBSHELL: return run_subshell(command);
    default: return run_with_redirections(command, run_compound_body);
    }
}

// Assignment values, expanded; nullopt after an error.
std::optional<std::vector<std::string>> expand_assignments(const vesh_command& command) {
    std::vector<std::string> values;
    for (const auto& word : command.assignments) {
        auto value = expand_text(word);
        if (!value)
            return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

// An assignment to a read-only variable (already reported) ends a shell that
// is not interactive, as scripts expect, and abandons the line of one that is.
int readonly_assignment_failed() {
    if (!vesh->interactive)
        vesh_exit(STATUS_SYNTAX);
    // abandon makes the enclosing lists and loops stop; run_source clears it before it reads the
    // next line.
    vesh->abandon = true;
    return STATUS_SYNTAX;
}

// Whether an assignment before the command name is to a read-only variable;
// reported.
bool assigns_readonly(const vesh_command& command) {
    // Asked in the shell itself before a fork, because the same failure found in a child could end
    // only that child.
    for (const auto& name : command.assignment_names) {
        const shell_variable* variable = find_shell_variable(name);
        if (variable && variable->readonly) {
            report_error("%s: readonly variable", name.c_str());
            return true;
        }
    }
    return false;
}

// Variables assigned for one builtin or function, put back afterwards.
struct temporary_assignments {
    // nullopt stands for a variable that did not exist. The whole entry is kept, not just its
    // text, so that flags such as export come back too.
    std::vector<std::pair<std::string, std::optional<shell_variable>>> saved;
};

bool assign_temporarily(const vesh_command& command, const std::vector<std::string>& values,
                        temporary_assignments& temporary) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& name = command.assignment_names[i];
        const shell_variable* existing = find_shell_variable(name);
        // Saved before the assignment, so undo_assignments is also right after a failure halfway
        // through.
        temporary.saved.emplace_back(name, existing ? std::optional(*existing) : std::nullopt);
        if (!set_shell_variable(name, values[i], VARIABLE_EXPORT))
            return false;
    }
    return true;
}

void undo_assignments(temporary_assignments& temporary) {
    // Reverse order matters when a name occurs twice. For "A=1 A=2 f" with A unset, the saved
    // entries are none and then 1; undoing them backwards sets 1 and then removes A.
    for (auto it = temporary.saved.rbegin(); it != temporary.saved.rend(); ++it) {
        if (it->second)
            vesh->variables[it->first] = std::move(*it->second);
        else
            vesh->variables.erase(it->first);
    }
}

// Runs a function body in this process with its own positional parameters and local variables.
// body is a shared pointer by value, so the function can redefine itself while it runs.
int call_function(std::shared_ptr<const vesh_command> body, std::vector<std::string>& fields) {
    enter_nesting();
    std::vector<std::string> saved_parameters(fields.begin() + 1, fields.end());
    // After the swap the vector holds the caller's parameters, until the second swap below puts
    // them back.
    saved_parameters.swap(vesh->positional);
    push_local_frame();
    ++vesh->function_level;
    const int saved_loop_depth = vesh->loop_depth;
    // Hides the caller's loops from commands in the body; the depth is put back on the way out.
    vesh->loop_depth = 0;
    int status = run_command(*body);
    // A return is used up here, so it ends this function and not its caller. Its value has been
    // left in last_status.
    if (vesh->returning) {
        status = vesh->last_status;
        vesh->returning = false;
    }
    vesh->loop_depth = saved_loop_depth;
    --vesh->function_level;
    pop_local_frame();
    vesh->positional.swap(saved_parameters);
    leave_nesting();
    return status;
}

// The pointers lead into the strings themselves, so fields must outlive the vector and not be
// changed in size meanwhile. The closing null is what execve and argv users expect.
std::vector<char*> argument_vector(std::vector<std::string>& fields) {
    std::vector<char*> argv;
    argv.reserve(fields.size() + 1);
    for (auto& field : fields)
        argv.push_back(field.data());
    argv.push_back(nullptr);
    return argv;
}

int run_builtin(const builtin_entry& builtin, std::vector<std::string> fields) {
    auto argv = argument_vector(fields);
    const int status = builtin.routine(static_cast<int>(fields.size()), argv.data());
    std::fflush(stdout);
    // A write error stays set on the stream, so it is cleared lest the next builtin be blamed for
    // it.
    if (std::ferror(stdout))
        std::clearerr(stdout);
    return status;
}

// Assignments and redirections without a command name.
// A command without a name (its words, if any, expanded to nothing). The
// status is that of its last command substitution, of the words or of the
// values, else 0; the values still see the $? from before the command.
int run_assignments_only(const vesh_command& command, unsigned substitutions) {
    // Each is expanded and made in turn: a later one sees the earlier ones.
    std::vector<std::string> values;
    for (std::size_t i = 0; i < command.assignments.size(); ++i) {
        auto value = expand_text(command.assignments[i]);
        if (!value)
            return 1;
        if (!set_shell_variable(command.assignment_names[i], *value))
            return readonly_assignment_failed();
        values.push_back(std::move(*value));
    }
    // A changed counter means that a substitution ran during this command and last_status is its
    // result: "x=$(false)" gives 1, while "x=1" gives 0.
    int status = vesh->substitutions_run != substitutions ? vesh->last_status : 0;
    if (vesh->xtrace && !values.empty())
        write_xtrace(command, {}, values);
    const std::size_t mark = vesh->saved_descriptors.size();
    // The redirections are carried out and at once undone; what remains is their effect on files,
    // so ">f" alone creates or empties f.
    if (!apply_redirections(command.redirects, true))
        status = 1;
    restore_redirections(mark);
    return status;
}

// Runs a function or a builtin without a fork, so that it can change the shell's state. The name
// must be known to be one of the two, since the result of find_builtin is used unchecked.
int run_in_shell(const vesh_command& command, std::vector<std::string>& fields,
                 const std::vector<std::string>& values) {
    // Refers into fields. Moving the vector to run_builtin leaves its elements in place, so the
    // reference holds for the lookup but not after the call.
    const std::string& name = fields[0];
    // Without save the descriptors are not recorded, so the redirections of a bare exec stay in
    // force for the rest of the shell.
    if (name == "exec" && fields.size() == 1)
        return apply_redirections(command.redirects, false) ? 0 : 1;
    const std::size_t mark = vesh->saved_descriptors.size();
    std::fflush(stdout);
    temporary_assignments temporary;
    int status = 1;
    if (apply_redirections(command.redirects, true) &&
        assign_temporarily(command, values, temporary)) {
        // Functions are looked up first and so hide builtins of the same name.
        auto function = vesh->functions.find(name);
        if (function != vesh->functions.end())
            status = call_function(function->second, fields);
        else
            status = run_builtin(*find_builtin(name), std::move(fields));
    }
    undo_assignments(temporary);
    std::fflush(stdout);
    restore_redirections(mark);
    return status;
}

// A simple command in a forked child: never returns.
[[noreturn]] void run_simple_in_child(const vesh_command& command, std::vector<std::string>& fields,
                                      const std::vector<std::string>& values) {
    if (!apply_redirections(command.redirects, false))
        vesh_exit(1);
    // Nothing is put back here: the assignments are exported and vanish with this process, or go
    // into the environment that exec_external builds.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!set_shell_variable(command.assignment_names[i], values[i], VARIABLE_EXPORT))
            vesh_exit(1);
    const std::string& name = fields[0];
    if (auto function = vesh->functions.find(name); function != vesh->functions.end())
        vesh_exit(call_function(function->second, fields));
    // Tested before the builtin table, because run_command_word does not return.
    if (name == "command")
        run_command_word(fields);
    if (const builtin_entry* builtin = find_builtin(name))
        vesh_exit(run_builtin(*builtin, std::move(fields)));
    exec_external(fields);
}

int run_simple(const vesh_command& command, bool in_child) {
    vesh->line_number = command.line;
    // Taken before any word is expanded, so that run_assignments_only can tell whether a
    // substitution ran.
    const unsigned substitutions = vesh->substitutions_run;
    std::vector<std::string> fields;
    if (!expand_words(command.words, fields, !command.assignment_like))
        return 1;
    if (fields.empty())
        return run_assignments_only(command, substitutions);
    // The words were expanded before these values and none is assigned yet, so "A=1 echo $A"
    // prints the old A.
    const auto values = expand_assignments(command);
    if (!values)
        return 1;
    if (assigns_readonly(command))
        return readonly_assignment_failed();
    if (vesh->xtrace)
        write_xtrace(command, fields, *values);
    if (in_child)
        run_simple_in_child(command, fields, *values);
    const std::string& name = fields[0];
    // command is kept out of this branch because its handler never returns; it has to run in a
    // fork.
    if (is_function(name) || (name != "command" && find_builtin(name)))
        return run_in_shell(command, fields, *values);
    vesh_job job;
    job.text = command_text(command);
    const pid_t pid = fork_child(job.process_group, true);
    if (pid == 0)
        run_simple_in_child(command, fields, *values);
    if (pid < 0)
        return 1;
    job.pids.push_back(pid);
    job.members.push_back(pid);
    job.statuses.push_back(0);
    job.alive = 1;
    return finish_foreground(job);
}

int run_pipeline(const vesh_pipeline& pipeline) {
    const bool background = pipeline.follow == follow_op::background;
    int status;
    // A lone foreground command stays in this process, so its assignments, directory changes and
    // the like last. A parenthesised group, several commands or a background mark lead to a fork.
    if (!background && pipeline.commands.size() == 1 &&
        pipeline.commands[0]->kind != vesh_command::SUBSHELL)
        status = run_command(*pipeline.commands[0]);
    else
        status = fork_pipeline(pipeline, background);
    if (pipeline.negated)
        status = status == 0 ? 1 : 0;
    return status;
}

void run_trap(int signal_number) {
    // A copy, since the action may itself change or remove this trap while it is running.
    const std::string action = *vesh->traps[signal_number];
    const int saved = vesh->last_status;
    const bool was_returning = vesh->returning;
    // A return already under way would make run_list stop before the first command of the action,
    // so it is set aside and put back afterwards.
    vesh->returning = false;
    run_text(action);
    if (vesh->returning) {
        // return N inside the trap sets the status after it.
        vesh->returning = was_returning || vesh->function_level > 0;
    } else {
        // An action that does not return leaves $? as it was before the signal.
        vesh->last_status = saved;
        vesh->returning = was_returning;
    }
}

// Keeps trap actions from nesting: a signal that arrives during one stays pending until a later
// run_pending_traps.
bool running_traps = false;

} // namespace

int run_list(const vesh_list& list) {
    follow_op previous = follow_op::sequence;
    for (const auto& pipeline : list.pipelines) {
        if (control_flow_pending())
            break;
        // A skipped pipeline leaves last_status alone but still passes on its own operator. In
        // "false && a || b", a is skipped, the status stays 1 and b runs.
        const bool skip = (previous == follow_op::and_then && vesh->last_status != 0) ||
                          (previous == follow_op::or_else && vesh->last_status == 0);
        const bool exempt =
            pipeline.follow == follow_op::and_then || pipeline.follow == follow_op::or_else;
        previous = pipeline.follow;
        if (skip)
            continue;
        if (exempt || pipeline.negated)
            ++vesh->condition_level;
        const int status = run_pipeline(pipeline);
        if (exempt || pipeline.negated)
            --vesh->condition_level;
        vesh->last_status = status;
        // The last pipeline of an && or || chain is not exempt: a failing b in "a && b" ends the
        // shell under errexit, a failing a does not.
        if (vesh->errexit && status != 0 && !exempt && !pipeline.negated &&
            vesh->condition_level == 0 && !control_flow_pending())
            vesh_exit(status);
        run_pending_traps();
    }
    // With nothing run, because the list is empty or everything was skipped, this is still the
    // earlier status.
    return vesh->last_status;
}

// Parses the whole text before running any of it, so a syntax error at its end means that none of
// it is executed. Empty text sets the status to 0.
int run_text(std::string_view text) {
    auto list = parse_text(text);
    if (!list) {
        if (!vesh->interactive)
            vesh_exit(vesh->last_status ? vesh->last_status : 1);
        vesh->last_status = STATUS_SYNTAX;
        return STATUS_SYNTAX;
    }
    enter_nesting();
    ++vesh->eval_level;
    if (list->pipelines.empty())
        vesh->last_status = 0;
    const int status = run_list(*list);
    --vesh->eval_level;
    leave_nesting();
    return status;
}

// Reads, parses and runs one command line after another, so a line can change how the following
// ones are treated. Returns whether any line was run. After a syntax error only an interactive
// shell reading from its terminal goes on.
bool run_source(input_source& source) {
    bool ran = false;
    for (;;) {
        vesh_list list;
        vesh->abandon = false;
        const parse_result result = parse_command_line(source, list);
        if (result == parse_result::end)
            break;
        if (result == parse_result::error) {
            if (!vesh->interactive || source.kind != input_source::TERMINAL)
                vesh_exit(vesh->last_status ? vesh->last_status : 1);
            vesh->last_status = STATUS_SYNTAX;
            continue;
        }
        // With noexec set, lines are still read and parsed, so syntax errors are reported.
        if (result == parse_result::command && !vesh->noexec) {
            run_list(list);
            ran = true;
        }
        if (vesh->interactive)
            reap_finished_jobs();
        if (vesh->returning && vesh->source_level > 0)
            break;
    }
    if (source.failed)
        vesh->last_status = 1;
    return ran;
}

std::string run_command_substitution(const vesh_list& list) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        report_errno_text("pipe");
        return {};
    }
    pid_t no_group = 0;
    const bool job_control = vesh->job_control;
    // Switched off for the fork so that fork_child neither gives the child a group of its own nor
    // hands it the terminal.
    vesh->job_control = false;
    const pid_t pid = fork_child(no_group, false);
    vesh->job_control = job_control;
    if (pid == 0) {
        close(fds[0]);
        if (fds[1] != STDOUT_FILENO) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
        }
        vesh_exit(run_list(list));
    }
    // The parent's write end must go first, or the read loop below would never reach the end of
    // the pipe.
    close(fds[1]);
    std::string output;
    if (pid > 0) {
        char block[INPUT_BLOCK * 4];
        ssize_t got;
        // All output is read before the wait: a child blocked on a full pipe could not exit, and
        // both sides would hang. Trailing newlines are still in the result.
        while ((got = read_retry(fds[0], block, sizeof block)) > 0)
            output.append(block, static_cast<std::size_t>(got));
        int raw = 0;
        waitpid_retry(pid, &raw, 0);
        vesh->last_status = decode_status(raw);
        ++vesh->substitutions_run;
    }
    close(fds[0]);
    return output;
}

// Does not return in a shell that is not interactive. Otherwise it always yields false, with the
// rest of the line marked as abandoned.
bool command_expansion_failed() {
    if (!vesh->interactive)
        vesh_exit(1);
    vesh->abandon = true;
    return false;
}

// Can be called again at any time: it works out the set afresh and leaves signals with a trap
// untouched. set_trap_disposition uses this to bring back the shell's own handling when a trap is
// removed.
void install_shell_signals() {
    std::uint64_t special = signal_bit(SIGQUIT) | signal_bit(SIGCHLD);
    if (vesh->interactive)
        special |= signal_bit(SIGHUP) | signal_bit(SIGINT) | signal_bit(SIGTERM);
    if (vesh->job_control) {
        special |= signal_bit(SIGTSTP) | signal_bit(SIGTTIN) | signal_bit(SIGTTOU);
        vesh->fatal_signals = signal_bit(SIGABRT) | signal_bit(SIGBUS) | signal_bit(SIGSEGV) |
                              signal_bit(SIGPIPE) | signal_bit(SIGALRM);
        special |= vesh->fatal_signals;
    }
    vesh->special_signals = special;
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
        if (!in_mask(special, signal_number))
            continue;
        if (in_mask(vesh->ignored_at_start, signal_number) && signal_number != SIGCHLD) {
            // A signal ignored from the start is kept as an empty trap, the same form as trap '',
            // so the other routines leave it ignored. SIGCHLD is the exception and is caught
            // anyway.
            vesh->traps[signal_number] = std::string();
            continue;
        }
        if (vesh->traps[signal_number])
            continue;
        if (in_mask(vesh->fatal_signals, signal_number))
            set_disposition(signal_number, die_by_signal);
        else if (signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU)
            set_disposition(signal_number, SIG_IGN);
        else
            set_disposition(signal_number, record_signal);
    }
}

// Expects the traps entry to be updated already and brings the signal's disposition in line with
// it: no entry, an empty one and a text give the normal handling, ignoring and recording.
void set_trap_disposition(int signal_number) {
    const auto& trap = vesh->traps[signal_number];
    if (!trap) {
        if (in_mask(vesh->special_signals, signal_number)) {
            vesh->special_signals &= ~signal_bit(signal_number);
            install_shell_signals();
        } else
            set_disposition(signal_number, SIG_DFL);
        return;
    }
    set_disposition(signal_number, trap->empty() ? SIG_IGN : record_signal);
}

void run_pending_traps() {
    if (!any_signal_pending || running_traps)
        return;
    running_traps = true;
    // Cleared before the scan, so a signal that arrives while the scan runs sets it again and is
    // not lost. Clearing it afterwards could wipe out that notice.
    any_signal_pending = 0;
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
        if (!pending_signals[signal_number])
            continue;
        pending_signals[signal_number] = 0;
        const auto& trap = vesh->traps[signal_number];
        // Recorded signals without a trap, other than SIGHUP and SIGINT, are simply dropped here;
        // this is how an interactive shell survives SIGTERM and SIGQUIT.
        if (trap && !trap->empty()) {
            run_trap(signal_number);
        } else if (!trap && signal_number == SIGHUP) {
            // Without job control a job has no group of its own: kill(0)
            // would reach the shell's group, so its processes get it one by one.
            for (const auto& job : vesh->jobs) {
                if (job.process_group > 0) {
                    kill(-job.process_group, SIGHUP);
                    // A stopped process cannot act on the hangup until it is continued.
                    kill(-job.process_group, SIGCONT);
                    continue;
                }
                for (const pid_t pid : job.pids)
                    if (pid > 0) {
                        kill(pid, SIGHUP);
                        kill(pid, SIGCONT);
                    }
            }
            vesh_exit(-SIGHUP);
        } else if (!trap && signal_number == SIGINT) {
            vesh->sigint_newline = true;
            vesh->abandon = true;
        }
    }
    running_traps = false;
}

void give_terminal_back() {
    // Can be reached from a signal handler, so it also checks that the shell state exists.
    if (vesh && vesh->job_control && !vesh->in_child && vesh->saved_foreground > 0)
        tcsetpgrp(vesh->terminal_fd, vesh->saved_foreground);
}

vesh_job* find_job_by_number(int number) {
    for (auto& job : vesh->jobs)
        if (job.number == number)
            return &job;
    return nullptr;
}

vesh_job* job_from_spec(const char* spec, const char* command) {
    int number = 0;
    // No argument, "%%", "%+" and "%-" all mean the current job.
    if (!spec || std::strcmp(spec, "%%") == 0 || std::strcmp(spec, "%+") == 0 ||
        std::strcmp(spec, "%-") == 0) {
        number = vesh->current_job;
        if (!find_job_by_number(number)) {
            if (spec)
                report_error_text("no current job");
            else
                report_error("%s: no current job", command);
            return nullptr;
        }
    } else {
        char* end = nullptr;
        if (spec[0] == '%')
            number = static_cast<int>(std::strtol(spec + 1, &end, 10));
        // "%3" passes; "3", "%", "%3x" and "%0" are rejected. The test for the percent sign comes
        // first, because without it end is still null and must not be dereferenced.
        if (spec[0] != '%' || end == spec + 1 || *end || number <= 0) {
            report_error("bad argument '%s'", spec);
            return nullptr;
        }
    }
    vesh_job* job = find_job_by_number(number);
    if (!job)
        report_error("%u: no such job", number);
    return job;
}

// Takes the job out of the list and waits for it in the foreground. The caller's reference is no
// longer valid afterwards; if the job stops again, finish_foreground lists it anew, possibly under
// another number.
int wait_for_job(vesh_job& job) {
    const int number = job.number;
    vesh_job running = std::move(job);
    remove_job(number);
    running.stopped = 0;
    // Old stop codes are wiped so that they cannot be mistaken for results; statuses of processes
    // that have really ended are kept.
    for (auto& raw : running.statuses)
        if (WIFSTOPPED(raw))
            raw = 0;
    running.background = false;
    give_terminal_to(running.process_group);
    return finish_foreground(running);
}

void remove_job(int number) {
    for (auto it = vesh->jobs.begin(); it != vesh->jobs.end(); ++it) {
        if (it->number == number) {
            vesh->jobs.erase(it);
            break;
        }
    }
    // The newest remaining job becomes the current one, or 0 when the list is empty.
    if (vesh->current_job == number)
        vesh->current_job = vesh->jobs.empty() ? 0 : vesh->jobs.back().number;
}

void reap_finished_jobs() {
    int raw;
    pid_t pid;
    // WNOHANG makes waitpid return 0 when no child has changed state and -1 when there is none,
    // and both end the loop.
    while ((pid = waitpid(-1, &raw, WNOHANG | WUNTRACED)) > 0)
        update_job_status(pid, raw);
}

int job_status(const vesh_job& job) {
    return job_status_of(job);
}

// Waits for one pid, for one job, for the next process to end when any is set, or for all children
// when nothing is named. A status is handed out once: it is erased as it is returned.
int wait_builtin_for(pid_t pid, vesh_job* job, bool any) {
    for (;;) {
        if (pid > 0) {
            auto found = vesh->finished_statuses.find(pid);
            if (found != vesh->finished_statuses.end()) {
                const int status = found->second;
                vesh->finished_statuses.erase(found);
                return status;
            }
        }
        if (job && job->alive == 0) {
            const int status = job_status_of(*job);
            // The statuses stored for single processes go as well. members is used since the
            // entries of pids have been zeroed.
            for (const pid_t each : job->members)
                vesh->finished_statuses.erase(each);
            remove_job(job->number);
            return status;
        }
        int raw = 0;
        const pid_t ended = waitpid(-1, &raw, 0);
        if (ended < 0) {
            if (errno == EINTR) {
                for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
                    // Only a signal with a trap text ends the wait, with a status made from its
                    // number after the action has run. Other signals just restart it.
                    if (pending_signals[signal_number] && vesh->traps[signal_number] &&
                        !vesh->traps[signal_number]->empty()) {
                        run_pending_traps();
                        return STATUS_SIGNAL_BASE + signal_number;
                    }
                }
                continue;
            }
            // With no child left, waiting for everything has succeeded, but a pid or job that was
            // asked for can no longer be found.
            if (errno == ECHILD)
                return pid > 0 || job ? STATUS_NOT_FOUND : 0;
            report_errno_text("wait");
            return STATUS_NOT_FOUND;
        }
        // update_job_status may erase the job from the list, so the pointer is not used after it;
        // the job is looked up again by the number noted here.
        const int number_before = job ? job->number : 0;
        update_job_status(ended, raw);
        if (job)
            job = find_job_by_number(number_before);
        if (any && !pid && !job) {
            vesh->finished_statuses.erase(ended);
            return decode_status(raw);
        }
        if (job == nullptr && number_before)
            return decode_status(raw);
    }
}

namespace {

// An unset PATH gives empty text, which the searches below read as a single empty entry, that is,
// the current directory.
std::string search_path_text(const char* search_path) {
    return search_path ? std::string(search_path) : get_shell_variable("PATH").value_or("");
}

} // namespace

// Replaces the process with the program and ends it if that fails, so the caller must be a forked
// child or mean to give up the shell. The environment and argument strings stay alive here while
// execve reads the pointers to them.
[[noreturn]] void exec_external(std::vector<std::string>& fields, const char* search_path) {
    reset_signals_for_exec();
    auto environment = build_environment();
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    auto argv = argument_vector(fields);
    const std::string& name = fields[0];
    int failure = ENOENT;
    // Along PATH a directory that is missing or is no directory is passed
    // over; for a name with a slash every failure counts.
    auto try_exec = [&](const std::string& path, bool searching) {
        execve(path.c_str(), argv.data(), envp.data());
        // The file is executable but in no format the kernel knows, such as a script without a
        // "#!" line. It is given to /bin/sh with its path as the script name and the original
        // arguments after it.
        if (errno == ENOEXEC) {
            std::vector<char*> script{const_cast<char*>("sh"), const_cast<char*>(path.c_str())};
            for (std::size_t i = 1; i + 1 < argv.size(); ++i)
                script.push_back(argv[i]);
            script.push_back(nullptr);
            execve("/bin/sh", script.data(), envp.data());
        }
        // Keeps the telling error while the search goes on: if /a holds a file that may not be
        // executed and /b has none, PATH=/a:/b ends with EACCES and not ENOENT.
        if (!searching || (errno != ENOENT && errno != ENOTDIR))
            failure = errno;
    };
    if (name.find('/') != std::string::npos)
        try_exec(name, false);
    else {
        const std::string path = search_path_text(search_path);
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = path.find(':', start);
            // For the last entry colon is npos; the huge count that results is cut off by substr
            // at the end of the text. An empty entry, as in "/bin::/usr/bin", stands for the
            // current directory.
            std::string directory = path.substr(start, colon - start);
            if (directory.empty())
                directory = ".";
            try_exec(directory + "/" + name, true);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    errno = failure;
    report_errno("can't execute '%s'", name.c_str());
    std::fflush(stdout);
    _exit(failure == EACCES   ? STATUS_CANNOT_EXECUTE
          : failure == ENOENT ? STATUS_NOT_FOUND
                              : STATUS_EXEC_OTHER);
}

bool is_function(const std::string& name) {
    return vesh->functions.count(name) > 0;
}

// Returns an empty string when nothing is found. Along PATH the first existing file is taken
// whether or not it is executable, while a name with a slash must be executable.
std::string find_in_path(const std::string& name, const char* search_path) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const std::string path = search_path_text(search_path);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        std::string directory = path.substr(start, colon - start);
        if (directory.empty())
            directory = ".";
        std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), F_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return {};
        start = colon + 1;
    }
}

int run_file_as_source(int fd) {
    input_source source = file_source(fd);
    // Registers the open file so that a redirection in it to the same number moves the descriptor
    // away instead of cutting off the input. The pointer is to a local variable and must be popped
    // before this function ends.
    vesh->own_descriptors.push_back(&source.fd);
    enter_nesting();
    ++vesh->source_level;
    // The file's commands see $? from before it; without any the status is 0.
    if (!run_source(source))
        vesh->last_status = 0;
    --vesh->source_level;
    leave_nesting();
    vesh->own_descriptors.pop_back();
    source_close(source);
    // A return in the file ends only the file, so it stops here and does not reach a calling
    // function.
    vesh->returning = false;
    return vesh->last_status;
}
