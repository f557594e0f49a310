// The secure terminal list, the login environment and the login prompt.

#include "lib/accounts/login_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"

namespace {

constexpr const char* SECURETTY_PATH = "/etc/securetty";
constexpr const char* DEFAULT_SHELL = "/bin/sh";
constexpr const char* ROOT_PATH = "/sbin:/usr/sbin:/bin:/usr/bin";
constexpr const char* USER_PATH = "/bin:/usr/bin";

void set_variable(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0)
        fatal_error_text("out of memory");
}

// The first word of a line, up to a blank or a "#".
std::string_view first_word(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t#"));
}

} // namespace

bool tty_is_listed_secure(const char* tty) {
    unique_stream list(std::fopen(SECURETTY_PATH, "re"));
    if (!list)
        return true;
    char* line = nullptr;
    std::size_t capacity = 0;
    bool listed = false;
    ssize_t got;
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
    if (!(flags & LOGIN_ENV_NO_CHDIR) && chdir(account.pw_dir) != 0) {
        report_error("can't change directory to '%s'", account.pw_dir);
        chdir_or_die(flags & LOGIN_ENV_TMP_FALLBACK ? "/tmp" : "/");
    }
    if (flags & LOGIN_ENV_CLEAR) {
        const char* term = std::getenv("TERM");
        const std::optional<std::string> kept_term =
            term ? std::optional<std::string>(term) : std::nullopt;
        clearenv();
        if (kept_term)
            set_variable("TERM", kept_term->c_str());
        set_variable("PATH", account.pw_uid == 0 ? ROOT_PATH : USER_PATH);
        set_variable("USER", account.pw_name);
        set_variable("LOGNAME", account.pw_name);
    } else if (flags & LOGIN_ENV_CHANGE) {
        if (account.pw_uid != 0) {
            set_variable("USER", account.pw_name);
            set_variable("LOGNAME", account.pw_name);
        }
    } else {
        return;
    }
    set_variable("HOME", account.pw_dir);
    set_variable("SHELL", shell);
}

void print_login_prompt() {
    std::printf("%s login: ", host_name_alloc().c_str());
    std::fflush(stdout);
}
