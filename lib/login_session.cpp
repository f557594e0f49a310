// The secure terminal list, the login environment, the issue file and the
// login prompt.

#include "lib/login_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/messages.h"
#include "lib/unique_fd.h"

namespace {

// Does the work around a login: checks the terminal against a list, shows the issue file and the
// prompt, and prepares directory and environment for the user's shell. The public functions are
// independent of each other and keep no state of their own; what they change is the process's
// environment, its working directory and standard output. Text meant for the terminal is flushed
// before each printing function returns.
constexpr const char* SECURETTY_PATH = "/etc/securetty";
constexpr const char* DEFAULT_SHELL = "/bin/sh";
constexpr const char* ROOT_PATH = "/sbin:/usr/sbin:/bin:/usr/bin";
constexpr const char* USER_PATH = "/bin:/usr/bin";
// In English the longest date, such as "Wednesday, 30 September 2026", takes 28 bytes and a NUL.
constexpr std::size_t DATE_TEXT_SIZE = 64;

// The variables a set-uid program must not inherit, NUL-separated and ended
// by an empty name.
constexpr char UNSAFE_VARIABLES[] = "ENV\0"
                                    "BASH_ENV\0"
                                    "HOME\0"
                                    "IFS\0"
                                    "SHELL\0"
                                    "LD_LIBRARY_PATH\0"
                                    "LD_PRELOAD\0"
                                    "LD_TRACE_LOADED_OBJECTS\0"
                                    "LD_BIND_NOW\0"
                                    "LD_AOUT_LIBRARY_PATH\0"
                                    "LD_AOUT_PRELOAD\0"
                                    "LD_NOWARN\0"
                                    "LD_KEEPDIR\0";

// Replaces a value that is already set.
void set_variable(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0)
        fatal_error_text("out of memory");
}

void enter_directory_or_die(const char* directory) {
    if (chdir(directory) != 0)
        fatal_errno("can't change directory to '%s'", directory);
}

// The first word of a line, up to a blank or a "#".
std::string_view first_word(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    // From "  tty1 # console" this gives "tty1". A line that starts with "#" gives an empty word,
    // just like a blank one.
    return line.substr(0, line.find_first_of(" \t#"));
}

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    // Starts empty, so that a failed localtime_r gives an empty text.
    char text[DATE_TEXT_SIZE] = "";
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof text, format, &local);
    return text;
}

// The text of an issue-file escape letter, or nullopt for a plain character.
std::optional<std::string> issue_escape_text(int letter, const utsname& system, const char* tty) {
    switch (letter) {
    case 's':
    case 'S': return system.sysname;
    case 'n':
    case 'h': return system.nodename;
    case 'r': return system.release;
    case 'v': return system.version;
    case 'm': return system.machine;
    case 'o':
    case 'O':
    case 'D': return system.domainname;
    case 'l': return tty;
    case 'd': return local_time_text("%A, %d %B %Y");
    case 't': return local_time_text("%H:%M:%S");
    default: return std::nullopt;
    }
}

void put_issue_char(int c) {
    std::putchar(c);
    // The carriage return brings the next line back to the first column on a terminal that doesn't
    // translate newlines.
    if (c == '\n')
        std::putchar('\r');
}

} // namespace

bool tty_is_listed_secure(const char* tty) {
    unique_stream list(std::fopen(SECURETTY_PATH, "re"));
    // With no list to open, any terminal counts as listed.
    if (!list)
        return true;
    char* line = nullptr;
    std::size_t capacity = 0;
    bool listed = false;
    ssize_t got;
    // getline reuses and enlarges the same buffer, which is why it is freed once, after the loop.
    while (!listed && (got = getline(&line, &capacity, list.get())) >= 0) {
        std::string_view text(line, got);
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        const std::string_view word = first_word(text);
        listed = !word.empty() && word == tty;
    }
    std::free(line);
    return listed;
}

void set_up_login_environment(const char* shell, unsigned flags, const passwd_record& account) {
    if (!shell || !*shell)
        shell = DEFAULT_SHELL;
    // A missing home directory is reported but is not the end: "/tmp" or "/" is tried next, and
    // only a failure there goes to fatal_errno.
    if (!(flags & LOGIN_ENV_NO_CHDIR) && chdir(account.pw_dir) != 0) {
        report_error("can't change directory to '%s'", account.pw_dir);
        enter_directory_or_die(flags & LOGIN_ENV_TMP_FALLBACK ? "/tmp" : "/");
    }
    if (flags & LOGIN_ENV_CLEAR) {
        const char* term = std::getenv("TERM");
        // Copied first, because the pointer from getenv leads into the environment that is about
        // to be cleared.
        const std::optional<std::string> kept_term =
            term ? std::optional<std::string>(term) : std::nullopt;
        clearenv();
        if (kept_term)
            set_variable("TERM", kept_term->c_str());
        set_variable("PATH", account.pw_uid == 0 ? ROOT_PATH : USER_PATH);
        set_variable("USER", account.pw_name);
        set_variable("LOGNAME", account.pw_name);
    } else if (flags & LOGIN_ENV_CHANGE) {
        // For uid 0 USER and LOGNAME keep their values; HOME and SHELL are still set below.
        if (account.pw_uid != 0) {
            set_variable("USER", account.pw_name);
            set_variable("LOGNAME", account.pw_name);
        }
    } else {
        // With neither flag the environment stays as it is, and only the directory may have
        // changed.
        return;
    }
    set_variable("HOME", account.pw_dir);
    set_variable("SHELL", shell);
}

void print_issue_file(const char* path, const char* tty) {
    std::puts("\r");
    unique_stream issue(std::fopen(path, "re"));
    if (issue) {
        utsname system;
        // Zeroed on failure, so that the system escapes print as empty text.
        if (uname(&system) != 0)
            std::memset(&system, 0, sizeof system);
        int c;
        while ((c = std::getc(issue.get())) != EOF) {
            if (c == '\\' || c == '%') {
                const int next = std::getc(issue.get());
                if (next == EOF) {
                    // A marker that is the last byte of the file stands for itself.
                    put_issue_char(c);
                    break;
                }
                if (const auto text = issue_escape_text(next, system, tty)) {
                    std::fputs(text->c_str(), stdout);
                    continue;
                }
                // For an unknown letter the marker is dropped and the letter printed, so "%%"
                // prints one "%".
                c = next;
            }
            put_issue_char(c);
        }
    }
    std::fflush(stdout);
}

void print_login_prompt() {
    utsname system;
    const char* host = uname(&system) == 0 && system.nodename[0] ? system.nodename : "?";
    std::printf("%s login: ", host);
    std::fflush(stdout);
}

bool sanitize_environment_if_setuid() {
    if (getuid() == geteuid())
        return false;
    // Each step passes a name and its NUL. The NUL that ends the string literal itself supplies
    // the empty name that stops the loop.
    for (const char* name = UNSAFE_VARIABLES; *name; name += std::strlen(name) + 1)
        unsetenv(name);
    set_variable("PATH", ROOT_PATH);
    return true;
}
