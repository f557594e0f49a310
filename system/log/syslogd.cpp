// syslogd: the system log daemon. It receives messages on the datagram socket
// "/dev/log", formats each into a line and writes it where the rules of
// "/etc/syslog.conf" send it (by default "/var/log/messages", rotated by
// size), into the shared-memory ring that logread prints, or to the kernel's
// log; it forwards the raw messages to remote hosts over UDP.
//
// The signal handlers only record: SIGTERM and SIGINT stay blocked except
// while the daemon waits for a message, so a signal is never lost between
// the test and the wait.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "system/log/log_ring.h"
#include "system/log/syslog_names.h"

KORVANE_COMMAND("syslogd", syslogd_entry, sbin, drop,
                "[OPTIONS]\n"
                "\n"
                "System logging daemon: logs what arrives on /dev/log\n"
                "\n"
                "\t-n\t\tStay in the foreground\n"
                "\t-R HOST[:PORT]\tForward messages to HOST over UDP (port 514 by default);\n"
                "\t\t\trepeatable\n"
                "\t-L\t\tLog locally too (the default without -R)\n"
                "\t-C[KB]\t\tKeep messages in a shared-memory ring of KB kilobytes\n"
                "\t\t\t(4..2097151, default 16), which logread prints\n"
                "\t-K\t\tWrite messages to the kernel log (/dev/kmsg) instead\n"
                "\t-O FILE\t\tDefault log file (default /var/log/messages; - for standard "
                "output)\n"
                "\t-s KB\t\tRotate a log file above KB kilobytes (default 200; 0: never)\n"
                "\t-b N\t\tKeep N rotated files (default 1, at most 99; 0: none)\n"
                "\t-l N\t\tOf messages that no rule takes, keep those of priority\n"
                "\t\t\tbelow N (1..8)\n"
                "\t-S\t\tShort lines: time stamp and text only\n"
                "\t-t\t\tReplace the time stamp a sender put in its message by the\n"
                "\t\t\tlocal time\n"
                "\t-D\t\tDrop a message identical to the previous one\n"
                "\t-f FILE\t\tRules file (default /etc/syslog.conf)\n"
                "\t-m N\t\tAccepted and ignored");

namespace {

constexpr const char* SYSLOGD_OPTIONS = "^m:nO:l:Sts:b:R:*LC::Df:K\0=0";

enum : unsigned {
    OPT_MARK = option_bit(SYSLOGD_OPTIONS, 'm'),
    OPT_FOREGROUND = option_bit(SYSLOGD_OPTIONS, 'n'),
    OPT_OUTPUT_FILE = option_bit(SYSLOGD_OPTIONS, 'O'),
    OPT_LOG_LEVEL = option_bit(SYSLOGD_OPTIONS, 'l'),
    OPT_SHORT = option_bit(SYSLOGD_OPTIONS, 'S'),
    OPT_LOCAL_TIME = option_bit(SYSLOGD_OPTIONS, 't'),
    OPT_MAX_SIZE = option_bit(SYSLOGD_OPTIONS, 's'),
    OPT_ROTATIONS = option_bit(SYSLOGD_OPTIONS, 'b'),
    OPT_REMOTE = option_bit(SYSLOGD_OPTIONS, 'R'),
    OPT_LOCAL = option_bit(SYSLOGD_OPTIONS, 'L'),
    OPT_RING = option_bit(SYSLOGD_OPTIONS, 'C'),
    OPT_DROP_DUPLICATES = option_bit(SYSLOGD_OPTIONS, 'D'),
    OPT_RULES_FILE = option_bit(SYSLOGD_OPTIONS, 'f'),
    OPT_KERNEL_LOG = option_bit(SYSLOGD_OPTIONS, 'K'),
};

constexpr const char* DEV_LOG = "/dev/log";
constexpr const char* DEFAULT_LOG_FILE = "/var/log/messages";
constexpr const char* DEFAULT_RULES_FILE = "/etc/syslog.conf";
constexpr const char* START_MESSAGE = "syslogd started: Korvane v1.32.0";
constexpr const char* EXIT_MESSAGE = "syslogd exiting";

// Facility numbers that rules can name; a message of a higher one matches
// no rule.
constexpr int FACILITY_COUNT = 24;
constexpr int LEVEL_COUNT = 8;
constexpr int DEFAULT_PRIORITY = 13;
constexpr int MAX_PRIORITY = 1023;
constexpr int INTERNAL_PRIORITY = 46;
constexpr std::size_t RECEIVE_SIZE = 255;
constexpr std::size_t STAMP_LENGTH = 15;
constexpr std::uint16_t SYSLOG_PORT = 514;
constexpr std::uint64_t LOOKUP_INTERVAL_SECONDS = 120;
constexpr std::uint32_t DEFAULT_RING_KB = 16;
constexpr std::size_t RING_SPARE_BYTES = 9;
constexpr unsigned KERNEL_WITH_FACILITIES = 0x30500;
constexpr int CONSOLE_OPEN_TRIES = 3;

struct log_file {
    std::string path;
    int fd = -1;
    std::time_t last_open = 0;
    std::uint64_t size = 0;
    bool is_regular = false;
};

struct log_rule {
    // Bit p of entry f: priority p of facility f goes to the file.
    std::array<std::uint8_t, FACILITY_COUNT> masks{};
    log_file* file = nullptr;
};

struct remote_host {
    std::string host;
    unique_fd socket;
    address_record address;
    std::uint64_t last_lookup = 0;
    bool looked_up = false;
};

// The semaphores' permissions: the daemon's user alone.
constexpr int RING_SEMAPHORE_MODE = 0600;

// The fourth argument of semctl, which the caller defines.
union semaphore_argument {
    int value;
    semid_ds* buffer;
    unsigned short* values;
};

struct shared_ring {
    int segment_id = -1;
    int semaphore_id = -1;
    unsigned char* segment = nullptr;
    std::size_t segment_size = 0;
};

struct syslogd_state {
    unsigned options = 0;
    log_file default_file = {DEFAULT_LOG_FILE, -1, 0, 0, false};
    int log_level = LEVEL_COUNT;
    std::uint64_t max_size = 200 * 1024;
    unsigned rotations = 1;
    std::vector<log_rule> rules;
    // The files that rules name besides the default one.
    std::vector<std::unique_ptr<log_file>> rule_files;
    std::vector<remote_host> remote_hosts;
    unique_fd kernel_log;
    int kernel_priority_mask = ~0;
    shared_ring ring;
    std::size_t ring_request = DEFAULT_RING_KB * 1024;
    std::string host_name;
    // Two receive buffers, used in turn, so the previous message stays for
    // the duplicate test.
    char received[2][RECEIVE_SIZE + 2] = {};
    std::size_t received_length[2] = {};
    int current = 0;
    // Each byte of a message may become two.
    char parsed[2 * RECEIVE_SIZE + 1] = {};
    std::string line;
};

// ---- the rules file ----------------------------------------------------

[[noreturn]] void fatal_rules_error(const char* path, int line) {
    fatal_error("error in '%s' at line %d", path, line);
}

// The priority bits a PRIORITY text selects and whether they are removed;
// false for an unknown name.
bool parse_priority(std::string_view text, std::uint8_t& bits, bool& remove, bool& none) {
    remove = false;
    none = false;
    bool exact = false;
    if (!text.empty() && text.front() == '!') {
        remove = true;
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '=') {
        exact = true;
        text.remove_prefix(1);
    }
    if (text == "*") {
        bits = 0xff;
        remove = false;
        return true;
    }
    const auto value = syslog_value_of_name(syslog_priority_names(), text);
    if (!value)
        return false;
    if (*value == SYSLOG_PRIORITY_NONE) {
        none = true;
        return true;
    }
    bits = exact ? static_cast<std::uint8_t>(1u << *value)
                 : static_cast<std::uint8_t>((2u << *value) - 1);
    return true;
}

// Applies one FACILITY[,FACILITY...].[!][=]PRIORITY selector to a rule.
bool apply_selector(std::string_view selector, log_rule& rule) {
    const std::size_t dot = selector.find('.');
    if (dot == std::string_view::npos)
        return false;
    std::uint8_t bits = 0;
    bool remove = false;
    bool none = false;
    if (!parse_priority(selector.substr(dot + 1), bits, remove, none))
        return false;
    std::string_view facilities = selector.substr(0, dot);
    while (true) {
        const std::size_t comma = facilities.find(',');
        const std::string_view name = facilities.substr(0, comma);
        int first = 0;
        int last = FACILITY_COUNT;
        if (name != "*") {
            const auto value = syslog_value_of_name(syslog_facility_names(), name);
            if (!value)
                return false;
            first = *value >> 3;
            last = first + 1;
        }
        for (int facility = first; facility < last && facility < FACILITY_COUNT; ++facility) {
            std::uint8_t& mask = rule.masks[static_cast<std::size_t>(facility)];
            if (none)
                mask = 0;
            else if (remove)
                mask = static_cast<std::uint8_t>(mask & ~bits);
            else
                mask = static_cast<std::uint8_t>(mask | bits);
        }
        if (comma == std::string_view::npos)
            return true;
        facilities.remove_prefix(comma + 1);
    }
}

// A log file's path as the daemon opens it after its change to "/": a
// relative one is taken from the directory it was started in.
std::string log_file_path(const char* path) {
    if (std::strcmp(path, "-") == 0 || path[0] == '/')
        return path;
    auto absolute = normalized_absolute_path_alloc(path);
    return absolute ? *absolute : path;
}

log_file* file_for_path(syslogd_state& state, const char* given) {
    const std::string path = log_file_path(given);
    if (state.default_file.path == path)
        return &state.default_file;
    for (auto& file : state.rule_files) {
        if (file->path == path)
            return file.get();
    }
    auto file = std::make_unique<log_file>();
    file->path = path;
    state.rule_files.push_back(std::move(file));
    return state.rule_files.back().get();
}

void read_rules(syslogd_state& state, const char* path) {
    unique_stream input =
        (state.options & OPT_RULES_FILE) ? open_stream_read_or_die(path) : open_stream_read(path);
    if (!input)
        return;
    config_tokenizer tokenizer;
    tokenizer.input = std::move(input);
    char* tokens[3];
    const std::uint32_t flags =
        CONFIG_NORMAL | CONFIG_FEWER_TOKENS_FATAL | config_token_counts(2, 3);
    while (int count = config_tokenizer_read(&tokenizer, tokens, flags, "# \t")) {
        if (count != 2)
            fatal_rules_error(path, tokenizer.line_number);
        log_rule rule;
        std::string_view selectors = tokens[0];
        while (true) {
            const std::size_t semicolon = selectors.find(';');
            if (!apply_selector(selectors.substr(0, semicolon), rule))
                fatal_rules_error(path, tokenizer.line_number);
            if (semicolon == std::string_view::npos)
                break;
            selectors.remove_prefix(semicolon + 1);
        }
        rule.file = file_for_path(state, tokens[1]);
        state.rules.push_back(rule);
    }
}

// ---- writing lines -----------------------------------------------------

void write_to_console(const std::string& line) {
    int fd = -1;
    for (int tries = 0; tries < CONSOLE_OPEN_TRIES && fd < 0; ++tries) {
        fd = open("/dev/console", O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    if (fd < 0) {
        write_all(STDERR_FILENO, line.data(), line.size());
        return;
    }
    write_all(fd, line.data(), line.size());
    close(fd);
}

bool open_log_file(log_file& file, std::time_t now) {
    file.fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND | O_NONBLOCK, 0666);
    file.last_open = now;
    if (file.fd < 0)
        return false;
    struct stat info {};
    file.is_regular = fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
    file.size = file.is_regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    return true;
}

void close_log_file(log_file& file) {
    if (file.fd > STDERR_FILENO)
        close(file.fd);
    file.fd = -1;
}

void rotate_log_file(const syslogd_state& state, log_file& file, std::time_t now) {
    if (state.rotations > 0) {
        for (unsigned n = state.rotations - 1; n > 0; --n) {
            const std::string older = file.path + "." + std::to_string(n - 1);
            const std::string newer = file.path + "." + std::to_string(n);
            rename(older.c_str(), newer.c_str());
        }
        rename(file.path.c_str(), (file.path + ".0").c_str());
    }
    unlink(file.path.c_str());
    close_log_file(file);
    open_log_file(file, now);
}

// A file removed or rotated by someone else is picked up within a second;
// a file that cannot be opened sends the line to the console.
void log_to_file(const syslogd_state& state, const std::string& line, log_file& file) {
    const std::time_t now = std::time(nullptr);
    if (file.fd > STDOUT_FILENO && file.last_open != now)
        close_log_file(file);
    if (file.fd < 0) {
        if (file.path == "-") {
            file.fd = STDOUT_FILENO;
        } else if (!open_log_file(file, now)) {
            write_to_console(line);
            return;
        }
    }
    if (state.max_size != 0 && file.is_regular && file.size > state.max_size) {
        rotate_log_file(state, file, now);
        if (file.fd < 0) {
            write_to_console(line);
            return;
        }
    }
    // A full disk loses this line but not the daemon.
    const ssize_t written = write_all(file.fd, line.data(), line.size());
    if (written > 0)
        file.size += static_cast<std::uint64_t>(written);
}

// ---- the shared-memory ring --------------------------------------------

// Whoever may change the semaphores can hold the writer off for ever, and
// with it all logging: only the daemon's own user may. A set left by an
// earlier daemon of that user is taken again; one made by anyone else, or
// open to others, is removed and made anew.
int open_ring_semaphores() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int id = semget(LOG_RING_KEY, 2, IPC_CREAT | IPC_EXCL | RING_SEMAPHORE_MODE);
        if (id >= 0 || errno != EEXIST)
            return id;
        const int existing = semget(LOG_RING_KEY, 2, 0);
        if (existing < 0)
            return existing;
        semid_ds info{};
        semaphore_argument argument{};
        argument.buffer = &info;
        if (semctl(existing, 0, IPC_STAT, argument) == 0 && info.sem_perm.cuid == geteuid() &&
            info.sem_perm.uid == geteuid() && (info.sem_perm.mode & 0777) == RING_SEMAPHORE_MODE)
            return existing;
        if (semctl(existing, 0, IPC_RMID) != 0 && errno != EIDRM && errno != EINVAL)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void open_ring(syslogd_state& state) {
    shared_ring& ring = state.ring;
    ring.segment_id = shmget(LOG_RING_KEY, state.ring_request, IPC_CREAT | 0644);
    // A segment too small for the ring (left by a daemon with a smaller one,
    // or made by anyone to keep this one from starting) gives way to a new.
    if (ring.segment_id < 0 && errno == EINVAL) {
        const int small = shmget(LOG_RING_KEY, 0, 0);
        if (small >= 0 && shmctl(small, IPC_RMID, nullptr) == 0)
            ring.segment_id = shmget(LOG_RING_KEY, state.ring_request, IPC_CREAT | 0644);
    }
    if (ring.segment_id < 0)
        fatal_errno_text("shmget");
    void* address = shmat(ring.segment_id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
        fatal_errno_text("shmat");
    ring.segment = static_cast<unsigned char*>(address);
    ring.segment_size = log_ring_segment_size(ring.segment_id);
    if (ring.segment_size < state.ring_request)
        ring.segment_size = state.ring_request;
    std::memset(ring.segment, 0, ring.segment_size);
    write_log_ring_bounds(ring.segment,
                          {static_cast<std::uint32_t>(ring.segment_size - RING_SPARE_BYTES), 0});
    ring.semaphore_id = open_ring_semaphores();
    if (ring.semaphore_id < 0)
        fatal_errno_text("semget");
}

void close_ring(shared_ring& ring) {
    if (ring.segment) {
        shmdt(ring.segment);
        ring.segment = nullptr;
    }
    if (ring.segment_id >= 0)
        shmctl(ring.segment_id, IPC_RMID, nullptr);
    if (ring.semaphore_id >= 0)
        semctl(ring.semaphore_id, 0, IPC_RMID);
}

// The writer's hold on semaphore 1 is undone by the kernel should the daemon
// be killed while it writes, so that a new daemon on the same set is not
// locked out.
void write_to_ring(shared_ring& ring, const std::string& line) {
    sembuf acquire[3] = {
        {LOG_RING_READERS, 0, 0}, {LOG_RING_WRITER, 0, 0}, {LOG_RING_WRITER, 1, SEM_UNDO}};
    while (semop(ring.semaphore_id, acquire, 3) != 0) {
        if (errno != EINTR)
            fatal_errno_text("SMwdn");
    }
    // The fields may have been changed by anyone who can write the segment:
    // spoiled ones start the ring anew.
    log_ring_bounds bounds{static_cast<std::uint32_t>(ring.segment_size - RING_SPARE_BYTES), 0};
    if (auto fields = read_log_ring_bounds(ring.segment, ring.segment_size))
        bounds = *fields;
    else
        std::memset(ring.segment + LOG_RING_HEADER_SIZE, 0,
                    ring.segment_size - LOG_RING_HEADER_SIZE);
    unsigned char* data = ring.segment + LOG_RING_HEADER_SIZE;
    // The line with its NUL; a ring too small for it keeps its end.
    std::size_t length = line.size() + 1;
    const char* text = line.c_str();
    if (length > bounds.size) {
        text += length - bounds.size;
        length = bounds.size;
    }
    if (bounds.tail + length < bounds.size) {
        std::memcpy(data + bounds.tail, text, length);
        bounds.tail += static_cast<std::uint32_t>(length);
    } else {
        const std::size_t first = bounds.size - bounds.tail;
        std::memcpy(data + bounds.tail, text, first);
        std::memcpy(data, text + first, length - first);
        bounds.tail = static_cast<std::uint32_t>(length - first);
    }
    write_log_ring_bounds(ring.segment, bounds);
    sembuf release = {LOG_RING_WRITER, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(ring.semaphore_id, &release, 1) != 0)
        fatal_errno_text("SMwup");
}

// ---- formatting --------------------------------------------------------

bool begins_with_stamp(const char* text, std::size_t length) {
    return length >= STAMP_LENGTH + 1 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' &&
           text[12] == ':' && text[15] == ' ';
}

void append_label(std::string& line, int priority) {
    const char* facility =
        syslog_name_of_value(syslog_facility_names(), priority & SYSLOG_FACILITY_MASK);
    const char* level = syslog_name_of_value(syslog_priority_names(), priority & SYSLOG_LEVEL_MASK);
    if (facility && level) {
        line += facility;
        line += '.';
        line += level;
    } else {
        line += '<';
        line += std::to_string(priority);
        line += '>';
    }
}

void timestamp_and_log(syslogd_state& state, int priority, const char* text, std::size_t length) {
    char now_stamp[26];
    const char* stamp = nullptr;
    if (begins_with_stamp(text, length)) {
        if (!(state.options & OPT_LOCAL_TIME))
            stamp = text;
        text += STAMP_LENGTH + 1;
    }
    if (!stamp) {
        const std::time_t now = std::time(nullptr);
        stamp = ctime_r(&now, now_stamp) + 4;
    }
    std::string& line = state.line;
    if (state.kernel_log) {
        line = "<" + std::to_string(priority & state.kernel_priority_mask) + ">";
        line += text;
        line += '\n';
        write_all(state.kernel_log.get(), line.data(), line.size());
        return;
    }
    line.assign(stamp, STAMP_LENGTH);
    line += ' ';
    if (!(state.options & OPT_SHORT)) {
        line.append(state.host_name, 0, 64);
        line += ' ';
        append_label(line, priority);
        line += ' ';
    }
    line += text;
    line += '\n';

    const int facility = (priority >> 3) & 0x7f;
    const int level = priority & SYSLOG_LEVEL_MASK;
    bool taken = false;
    if (facility < FACILITY_COUNT) {
        for (const log_rule& rule : state.rules) {
            if (rule.masks[static_cast<std::size_t>(facility)] & (1u << level)) {
                log_to_file(state, line, *rule.file);
                taken = true;
            }
        }
    }
    if (taken || level >= state.log_level)
        return;
    if (state.ring.segment)
        write_to_ring(state.ring, line);
    else
        log_to_file(state, line, state.default_file);
}

void log_internal(syslogd_state& state, const char* text) {
    if (state.options & OPT_LOCAL)
        timestamp_and_log(state, INTERNAL_PRIORITY, text, std::strlen(text));
}

// ---- receiving ---------------------------------------------------------

void forward_to_remote_hosts(syslogd_state& state, const char* message, std::size_t length) {
    for (remote_host& remote : state.remote_hosts) {
        if (!remote.socket) {
            if (!remote.address) {
                const std::uint64_t now = monotonic_seconds();
                if (remote.looked_up && now - remote.last_lookup < LOOKUP_INTERVAL_SECONDS)
                    continue;
                remote.looked_up = true;
                remote.last_lookup = now;
                remote.address = resolve_address(remote.host.c_str(), SYSLOG_PORT);
                if (!remote.address)
                    continue;
            }
            remote.socket = socket_or_die(remote.address->family(), SOCK_DGRAM, 0);
        }
        if (sendto(remote.socket.get(), message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                   remote.address->get(), remote.address->length) < 0 &&
            (errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET)) {
            remote.socket.reset();
            remote.address.reset();
        }
    }
}

// Logs each NUL-separated message of a datagram.
void log_messages(syslogd_state& state, char* message, std::size_t length) {
    const char* end = message + length;
    for (const char* cursor = message; cursor < end;) {
        int priority = DEFAULT_PRIORITY;
        if (*cursor == '<') {
            unsigned number = 0;
            while (++cursor < end && *cursor >= '0' && *cursor <= '9') {
                if (number <= MAX_PRIORITY)
                    number = number * 10 + static_cast<unsigned>(*cursor - '0');
            }
            if (cursor < end && *cursor == '>')
                ++cursor;
            if (number <= MAX_PRIORITY)
                priority = static_cast<int>(number);
        }
        char* out = state.parsed;
        for (; cursor < end && *cursor; ++cursor) {
            const unsigned char c = static_cast<unsigned char>(*cursor);
            if (c == '\n') {
                *out++ = ' ';
            } else if (c < 0x20 && c != '\t') {
                *out++ = '^';
                *out++ = static_cast<char>(c + 0x40);
            } else {
                *out++ = static_cast<char>(c);
            }
        }
        *out = '\0';
        ++cursor;
        if (out != state.parsed)
            timestamp_and_log(state, priority, state.parsed,
                              static_cast<std::size_t>(out - state.parsed));
    }
}

void handle_datagram(syslogd_state& state, std::size_t length) {
    char* message = state.received[state.current];
    while (length > 0 && (message[length - 1] == '\0' || message[length - 1] == '\n'))
        --length;
    if (length == 0)
        return;
    const int previous = 1 - state.current;
    if ((state.options & OPT_DROP_DUPLICATES) && state.received_length[previous] == length &&
        std::memcmp(state.received[previous], message, length) == 0)
        return;
    state.received_length[state.current] = length;
    state.current = previous;
    message[length] = '\n';
    forward_to_remote_hosts(state, message, length + 1);
    if (state.options & OPT_LOCAL) {
        message[length] = '\0';
        log_messages(state, message, length);
    }
}

// Returns when a signal ends the daemon or the socket fails.
void receive_loop(syslogd_state& state, const sigset_t& waiting_mask) {
    pollfd socket_poll = {STDIN_FILENO, POLLIN, 0};
    while (!last_signal_received) {
        if (ppoll(&socket_poll, 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR)
                continue;
            report_errno("read from %s", DEV_LOG);
            return;
        }
        state.received_length[state.current] = 0;
        const ssize_t got =
            recv(STDIN_FILENO, state.received[state.current], RECEIVE_SIZE, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            report_errno("read from %s", DEV_LOG);
            return;
        }
        handle_datagram(state, static_cast<std::size_t>(got));
    }
}

// ---- start-up ----------------------------------------------------------

void open_socket() {
    std::string path = DEV_LOG;
    if (auto target = follow_symlink_chain(DEV_LOG);
        target && target->size() < sizeof(sockaddr_un::sun_path))
        path = *target;
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd = socket_or_die(AF_UNIX, SOCK_DGRAM, 0);
    bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    chmod(DEV_LOG, 0666);
    if (fd.get() == STDIN_FILENO)
        fd.release();
    else
        dup2_or_die(fd.get(), STDIN_FILENO);
}

void apply_settings(syslogd_state& state, const char* level, const char* size,
                    const char* rotations, const char* ring_size) {
    if (state.options & OPT_LOG_LEVEL)
        state.log_level = static_cast<int>(text_to_u32_or_die(level, 1, LEVEL_COUNT));
    if (state.options & OPT_MAX_SIZE)
        state.max_size = std::uint64_t{text_to_u32_or_die(size, 0, 0x1fffff)} * 1024;
    if (state.options & OPT_ROTATIONS)
        state.rotations = text_to_u32_or_die(rotations, 0, 99);
    if ((state.options & OPT_RING) && ring_size)
        state.ring_request = std::size_t{text_to_u32_or_die(ring_size, 4, 0x1fffff)} * 1024;
    if (!(state.options & OPT_REMOTE))
        state.options |= OPT_LOCAL;
}

std::string short_host_name() {
    std::string name = host_name_alloc();
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.resize(dot);
    return name;
}

} // namespace

int syslogd_entry(int, char** argv) {
    auto state = std::make_unique<syslogd_state>();
    const char* mark = nullptr;
    const char* output = nullptr;
    const char* level = nullptr;
    const char* size = nullptr;
    const char* rotations = nullptr;
    option_list remotes;
    const char* ring_size = nullptr;
    const char* rules_file = DEFAULT_RULES_FILE;
    state->options = parse_options(argv, SYSLOGD_OPTIONS, &mark, &output, &level, &size, &rotations,
                                   &remotes, &ring_size, &rules_file);
    for (const char* host : remotes) {
        remote_host remote;
        remote.host = host;
        state->remote_hosts.insert(state->remote_hosts.begin(), std::move(remote));
    }
    if (output)
        state->default_file.path = log_file_path(output);
    apply_settings(*state, level, size, rotations, ring_size);
    read_rules(*state, rules_file);
    state->host_name = short_host_name();

    if (!(state->options & OPT_FOREGROUND))
        become_daemon(DAEMON_CHDIR_ROOT);
    write_run_pidfile("syslogd");

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigset_t waiting_mask;
    sigprocmask(SIG_BLOCK, &ending, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    install_interrupting_handler(SIGTERM, remember_last_signal);
    install_interrupting_handler(SIGINT, remember_last_signal);
    signal(SIGHUP, SIG_IGN);

    open_socket();
    if (state->options & OPT_RING)
        open_ring(*state);
    if (state->options & OPT_KERNEL_LOG) {
        state->kernel_log = open_path_or_die("/dev/kmsg", O_WRONLY);
        if (kernel_version_number() < KERNEL_WITH_FACILITIES)
            state->kernel_priority_mask = SYSLOG_LEVEL_MASK;
    }
    log_internal(*state, START_MESSAGE);

    receive_loop(*state, waiting_mask);

    log_internal(*state, EXIT_MESSAGE);
    remove_run_pidfile("syslogd");
    close_ring(state->ring);
    const int signal_number = last_signal_received;
    if (signal_number)
        reraise_fatal_signal(signal_number);
    return EXIT_FAILURE;
}
