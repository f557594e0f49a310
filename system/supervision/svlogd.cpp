// svlogd: write the lines of standard input into log directories, each with
// a "current" file that is rotated by size or time, a bounded number of old
// files, line filters and an optional processor for each rotated file.
//
// Signals are blocked except while waiting for input; their handlers only
// set flags, and the loop that waits for input acts on them, finishing
// processors there too. Operations on log files are retried until they
// succeed, so no line is dropped for a passing failure.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "system/supervision/service_status.h"

// Standard input is collected in one buffer by run_lines, which cuts it at line ends and gives
// each piece to handle_piece. There every open directory decides by its patterns whether the piece
// goes to standard error, to "current", to both or to neither. write_to_current splits and rotates
// by size, while read_input acts on signals and timed rotations between reads. A rotated file
// passes from rotate_log_directory through start_processor to finish_processor, tied together by
// rotated_name and processor_pid. File work uses names relative to the log directory, so functions
// that enter one go back with return_to_start.
KORVANE_COMMAND("svlogd", svlogd_entry, usr_sbin, drop,
                "[-tttv] [-r C] [-R CHARS] [-l MATCHLEN] [-b BUFLEN] DIR...\n"
                "\n"
                "Read log data from stdin and write to rotated log files in DIRs\n"
                "\n"
                "\t-r C\tReplace non-printable characters with C\n"
                "\t-R CHARS\tAlso replace CHARS with C (_ without -r)\n"
                "\t-t\tTimestamp with @tai64n\n"
                "\t-tt\tTimestamp with yyyy-mm-dd_hh:mm:ss.sssss\n"
                "\t-ttt\tTimestamp with yyyy-mm-ddThh:mm:ss.sssss\n"
                "\t-v\tVerbose\n"
                "\t-l N\tLines longer than N (256..998, 0 is 998) are cut into pieces\n"
                "\t-b N\tAccepted for compatibility; has no effect\n"
                "\n"
                "DIR/config file modifies behavior:\n"
                "sSIZE - when to rotate logs (default 1000000, 0 disables)\n"
                "nNUM - number of files to retain\n"
                "NNUM - minimum number of files to retain when the disk is full\n"
                "tSEC - rotate file if it gets SEC seconds old (suffixes m, h)\n"
                "!PROG - process rotated log with PROG\n"
                "+,-PATTERN - (de)select line for logging\n"
                "E,ePATTERN - (de)select line for stderr");

namespace {

constexpr const char* SVLOGD_OPTIONS = "^r:R:l:b:tv\0tt:vv";

enum : unsigned {
    OPT_REPLACEMENT = option_bit(SVLOGD_OPTIONS, 'r'),
    OPT_REPLACE_SET = option_bit(SVLOGD_OPTIONS, 'R'),
    OPT_LINE_LENGTH = option_bit(SVLOGD_OPTIONS, 'l'),
    OPT_BUFFER = option_bit(SVLOGD_OPTIONS, 'b'),
    OPT_TIMESTAMP = option_bit(SVLOGD_OPTIONS, 't'),
    OPT_VERBOSE = option_bit(SVLOGD_OPTIONS, 'v'),
};

// The limit is also the size of the text part of the input buffer. With the default, run_lines
// allocates 26 + 1000 bytes.
constexpr std::size_t DEFAULT_LINE_MAX = 1000;
constexpr std::uint32_t LARGEST_LINE_OPTION = 998;
constexpr std::uint32_t SMALLEST_LINE_MAX = 256;
// Room before each line for a time stamp and its blank.
constexpr std::size_t STAMP_ROOM = 26;
// "@" with 16 and 8 hexadecimal digits is exactly 25 characters. The date form is built longer and
// cut to the same length.
constexpr std::size_t STAMP_LENGTH = 25;
// A line that leaves no more free room than this is written in pieces.
constexpr std::size_t SMALLEST_READ_ROOM = 127;
constexpr std::uint32_t DEFAULT_SIZE_MAX = 1000000;
constexpr std::uint32_t DEFAULT_FILE_COUNT = 10;
constexpr unsigned PAUSE_SECONDS = 3;
// A poll sleeps no longer than this, even when no timed rotation is due sooner.
constexpr time_t LONGEST_ROTATION_WAIT = 2745;
constexpr time_t LONGEST_POLL_SECONDS = 1000000;
// '@', 16 digits of seconds, 8 of nanoseconds, '.' and a letter: 1 + 16 + 8 + 1 + 1 = 27. The
// letter is therefore at index 26, where it is exchanged to get the names of related files.
constexpr std::size_t ROTATED_NAME_LENGTH = 27;
// The owner's execute bit is the mark of completeness: 0644 while "current" is being written, 0744
// once it has been closed in order. take_over_current looks at this bit when it opens the
// directory.
constexpr mode_t CURRENT_OPEN_MODE = 0644;
constexpr mode_t CURRENT_CLOSED_MODE = 0744;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
// The processor finds the state of the last successful run on descriptor 4 and writes the state
// for the next run to 5.
constexpr int STATE_FD = 4;
constexpr int NEW_STATE_FD = 5;
// Temporary copies in place_fd start here, above the targets 0, 1, 4 and 5, so they cannot
// overwrite one of them.
constexpr int HIGH_FD = 10;
constexpr char FIRST_PRINTABLE = ' ';
constexpr char LAST_PRINTABLE = '~';

// A row with multiplier 0 ends each table.
constexpr number_suffix SIZE_SUFFIXES[] = {{"k", 1024}, {"m", 1048576}, {"", 0}};
constexpr number_suffix PERIOD_SUFFIXES[] = {{"m", 60}, {"h", 3600}, {"", 0}};

// The positions of a line that a pattern can reach, kept between lines so
// that matching allocates nothing.
struct match_scratch {
    std::vector<char> reachable;
    std::vector<char> next;
};

// An empty directory descriptor means that the log directory is closed or could not be opened, and
// writing and rotating skip it. Between calls an open directory goes together with an open
// "current" and a held lock.
struct log_directory {
    std::string name;
    std::vector<std::string> patterns;
    std::optional<std::string> processor;
    // Bytes counted in "current". They are compared with size_max, where 0 turns rotation by size
    // off.
    std::uint32_t size = 0;
    std::uint32_t size_max = DEFAULT_SIZE_MAX;
    // The limit for ordinary rotation, where 0 keeps all files. n_min takes its place when the
    // disk is full.
    std::uint32_t n_max = DEFAULT_FILE_COUNT;
    std::uint32_t n_min = DEFAULT_FILE_COUNT;
    std::uint32_t rotate_period = 0;
    pid_t processor_pid = 0;
    unique_fd directory;
    unique_fd current;
    unique_fd lock;
    time_t next_rotation = 0;
    // The file rotated last, which is also the one a running processor works on. finish_processor
    // derives its names from it, so rotate_log_directory waits for the processor before choosing a
    // new one.
    char rotated_name[ROTATED_NAME_LENGTH + 1] = "";
    // The verdict of the patterns on the line in hand: '+' writes it to "current", and 'e' in
    // error_copy sends it to standard error. Both are kept for the later pieces of a long line.
    char match = '+';
    char error_copy = 'E';
};

// What the handlers record.
volatile sig_atomic_t exit_requested = 0;
volatile sig_atomic_t rotate_requested = 0;
volatile sig_atomic_t reopen_requested = 0;
volatile sig_atomic_t child_ended = 0;

// Runs as a signal handler and is also called directly by take_pending_signals. As a handler it
// may interrupt the program, so it should do nothing beyond setting flags.
void note_signal(int signal_number) {
    switch (signal_number) {
    case SIGTERM: exit_requested = 1; break;
    case SIGALRM: rotate_requested = 1; break;
    case SIGHUP: reopen_requested = 1; break;
    case SIGCHLD: child_ended = 1; break;
    }
}

struct svlogd_state {
    std::vector<log_directory> directories;
    unique_fd start_directory;
    unsigned verbose = 0;
    std::size_t line_max = DEFAULT_LINE_MAX;
    std::optional<char> replacement;
    const char* replace_set = "";
    unsigned timestamps = 0;
    // True when time stamps are on or a pattern exists in any directory, as both need single
    // lines. Otherwise a whole batch of lines is handled at once.
    bool one_line_at_a_time = false;
    bool last_input_ended_line = true;
    bool input_ended = false;
    bool exit_reported = false;
    int stdin_flags = 0;
    // The signal mask the process started with, less the handled signals. ppoll sleeps under it,
    // and processors are started with it.
    sigset_t wait_mask{};
    sigset_t handled_signals{};
    std::optional<std::string> shell;
    match_scratch scratch;
};

// A monotonic clock keeps timed rotation steady when the system time is set.
time_t monotonic_seconds() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec;
}

void warn_about(const char* text, const char* object) {
    report_errno("warning: %s: %s", text, object);
}

// Reports the failure and waits before the caller tries again.
void pause_after(const char* action, const char* object) {
    if (object)
        report_errno("pausing: can't %s %s", action, object);
    else
        report_errno("pausing: can't %s", action);
    // The handled signals are blocked here, so a TERM or a hang-up does not shorten the pause. It
    // stays pending until read_input looks for it.
    sleep(PAUSE_SECONDS);
}

// Directory names may be relative and are opened again after a hang-up. They mean the same place
// only if the working directory is the starting one by then.
void return_to_start(const svlogd_state& state) {
    while (fchdir(state.start_directory.get()) != 0)
        pause_after("change to initial working directory", nullptr);
}

void enter_directory(const log_directory& directory, const char* why) {
    while (fchdir(directory.directory.get()) != 0)
        pause_after(why, directory.name.c_str());
}

// ---- Patterns. ------------------------------------------------------------

// Moves the reachable positions over one pattern character (or a '+' and
// the character after it); returns how many pattern characters it took.
std::size_t step_pattern(std::string_view pattern, std::size_t at, std::string_view line,
                         const std::vector<char>& reachable, std::vector<char>& next) {
    // Entry i in either vector says that the pattern so far can cover the first i characters of
    // the line. That is why both have one entry more than the line has characters, and why next
    // starts out empty at each step.
    std::fill(next.begin(), next.end(), 0);
    const char c = pattern[at];
    if (c == '*') {
        // Everything from the first reachable position on becomes reachable: in a line of four
        // characters with only 2 set, the result is 2, 3 and 4.
        char on = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            on = on || reachable[i];
            next[i] = on;
        }
        return 1;
    }
    if (c == '+') {
        // The character after '+' is taken literally, even when it is '*' or '+', and both are
        // used up. As the last pattern character, '+' accepts any text of at least one character.
        const bool to_end = at + 1 == pattern.size();
        const char repeated = to_end ? '\0' : pattern[at + 1];
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (!reachable[i])
                continue;
            for (std::size_t j = i; j < line.size() && (to_end || line[j] == repeated); ++j) {
                // An entry already set means that an earlier start has marked the rest of this
                // run. Stopping here keeps the step proportional to the length of the line.
                if (next[j + 1])
                    break;
                next[j + 1] = 1;
            }
        }
        return to_end ? 1 : 2;
    }
    for (std::size_t i = 0; i < line.size(); ++i)
        next[i + 1] = reachable[i] && line[i] == c;
    return 1;
}

// Whether the whole line matches the pattern: '*' stands for any text, '+'
// for one or more of the character after it (of any characters when it ends
// the pattern); every other character stands for itself. The positions that
// the pattern can reach are followed one pattern character at a time, so
// the work is bounded by the product of the two lengths.
bool pattern_matches(std::string_view pattern, std::string_view line, match_scratch& scratch) {
    scratch.reachable.assign(line.size() + 1, 0);
    scratch.next.resize(line.size() + 1);
    // At first only the empty beginning is covered. For "+ab" and "aab", the part "+a" reaches 1
    // and 2, then 'b' moves 2 to 3; that is the length of the line, so it matches. An empty
    // pattern matches only an empty line.
    scratch.reachable[0] = 1;
    for (std::size_t at = 0; at < pattern.size();) {
        at += step_pattern(pattern, at, line, scratch.reachable, scratch.next);
        scratch.reachable.swap(scratch.next);
        if (std::find(scratch.reachable.begin(), scratch.reachable.end(), 1) ==
            scratch.reachable.end())
            return false;
    }
    return scratch.reachable[line.size()];
}

// ---- Rotated files. -------------------------------------------------------

// "@" and the TAI64N label of now, then "." and the letter.
void make_rotated_name(char* name, char letter) {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Fixed-width hexadecimal makes the names sort by time, on which remove_oldest_log relies. The
    // letter 'u' marks an unprocessed file, 's' a finished one, and 't' the output of a processor
    // that has not finished.
    std::snprintf(name, ROTATED_NAME_LENGTH + 1, "@%016llx%08x.%c",
                  static_cast<unsigned long long>(tai64_of_unix(now.tv_sec)),
                  static_cast<unsigned>(now.tv_usec * 1000), letter);
}

// A rotated name that no file has yet, in the working directory.
void make_unused_rotated_name(char* name, char letter) {
    struct stat info {};
    // The label advances in microseconds, so another try soon gives a new name. Without the test,
    // the later rename would silently replace an existing log.
    do
        make_rotated_name(name, letter);
    while (lstat(name, &info) == 0);
}

bool is_rotated_name(const char* name) {
    return name[0] == '@' && std::strlen(name) == ROTATED_NAME_LENGTH;
}

// Removes processor leftovers and, when there are more old files than n_max
// (or, when the disk is full, than n_min), the oldest; run inside the
// directory. True when a file was deleted.
bool remove_oldest_log(const svlogd_state& state, log_directory& directory, bool disk_full) {
    unique_dir listing(opendir("."));
    if (!listing) {
        warn_about("can't open directory, want remove old logfile", directory.name.c_str());
        return false;
    }
    std::string oldest;
    std::uint32_t count = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. errno is cleared before each call
        // so that the test after the loop can tell the two apart.
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (!entry)
            break;
        if (!is_rotated_name(entry->d_name))
            continue;
        // A 't' file is removed only while this directory has no processor, since a running one
        // may still be writing it. In both cases it is left out of the count.
        if (entry->d_name[ROTATED_NAME_LENGTH - 1] == 't') {
            if (!directory.processor_pid && unlink(entry->d_name) != 0)
                warn_about("can't unlink processor leftover", entry->d_name);
            continue;
        }
        ++count;
        // Comparing the names as text finds the oldest file, because the label has a fixed width
        // and comes first.
        if (oldest.empty() || std::strcmp(entry->d_name, oldest.c_str()) < 0)
            oldest = entry->d_name;
    }
    if (errno)
        warn_about("can't read directory, want remove old logfile", directory.name.c_str());
    const std::uint32_t keep = disk_full ? directory.n_min : directory.n_max;
    // With a limit of 10, an eleventh file makes the count 11 and the oldest is deleted. One call
    // removes one counted file at most. A limit of 0 means "keep all" in ordinary rotation but is
    // a real zero on a full disk.
    if (oldest.empty() || (!disk_full && !keep) || count <= keep)
        return false;
    if (disk_full) {
        errno = 0;
        report_error("warning: out of disk space, delete: %s/%s", directory.name.c_str(),
                     oldest.c_str());
    } else if (state.verbose) {
        report_info("info: delete: %s/%s", directory.name.c_str(), oldest.c_str());
    }
    if (unlink(oldest.c_str()) != 0) {
        warn_about("can't unlink oldest logfile", directory.name.c_str());
        return false;
    }
    return true;
}

// ---- The processor. -------------------------------------------------------

// Moves the open descriptor onto target in the child.
bool place_fd(int fd, int target) {
    if (fd < 0)
        return false;
    // The detour over a high number covers the case where open already returned the target. If fd
    // is 4 and target is 4, the copy goes to 10 or above, 4 is closed, and dup2 brings it back.
    // The high copy closes at exec, while the copy made by dup2 stays open.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    close(fd);
    return high >= 0 && dup2(high, target) == target;
}

[[noreturn]] void run_processor(const svlogd_state& state, const log_directory& directory) {
    // A signal mask survives exec, so without this the processor would run with TERM, ALRM, HUP
    // and CHLD blocked.
    sigprocmask(SIG_SETMASK, &state.wait_mask, nullptr);
    if (state.verbose)
        report_info("info: processing: %s/%s", directory.name.c_str(), directory.rotated_name);
    char output_name[ROTATED_NAME_LENGTH + 1];
    std::memcpy(output_name, directory.rotated_name, sizeof output_name);
    output_name[ROTATED_NAME_LENGTH - 1] = 't';
    const char* failed = "open state for";
    // The rotated file becomes standard input and the 't' file standard output. "state" is created
    // when missing, so the first run reads an empty one, and "newstate" starts empty each time.
    // The && chain stops at the first failure, with the message for opening still in place.
    if (place_fd(open(directory.rotated_name, O_RDONLY), STDIN_FILENO) &&
        place_fd(open(output_name, O_WRONLY | O_CREAT | O_TRUNC, CURRENT_OPEN_MODE),
                 STDOUT_FILENO) &&
        place_fd(open("state", O_RDONLY | O_CREAT, CURRENT_OPEN_MODE), STATE_FD) &&
        place_fd(open("newstate", O_WRONLY | O_CREAT | O_TRUNC, CURRENT_OPEN_MODE), NEW_STATE_FD)) {
        const std::string& shell = *state.shell;
        execl(shell.c_str(), base_name_of(shell.c_str()), "-c", directory.processor->c_str(),
              static_cast<char*>(nullptr));
        failed = "run";
    }
    report_errno("fatal: can't %s processor %s", failed, directory.name.c_str());
    // _exit leaves alone the output buffers copied from the parent, which exit would write out a
    // second time.
    _exit(EXIT_FAILURE);
}

// Starts the processor on the rotated file; run inside the directory.
void start_processor(svlogd_state& state, log_directory& directory) {
    if (!directory.processor)
        return;
    if (directory.processor_pid) {
        errno = 0;
        warn_about("processor already running", directory.name.c_str());
        return;
    }
    // Looked up on first use and before the fork, so that the parent keeps the result for later
    // processors.
    if (!state.shell)
        state.shell = user_login_shell();
    pid_t pid;
    while ((pid = fork()) < 0)
        pause_after("fork for processor", directory.name.c_str());
    if (pid == 0)
        run_processor(state, directory);
    directory.processor_pid = pid;
}

// After the processor ended: its output replaces the rotated file only when
// it exited with 0; otherwise it runs again after a pause.
void finish_processor(svlogd_state& state, log_directory& directory, int status) {
    // Cleared first, because start_processor refuses to start another one while a pid is recorded.
    directory.processor_pid = 0;
    // A directory that a reopen could not open again has no descriptor to
    // change into: its files stay as the processor left them.
    if (!directory.directory)
        return;
    enter_directory(directory, "change directory, want processor");
    char output_name[ROTATED_NAME_LENGTH + 1];
    char done_name[ROTATED_NAME_LENGTH + 1];
    std::memcpy(output_name, directory.rotated_name, sizeof output_name);
    std::memcpy(done_name, directory.rotated_name, sizeof done_name);
    output_name[ROTATED_NAME_LENGTH - 1] = 't';
    done_name[ROTATED_NAME_LENGTH - 1] = 's';
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The output gets its final name and mode before the rotated file is deleted, so the log
        // exists in at least one file at each moment. The new state replaces the old one last.
        while (rename(output_name, done_name) != 0)
            pause_after("rename processed", directory.name.c_str());
        while (chmod(done_name, CURRENT_CLOSED_MODE) != 0)
            pause_after("set mode of processed", directory.name.c_str());
        if (unlink(directory.rotated_name) != 0)
            report_errno("warning: can't unlink: %s/%s", directory.name.c_str(),
                         directory.rotated_name);
        while (rename("newstate", "state") != 0)
            pause_after("rename state", directory.name.c_str());
        if (state.verbose)
            report_info("info: processed: %s/%s", directory.name.c_str(), done_name);
    } else {
        errno = 0;
        warn_about("processor failed, restart", directory.name.c_str());
        // The partial output is dropped and the rotated file stays, so the next run begins with
        // the full input. If the configuration no longer names a processor, start_processor
        // returns without starting one.
        unlink(output_name);
        sleep(1);
        start_processor(state, directory);
    }
    return_to_start(state);
}

// Waits until the processor has done its work: one that fails runs again.
void wait_for_processor(svlogd_state& state, log_directory& directory) {
    // finish_processor records a new pid when it restarts a failed processor, and the loop then
    // waits for that one as well.
    while (directory.processor_pid) {
        int status = 0;
        if (waitpid_retry(directory.processor_pid, &status, 0) >= 0) {
            finish_processor(state, directory, status);
        } else if (errno == ECHILD) {
            // There is no such child to wait for any more. Forgetting the pid ends a loop that
            // would otherwise never finish.
            directory.processor_pid = 0;
        } else {
            pause_after("wait for processor", directory.name.c_str());
        }
    }
}

void reap_processors(svlogd_state& state) {
    for (;;) {
        int status = 0;
        // One SIGCHLD can stand for several ended children, so reaping goes on until none is left.
        const pid_t pid = reap_child_nohang(&status);
        if (pid <= 0)
            return;
        for (log_directory& directory : state.directories) {
            if (directory.processor_pid == pid)
                finish_processor(state, directory, status);
        }
    }
}

// ---- Opening, rotating and closing. ---------------------------------------

// Opens "current" for appending, in the directory.
void open_current(log_directory& directory) {
    for (;;) {
        directory.current.reset(open(
            "current", O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
        if (directory.current)
            break;
        pause_after("open current", directory.name.c_str());
    }
    // Set explicitly because open applies the umask and does not change the mode of an existing
    // file. It also takes the completeness mark off a file being continued, so that an interrupted
    // writer leaves it recognisably unfinished.
    while (fchmod(directory.current.get(), CURRENT_OPEN_MODE) != 0)
        pause_after("set mode of current", directory.name.c_str());
}

// Closes "current" in order: synced, and marked complete by its mode.
void close_current(log_directory& directory) {
    // EINVAL means that this kind of file cannot be synced, so trying again would never end. The
    // mode changes only after the sync, so that the mark is not set ahead of the data.
    while (fsync(directory.current.get()) != 0 && errno != EINVAL)
        pause_after("fsync current logfile", directory.name.c_str());
    while (fchmod(directory.current.get(), CURRENT_CLOSED_MODE) != 0)
        pause_after("set mode of current", directory.name.c_str());
    directory.current.reset();
}

void schedule_rotation(log_directory& directory) {
    if (directory.rotate_period)
        directory.next_rotation = monotonic_seconds() + directory.rotate_period;
}

void rotate_log_directory(svlogd_state& state, log_directory& directory) {
    if (!directory.directory) {
        directory.rotate_period = 0;
        return;
    }
    // This has to come first: finish_processor still needs the old rotated_name, which is
    // overwritten below.
    wait_for_processor(state, directory);
    enter_directory(directory, "change directory, want rotate");
    make_unused_rotated_name(directory.rotated_name, directory.processor ? 'u' : 's');
    // The time moves on even when an empty "current" is not rotated, as it would otherwise stay in
    // the past. A rotation by size or alarm ahead of time leaves the schedule as it was.
    if (directory.rotate_period && monotonic_seconds() >= directory.next_rotation)
        schedule_rotation(directory);
    if (directory.size > 0) {
        close_current(directory);
        if (state.verbose)
            report_info("info: rename: %s/current %s %u", directory.name.c_str(),
                        directory.rotated_name, directory.size);
        while (rename("current", directory.rotated_name) != 0)
            pause_after("rename current", directory.name.c_str());
        open_current(directory);
        directory.size = 0;
        // Done before the next processor starts, while processor_pid is 0, so that 't' files left
        // behind can be removed.
        remove_oldest_log(state, directory, false);
        start_processor(state, directory);
    }
    return_to_start(state);
}

void close_log_directory(const svlogd_state& state, log_directory& directory) {
    if (!directory.directory)
        return;
    if (state.verbose)
        report_info("info: close: %s", directory.name.c_str());
    if (directory.current)
        close_current(directory);
    directory.directory.reset();
    // Released only after "current" has been closed, because another writer can take the directory
    // from this point on.
    directory.lock.reset();
    // A processor that is still running is not awaited here. With its command forgotten, a failed
    // run is not repeated unless a reopened configuration names a processor again.
    directory.processor.reset();
}

// A number of the configuration, with an optional unit from the table. A
// malformed one is reported and leaves the setting as it was: a mistyped
// line after a hang-up must not end the writer and lose the log.
bool read_config_number(const log_directory& directory, const char* text,
                        const number_suffix* suffixes, std::uint32_t& setting) {
    std::uint64_t value = 0;
    const char* at = text;
    // The loop stops once the value passes 4294967295, so even the later multiplication stays far
    // within 64 bits. A number that is too large is then refused by the leftover digit or by the
    // range test.
    for (; *at >= '0' && *at <= '9' && value <= UINT32_MAX; ++at)
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    if (*at && suffixes) {
        for (const number_suffix* row = suffixes; row->multiplier; ++row) {
            // "4m" as a size gives 4 * 1048576 = 4194304. The unit must be the whole rest of the
            // text, so "4mb" is refused. The counts n and N pass no table and take digits alone.
            if (std::strcmp(at, row->suffix) == 0) {
                value *= row->multiplier;
                at += std::strlen(row->suffix);
                break;
            }
        }
    }
    if (at == text || *at || value > UINT32_MAX) {
        errno = 0;
        report_error("warning: %s/config: invalid number '%s'", directory.name.c_str(), text);
        return false;
    }
    setting = static_cast<std::uint32_t>(value);
    return true;
}

void read_config(svlogd_state& state, log_directory& directory) {
    std::optional<std::string> config = read_file_alloc("config");
    if (!config) {
        // A missing file is not worth a warning; the defaults set by open_log_directory then stay
        // in force.
        if (errno != ENOENT)
            report_errno("warning: %s/config", directory.name.c_str());
        return;
    }
    if (state.verbose)
        report_info("info: read: %s/config", directory.name.c_str());
    std::string_view rest = *config;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        // A last line without a newline is still read: find returns npos, the line takes all that
        // is left, and rest becomes empty.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        const char* value = line.c_str() + 1;
        // A line that begins with any other character, such as '#', is ignored.
        switch (line[0]) {
        case 's': read_config_number(directory, value, SIZE_SUFFIXES, directory.size_max); break;
        case 'n': read_config_number(directory, value, nullptr, directory.n_max); break;
        case 'N': read_config_number(directory, value, nullptr, directory.n_min); break;
        case 't':
            if (read_config_number(directory, value, PERIOD_SUFFIXES, directory.rotate_period))
                schedule_rotation(directory);
            break;
        case '!':
            if (*value)
                directory.processor = value;
            break;
        case '+':
        case '-':
        case 'e':
        case 'E':
            // The first character is stored along with the pattern because decide_matches takes
            // the verdict from it. The order of the lines is kept too, since a later match
            // overrides an earlier one.
            directory.patterns.push_back(line);
            state.one_line_at_a_time = true;
            break;
        }
    }
}

// Takes over "current": one that a writer left unfinished (not marked
// complete) is rotated first, a complete one is appended to.
bool take_over_current(svlogd_state& state, log_directory& directory) {
    struct stat info {};
    if (stat("current", &info) != 0) {
        if (errno != ENOENT) {
            warn_about("can't stat current", directory.name.c_str());
            return false;
        }
    } else if (info.st_size > 0 && !(info.st_mode & S_IXUSR)) {
        make_unused_rotated_name(directory.rotated_name, 'u');
        while (rename("current", directory.rotated_name) != 0)
            pause_after("rename current", directory.name.c_str());
        remove_oldest_log(state, directory, false);
        if (state.verbose)
            report_info("info: new: %s/current", directory.name.c_str());
    } else {
        if (state.verbose)
            report_info("info: append: %s/current", directory.name.c_str());
        const auto existing = static_cast<std::uint64_t>(info.st_size);
        // A file already above the limit counts as exactly full, so the first write rotates it.
        // Without a limit the count is capped at the largest 32-bit value.
        directory.size =
            static_cast<std::uint32_t>(directory.size_max && existing > directory.size_max
                                           ? directory.size_max
                                           : std::min<std::uint64_t>(existing, UINT32_MAX));
    }
    open_current(directory);
    return true;
}

void open_log_directory(svlogd_state& state, log_directory& directory) {
    // After a hang-up this process may still hold the lock. flock treats a second open of the same
    // file as a stranger, so the old descriptor has to go before the new attempt.
    close_log_directory(state, directory);
    unique_fd fd(open(directory.name.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        warn_about("can't open log directory", directory.name.c_str());
        return;
    }
    if (fchdir(fd.get()) != 0) {
        warn_about("can't change directory", directory.name.c_str());
        return;
    }
    unique_fd lock(
        open("lock", O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
    // The lock lives as long as its descriptor stays open, so it also ends with the process. When
    // another writer holds it, this directory is skipped at once instead of waited for.
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        warn_about("can't lock directory", directory.name.c_str());
        return_to_start(state);
        return;
    }
    // Everything goes back to the defaults before the configuration is read, so that a line
    // removed from it loses its effect at the next hang-up.
    directory.size = 0;
    directory.size_max = DEFAULT_SIZE_MAX;
    directory.n_max = DEFAULT_FILE_COUNT;
    directory.n_min = DEFAULT_FILE_COUNT;
    directory.rotate_period = 0;
    directory.match = '+';
    directory.patterns.clear();
    directory.processor.reset();
    read_config(state, directory);
    // The descriptors are handed over only now. After an earlier return the directory stays marked
    // as closed, and the rest of the program passes over it.
    directory.directory = std::move(fd);
    directory.lock = std::move(lock);
    if (!take_over_current(state, directory)) {
        directory.directory.reset();
        directory.lock.reset();
    }
    return_to_start(state);
}

void open_all_directories(svlogd_state& state) {
    // Starts from the time stamps alone, and read_config turns it on again for patterns. Patterns
    // that have been removed thus stop forcing single lines.
    state.one_line_at_a_time = state.timestamps > 0;
    bool any = false;
    for (log_directory& directory : state.directories) {
        open_log_directory(state, directory);
        any = any || directory.directory;
    }
    // One usable directory is enough to go on. This also applies after a hang-up, when the last
    // one may have become unusable.
    if (!any)
        fatal_error("fatal: %s", "no functional log directories");
}

// ---- Writing. -------------------------------------------------------------

// Writes all of text to "current", retrying until it is written: a full disk
// first gives up old files down to n_min.
void write_whole(svlogd_state& state, log_directory& directory, const char* text,
                 std::size_t length) {
    while (length) {
        const ssize_t written = write(directory.current.get(), text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        // Old files are given up only when the configuration allows fewer on a full disk than
        // otherwise. Each round deletes one and tries the write again, until n_min is reached.
        if (written < 0 && errno == ENOSPC && directory.n_min < directory.n_max) {
            enter_directory(directory, "change directory, want remove old logfile");
            const bool deleted = remove_oldest_log(state, directory, true);
            return_to_start(state);
            if (deleted)
                continue;
            // The calls in between may have changed errno, and the message is to name the full
            // disk.
            errno = ENOSPC;
        }
        pause_after("write to current", directory.name.c_str());
    }
}

// Appends text to "current". A file is rotated once it reaches size_max and,
// when the text ends a line, as soon as it is within a line's length of it;
// text beyond size_max goes into the next file, cut after the last newline
// that fits when there is one.
void write_to_current(svlogd_state& state, log_directory& directory, const char* text,
                      std::size_t length) {
    while (length) {
        if (directory.size_max && directory.size >= directory.size_max)
            rotate_log_directory(state, directory);
        std::size_t piece = length;
        // If 100 bytes are left and 300 arrive, the text is cut after the last newline among the
        // first 100, or at 100 when there is none. The loop then rotates and writes the rest.
        if (directory.size_max && piece > directory.size_max - directory.size) {
            piece = directory.size_max - directory.size;
            const void* newline = memrchr(text, '\n', piece);
            if (newline)
                piece = static_cast<const char*>(newline) - text + 1;
        }
        write_whole(state, directory, text, piece);
        directory.size += static_cast<std::uint32_t>(piece);
        text += piece;
        length -= piece;
        // With the defaults this is 1000000 - 1000 = 999000, which leaves room for another full
        // line. When size_max is not above line_max the threshold is 0, and the file is rotated
        // after each piece that ends in a newline.
        const std::uint32_t rotate_at =
            directory.size_max > state.line_max
                ? directory.size_max - static_cast<std::uint32_t>(state.line_max)
                : 0;
        if (directory.size_max && text[-1] == '\n' && directory.size >= rotate_at)
            rotate_log_directory(state, directory);
    }
}

// ---- Reading input. -------------------------------------------------------

void report_signal(const svlogd_state& state, const char* name) {
    if (state.verbose)
        report_info("info: sig%s received", name);
}

void rotate_due_directories(svlogd_state& state, time_t& wait) {
    const time_t now = monotonic_seconds();
    time_t earliest = now + LONGEST_ROTATION_WAIT;
    for (log_directory& directory : state.directories) {
        if (!directory.directory || !directory.rotate_period)
            continue;
        if (now >= directory.next_rotation)
            rotate_log_directory(state, directory);
        // Read after the rotation above, which has moved the time on.
        if (directory.rotate_period && directory.next_rotation < earliest)
            earliest = directory.next_rotation;
    }
    wait = earliest - now;
    // Taking turns with several slow rotations can make the next one overdue already. At least one
    // second is waited, as a time-out of 0 would not sleep at all.
    if (wait < 1)
        wait = 1;
    if (wait > LONGEST_POLL_SECONDS)
        wait = LONGEST_POLL_SECONDS;
}

void act_on_signals(svlogd_state& state) {
    if (child_ended) {
        child_ended = 0;
        report_signal(state, "child");
        reap_processors(state);
    }
    if (rotate_requested) {
        rotate_requested = 0;
        report_signal(state, "alarm");
        for (log_directory& directory : state.directories)
            rotate_log_directory(state, directory);
    }
    // Comes last, so that an alarm taken in the same round still rotates the directories as they
    // were configured before.
    if (reopen_requested) {
        reopen_requested = 0;
        report_signal(state, "hangup");
        open_all_directories(state);
    }
}

void replace_unwanted_bytes(const svlogd_state& state, char* text, std::size_t length) {
    if (!state.replacement)
        return;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\n')
            continue;
        // Bytes above 127 are caught whether char is signed or not: they are either negative and
        // below the blank, or above '~'. A zero byte is caught by the first test and never reaches
        // strchr, which would find it at the end of any set.
        if (c < FIRST_PRINTABLE || c > LAST_PRINTABLE || std::strchr(state.replace_set, c))
            text[i] = *state.replacement;
    }
}

void take_pending_signals(const svlogd_state& state) {
    const timespec no_wait{0, 0};
    int signal_number;
    // With a time limit of zero this collects the signals that are pending because they are
    // blocked, and ends when none is left.
    while ((signal_number = sigtimedwait(&state.handled_signals, nullptr, &no_wait)) > 0)
        note_signal(signal_number);
}

// Reads up to length bytes; 0 at the end of input or once the writer is to
// stop (after the line in hand has ended).
ssize_t read_input(svlogd_state& state, char* buffer, std::size_t length) {
    for (;;) {
        act_on_signals(state);
        if (exit_requested && !state.exit_reported) {
            state.exit_reported = true;
            report_signal(state, "term");
        }
        if (exit_requested) {
            // A stop takes effect only at the end of a line. Until then single bytes are read, so
            // that nothing after the newline is taken out of the input and lost.
            if (state.last_input_ended_line)
                return 0;
            length = 1;
        }
        time_t wait = 0;
        rotate_due_directories(state, wait);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const timespec timeout{wait, 0};
        // ppoll changes the mask and goes to sleep in one step. If the signals were unblocked
        // separately, one could arrive between the test of the flags and the sleep and go
        // unnoticed until the time-out.
        const int ready = ppoll(&input, 1, &timeout, &state.wait_mask);
        // A signal that came with the input stays pending when the poll
        // returns ready; it is taken first, so that the line after a
        // hang-up is written under the new configuration.
        take_pending_signals(state);
        // After a time-out the loop goes round to carry out rotations that are due. After a signal
        // it acts on the flag before it takes any input.
        if (ready <= 0 || rotate_requested || reopen_requested || child_ended)
            continue;
        // The flag belongs to the open file, which other processes may share, so it is set for
        // this one read only. It keeps the read from blocking if the input has been taken by
        // someone else since the poll.
        fcntl(STDIN_FILENO, F_SETFL, state.stdin_flags | O_NONBLOCK);
        const ssize_t count = read(STDIN_FILENO, buffer, length);
        // Saved because the fcntl that follows may change errno.
        const int error = errno;
        fcntl(STDIN_FILENO, F_SETFL, state.stdin_flags);
        if (count < 0) {
            if (error == EAGAIN || error == EINTR)
                continue;
            errno = error;
            report_errno("warning: %s", "can't read standard input");
            return 0;
        }
        if (count > 0) {
            replace_unwanted_bytes(state, buffer, static_cast<std::size_t>(count));
            state.last_input_ended_line = buffer[count - 1] == '\n';
        }
        return count;
    }
}

// ---- Lines. ---------------------------------------------------------------

// The time stamp and its blank, STAMP_ROOM bytes, into destination.
void make_stamp(const svlogd_state& state, char* destination) {
    timeval now{};
    gettimeofday(&now, nullptr);
    char text[64];
    if (state.timestamps == 1) {
        std::snprintf(text, sizeof text, "@%016llx%08x",
                      static_cast<unsigned long long>(tai64_of_unix(now.tv_sec)),
                      static_cast<unsigned>(now.tv_usec * 1000));
    } else {
        tm parts{};
        const time_t seconds = now.tv_sec;
        gmtime_r(&seconds, &parts);
        // The copy below keeps 25 of the 29 characters, so a fraction of .123456000 becomes
        // .12345.
        std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u.%06u000",
                      static_cast<unsigned>(parts.tm_year + 1900),
                      static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_mday),
                      state.timestamps == 2 ? '_' : 'T', static_cast<unsigned>(parts.tm_hour),
                      static_cast<unsigned>(parts.tm_min), static_cast<unsigned>(parts.tm_sec),
                      static_cast<unsigned>(now.tv_usec));
    }
    std::memcpy(destination, text, STAMP_LENGTH);
    destination[STAMP_LENGTH] = ' ';
}

void decide_matches(log_directory& directory, std::string_view line, match_scratch& scratch) {
    // Without a matching pattern a line is written and not copied to standard error. The last
    // match of each kind wins: with "-*" followed by "+err*", only lines that begin with "err" are
    // written.
    directory.match = '+';
    directory.error_copy = 'E';
    for (const std::string& pattern : directory.patterns) {
        if (!pattern_matches(std::string_view(pattern).substr(1), line, scratch))
            continue;
        if (pattern[0] == '+' || pattern[0] == '-')
            directory.match = pattern[0];
        else
            directory.error_copy = pattern[0];
    }
}

// Hands text (which starts with its time stamp when stamped) to every
// directory that takes it; a first piece decides what the rest of its line
// does.
void handle_piece(svlogd_state& state, const char* text, std::size_t length, std::size_t stamp,
                  bool first_piece) {
    // Patterns see the line without its stamp and its newline, while the text passed on keeps
    // both.
    std::string_view line(text + stamp, length - stamp);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    for (log_directory& directory : state.directories) {
        if (!directory.directory)
            continue;
        // Only the first piece is matched. The later ones follow its verdict, so a long line is
        // written or dropped as a whole.
        if (first_piece)
            decide_matches(directory, line, state.scratch);
        if (directory.error_copy == 'e')
            write_all(STDERR_FILENO, text, length);
        if (directory.match == '+')
            write_to_current(state, directory, text, length);
    }
}

struct input_buffer {
    std::vector<char> bytes;
    std::size_t filled = 0; // after the stamp room
    // The room for the stamp lies directly in front of the text, so a stamp can be added without
    // moving the line.
    char* data() { return bytes.data() + STAMP_ROOM; }
};

// The length of what is to be handled now (through a newline), or 0 when
// the buffer holds no line end.
std::size_t find_line_end(const svlogd_state& state, const char* data, std::size_t filled) {
    // When nothing needs single lines the last newline is searched for, and one write can cover
    // many lines. Otherwise the first newline bounds the piece.
    const void* end =
        state.one_line_at_a_time ? std::memchr(data, '\n', filled) : memrchr(data, '\n', filled);
    return end ? static_cast<const char*>(end) - data + 1 : 0;
}

void run_lines(svlogd_state& state) {
    input_buffer input;
    input.bytes.resize(STAMP_ROOM + state.line_max);
    bool inside_long_line = false;
    for (;;) {
        std::size_t length = find_line_end(state, input.data(), input.filled);
        if (!length) {
            const std::size_t room = state.line_max - input.filled;
            // With a line_max of 1000, reading goes on while at most 872 bytes are held without a
            // newline. At 873 only 127 are free, and the text is passed on as a piece of a longer
            // line.
            if (!state.input_ended && room > SMALLEST_READ_ROOM) {
                const ssize_t count = read_input(state, input.data() + input.filled, room);
                if (count <= 0)
                    state.input_ended = true;
                else
                    input.filled += static_cast<std::size_t>(count);
                continue;
            }
            length = input.filled;
        }
        // The buffer can be empty here only at the end of input, because otherwise an empty buffer
        // has room enough and is read into.
        if (!length) {
            // The end of input ends a line that was cut into pieces.
            if (inside_long_line)
                handle_piece(state, "\n", 1, 0, false);
            break;
        }
        const bool first_piece = !inside_long_line;
        std::size_t stamp = 0;
        if (first_piece && state.timestamps) {
            make_stamp(state, input.data() - STAMP_ROOM);
            stamp = STAMP_ROOM;
        }
        handle_piece(state, input.data() - stamp, length + stamp, stamp, first_piece);
        // A last line without a newline also sets this, so the end of input completes it like any
        // other cut line.
        inside_long_line = input.data()[length - 1] != '\n';
        input.filled -= length;
        // What follows the handled part moves to the front. The two ranges may overlap, which
        // memmove allows and memcpy does not.
        std::memmove(input.data(), input.data() + length, input.filled);
    }
}

// ---- Start-up. ------------------------------------------------------------

void install_signal_handlers(svlogd_state& state) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGTERM, SIGALRM, SIGHUP, SIGCHLD})
        sigaddset(&blocked, number);
    state.handled_signals = blocked;
    // The signals are blocked before the handlers are installed, so a handler first runs inside
    // the poll. The previous mask arrives in wait_mask and loses the four signals below.
    sigprocmask(SIG_BLOCK, &blocked, &state.wait_mask);
    for (int number : {SIGTERM, SIGALRM, SIGHUP, SIGCHLD})
        sigdelset(&state.wait_mask, number);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_signal;
    for (int number : {SIGTERM, SIGALRM, SIGHUP, SIGCHLD})
        sigaction(number, &action, nullptr);
}

void read_options(svlogd_state& state, char** argv) {
    const char* replacement = nullptr;
    const char* replace_set = nullptr;
    const char* line_length = nullptr;
    const char* buffer_size = nullptr;
    int timestamps = 0;
    int verbose = 0;
    const unsigned options = parse_options(argv, SVLOGD_OPTIONS, &replacement, &replace_set,
                                           &line_length, &buffer_size, &timestamps, &verbose);
    if (options & OPT_REPLACEMENT) {
        if (!replacement[0] || replacement[1])
            show_usage_and_exit();
        state.replacement = replacement[0];
    }
    if (options & OPT_REPLACE_SET) {
        state.replace_set = replace_set;
        // -R alone also turns on the replacement of unprintable bytes, with '_' standing in for
        // them.
        if (!state.replacement)
            state.replacement = '_';
    }
    if (options & OPT_LINE_LENGTH) {
        std::uint32_t value = text_to_u32_or_die(line_length, 0, LARGEST_LINE_OPTION);
        // 0 stands for 998, and 1 to 255 are raised to 256. An empty buffer thus has more than
        // SMALLEST_READ_ROOM free, without which run_lines would never read.
        if (value == 0)
            value = LARGEST_LINE_OPTION;
        state.line_max = value < SMALLEST_LINE_MAX ? SMALLEST_LINE_MAX : value;
    }
    state.timestamps = static_cast<unsigned>(timestamps);
    state.verbose = static_cast<unsigned>(verbose);
    if (!argv[optind])
        show_usage_and_exit();
}

} // namespace

int svlogd_entry(int, char** argv) {
    svlogd_state state;
    read_options(state, argv);
    for (char** name = argv + optind; *name; ++name) {
        state.directories.emplace_back();
        state.directories.back().name = *name;
    }
    state.start_directory.reset(open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!state.start_directory)
        fatal_errno("fatal: can't %s", "open current directory");
    state.stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
    // If the flags cannot be read, 0 is what gets restored after each read.
    if (state.stdin_flags < 0)
        state.stdin_flags = 0;
    // Comes before the directories are opened: from here on a TERM or a hang-up stays pending
    // instead of ending the process in the middle of the set-up.
    install_signal_handlers(state);
    open_all_directories(state);
    run_lines(state);
    for (log_directory& directory : state.directories) {
        // The processor is awaited while the directory is still open, because finish_processor
        // needs its descriptor, and a restart needs the command that closing forgets.
        wait_for_processor(state, directory);
        close_log_directory(state, directory);
    }
    return EXIT_SUCCESS;
}
