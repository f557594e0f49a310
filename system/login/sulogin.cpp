// sulogin: the single-user login of system maintenance. Asks for root's
// password and starts a root shell; the end of input (Control-D) or the
// time-out lets the normal start go on.

#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("sulogin", sulogin_entry, sbin, drop,
                "[-t SECONDS] [TTY]\n"
                "\n"
                "Ask root's password for system maintenance and start root's shell\n"
                "($SUSHELL when set); the end of input goes on with the normal start\n"
                "\n"
                "\t-t SECONDS\tGive up waiting for the password after this time\n"
                "\tTTY\t\tUse this terminal instead of standard input");

namespace {

constexpr unsigned FAILURE_PAUSE_SECONDS = 3;
constexpr const char* PROMPT = "Give root password for system maintenance\n"
                               "(or type Control-D for normal startup):";

void use_terminal(const char* tty) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    const int fd = open_path_or_die(tty, O_RDWR).release();
    if (fd != STDIN_FILENO)
        relocate_fd(fd, STDIN_FILENO);
    dup2_or_die(STDIN_FILENO, STDOUT_FILENO);
    close(STDERR_FILENO);
    dup2_or_die(STDIN_FILENO, STDERR_FILENO);
}

} // namespace

int sulogin_entry(int, char** argv) {
    openlog(current_applet_name, 0, LOG_AUTH);
    message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
    int timeout = 0;
    parse_options(argv, "t:+", &timeout);
    if (argv[optind])
        use_terminal(argv[optind]);

    passwd* root = find_passwd_by_uid(0);
    if (!root)
        fatal_error_text("no password entry for root");
    for (;;) {
        const int verdict =
            prompt_and_verify_password(root, static_cast<unsigned>(timeout), PROMPT);
        if (verdict < 0) {
            report_info_text("normal startup");
            return EXIT_SUCCESS;
        }
        if (verdict > 0)
            break;
        sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
        report_info_text("Login incorrect");
    }
    report_info_text("starting shell for system maintenance");
    const char* shell = std::getenv("SUSHELL");
    if (!shell)
        shell = std::getenv("sushell");
    if (!shell)
        shell = root->pw_shell;
    exec_shell_or_die(shell, true, nullptr);
}
