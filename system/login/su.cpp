// su: run a shell (or a command) as another user, after that user's
// password unless the caller is root.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/login_session.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/process/spawn.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("su", su_entry, bin, must_be_suid,
                "[-lmp] [-] [-s SHELL] [-c COMMAND] [USER [ARG]...]\n"
                "\n"
                "Start a shell as USER (root by default), after USER's password unless\n"
                "the caller is root; ARGs go to the shell\n"
                "\n"
                "\t-l, -\t\tLogin shell: clear the environment, start in the home directory\n"
                "\t-m, -p\t\tKeep the environment (the shell defaults to $SHELL)\n"
                "\t-c COMMAND\tRun COMMAND through the shell\n"
                "\t-s SHELL\tRun SHELL instead of the account's");

namespace {

constexpr const char* SU_OPTIONS = "mplc:s:";

enum : unsigned {
    OPT_KEEP_ENVIRONMENT_M = option_bit(SU_OPTIONS, 'm'),
    OPT_KEEP_ENVIRONMENT_P = option_bit(SU_OPTIONS, 'p'),
    OPT_LOGIN = option_bit(SU_OPTIONS, 'l'),
    OPT_COMMAND = option_bit(SU_OPTIONS, 'c'),
    OPT_SHELL = option_bit(SU_OPTIONS, 's'),
    OPT_KEEP_ENVIRONMENT = OPT_KEEP_ENVIRONMENT_M | OPT_KEEP_ENVIRONMENT_P,
};

constexpr unsigned FAILURE_PAUSE_SECONDS = 3;
constexpr std::size_t LOGIN_NAME_SIZE = 64;

std::string caller_name(uid_t real_uid) {
    char name[LOGIN_NAME_SIZE];
    if (getlogin_r(name, sizeof name) == 0)
        return name;
    const char* account = user_name_of_uid(real_uid);
    return account ? account : "";
}

std::string terminal_name() {
    const auto name = tty_name_alloc(STDIN_FILENO);
    return name ? strip_dev_prefix(name->c_str()) : "none";
}

bool is_standard_shell(const char* shell) {
    bool listed = false;
    setusershell();
    while (const char* known = getusershell()) {
        if (std::strcmp(known, shell) == 0) {
            listed = true;
            break;
        }
    }
    endusershell();
    return listed;
}

// The shell asked for with -s (or, keeping the environment, $SHELL) is
// granted to a caller who is not root only when the account's own shell is
// a standard one: else the account may be meant to run nothing but its own.
const char* choose_shell(unsigned options, const char* asked, const passwd& account, uid_t caller) {
    const char* own = account.pw_shell;
    const char* shell = own;
    if (options & OPT_SHELL)
        shell = asked;
    else if (options & OPT_KEEP_ENVIRONMENT)
        shell = std::getenv("SHELL");
    if (!shell)
        shell = own;
    const bool other = !own || std::strcmp(shell, own) != 0;
    if (other && caller != 0 && own && own[0] && !is_standard_shell(own)) {
        report_error_text("using restricted shell");
        shell = own;
    }
    return shell;
}

} // namespace

int su_entry(int, char** argv) {
    const uid_t caller = getuid();
    const char* command = nullptr;
    const char* asked_shell = nullptr;
    unsigned options = parse_options(argv, SU_OPTIONS, &command, &asked_shell);
    argv += optind;
    if (*argv && std::strcmp(*argv, "-") == 0) {
        options |= OPT_LOGIN;
        ++argv;
    }
    const char* target = "root";
    if (*argv)
        target = *argv++;

    const std::string tty = terminal_name();
    const std::string from = caller_name(caller);
    openlog(current_applet_name, 0, LOG_AUTH);
    passwd& account = *get_user_by_name_or_die(target);

    if (caller != 0) {
        if (prompt_and_verify_password_default(&account) <= 0) {
            syslog(LOG_NOTICE, "%c %s %s:%s", '-', tty.c_str(), from.c_str(), account.pw_name);
            sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
            fatal_error_text("incorrect password");
        }
    }
    syslog(LOG_NOTICE, "%c %s %s:%s", '+', tty.c_str(), from.c_str(), account.pw_name);
    closelog();

    // The choice reads /etc/shells, not the account files: the record stays.
    const char* chosen = choose_shell(options, asked_shell, account, caller);
    const std::string shell = chosen ? chosen : "";
    become_user_or_die(account);
    unsigned flags = options & OPT_LOGIN ? LOGIN_ENV_CLEAR : LOGIN_ENV_NO_CHDIR;
    if (!(options & OPT_KEEP_ENVIRONMENT))
        flags |= LOGIN_ENV_CHANGE;
    set_up_login_environment(shell.c_str(), flags, account);

    std::vector<char*> extra;
    std::string command_text = command ? command : "";
    std::string dash_c = "-c";
    if (options & OPT_COMMAND) {
        extra.push_back(dash_c.data());
        extra.push_back(command_text.data());
    }
    for (; *argv; ++argv)
        extra.push_back(*argv);
    extra.push_back(nullptr);
    exec_shell_or_die(shell.c_str(), options & OPT_LOGIN, extra.data());
}
