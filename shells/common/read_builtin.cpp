// read and ulimit for both shells.

#include "shells/common/read_builtin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "lib/base/messages.h"

namespace {

constexpr long MAX_TIMEOUT_SECONDS = 2097151;
constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;

bool parse_unsigned(const char* text, unsigned long& out) {
    if (!text || !*text)
        return false;
    char* end;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return *end == 0 && errno == 0 && text[0] != '-';
}

bool parse_timeout(const char* text, long& ms) {
    const char* p = text;
    if (!(*p >= '0' && *p <= '9'))
        return false;
    long seconds = 0;
    while (*p >= '0' && *p <= '9') {
        if (seconds <= MAX_TIMEOUT_SECONDS)
            seconds = seconds * 10 + (*p - '0');
        ++p;
    }
    if (seconds > MAX_TIMEOUT_SECONDS)
        seconds = MAX_TIMEOUT_SECONDS;
    long fraction = 0;
    int digits = 0;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9' && digits < 3) {
            fraction = fraction * 10 + (*p - '0');
            ++digits, ++p;
        }
        if (digits == 3 && *p >= '0' && *p <= '9')
            p += std::strlen(p);
    }
    if (*p)
        return false;
    while (digits++ < 3)
        fraction *= 10;
    ms = seconds * MS_PER_SECOND + fraction;
    return true;
}

long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * MS_PER_SECOND + now.tv_nsec / NS_PER_MS;
}

bool is_valid_name(const char* s) {
    auto start = [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (!start(*s))
        return false;
    for (++s; *s; ++s)
        if (!start(*s) && !(*s >= '0' && *s <= '9'))
            return false;
    return true;
}

bool is_white(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

namespace {

// The terminal mode that read needs on its descriptor (a byte at a time for
// a count, no echo when silent), restored when the reading ends.
class read_mode_scope {
  public:
    read_mode_scope(int fd, bool by_byte, bool silent) : fd_(fd) {
        if (!(by_byte || silent) || tcgetattr(fd, &saved_) != 0)
            return;
        termios mode = saved_;
        if (by_byte) {
            mode.c_lflag &= ~ICANON;
            mode.c_cc[VMIN] = 1;
            mode.c_cc[VTIME] = 0;
        }
        if (silent)
            mode.c_lflag &= ~(ECHO | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &mode);
        active_ = true;
    }
    ~read_mode_scope() {
        if (active_)
            tcsetattr(fd_, TCSANOW, &saved_);
    }
    read_mode_scope(const read_mode_scope&) = delete;
    read_mode_scope& operator=(const read_mode_scope&) = delete;

  private:
    int fd_;
    termios saved_;
    bool active_ = false;
};

// The bytes read, split into the named variables as they come: every name
// but the last takes one field, the last takes the rest of the line.
struct field_splitter {
    const read_request& r;
    const char* separators;
    bool split;
    char** name;
    std::string field;
    bool field_started = false;
    // Whether a white separator ended the last field (a following non-white
    // one is absorbed).
    bool after_white = false;

    void end_field() {
        r.assign(r.data, *name++, field.c_str());
        field.clear();
        field_started = false;
    }

    // A byte that a backslash quoted: never a separator.
    void add_quoted(char c) {
        field += c;
        field_started = true;
    }

    void add(char c) {
        const bool separator = split && c && std::strchr(separators, c);
        // A non-white separator after the white space that ended a field is
        // part of the same delimiter, before the last field too ("A - B").
        if (separator && !is_white(c) && !field_started && after_white) {
            after_white = false;
            return;
        }
        if (separator && name[1]) {
            if (is_white(c)) {
                if (!field_started)
                    return;
                end_field();
                after_white = true;
                return;
            }
            end_field();
            after_white = false;
            return;
        }
        if (split && !field_started && is_white(c) && std::strchr(separators, c))
            return;
        after_white = false;
        add_quoted(c);
    }

    // Assigns the rest to the last name and "" to any names left over.
    void finish() {
        if (split) {
            // Trailing separator white space goes; a single trailing
            // non-white separator goes too, with the white space before it
            // (one delimiter, "C - "), when the rest holds no other separator.
            auto white_separator = [&](std::size_t end) {
                return end > 0 && is_white(field[end - 1]) &&
                       std::strchr(separators, field[end - 1]);
            };
            while (white_separator(field.size()))
                field.pop_back();
            if (!field.empty() && std::strchr(separators, field.back()) &&
                !is_white(field.back())) {
                std::size_t end = field.size() - 1;
                while (white_separator(end))
                    --end;
                bool other = false;
                for (std::size_t i = 0; i < end; ++i)
                    if (std::strchr(separators, field[i]))
                        other = true;
                if (!other)
                    field.resize(end);
            }
        }
        r.assign(r.data, *name++, field.c_str());
        for (; *name; ++name)
            r.assign(r.data, *name, "");
    }
};

// Reads from fd up to the delimiter, its end or count bytes (none: no
// limit), keeping the untouched line and handing the bytes to fields; status
// becomes 1 at the end of the input. Returns false when waiting failed or the
// deadline (0: none) passed, which leaves every variable as it was.
bool read_input(const read_request& r, int fd, long deadline, const unsigned long* count,
                field_splitter& fields, std::string& line, int& status) {
    const char delimiter = r.delimiter ? r.delimiter[0] : '\n';
    std::size_t stored = 0;
    bool escaped = false;
    for (;;) {
        if (count && stored >= *count)
            return true;
        pollfd p = {fd, POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            wait_ms = static_cast<int>(deadline - monotonic_ms());
            if (wait_ms < 0)
                wait_ms = 0;
        }
        const int ready = poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR && !(r.interrupted && r.interrupted()))
                continue;
            return false;
        }
        if (ready == 0)
            return false;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR && !(r.interrupted && r.interrupted()))
            continue;
        if (n <= 0) {
            status = 1;
            return true;
        }
        if (escaped) {
            escaped = false;
            if (c == '\n')
                continue;
            line += c;
            fields.add_quoted(c);
            ++stored;
            continue;
        }
        if (c == delimiter)
            return true;
        if (c == '\\' && !(r.flags & READ_RAW)) {
            escaped = true;
            continue;
        }
        ++stored;
        line += c;
        fields.add(c);
    }
}

} // namespace

read_result shell_read(const read_request& r) {
    for (char** n = r.names; n && *n; ++n)
        if (!is_valid_name(*n)) {
            report_error("read: '%s': not a valid identifier", *n);
            return {1, nullptr};
        }
    unsigned long count = 0;
    const bool has_count = r.count != nullptr;
    if (has_count && !parse_unsigned(r.count, count))
        return {0, "invalid count"};
    unsigned long fd_value = 0;
    if (r.fd && !parse_unsigned(r.fd, fd_value))
        return {0, "invalid file descriptor"};
    const int fd = static_cast<int>(fd_value);
    long timeout_ms = -1;
    if (r.timeout && !parse_timeout(r.timeout, timeout_ms))
        return {0, "invalid timeout"};
    if (timeout_ms == 0) {
        pollfd p = {fd, POLLIN, 0};
        return {poll(&p, 1, 0) > 0 ? 0 : 1, nullptr};
    }
    if (r.prompt && isatty(fd)) {
        std::fflush(stdout);
        std::fputs(r.prompt, stderr);
        std::fflush(stderr);
    }
    const bool split = r.names && r.names[0] && !r.delimiter;
    field_splitter fields{r, r.separators ? r.separators : " \t\n", split, r.names, {}};
    std::string line; // the untouched line for REPLY
    int status = 0;
    {
        const read_mode_scope mode(fd, has_count, r.flags & READ_SILENT);
        const long deadline = timeout_ms > 0 ? monotonic_ms() + timeout_ms : 0;
        if (!read_input(r, fd, deadline, has_count ? &count : nullptr, fields, line, status))
            return {1, nullptr};
    }
    if (!r.names || !r.names[0]) {
        r.assign(r.data, "REPLY", line.c_str());
        return {status, nullptr};
    }
    fields.finish();
    return {status, nullptr};
}

namespace {

struct limit_row {
    char letter;
    int resource;
    int shift;
    const char* description;
};

// Sizes are shown in 512-byte blocks or in KiB.
constexpr int BLOCKS = 9, KIB = 10;

constexpr limit_row limits[] = {
    {'c', RLIMIT_CORE, BLOCKS, "core file size (blocks)"},
    {'d', RLIMIT_DATA, KIB, "data seg size (kb)"},
    {'e', RLIMIT_NICE, 0, "scheduling priority"},
    {'f', RLIMIT_FSIZE, BLOCKS, "file size (blocks)"},
    {'i', RLIMIT_SIGPENDING, 0, "pending signals"},
    {'l', RLIMIT_MEMLOCK, KIB, "max locked memory (kb)"},
    {'m', RLIMIT_RSS, KIB, "max memory size (kb)"},
    {'n', RLIMIT_NOFILE, 0, "open files"},
    {'q', RLIMIT_MSGQUEUE, 0, "POSIX message queues (bytes)"},
    {'r', RLIMIT_RTPRIO, 0, "real-time priority"},
    {'s', RLIMIT_STACK, KIB, "stack size (kb)"},
    {'t', RLIMIT_CPU, 0, "cpu time (seconds)"},
    {'u', RLIMIT_NPROC, 0, "max user processes"},
    {'v', RLIMIT_AS, KIB, "virtual memory (kb)"},
    {'x', RLIMIT_LOCKS, 0, "file locks"},
};

enum : int { LIMIT_HARD = 1, LIMIT_SOFT = 2 };

const limit_row* row_of(int letter) {
    for (const limit_row& row : limits)
        if (row.letter == letter)
            return &row;
    return nullptr;
}

void print_limit(const limit_row& row, int which, bool label) {
    if (label)
        std::printf("%-32s(-%c) ", row.description, row.letter);
    rlimit limit;
    getrlimit(row.resource, &limit);
    const rlim_t value = (which & LIMIT_SOFT) ? limit.rlim_cur : limit.rlim_max;
    if (value == RLIM_INFINITY)
        std::printf("unlimited\n");
    else
        std::printf("%llu\n", static_cast<unsigned long long>(value >> row.shift));
}

constexpr char ULIMIT_OPTIONS[] = "-HSac::d::e::f::i::l::m::n::q::r::s::t::u::v::x::";

// The first pass over the options: which limits (-H, -S), whether all (-a),
// and how many resources are named. False after getopt reported an error.
bool scan_limit_choice(int argc, char** argv, int& which, bool& all, int& asked) {
    optind = 0;
    opterr = 1;
    for (int c; (c = getopt(argc, argv, ULIMIT_OPTIONS)) != -1;) {
        if (c == 'H')
            which |= LIMIT_HARD;
        else if (c == 'S')
            which |= LIMIT_SOFT;
        else if (c == 'a')
            all = true;
        else if (c == '?')
            return false;
        else
            ++asked;
    }
    if (which == 0)
        which = LIMIT_HARD | LIMIT_SOFT;
    return true;
}

// "unlimited" or a count in the row's unit; false after reporting a bad number.
bool parse_limit_value(const char* value, const limit_row& row, rlim_t& limit_value) {
    if (std::strcmp(value, "unlimited") == 0) {
        limit_value = RLIM_INFINITY;
        return true;
    }
    char* end;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 10);
    if (!*value || *end || errno || value[0] == '-') {
        report_error("invalid number '%s'", value);
        return false;
    }
    limit_value = static_cast<rlim_t>(n) << row.shift;
    return true;
}

// Returns the status: 1 when the value was bad or could not be set.
int set_limit(const limit_row& row, int which, const char* value) {
    rlim_t limit_value;
    if (!parse_limit_value(value, row, limit_value))
        return 1;
    rlimit limit;
    getrlimit(row.resource, &limit);
    if (which & LIMIT_HARD)
        limit.rlim_max = limit_value;
    if (which & LIMIT_SOFT)
        limit.rlim_cur = limit_value;
    if (setrlimit(row.resource, &limit) != 0) {
        report_errno("error setting limit");
        return 1;
    }
    return 0;
}

} // namespace

int ulimit_builtin(char** argv) {
    int argc = 0;
    while (argv[argc])
        ++argc;
    int which = 0;
    bool all = false;
    int asked = 0;
    if (!scan_limit_choice(argc, argv, which, all, asked))
        return 1;
    if (all) {
        for (const limit_row& row : limits)
            print_limit(row, which, true);
        return 0;
    }
    optind = 0;
    opterr = 0;
    int status = 0;
    bool any = false;
    for (int c; (c = getopt(argc, argv, ULIMIT_OPTIONS)) != -1;) {
        const limit_row* row = row_of(c == 1 ? 'f' : c);
        if (!row)
            continue;
        any = true;
        const char* value = optarg;
        if (c != 1 && !value && optind < argc && argv[optind][0] != '-')
            value = argv[optind++];
        if (value)
            status |= set_limit(*row, which, value);
        else
            print_limit(*row, which, asked > 1);
    }
    if (!any)
        print_limit(*row_of('f'), which, false);
    return status;
}
