// acpid: wait for power-button, lid and similar events from the input
// devices (or from a text event file), and run the action each one maps to.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"

// Loads two tables, one that turns an event into a description and one that turns a description
// into an action, then polls the open event sources. An input device record is looked up by type,
// code and value, a text line by its wording, and both ways end in run_action with the map entry
// that matched. The tables and sources live in one acpid_state, and both tables are complete
// before the first event is read. Actions are run by relative path, so the loop depends on the
// earlier change to the config directory.
KORVANE_COMMAND("acpid", acpid_entry, sbin, drop,
                "[-df] [-c CONFDIR] [-l LOGFILE] [-a ACTIONFILE] [-M MAPFILE] [-e PROC_EVENT_FILE] "
                "[-p PIDFILE]\n"
                "\n"
                "Listen to ACPI events and spawn specific helpers on event arrival\n"
                "\t-d\tLog to stderr, not log file (implies -f)\n"
                "\t-f\tRun in foreground\n"
                "\t-c DIR\tConfig directory [/etc/acpi]\n"
                "\t-e FILE\tRead text events from FILE, not /dev/input/eventN\n"
                "\t-l FILE\tLog file [/var/log/acpid.log]\n"
                "\t-p FILE\tPid file [/var/run/acpid.pid]\n"
                "\t-a FILE\tAction file [/etc/acpid.conf]\n"
                "\t-M FILE\tMap file [/etc/acpi.map]\n"
                "\n"
                "Accept and ignore compatibility options -g -m -s -S -v");

namespace {

// What follows the NUL is not option letters but rules between them, such as -d bringing in -f.
constexpr const char* OPTIONS = "^c:de:fl:a:M:p:g:m:s:S:v\0df:e--e";
enum : std::uint32_t {
    OPT_DEBUG = option_bit(OPTIONS, 'd'),
    OPT_EVENT_FILE = option_bit(OPTIONS, 'e'),
    OPT_FOREGROUND = option_bit(OPTIONS, 'f'),
};

// One row of the map. An input device record is matched on type, code and value, a text line on
// description, and description then selects the action.
struct acpi_event_map {
    std::string event_type_name;
    std::uint16_t type;
    std::string code_name;
    std::uint16_t code;
    int value;
    std::string description;
};

// event_text may be any fragment of a map description, so "PWRF" is enough to catch "button/power
// PWRF 00000080". action is a path below the config directory.
struct acpi_action {
    std::string event_text;
    std::string action;
};

constexpr std::uint16_t EVENT_KEY = 0x01;
constexpr std::uint16_t EVENT_SWITCH = 0x05;
constexpr std::uint16_t KEY_POWER_CODE = 116;
constexpr std::uint16_t SWITCH_LID_CODE = 0;

// A text event line ends in a space and an eight-digit count, which names
// no event: the rest is matched.
constexpr std::size_t TEXT_EVENT_TAIL = 9;
constexpr std::size_t TEXT_LINE_MOST = 4096;

struct event_source {
    unique_fd fd;
    bool text;
    // Start of a line whose newline has not arrived yet; stays empty for an input device.
    std::string pending;
};

struct acpid_state {
    std::vector<acpi_event_map> map;
    std::vector<acpi_action> actions;
    std::vector<event_source> sources;
};

// Lookups stop at the first match, so row order counts: both power rows have the same type, code
// and value, and an input device event takes the PWRF one. Only a text line can tell them apart.
void use_built_in_tables(acpid_state& state) {
    state.map = {
        {"EV_KEY", EVENT_KEY, "KEY_POWER", KEY_POWER_CODE, 1, "button/power PWRF 00000080"},
        {"EV_KEY", EVENT_KEY, "KEY_POWER", KEY_POWER_CODE, 1, "button/power PWRB 00000080"},
        {"EV_SW", EVENT_SWITCH, "SW_LID", SWITCH_LID_CODE, 1, "button/lid LID0 00000080"},
    };
    state.actions = {{"PWRF", "PWRF/00000080"}, {"LID0", "LID/00000080"}};
}

std::unique_ptr<config_tokenizer> open_table(const char* path) {
    return config_tokenizer_open_with(path, open_stream_read);
}

void read_action_file(acpid_state& state, const char* path) {
    auto tokenizer = open_table(path);
    if (!tokenizer)
        return;
    // Cleared only once the file is open: without a file the built-in rows stay, while a file that
    // opens replaces them all, even if it holds no rows.
    state.actions.clear();
    char* fields[2];
    while (config_tokenizer_read(tokenizer.get(), fields, config_token_counts(2, 2) | CONFIG_NORMAL,
                                 "# \t"))
        state.actions.push_back({fields[0], fields[1]});
}

void read_map_file(acpid_state& state, const char* path) {
    auto tokenizer = open_table(path);
    if (!tokenizer)
        return;
    state.map.clear();
    char* fields[6];
    while (config_tokenizer_read(tokenizer.get(), fields, config_token_counts(6, 6) | CONFIG_NORMAL,
                                 "# \t")) {
        // The type is read in base 16, and both limits of 0xffff keep the casts to 16 bits from
        // losing anything. A malformed number ends the program instead of skipping the row.
        state.map.push_back(
            {fields[0],
             static_cast<std::uint16_t>(text_to_u32_or_die(fields[1], 0, 0xffff, nullptr, 16)),
             fields[2], static_cast<std::uint16_t>(text_to_u32_or_die(fields[3], 0, 0xffff)),
             text_to_nonnegative_int_or_die(fields[4]), fields[5]});
    }
}

// A text event file, when given, is the only source. Otherwise event0, event1 and so on are opened
// until one fails: with 0, 1 and 3 present, two are used. Failing at event0 is fatal, since there
// would be nothing to wait for.
void open_sources(acpid_state& state, const char* event_file) {
    if (event_file) {
        state.sources.push_back({open_path_nonblocking_or_die(event_file), true, {}});
        return;
    }
    constexpr const char* DEVICE_PREFIX = "/dev/input/event";
    for (unsigned number = 0;; ++number) {
        const std::string path = DEVICE_PREFIX + std::to_string(number);
        // Non-blocking, so that a read which finds no record returns EAGAIN instead of stalling
        // the other sources.
        unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK));
        if (!fd) {
            if (number == 0)
                fatal_errno("can't open '%s'", path.c_str());
            return;
        }
        state.sources.push_back({std::move(fd), false, {}});
    }
}

// The first action whose text occurs in the description wins; with no such action the description
// itself is the file name. For "button/lid LID0 00000080" the built-in action gives LID/00000080,
// found under the config directory: a directory is handed to run-parts, anything else is executed
// itself. A name that can't be found is reported and the event dropped.
void run_action(const acpid_state& state, const acpi_event_map& event) {
    const std::string* name = &event.description;
    for (const acpi_action& action : state.actions) {
        if (event.description.find(action.event_text) != std::string::npos) {
            name = &action.action;
            break;
        }
    }
    report_info_text(name->c_str());
    struct stat status;
    if (stat(name->c_str(), &status) != 0) {
        report_errno("%s", name->c_str());
        return;
    }
    std::string path = "./" + *name;
    char run_parts[] = "run-parts";
    char* directory_argv[] = {run_parts, path.data(), nullptr};
    char* file_argv[] = {path.data(), nullptr};
    launch_program(S_ISDIR(status.st_mode) ? directory_argv : file_argv);
}

const acpi_event_map* find_text_event(const acpid_state& state, std::string_view line) {
    // Something must remain after the tail is cut, because an empty text is a prefix of every
    // description and would match the first row.
    if (line.size() <= TEXT_EVENT_TAIL)
        return nullptr;
    line.remove_suffix(TEXT_EVENT_TAIL);
    for (const acpi_event_map& event : state.map) {
        // "button/lid LID0 00000080 00000003" has lost its last nine characters here and equals
        // the whole description. A shorter line matches too if the description begins with it.
        if (std::string_view(event.description).starts_with(line))
            return &event;
    }
    return nullptr;
}

const acpi_event_map* find_input_event(const acpid_state& state, const input_event& input) {
    // For a key, 0 is release, 1 press and 2 autorepeat; dropping the repeats keeps a held button
    // from running its action again and again.
    if (input.value > 1)
        return nullptr;
    for (const acpi_event_map& event : state.map) {
        if (event.type == input.type && event.code == input.code && event.value == input.value)
            return &event;
    }
    return nullptr;
}

// Handles what one source has to give; false when it has ended.
bool read_text_events(acpid_state& state, event_source& source) {
    char buffer[512];
    const ssize_t count = read(source.fd.get(), buffer, sizeof buffer);
    if (count < 0)
        return errno == EAGAIN || errno == EINTR;
    // The last line of the source may lack its newline.
    const bool ended = count == 0;
    source.pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t end;
    // Each turn takes one line off the front of pending. Without a newline the text waits for more
    // input, unless it has reached TEXT_LINE_MOST, which bounds memory, or the source has ended.
    while ((end = source.pending.find('\n')) != std::string::npos ||
           source.pending.size() >= TEXT_LINE_MOST || (ended && !source.pending.empty())) {
        const std::size_t length = end == std::string::npos ? source.pending.size() : end;
        if (const acpi_event_map* event = find_text_event(state, {source.pending.data(), length}))
            run_action(state, *event);
        // The extra one drops the newline, which a line cut by size or by the end of the source
        // does not have.
        source.pending.erase(0, end == std::string::npos ? length : length + 1);
    }
    return !ended;
}

bool read_input_events(acpid_state& state, event_source& source) {
    input_event input;
    const ssize_t count = read(source.fd.get(), &input, sizeof input);
    if (count < 0)
        return errno == EAGAIN || errno == EINTR;
    // Only a whole record is looked up; a shorter read leaves input partly unset.
    if (count == static_cast<ssize_t>(sizeof input)) {
        if (const acpi_event_map* event = find_input_event(state, input))
            run_action(state, *event);
    }
    return true;
}

// Waits for events until no source is left or polling fails.
void serve_events(acpid_state& state) {
    // Rebuilt on every turn so that waits[i] belongs to sources[i], even after a source was
    // removed.
    std::vector<pollfd> waits;
    while (!state.sources.empty()) {
        waits.clear();
        for (const event_source& source : state.sources)
            waits.push_back({source.fd.get(), POLLIN, 0});
        if (poll(waits.data(), waits.size(), -1) <= 0)
            return;
        // Goes backwards because erasing source i shifts only those after it, which have already
        // been handled; the lower indexes still agree with waits.
        for (std::size_t i = waits.size(); i-- > 0;) {
            const short events = waits[i].revents;
            event_source& source = state.sources[i];
            bool alive = true;
            // A text source that hangs up may still hold its last line.
            if ((events & POLLIN) || (source.text && (events & POLLHUP)))
                alive = source.text ? read_text_events(state, source)
                                    : read_input_events(state, source);
            else if (events & (POLLERR | POLLHUP | POLLNVAL))
                alive = false;
            if (!alive)
                state.sources.erase(state.sources.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void log_to_file(const char* path) {
    // Closed on return, while the copies on stdout and stderr keep the file open. Messages to
    // stderr thus land in the log, and in syslog as well.
    const unique_fd log = open_path_mode_or_die(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
    dup2_or_die(log.get(), STDOUT_FILENO);
    dup2_or_die(log.get(), STDERR_FILENO);
    openlog(current_applet_name, LOG_PID, LOG_DAEMON);
    message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
}

// Children are reaped by the system, but keep the default disposition,
// which is what a program that waits for its own children needs.
void reap_children_automatically() {
    struct sigaction action {};
    // SIG_IGN would also avoid zombies, but an ignored signal stays ignored across exec and would
    // reach the launched programs.
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
}

} // namespace

int acpid_entry(int, char** argv) {
    const char* directory = "/etc/acpi";
    const char* event_file = nullptr;
    const char* log_file = "/var/log/acpid.log";
    const char* action_file = "/etc/acpid.conf";
    const char* map_file = "/etc/acpi.map";
    const char* pid_file = "/var/run/acpid.pid";
    const char* ignored = nullptr;
    // The pointers are filled in the order of the letters that take a value: c, e, l, a, M and p,
    // then the four compatibility options, whose values all go to ignored.
    const std::uint32_t bits =
        parse_options(argv, OPTIONS, &directory, &event_file, &log_file, &action_file, &map_file,
                      &pid_file, &ignored, &ignored, &ignored, &ignored);
    if (!(bits & OPT_FOREGROUND))
        become_daemon(DAEMON_CLOSE_EXTRA_FDS);
    if (!(bits & OPT_DEBUG))
        log_to_file(log_file);

    acpid_state state;
    use_built_in_tables(state);
    read_action_file(state, action_file);
    read_map_file(state, map_file);
    // Comes after the two tables are read, so relative -a and -M paths are not looked up in the
    // config directory, and before any action runs, since run_action depends on it.
    chdir_or_die(directory);
    reap_children_automatically();
    open_sources(state, bits & OPT_EVENT_FILE ? event_file : nullptr);
    // Written only after the sources are open, so a failure to open them leaves no new pid file
    // behind.
    write_pid_to_path(pid_file);

    serve_events(state);
    if (pidfile_written)
        unlink(pid_file);
    return EXIT_SUCCESS;
}
