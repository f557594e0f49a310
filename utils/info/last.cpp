// last: the logins and boots recorded in the login history, newest first,
// with the time each session ended or why it has no end.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

// Reads the login history from its end to its start, so that when a login comes up, whatever ended
// it has already been seen. classify turns a record into an event, and shut_down, boot and login
// update last_state, which describes the time after the record at hand: later records by line, and
// the nearest shutdown or boot. A session is printed when its login or boot record is reached,
// which puts the newest first.
KORVANE_COMMAND("last", last_entry, usr_bin, drop,
                "[-W] [-f FILE]\n"
                "\n"
                "Show listing of last users that logged into the system\n"
                "\n"
                "\t-W\tDisplay with no host column truncation\n"
                "\t-f FILE\tRead from FILE instead of /var/log/wtmp");

namespace {

// The history is read as raw structs, so their size must agree with the file; the offsets in
// last_entry are multiples of it.
static_assert(sizeof(utmp) == 384, "the login records' layout");

constexpr const char* LAST_OPTIONS = "Wf:";

enum : unsigned {
    OPT_WIDE = option_bit(LAST_OPTIONS, 'W'),
    OPT_FILE = option_bit(LAST_OPTIONS, 'f'),
};

constexpr const char* DEFAULT_HISTORY = "/var/log/wtmp";
// A record type that some writers give their shutdown records.
constexpr short SHUTDOWN_RECORD = 254;
constexpr int HOST_WIDTH = 16;
constexpr int WIDE_HOST_WIDTH = 46;
constexpr std::size_t CTIME_CLOCK_OFFSET = 11;
constexpr unsigned MINUTES_PER_DAY = 24 * 60;
constexpr unsigned MINUTES_PER_HOUR = 60;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr unsigned char RUN_LEVEL_MASK = 0xFF;

// How a printed session ended.
enum class session_end : std::uint8_t {
    LOGGED_OUT,
    STILL_LOGGED_IN,
    DOWN,
    BOOT,
    CRASH,
    GONE,
};

enum class event : std::uint8_t { IGNORED, SHUTDOWN, BOOT, RUN_LEVEL, LOGIN, REMEMBER };

struct last_state {
    std::list<utmp> remembered; // records of later sessions, the nearest first
    std::time_t down_time;
    // 0 until a shutdown or boot record is met; until then a session without a logout may still be
    // running.
    std::time_t event_time = 0;
    session_end cut_off = session_end::DOWN;
    std::time_t oldest;
    int host_width = HOST_WIDTH;
};

// A full field carries no terminating null, so the comparison stops at N; for a shorter text the
// null counts too, and shutdown doesn't match shutdown2.
template <std::size_t N>
bool field_is(const char (&field)[N], const char* text) {
    return std::strncmp(field, text, N) == 0;
}

const char* ctime_of(std::time_t when) {
    const char* text = std::ctime(&when);
    return text ? text : "?";
}

void print_session(const last_state& state, const utmp& record, session_end how, std::time_t end) {
    const std::time_t login = record.ut_tv.tv_sec;
    char login_time[17];
    std::snprintf(login_time, sizeof login_time, "%s", ctime_of(login));

    char end_text[8];
    std::snprintf(end_text, sizeof end_text, "- %s", ctime_of(end) + CTIME_CLOCK_OFFSET);
    const long seconds = static_cast<long>(end - login);
    // A clock set back can put the end before the login; that counts as 0 minutes. 93780 seconds
    // are 1563 minutes, printed as (1+02:03).
    const unsigned minutes = seconds < 0 ? 0 : static_cast<unsigned>(seconds / SECONDS_PER_MINUTE);
    char duration[32];
    std::snprintf(duration, sizeof duration, "(%u+%02u:%02u)", minutes / MINUTES_PER_DAY,
                  minutes % MINUTES_PER_DAY / MINUTES_PER_HOUR, minutes % MINUTES_PER_HOUR);

    const char* shown_end = end_text;
    const char* shown_duration = duration;
    switch (how) {
    case session_end::STILL_LOGGED_IN:
        shown_end = "  still";
        shown_duration = "logged in";
        break;
    case session_end::GONE:
        shown_end = "   gone";
        shown_duration = "- no logout";
        break;
    case session_end::CRASH: shown_end = "- crash"; break;
    case session_end::DOWN: shown_end = "- down "; break;
    case session_end::LOGGED_OUT:
    case session_end::BOOT: break;
    }
    // The precisions also bound the reading of the utmp fields, which may lack a terminating null.
    std::printf("%-8.8s %-12.12s %-*.*s %-16.16s %-7.7s %s\n", record.ut_user, record.ut_line,
                state.host_width, state.host_width, record.ut_host, login_time, shown_end,
                shown_duration);
}

event classify(utmp& record) {
    if (record.ut_line[0] == '~') {
        if (field_is(record.ut_user, "shutdown"))
            return event::SHUTDOWN;
        if (field_is(record.ut_user, "reboot"))
            return event::BOOT;
        if (field_is(record.ut_user, "runlevel"))
            return event::RUN_LEVEL;
    } else if (record.ut_user[0] == '\0') {
        return record.ut_line[0] ? event::REMEMBER : event::IGNORED;
    } else {
        // A name on a line is treated as a login whatever type the record came with, unless the
        // type is DEAD_PROCESS or the name is LOGIN.
        if (record.ut_type != DEAD_PROCESS && !field_is(record.ut_user, "LOGIN") &&
            record.ut_line[0])
            record.ut_type = USER_PROCESS;
        if (field_is(record.ut_user, "date") &&
            (record.ut_line[0] == '{' || record.ut_line[0] == '|'))
            return event::IGNORED;
        if (record.ut_type == DEAD_PROCESS || record.ut_type == USER_PROCESS) {
            if (!record.ut_line[0])
                return event::IGNORED;
        }
    }
    switch (record.ut_type) {
    case SHUTDOWN_RECORD: return event::SHUTDOWN;
    case DEAD_PROCESS: return event::REMEMBER;
    case USER_PROCESS: return event::LOGIN;
    case RUN_LVL: return event::RUN_LEVEL;
    case BOOT_TIME: return event::BOOT;
    default: return event::IGNORED;
    }
}

void shut_down(last_state& state, const utmp& record) {
    state.down_time = state.event_time = record.ut_tv.tv_sec;
    state.cut_off = session_end::DOWN;
    // Logouts after this shutdown can't belong to sessions before it, which ended here at the
    // latest.
    state.remembered.clear();
}

void boot(last_state& state, utmp& record) {
    std::memset(record.ut_line, 0, sizeof record.ut_line);
    std::strcpy(record.ut_line, "system boot");
    // The boot is shown as a session up to the nearest later shutdown, or up to now when none was
    // read.
    print_session(state, record, session_end::BOOT, state.down_time);
    state.event_time = record.ut_tv.tv_sec;
    // No shutdown record between an older session and this boot means a crash: a login at 09:00
    // without a logout, before a boot at 10:00, shows - crash and (0+01:00).
    state.cut_off = session_end::CRASH;
    state.remembered.clear();
}

// A login is ended by the first later record of its line.
void login(last_state& state, const utmp& record) {
    bool ended = false;
    for (auto it = state.remembered.begin(); it != state.remembered.end();) {
        if (std::strncmp(it->ut_line, record.ut_line, sizeof record.ut_line) != 0) {
            ++it;
            continue;
        }
        // The list starts with the nearest record, so the first match is the end of this session;
        // further matches belong to later sessions and are dropped as well.
        if (!ended)
            print_session(state, record, session_end::LOGGED_OUT, it->ut_tv.tv_sec);
        ended = true;
        it = state.remembered.erase(it);
    }
    if (!ended) {
        // With no shutdown or boot since, signal 0 asks whether the process exists without sending
        // it anything; only ESRCH means it is gone, as EPERM comes from a living process. Ids of 0
        // and below would address process groups.
        if (state.event_time)
            print_session(state, record, state.cut_off, state.event_time);
        else if (record.ut_pid > 0 && kill(record.ut_pid, 0) != 0 && errno == ESRCH)
            print_session(state, record, session_end::GONE, 0);
        else
            print_session(state, record, session_end::STILL_LOGGED_IN, 0);
    }
    // The login itself bounds older sessions on the same line that have no logout.
    state.remembered.push_front(record);
}

} // namespace

int last_entry(int, char** argv) {
    const char* path = DEFAULT_HISTORY;
    const unsigned options = parse_options(argv, LAST_OPTIONS, &path);
    last_state state;
    if (options & OPT_WIDE)
        state.host_width = WIDE_HOST_WIDTH;

    unique_fd history = open_path_or_die(path, O_RDONLY);
    struct stat status;
    fstat_or_die(history.get(), &status, path);
    state.down_time = std::time(nullptr);
    // Stands in for the first record's time when the history is empty.
    state.oldest = status.st_ctime;

    // Rounds down to whole records: 1000 bytes give 768, read at 384 and then at 0.
    for (off_t offset = status.st_size / sizeof(utmp) * sizeof(utmp); offset > 0;) {
        offset -= sizeof(utmp);
        utmp record;
        const ssize_t got = pread(history.get(), &record, sizeof record, offset);
        if (got < 0)
            fatal_errno("can't read '%s'", path);
        if (got != sizeof record)
            fatal_error_text("short read");
        state.oldest = record.ut_tv.tv_sec;
        switch (classify(record)) {
        case event::SHUTDOWN: shut_down(state, record); break;
        case event::RUN_LEVEL: {
            // The low byte of ut_pid is the run level as a character; 0 is halt and 6 is reboot,
            // so both act as a shutdown.
            const char level = static_cast<char>(record.ut_pid & RUN_LEVEL_MASK);
            if (level == '0' || level == '6')
                shut_down(state, record);
            break;
        }
        case event::BOOT: boot(state, record); break;
        case event::LOGIN: login(state, record); break;
        case event::REMEMBER: state.remembered.push_front(record); break;
        case event::IGNORED: break;
        }
    }
    // The text of ctime brings its own newline.
    std::printf("\nwtmp begins %s", ctime_of(state.oldest));
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
