// sv, svc, svok: show and change the state of supervised services through
// their "supervise" directories, and tell whether a supervisor runs.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "system/supervision/service_status.h"

// Commands act on a service by changing into its directory and using the files in "supervise":
// command bytes are written to "control" and the state is read back from "status". sv_entry and
// svc_entry both end in run_sv_command, which turns a word into a command_plan, sends its bytes to
// the services in turn and, for a waiting command, passes the services it reached to
// wait_for_services. One sv_state carries the current service, the last record and the failure
// count through these steps. Helpers use relative names, so they work only between enter_service
// and leave_service. svok_entry shares none of this and just probes "supervise/ok".
KORVANE_COMMAND("sv", sv_entry, usr_bin, drop,
                "[-v] [-w SEC] CMD SERVICE_DIR...\n"
                "\n"
                "Control services monitored by runsv supervisor.\n"
                "Commands (only first character is enough):\n"
                "\n"
                "status: query service status\n"
                "up: if service isn't running, start it. If service stops, restart it\n"
                "once: like 'up', but if service stops, don't restart it\n"
                "down: send TERM and CONT signals. If ./run exits, start ./finish\n"
                "\tif it exists. After it stops, don't restart service\n"
                "exit: send TERM and CONT signals to service and log service. If they exit,\n"
                "\trunsv exits too\n"
                "pause, cont, hup, alarm, interrupt, quit, 1, 2, term, kill: send\n"
                "STOP, CONT, HUP, ALRM, INT, QUIT, USR1, USR2, TERM, KILL signal to service\n"
                "start, stop, restart, shutdown, reload, try-restart, check, force-reload,\n"
                "force-restart, force-shutdown, force-stop: the same, waiting until\n"
                "the command has taken effect; the force commands send KILL on time-out\n"
                "\n"
                "\t-v\tWait for the commands that do not wait by default\n"
                "\t-w SEC\tWait at most SEC seconds (default 7, or $SVWAIT)\n"
                "\n"
                "SERVICE_DIR is looked up in $SVDIR (default /var/service) unless it begins\n"
                "with . or / or ends with /");

KORVANE_COMMAND("svc", svc_entry, usr_bin, drop,
                "[-udopchaitkx] SERVICE_DIR...\n"
                "\n"
                "Control services monitored by runsv supervisor\n"
                "\n"
                "\t-u\tIf service is not running, start it; restart if it stops\n"
                "\t-d\tIf service is running, send TERM+CONT signals; do not restart it\n"
                "\t-o\tOnce: if service is not running, start it; do not restart it\n"
                "\t-pchaitk\tSend STOP, CONT, HUP, ALRM, INT, TERM, KILL signal to service\n"
                "\t-x\tExit: runsv will exit as soon as the service is down");

KORVANE_COMMAND("svok", svok_entry, usr_bin, drop,
                "SERVICE_DIR\n"
                "\n"
                "Check whether runsv supervisor is running.\n"
                "Exit code is 0 if it does, 100 if it does not,\n"
                "111 (with error message) if SERVICE_DIR does not exist.\n"
                "SERVICE_DIR is looked up in /var/service unless it begins\n"
                "with . or / or ends with /");

namespace {

// Exit codes for fatal errors. A failure count is capped at MAX_FAILURES, 99, so it cannot be
// mistaken for 100 or 151.
constexpr std::uint8_t SV_FATAL_CODE = 100;
constexpr std::uint8_t SV_LOST_DIRECTORY_CODE = 151;
constexpr std::uint8_t SVOK_FATAL_CODE = 111;
// An answer and not an error: svok_entry returns it, while 111 goes into fatal_exit_code.
constexpr int SVOK_NOT_RUNNING = 100;
constexpr int MAX_FAILURES = 99;
constexpr int DEFAULT_WAIT_SECONDS = 7;
// The pause between two rounds over the waiting services, 0.42 seconds. The clock is read once a
// round, so a time-out can be noticed a pause late.
constexpr useconds_t WAIT_STEP_US = 420000;
constexpr const char* DEFAULT_SERVICE_DIRECTORY = "/var/service";

constexpr const char* SV_OPTIONS = "^w:+v\0vv";

enum : unsigned { OPT_WAIT = option_bit(SV_OPTIONS, 'w') };

// Bits that can be combined in a kind. COMMAND_KILLS matters only together with COMMAND_WAITS,
// because report_timeout is where it is tested.
enum : std::uint8_t {
    COMMAND_WAITS = 1 << 0,
    COMMAND_KILLS = 1 << 1,
    COMMAND_STATUS = 1 << 2,
};

// The bytes of the check command: never sent.
constexpr char CHECK_BYTE = 'C';

// The bytes serve twice: they are written to the control file in one go, and check_service_command
// then tests them one by one. "tcu" sends three bytes and is finished when the conditions of all
// three hold.
struct command_plan {
    std::string_view bytes;
    std::uint8_t kind;
};

struct named_command {
    const char* word;
    command_plan plan;
};

// These words must match in full and are looked up before single characters. Otherwise "start" and
// "stop" would be taken for status by their 's', and "check" for cont by its 'c'.
constexpr named_command NAMED_COMMANDS[] = {
    {"status", {"s", COMMAND_STATUS}},
    {"start", {"u", COMMAND_WAITS}},
    {"stop", {"d", COMMAND_WAITS}},
    {"restart", {"tcu", COMMAND_WAITS}},
    {"shutdown", {"x", COMMAND_WAITS}},
    {"reload", {"h", COMMAND_WAITS}},
    {"try-restart", {"tc", COMMAND_WAITS}},
    {"check", {"C", COMMAND_WAITS}},
    {"force-reload", {"tc", COMMAND_WAITS | COMMAND_KILLS}},
    {"force-restart", {"tcu", COMMAND_WAITS | COMMAND_KILLS}},
    {"force-shutdown", {"x", COMMAND_WAITS | COMMAND_KILLS}},
    {"force-stop", {"d", COMMAND_WAITS | COMMAND_KILLS}},
};

// The words that only their first character names.
constexpr struct {
    // The capitals give the plans of the force words: 'D' is force-stop, 'T' is force-reload, and
    // 'E' and 'X' are force-shutdown.
    char first;
    command_plan plan;
} FIRST_CHARACTER_COMMANDS[] = {
    {'s', {"s", COMMAND_STATUS}},
    {'e', {"x", 0}},
    {'x', {"x", 0}},
    {'T', {"tc", COMMAND_WAITS | COMMAND_KILLS}},
    {'E', {"x", COMMAND_WAITS | COMMAND_KILLS}},
    {'X', {"x", COMMAND_WAITS | COMMAND_KILLS}},
    {'D', {"d", COMMAND_WAITS | COMMAND_KILLS}},
};

// Characters that are their own command byte. plan_of_word returns a one-byte view into this
// constant, which stays valid as long as the program runs.
constexpr std::string_view SIGNAL_COMMAND_BYTES = "udopchaiq12tk";

// A moment as TAI64 seconds and nanoseconds.
struct tai_moment {
    // The defaulted comparison follows the order of declaration, so the seconds must stay in front
    // of the nanoseconds.
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    auto operator<=>(const tai_moment&) const = default;
};

// status is overwritten by each successful read, also by that of a log service or of the next
// service in a round. It must be read again before it is judged for another service.
struct sv_state {
    std::string command_bytes;
    std::uint8_t kind = 0;
    unsigned wait_seconds = DEFAULT_WAIT_SECONDS;
    const char* service_directory = DEFAULT_SERVICE_DIRECTORY;
    const char* service = nullptr;
    bool showing_log = false;
    int failures = 0;
    // start is fixed before the first byte is sent, while current moves on after each pause.
    // Printed ages are measured against current, and the time-out is the distance between the two.
    tai_moment start{};
    tai_moment current{};
    service_status_record status{};
    unique_fd start_directory;
};

// The real-time clock is needed because these moments are compared with the labels of status
// records, which are based on Unix time too.
tai_moment now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return {tai64_of_unix(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

tai_moment status_moment(const service_status_record& record) {
    return {record.tai_seconds.get(), record.nanoseconds.get()};
}

// ---- Messages, on standard output. ----------------------------------------

enum message_kind { MESSAGE_WARNING, MESSAGE_FAIL, MESSAGE_OK };

// The text of errno is added when it is not zero, so a caller whose message has no system error
// behind it must clear errno first. Warnings and failures both raise the count that becomes the
// exit code.
void print_message(sv_state& state, message_kind kind, const char* text) {
    static constexpr const char* PREFIXES[] = {"warning: ", "fail: ", "ok: "};
    // Saved before printing, because printf may change errno.
    const int error = errno;
    std::printf("%s%s%s: %s", PREFIXES[kind], state.service, state.showing_log ? "/log" : "", text);
    if (error)
        std::printf(": %s", std::strerror(error));
    std::putchar('\n');
    if (kind != MESSAGE_OK)
        ++state.failures;
}

void report_not_running(sv_state& state) {
    errno = 0;
    // For an exit command a missing supervisor is the wanted result, so it is reported as ok and
    // does not raise the failure count.
    print_message(state, state.command_bytes[0] == 'x' ? MESSAGE_OK : MESSAGE_FAIL,
                  "runsv not running");
}

// ---- Reading and printing the status. -------------------------------------

// 1 with the record read, 0 when no supervisor runs (reported), -1 after a
// warning.
int read_service_status(sv_state& state) {
    unique_fd ok(open("supervise/ok", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!ok) {
        // Opening a FIFO for writing without blocking fails with ENXIO while no process has it
        // open for reading. Here that means that no supervisor holds its end.
        if (errno == ENXIO) {
            report_not_running(state);
            return 0;
        }
        print_message(state, MESSAGE_WARNING, "can't open supervise/ok");
        return -1;
    }
    ok.reset();
    unique_fd status(open("supervise/status", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!status) {
        print_message(state, MESSAGE_WARNING, "can't open supervise/status");
        return -1;
    }
    const ssize_t length = read_all(status.get(), &state.status, sizeof state.status);
    if (length < 0) {
        print_message(state, MESSAGE_WARNING, "can't read supervise/status");
        return -1;
    }
    char extra;
    // The file must hold exactly 20 bytes. A shorter one fails the length test, and with 21 bytes
    // the extra read returns 1 instead of 0. errno is cleared because a wrong length is not a
    // system error.
    if (length != sizeof state.status || read(status.get(), &extra, 1) != 0) {
        errno = 0;
        print_message(state, MESSAGE_WARNING, "can't read supervise/status: bad format");
        return -1;
    }
    return 1;
}

// The status line of the record last read; 2 when nothing runs, 1 when a
// process runs, 0 when it could not be told whether the service is normally
// up.
int print_service_status(sv_state& state, const char* name) {
    static constexpr const char* STATE_WORDS[] = {"down: ", "run: ", "finish: "};
    struct stat info {};
    bool normally_up = false;
    // The mere presence of a file named "down" makes the service normally down. Only ENOENT proves
    // that it is absent; after another error neither answer would be sure.
    if (stat("down", &info) != 0) {
        if (errno != ENOENT) {
            report_errno("warning: can't stat %s/down", name);
            return 0;
        }
        normally_up = true;
    }
    const service_status_record& record = state.status;
    // A state beyond the known ones is shown as down, which keeps the index inside STATE_WORDS.
    const std::uint8_t run_state =
        record.state <= SERVICE_FINISH ? record.state : std::uint8_t{SERVICE_DOWN};
    std::printf("%s%s: ", STATE_WORDS[run_state], name);
    const std::uint32_t pid = status_record_pid(record);
    if (run_state != SERVICE_DOWN)
        std::printf("(pid %d) ", static_cast<int>(pid));
    // The subtraction is signed because the label can be later than current, for instance after
    // the clock was set back. Such a negative age is printed as 0s.
    const std::int64_t age = static_cast<std::int64_t>(state.current.seconds) -
                             static_cast<std::int64_t>(record.tai_seconds.get());
    std::printf("%us", age > 0 ? static_cast<unsigned>(age) : 0u);
    // Only what departs from the plain state is added. A service without a process gets "normally
    // up" or "want up", and a running one gets "normally down" or "want down".
    if (pid == 0) {
        if (normally_up)
            std::printf(", normally up");
        if (record.want == WANT_UP_BYTE)
            std::printf(", want up");
        return 2;
    }
    if (!normally_up)
        std::printf(", normally down");
    if (record.paused)
        std::printf(", paused");
    if (record.want == WANT_DOWN_BYTE)
        std::printf(", want down");
    if (record.got_term)
        std::printf(", got TERM");
    return 1;
}

void show_service(sv_state& state) {
    if (read_service_status(state) != 1)
        return;
    print_service_status(state, state.service);
    // From here on print_message adds "/log" to the service name. The flag is cleared again at the
    // end, so that the next service is named plainly.
    state.showing_log = true;
    if (chdir("log") != 0) {
        // A service without a "log" directory is an ordinary case and adds nothing to the line.
        if (errno != ENOENT) {
            std::printf("; ");
            print_message(state, MESSAGE_FAIL, "can't change directory");
        }
    } else {
        std::printf("; ");
        if (read_service_status(state) == 1)
            print_service_status(state, "log");
    }
    std::putchar('\n');
    state.showing_log = false;
}

// ---- Sending. -------------------------------------------------------------

// 1 when sent, 0 when nothing had to be sent, -1 after a message.
int send_service_command(sv_state& state, const char* bytes) {
    if (read_service_status(state) != 1)
        return -1;
    // Nothing is sent when the supervisor already wants this state, except that 'd' is repeated
    // while no TERM has been noted. Only the first byte is compared: "tcu" starts with 't', which
    // is never a wanted state, so it is sent each time.
    if (bytes[0] == static_cast<char>(state.status.want) &&
        (bytes[0] != 'd' || state.status.got_term))
        return 0;
    unique_fd control(open("supervise/control", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!control) {
        if (errno == ENXIO)
            report_not_running(state);
        else
            print_message(state, MESSAGE_WARNING, "can't open supervise/control");
        return -1;
    }
    const std::size_t length = std::strlen(bytes);
    // A short write counts as a failure too, since the supervisor would see only some of the
    // bytes.
    if (write(control.get(), bytes, length) != static_cast<ssize_t>(length)) {
        print_message(state, MESSAGE_WARNING, "can't write to supervise/control");
        return -1;
    }
    return 1;
}

// ---- Waiting. -------------------------------------------------------------

// Whether "./check" (when there is one) passes: it must exit with 0.
bool run_service_check(const sv_state& state) {
    struct stat info {};
    if (stat("check", &info) != 0) {
        // Without a check script there is nothing to fail, so the service passes.
        if (errno == ENOENT)
            return true;
        report_errno("warning: can't stat %s/check", state.service);
        return false;
    }
    // The relative path relies on enter_service having made the service's directory the working
    // directory.
    char path[] = "./check";
    char* argv[] = {path, nullptr};
    const pid_t pid = launch_program(argv);
    if (pid < 0) {
        report_errno("warning: can't %s child %s/check", "run", state.service);
        return false;
    }
    const int result = wait_exit_code(pid);
    if (result < 0) {
        report_errno("warning: can't %s child %s/check", "wait for", state.service);
        return false;
    }
    return result == 0;
}

// Whether one command byte has taken effect, with the status last read.
bool byte_satisfied(sv_state& state, char byte) {
    const service_status_record& record = state.status;
    const bool running = status_record_pid(record) != 0;
    // A label no older than the start tells a state reached after the command from one that was
    // already there before it.
    const bool changed_since_start = status_moment(record) >= state.start;
    switch (byte) {
    case 'u': return running && record.state == SERVICE_RUN && run_service_check(state);
    case 'd': return !running;
    case 'o': return running || changed_since_start;
    // Without a process there is nothing to pause or continue, so 'p' and 'c' then count as done.
    case 'p': return !running || record.paused;
    case 'c': return !running || !record.paused;
    case 't':
    case 'k': return changed_since_start && !record.got_term && run_service_check(state);
    // An exit is complete only when the supervisor itself is gone. A record that can still be read
    // proves the opposite; check_service_command recognises the end by the failed open.
    case 'x': return false;
    case CHECK_BYTE: return run_service_check(state);
    // Bytes such as 'h' leave no trace in the record, so "reload" counts as done at the first
    // look.
    default: return true;
    }
}

// 1 when every byte has taken effect (reported), 0 when not yet, -1 when it
// never will.
int check_service_command(sv_state& state) {
    const int read = read_service_status(state);
    if (read < 0)
        return -1;
    // With no supervisor left an exit command has succeeded, while the other commands can no
    // longer take effect. read_service_status has printed the line already.
    if (read == 0)
        return state.command_bytes[0] == 'x' ? 1 : -1;
    for (const char byte : state.command_bytes) {
        if (!byte_satisfied(state, byte))
            return 0;
    }
    std::printf("ok: ");
    print_service_status(state, state.service);
    std::putchar('\n');
    return 1;
}

// Into the service's directory; false after the message.
bool enter_service(sv_state& state) {
    const char* name = state.service;
    const std::size_t length = std::strlen(name);
    // "./web", "/srv/web" and "web/" are used as they stand, while a plain "web" is looked up in
    // the service directory. Testing length first keeps an empty name from being read before its
    // start.
    const bool as_given = name[0] == '.' || name[0] == '/' || (length && name[length - 1] == '/');
    if ((as_given || chdir(state.service_directory) == 0) && chdir(name) == 0)
        return true;
    print_message(state, MESSAGE_FAIL, "can't change to service directory");
    return false;
}

void leave_service(sv_state& state) {
    if (fchdir(state.start_directory.get()) != 0) {
        // Service names may be relative. Going on from the wrong directory could reach another
        // service of the same name, so this ends the command.
        fatal_exit_code = SV_LOST_DIRECTORY_CODE;
        fatal_errno("fatal: can't %s", "change to original directory");
    }
}

void report_timeout(sv_state& state) {
    std::printf(state.kind & COMMAND_KILLS ? "kill: " : "timeout: ");
    // The status is read afresh to show the state at the time-out. A record that can be read
    // counts as a failure here; otherwise print_message has counted it, except for an exit command
    // whose supervisor has gone in the meantime.
    if (read_service_status(state) == 1) {
        print_service_status(state, state.service);
        ++state.failures;
    }
    std::putchar('\n');
    // The KILL is sent once and its effect is not awaited, because the caller has already dropped
    // the service from its list.
    if (state.kind & COMMAND_KILLS)
        send_service_command(state, "k");
}

// Whether the wait has run out, to the nanosecond: a wait of one second
// never ends at a change of second a moment after the start.
bool waited_enough(const sv_state& state) {
    constexpr std::int64_t NANOSECONDS = 1000000000;
    // With a start at 10.9 s and a wait of one second, a look at 11.0 s gives 0.1 s and goes on
    // waiting, although the seconds differ by one.
    const std::int64_t elapsed =
        static_cast<std::int64_t>(state.current.seconds - state.start.seconds) * NANOSECONDS +
        static_cast<std::int64_t>(state.current.nanoseconds) - state.start.nanoseconds;
    return elapsed >= static_cast<std::int64_t>(state.wait_seconds) * NANOSECONDS;
}

// Each round keeps only the services that are neither done, failed nor timed out. The first round
// comes without a pause, so a command that has already taken effect returns at once. All services
// of a round are measured against the same current moment.
void wait_for_services(sv_state& state, std::vector<const char*> pending) {
    while (!pending.empty()) {
        std::vector<const char*> still;
        for (const char* service : pending) {
            errno = 0;
            state.service = service;
            if (enter_service(state)) {
                const int result = check_service_command(state);
                if (result == 0 && waited_enough(state))
                    report_timeout(state);
                else if (result == 0)
                    still.push_back(service);
            }
            leave_service(state);
        }
        pending = std::move(still);
        if (pending.empty())
            break;
        // Results that are already known become visible before the pause instead of staying in the
        // buffer.
        flush_all_streams();
        usleep(WAIT_STEP_US);
        state.current = now();
    }
}

// ---- The command. ---------------------------------------------------------

// The plan of a command word; the usage for a word that names none.
command_plan plan_of_word(const char* word) {
    for (const named_command& named : NAMED_COMMANDS) {
        if (std::strcmp(word, named.word) == 0)
            return named.plan;
    }
    for (const auto& row : FIRST_CHARACTER_COMMANDS) {
        if (word[0] == row.first)
            return row.plan;
    }
    const std::size_t at = word[0] ? SIGNAL_COMMAND_BYTES.find(word[0]) : std::string_view::npos;
    if (at == std::string_view::npos)
        show_usage_and_exit();
    return {SIGNAL_COMMAND_BYTES.substr(at, 1), 0};
}

unsigned default_wait_seconds() {
    const char* text = std::getenv("SVWAIT");
    return text ? text_to_u32_or_die(text) : DEFAULT_WAIT_SECONDS;
}

// Runs one command over the services; the failure count, at most 99.
int run_sv_command(const char* word, std::span<char* const> services, unsigned wait_seconds,
                   bool verbose) {
    sv_state state;
    const command_plan plan = plan_of_word(word);
    state.command_bytes = std::string(plan.bytes);
    state.kind = plan.kind;
    // -v only turns a sending command into a waiting one; a status query has nothing to wait for.
    if (verbose && !(plan.kind & COMMAND_STATUS))
        state.kind |= COMMAND_WAITS;
    state.wait_seconds = wait_seconds;
    // An SVDIR that is set but empty counts as not set.
    if (const char* directory = std::getenv("SVDIR"); directory && *directory)
        state.service_directory = directory;
    state.start_directory.reset(open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!state.start_directory) {
        fatal_exit_code = SV_LOST_DIRECTORY_CODE;
        fatal_errno("fatal: can't %s", "open current directory");
    }
    // Taken before anything is sent, so that a change caused by this command is not labelled
    // earlier than start.
    state.start = state.current = now();

    std::vector<const char*> to_wait_for;
    for (char* service : services) {
        errno = 0;
        state.service = service;
        if (enter_service(state)) {
            // "check" sends nothing and goes straight to the waiting list. A service that needed
            // no byte (result 0) is listed as well, because its check script may still have to
            // pass.
            if (state.kind & COMMAND_STATUS)
                show_service(state);
            else if (state.command_bytes[0] == CHECK_BYTE ||
                     send_service_command(state, state.command_bytes.c_str()) >= 0)
                to_wait_for.push_back(service);
        }
        leave_service(state);
    }
    if (state.kind & COMMAND_WAITS)
        wait_for_services(state, std::move(to_wait_for));
    return state.failures < MAX_FAILURES ? state.failures : MAX_FAILURES;
}

} // namespace

int sv_entry(int, char** argv) {
    fatal_exit_code = SV_FATAL_CODE;
    int wait_seconds = 0;
    int verbose = 0;
    const unsigned options = parse_options(argv, SV_OPTIONS, &wait_seconds, &verbose);
    // SVWAIT is looked at only without -w, so a malformed value there does no harm when -w is
    // given.
    const unsigned wait =
        options & OPT_WAIT ? static_cast<unsigned>(wait_seconds) : default_wait_seconds();
    char** operands = argv + optind;
    if (!operands[0] || !operands[1])
        show_usage_and_exit();
    std::span<char* const> services(operands + 1, count_pointer_array(operands + 1));
    return run_sv_command(operands[0], services, wait, verbose > 0);
}

int svc_entry(int, char** argv) {
    // The position in LETTERS gives an option its bit, and ORDER gives the sequence of execution.
    // "-du" therefore sends 'u' before 'd', whatever the order on the command line.
    static constexpr char LETTERS[] = "udopchaitkx";
    static constexpr char ORDER[] = "udopchaitkx";
    const unsigned options = parse_options(argv, LETTERS);
    char** operands = argv + optind;
    if (!options || !operands[0])
        show_usage_and_exit();
    fatal_exit_code = SV_FATAL_CODE;
    std::span<char* const> services(operands, count_pointer_array(operands));
    const unsigned wait = default_wait_seconds();
    // Each letter is a complete run over all services. The first run that counts a failure stops
    // the letters after it.
    for (const char* letter = ORDER; *letter; ++letter) {
        const unsigned bit = 1u << (std::strchr(LETTERS, *letter) - LETTERS);
        if (!(options & bit))
            continue;
        const char word[2] = {*letter, '\0'};
        if (run_sv_command(word, services, wait, false) != 0)
            return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

int svok_entry(int, char** argv) {
    const char* directory = single_argument_or_usage(argv + 1);
    fatal_exit_code = SVOK_FATAL_CODE;
    // The lookup follows the same rule as enter_service, but SVDIR is not consulted here.
    const std::size_t length = std::strlen(directory);
    if (directory[0] != '.' && directory[0] != '/' && !(length && directory[length - 1] == '/'))
        chdir_or_die(DEFAULT_SERVICE_DIRECTORY);
    chdir_or_die(directory);
    unique_fd ok(open("supervise/ok", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (ok)
        return EXIT_SUCCESS;
    // A missing "supervise/ok" and one without a reader both mean that no supervisor runs. Other
    // errors leave the question open and end with 111.
    if (errno == ENOENT || errno == ENXIO)
        return SVOK_NOT_RUNNING;
    fatal_errno("can't open '%s'", "supervise/ok");
}
