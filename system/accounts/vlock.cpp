// vlock: lock the console, or all of them, until the user's password is typed.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/vt.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/account_update.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("vlock", vlock_entry, usr_bin, must_be_suid,
                "[-a]\n"
                "\n"
                "Lock a virtual terminal. A password is required to unlock.\n"
                "\n"
                "\t-a\tLock all VTs");

namespace {

constexpr unsigned FAILURE_PAUSE_SECONDS = 3;

int vlock_console = -1;
bool vlock_all = false;

void release_display(int) {
    ioctl(vlock_console, VT_RELDISP, vlock_all ? 0 : 1);
}

void acquire_display(int) {
    ioctl(vlock_console, VT_RELDISP, VT_ACKACQ);
}

} // namespace

int vlock_entry(int, char** argv) {
    const passwd_record* found = get_user_by_uid_or_die(getuid());
    passwd account = *found;
    const std::string name = found->pw_name;
    const std::string password_field = found->pw_passwd ? found->pw_passwd : "";
    account.pw_name = const_cast<char*>(name.c_str());
    account.pw_passwd = const_cast<char*>(password_field.c_str());
    vlock_all = parse_options(argv, "^a\0") != 0;
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(number, SIG_IGN);
    struct sigaction action {};
    action.sa_flags = SA_RESTART;
    action.sa_handler = release_display;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = acquire_display;
    sigaction(SIGUSR2, &action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, SIGUSR1);
    sigaddset(&unblocked, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);

    const int terminal = open("/dev/tty", O_RDWR);
    if (terminal < 0)
        fatal_errno("can't open '%s'", "/dev/tty");
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    vlock_console = STDIN_FILENO;
    vt_mode saved_mode{};
    if (ioctl(STDIN_FILENO, VT_GETMODE, &saved_mode) != 0)
        fatal_errno("VT_GETMODE");
    vt_mode process_mode = saved_mode;
    process_mode.mode = VT_PROCESS;
    process_mode.relsig = SIGUSR1;
    process_mode.acqsig = SIGUSR2;
    ioctl(STDIN_FILENO, VT_SETMODE, &process_mode);
    termios saved{}, locked{};
    tcgetattr(STDIN_FILENO, &saved);
    locked = saved;
    locked.c_lflag &= ~static_cast<tcflag_t>(ISIG | ECHO | ECHOCTL);
    locked.c_iflag |= IGNBRK;
    locked.c_iflag &= ~static_cast<tcflag_t>(BRKINT);
    tcsetattr(STDIN_FILENO, TCSANOW, &locked);
    for (;;) {
        std::printf("Virtual console%s locked by %s.\n", vlock_all ? "s" : "", name.c_str());
        std::fflush(stdout);
        if (prompt_and_verify_password_default(&account) > 0)
            break;
        sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
        std::puts("Incorrect password");
    }
    ioctl(STDIN_FILENO, VT_SETMODE, &saved_mode);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}
