// free, uptime, watch and sysctl: system summaries and kernel settings.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/process/proc_stats.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("free", free_entry, usr_bin, drop,
                "[-bkmg]\n"
                "\n"
                "Display free and used memory\n"
                "\n"
                "\t-b,-k,-m,-g\tShow in bytes, KiB (default), MiB or GiB");

KORVANE_COMMAND("uptime", uptime_entry, usr_bin, drop,
                "[-s]\n"
                "\n"
                "Display the time since the last boot\n"
                "\n"
                "\t-s\tSince when");

KORVANE_COMMAND("watch", watch_entry, bin, drop,
                "[-n SEC] [-t] [-d] PROG ARGS\n"
                "\n"
                "Run PROG periodically\n"
                "\n"
                "\t-n SEC\tPeriod (default 2), fractions allowed\n"
                "\t-t\tDon't print header\n"
                "\t-d\tAccepted, no effect");

KORVANE_COMMAND("sysctl", sysctl_entry, sbin, drop,
                "-p [-enq] [FILE...] / [-enqaAw] [KEY[=VALUE]]...\n"
                "\n"
                "Show/set kernel parameters\n"
                "\n"
                "\t-p\tSet values from FILEs (default /etc/sysctl.conf)\n"
                "\t-e\tDon't warn about unknown keys\n"
                "\t-n\tDon't show key names\n"
                "\t-q\tQuiet\n"
                "\t-a, -A\tShow all values\n"
                "\t-w\tSet values");

// ---- free -------------------------------------------------------------------

namespace {

// A key of /proc/meminfo in KiB, or -1 when absent.
long long meminfo_kib(const std::optional<std::string>& meminfo, const char* key) {
    const auto value = meminfo ? meminfo_value(*meminfo, key) : std::nullopt;
    return value ? static_cast<long long>(*value) : -1;
}

} // namespace

int free_entry(int, char** argv) {
    int shift = 10;
    if (argv[1]) {
        if (std::strcmp(argv[1], "-b") == 0)
            shift = 0;
        else if (std::strcmp(argv[1], "-k") == 0)
            shift = 10;
        else if (std::strcmp(argv[1], "-m") == 0)
            shift = 20;
        else if (std::strcmp(argv[1], "-g") == 0)
            shift = 30;
        else if (argv[1][0] == '-')
            show_usage_and_exit();
    }
    struct sysinfo info;
    sysinfo(&info);
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    const std::optional<std::string> meminfo = read_file_alloc("/proc/meminfo");
    const long long cached = meminfo_kib(meminfo, "Cached");
    const long long available = meminfo_kib(meminfo, "MemAvailable");
    const long long reclaimable = meminfo_kib(meminfo, "SReclaimable");
    auto in_units = [&](long long kib) {
        return kib < 0 ? 0ull : static_cast<unsigned long long>(kib) * 1024 / unit;
    };
    const unsigned long long total = info.totalram, free_memory = info.freeram;
    const unsigned long long buff_cache = in_units(cached) + in_units(reclaimable) + info.bufferram;
    const unsigned long long used =
        total > free_memory + buff_cache ? total - free_memory - buff_cache : 0;
    auto scaled = [&](unsigned long long value) { return (value * unit) >> shift; };
    std::printf("       %12s%12s%12s%12s%12s%12s\nMem:   ", "total", "used", "free", "shared",
                "buff/cache", "available");
    std::printf("%12llu %11llu %11llu %11llu %11llu %11llu\n", scaled(total), scaled(used),
                scaled(free_memory), scaled(info.sharedram), scaled(buff_cache),
                scaled(in_units(available)));
    if (cached < 0 || available < 0 || reclaimable < 0)
        std::printf("-/+ buffers/cache: %11llu %11llu\n", scaled(used),
                    scaled(free_memory + buff_cache));
    std::printf("Swap:   %11llu %11llu %11llu\n", scaled(info.totalswap),
                scaled(info.totalswap - info.freeswap), scaled(info.freeswap));
    return 0;
}

// ---- uptime -----------------------------------------------------------------

int uptime_entry(int, char** argv) {
    const unsigned options = parse_options(argv, "s");
    struct sysinfo info;
    sysinfo(&info);
    const std::time_t now = std::time(nullptr);
    if (options) {
        const std::time_t boot = now - info.uptime;
        const std::tm* local = std::localtime(&boot);
        std::printf("%04u-%02u-%02u %02u:%02u:%02u\n", local->tm_year + 1900u, local->tm_mon + 1u,
                    static_cast<unsigned>(local->tm_mday), static_cast<unsigned>(local->tm_hour),
                    static_cast<unsigned>(local->tm_min), static_cast<unsigned>(local->tm_sec));
        return 0;
    }
    const std::tm* local = std::localtime(&now);
    std::printf(" %02u:%02u:%02u up ", static_cast<unsigned>(local->tm_hour),
                static_cast<unsigned>(local->tm_min), static_cast<unsigned>(local->tm_sec));
    const unsigned long seconds = static_cast<unsigned long>(info.uptime);
    const unsigned days = static_cast<unsigned>(seconds / 86400);
    if (days)
        std::printf("%u day%s, ", days, days == 1 ? "" : "s");
    const unsigned hours = static_cast<unsigned>(seconds / 3600 % 24);
    const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
    if (hours)
        std::printf("%2u:%02u", hours, minutes);
    else
        std::printf("%u min", minutes);
    unsigned users = 0;
    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_type == USER_PROCESS && record->ut_user[0])
            ++users;
    }
    endutent();
    std::printf(",  %u users", users);
    auto load = [&](int i) {
        const unsigned long value = info.loads[i];
        return std::pair{static_cast<unsigned>(value >> 16),
                         static_cast<unsigned>(((value & 0xFFFF) * 100) >> 16)};
    };
    const auto [a, a_fraction] = load(0);
    const auto [b, b_fraction] = load(1);
    const auto [c, c_fraction] = load(2);
    std::printf(",  load average: %u.%02u, %u.%02u, %u.%02u\n", a, a_fraction, b, b_fraction, c,
                c_fraction);
    return 0;
}

// ---- watch ------------------------------------------------------------------

int watch_entry(int, char** argv) {
    static constexpr const char* WATCH_OPTIONS = "^+dtn:\0-1";
    enum : unsigned {
        DIFFERENCES = option_bit(WATCH_OPTIONS, 'd'),
        NO_HEADER = option_bit(WATCH_OPTIONS, 't')
    };
    const char* interval_text = "2";
    const unsigned options = parse_options(argv, WATCH_OPTIONS, &interval_text);
    std::string interval_copy(interval_text);
    const double interval = parse_duration(interval_copy.data());
    std::string command;
    for (char** operand = argv + optind; *operand; ++operand) {
        if (!command.empty())
            command += ' ';
        command += *operand;
    }
    std::string header;
    unsigned header_width = 0;
    for (;;) {
        std::fputs("\x1b[H\x1b[J", stdout);
        if (!(options & NO_HEADER)) {
            const unsigned width = terminal_width_of(STDERR_FILENO);
            if (width != header_width || header.empty()) {
                header_width = width;
                header = "Every " + interval_copy + "s: " + command;
                header.resize(width > 20 ? width : 20, ' ');
            }
            const std::time_t now = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
            // The date takes the last 20 columns, after a blank.
            header.replace(header.size() - 20, 20, std::string(" ") + stamp);
            std::printf("%s\n\n", header.c_str());
        }
        std::fflush(nullptr);
        if (std::system(command.c_str()) == -1)
            report_errno("can't run '%s'", command.c_str());
        sleep_for_duration(interval);
    }
}

// ---- sysctl -----------------------------------------------------------------

namespace {

constexpr const char* SYSCTL_OPTIONS = "+neAapwq";

enum : unsigned {
    SYSCTL_NAMES_OFF = option_bit(SYSCTL_OPTIONS, 'n'),
    SYSCTL_QUIET_UNKNOWN = option_bit(SYSCTL_OPTIONS, 'e'),
    SYSCTL_ALL_A = option_bit(SYSCTL_OPTIONS, 'A'),
    SYSCTL_ALL = option_bit(SYSCTL_OPTIONS, 'a'),
    SYSCTL_LOAD = option_bit(SYSCTL_OPTIONS, 'p'),
    SYSCTL_WRITE = option_bit(SYSCTL_OPTIONS, 'w'),
    SYSCTL_QUIET = option_bit(SYSCTL_OPTIONS, 'q'),
};

constexpr const char PROC_SYS[] = "/proc/sys";

// The dotted name of a path below /proc/sys.
std::string dotted(const std::string& path) {
    std::string name = path;
    for (char& c : name)
        c = c == '/' ? '.' : c == '.' ? '/' : c;
    return name;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The file path of a key: dots swapped for slashes where they part
// existing components, all of them when the key was written with slashes.
std::string key_path(const std::string& name) {
    const std::size_t slash = name.find('/');
    const std::size_t dot = name.find('.');
    if (slash != std::string::npos && dot != std::string::npos && dot < slash)
        return dotted(name);
    std::string path = name;
    std::size_t done = 0;
    while (done < path.size()) {
        std::size_t cut = std::string::npos;
        for (std::size_t at = path.size(); at-- > done;) {
            if (path[at] == '.' && exists(path.substr(0, at))) {
                cut = at;
                break;
            }
        }
        if (cut == std::string::npos)
            break;
        path[cut] = '/';
        done = cut + 1;
    }
    return path;
}

// A key may only name a file below /proc/sys.
bool is_safe_key(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (path.compare(start, slash - start, "..") == 0)
            return false;
        start = slash + 1;
    }
    return true;
}

struct sysctl_state {
    unsigned options;
};

// An unknown key is named as it was written, with dots for slashes.
int unknown_key(const sysctl_state& state, const std::string& name) {
    if (!(state.options & SYSCTL_QUIET_UNKNOWN)) {
        std::string shown = name;
        for (char& c : shown)
            c = c == '/' ? '.' : c;
        report_error("error: '%s' is an unknown key", shown.c_str());
    }
    return 1;
}

int show_file(const sysctl_state& state, const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return unknown_key(state, name);
        if (errno == EACCES)
            return 0;
        report_errno("error %sing key '%s'", "read", dotted(path).c_str());
        return 1;
    }
    const std::optional<std::string> read = read_fd_alloc(fd);
    const int read_error = errno;
    close(fd);
    if (!read) {
        errno = read_error;
        report_errno("error reading key '%s'", dotted(path).c_str());
        return 1;
    }
    const std::string& content = *read;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        if (!(state.options & SYSCTL_NAMES_OFF))
            std::printf("%s = ", dotted(path).c_str());
        std::printf("%.*s\n", static_cast<int>(end - start), content.c_str() + start);
        start = end + 1;
    }
    return 0;
}

int show_tree_entry(const char* path, const struct stat&, void* user_data, int) {
    const std::string name = std::strncmp(path, "./", 2) == 0 ? path + 2 : path;
    show_file(*static_cast<const sysctl_state*>(user_data), name, name);
    return 1;
}

int show_key(const sysctl_state& state, const std::string& path, const std::string& name) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        walk_directory_tree(path.c_str(), WALK_RECURSE, show_tree_entry, nullptr,
                            const_cast<sysctl_state*>(&state), 0);
        return 0;
    }
    return show_file(state, path, name);
}

int set_key(const sysctl_state& state, const std::string& path, const std::string& name,
            const char* value) {
    // Settings change files that the kernel made; none is ever created.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return unknown_key(state, name);
        report_errno("error %sing key '%s'", "sett", dotted(path).c_str());
        return 1;
    }
    const std::size_t length = std::strlen(value);
    const bool written = write_all(fd, value, length) == static_cast<ssize_t>(length);
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        errno = written ? errno : saved;
        report_errno("error %sing key '%s'", "sett", dotted(path).c_str());
        return 1;
    }
    if (!(state.options & SYSCTL_QUIET)) {
        if (!(state.options & SYSCTL_NAMES_OFF))
            std::printf("%s = ", dotted(path).c_str());
        std::printf("%s\n", value);
    }
    return 0;
}

int handle_operand(const sysctl_state& state, const char* operand, bool setting) {
    const char* equals = std::strchr(operand, '=');
    if (equals == operand) {
        report_error("error: malformed setting '%s'", operand);
        return 1;
    }
    const std::string name = equals ? std::string(operand, equals) : std::string(operand);
    const std::string path = key_path(name);
    if (!is_safe_key(path))
        return unknown_key(state, name);
    if (!equals) {
        if (setting) {
            report_error("error: '%s' must be of the form name=value", operand);
            return 1;
        }
        return show_key(state, path, name);
    }
    return set_key(state, path, name, equals + 1);
}

std::string trimmed(const char* text) {
    std::string value(text);
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

int load_file(sysctl_state& state, const char* file, int start_directory) {
    int status = 0;
    // Relative file names are the caller's, not /proc/sys's.
    if (fchdir(start_directory) != 0)
        fatal_errno("can't change directory");
    auto tokenizer = config_tokenizer_open(file);
    if (chdir(PROC_SYS) != 0)
        fatal_errno("can't change directory to '%s'", PROC_SYS);
    if (!tokenizer)
        return 1;
    char* tokens[2];
    const std::uint32_t flags = config_token_counts(2, 2) | CONFIG_NORMAL |
                                CONFIG_EXTRA_COMMENT_CHAR | CONFIG_INDENTED_COMMENTS;
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "#;=") > 0) {
        const std::string name = trimmed(tokens[0]);
        const std::string path = key_path(name);
        // A key outside /proc/sys is unknown, whatever it names out there.
        const bool safe = is_safe_key(path);
        const int result = safe ? set_key(state, path, name, trimmed(tokens[1]).c_str())
                                : unknown_key(state, name);
        // Under -e an unknown key is no failure of the load.
        if (result && !((state.options & SYSCTL_QUIET_UNKNOWN) && !(safe && exists(path))))
            status = 1;
    }
    return status;
}

} // namespace

int sysctl_entry(int, char** argv) {
    sysctl_state state{parse_options(argv, SYSCTL_OPTIONS)};
    const int start_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(PROC_SYS) != 0)
        fatal_errno("can't change directory to '%s'", PROC_SYS);
    char** operands = argv + optind;
    int status = 0;
    if (state.options & SYSCTL_LOAD) {
        if (!*operands)
            status |= load_file(state, "/etc/sysctl.conf", start_directory);
        for (; *operands; ++operands)
            status |= load_file(state, *operands, start_directory);
    } else if (state.options & (SYSCTL_ALL | SYSCTL_ALL_A)) {
        walk_directory_tree(".", WALK_RECURSE, show_tree_entry, nullptr, &state, 0);
    } else {
        if (!*operands)
            show_usage_and_exit();
        for (; *operands; ++operands)
            status |= handle_operand(state, *operands, state.options & SYSCTL_WRITE);
    }
    if (start_directory >= 0)
        close(start_directory);
    return status;
}
