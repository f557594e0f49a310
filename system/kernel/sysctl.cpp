// sysctl: show and set the kernel's settings below /proc/sys.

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

// Moves to /proc/sys and works with paths relative to it, so the current directory is state that
// nearly every function here depends on. A key, from the command line or a settings file, is
// turned into a path by key_path, checked by is_safe_key and only then shown or set. Showing
// everything walks the tree from there instead. Failures are reported key by key and merged into
// the exit status, so one bad key does not stop the others.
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

// Relative paths are looked up from the current directory, which must already be /proc/sys when
// key_path calls this.
bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The file path of a key: dots swapped for slashes where they part
// existing components, all of them when the key was written with slashes.
std::string key_path(const std::string& name) {
    const std::size_t slash = name.find('/');
    const std::size_t dot = name.find('.');
    // A dot before the first slash means that dots separate the components and a slash stands for
    // a dot inside a name.
    if (slash != std::string::npos && dot != std::string::npos && dot < slash)
        return dotted(name);
    std::string path = name;
    std::size_t done = 0;
    while (done < path.size()) {
        std::size_t cut = std::string::npos;
        // Searches from the right, so the longest existing prefix wins. For
        // net.ipv4.conf.eth0.100.mtu the passes cut after net, ipv4 and conf; the next finds
        // eth0.100 before it could try eth0, giving net/ipv4/conf/eth0.100/mtu if that interface
        // exists.
        for (std::size_t at = path.size(); at-- > done;) {
            if (path[at] == '.' && exists(path.substr(0, at))) {
                cut = at;
                break;
            }
        }
        // No dot that is left follows an existing path, so the remaining dots stay and opening the
        // file decides whether the key is known.
        if (cut == std::string::npos)
            break;
        path[cut] = '/';
        // The next search starts behind the new slash, so each pass makes progress and the loop
        // ends.
        done = cut + 1;
    }
    return path;
}

// A key may only name a file below /proc/sys.
bool is_safe_key(const std::string& path) {
    // An absolute path would ignore the current directory, and an empty one names no file.
    if (path.empty() || path[0] == '/')
        return false;
    std::size_t start = 0;
    // The bound includes size() so that an empty component after a trailing slash is still a valid
    // position for compare. After the last component start becomes size() + 1, which ends the
    // loop.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        // Compares the whole component, so a/../b is refused while a..b is accepted.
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

// path is what gets opened and printed, while name is used only to report an unknown key as the
// user wrote it.
int show_file(const sysctl_state& state, const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return unknown_key(state, name);
        // A setting that may not be read, such as a write-only one, is passed over silently and
        // counts as success, so showing the whole tree is not cluttered with errors.
        if (errno == EACCES)
            return 0;
        report_errno("error %sing key '%s'", "read", dotted(path).c_str());
        return 1;
    }
    const std::optional<std::string> read = read_fd_alloc(fd);
    // Saved because close may change errno before the error is reported.
    const int read_error = errno;
    close(fd);
    if (!read) {
        errno = read_error;
        report_errno("error reading key '%s'", dotted(path).c_str());
        return 1;
    }
    const std::string& content = *read;
    std::size_t start = 0;
    // Each line of the content gets the key name of its own: a file holding "a\nb\n" prints two
    // "key = " lines. An empty file prints nothing, and the final newline adds no blank line.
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

// A walk from "." yields paths such as ./kernel/hostname; without the cut, dotted would turn that
// prefix into "/." in the printed name. The result of show_file is dropped, so an unreadable entry
// does not affect the exit status.
int show_tree_entry(const char* path, const struct stat&, void* user_data, int) {
    const std::string name = std::strncmp(path, "./", 2) == 0 ? path + 2 : path;
    show_file(*static_cast<const sysctl_state*>(user_data), name, name);
    return 1;
}

// A directory is shown with everything below it and always counts as success. The const_cast only
// satisfies the walk's untyped pointer; show_tree_entry casts it back to const and never writes
// through it.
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
    // A short write counts as a failure too, since the kernel may then have taken only part of the
    // value.
    const bool written = write_all(fd, value, length) == static_cast<ssize_t>(length);
    // Keeps the reason of a failed write across the close.
    const int saved = errno;
    // The result of close is checked as well, and its errno is the one reported when the write
    // itself succeeded.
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

// An = sign makes the operand a setting even without -w; setting only forbids operands that lack
// one. The split is at the first =, so in a=b=c the value is b=c.
int handle_operand(const sysctl_state& state, const char* operand, bool setting) {
    const char* equals = std::strchr(operand, '=');
    if (equals == operand) {
        report_error("error: malformed setting '%s'", operand);
        return 1;
    }
    const std::string name = equals ? std::string(operand, equals) : std::string(operand);
    const std::string path = key_path(name);
    // Has to come before both showing and setting, as this is the only check of an operand's path.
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

// Line ends are stripped only at the back, blanks and tabs on both sides: "  1 \r\n" becomes "1".
// Blanks inside the value are kept, as some settings hold several numbers.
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
    // Opened between the two directory changes. Its failure is looked at only after the return to
    // /proc/sys, so that the next file's keys, and this one's, resolve from there.
    auto tokenizer = config_tokenizer_open(file);
    if (chdir(PROC_SYS) != 0)
        fatal_errno("can't change directory to '%s'", PROC_SYS);
    if (!tokenizer)
        return 1;
    // Both entries are used below without a null check, so the flags ask for exactly two tokens
    // per line, key and value.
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
    // Must be opened before the chdir. A failure is not reported here because only load_file needs
    // the descriptor, and its fchdir fails then.
    const int start_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(PROC_SYS) != 0)
        fatal_errno("can't change directory to '%s'", PROC_SYS);
    char** operands = argv + optind;
    int status = 0;
    // -p takes precedence over -a and -A, and with either of those any operands are ignored.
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
