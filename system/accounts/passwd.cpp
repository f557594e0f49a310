// passwd, chpasswd, cryptpw, mkpasswd and vlock.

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

KORVANE_COMMAND("passwd", passwd_entry, usr_bin, must_be_suid,
                "[-a ALG] [-lud] [USER]\n"
                "\n"
                "Change USER's password (default: current user)\n"
                "\n"
                "\t-a ALG\tdes,md5,sha256/512 (default sha512)\n"
                "\t-l\tLock (disable) account\n"
                "\t-u\tUnlock (enable) account\n"
                "\t-d\tDelete password for the account");

KORVANE_COMMAND("chpasswd", chpasswd_entry, usr_sbin, drop,
                "[-em] [-c ALG] [-R DIR]\n"
                "\n"
                "Read user:password from stdin and update /etc/passwd\n"
                "\n"
                "\t-e,--encrypted\t\tSupplied passwords are in encrypted form\n"
                "\t-m,--md5\t\tEncrypt using md5, not sha512\n"
                "\t-c,--crypt-method ALG\tdes,md5,sha256/512 (default sha512)\n"
                "\t-R,--root DIR\t\tDirectory to chroot into");

KORVANE_COMMAND("cryptpw", cryptpw_entry, usr_bin, drop,
                "[-s] [-P N] [-m ALG] [-S SALT] [PASSWORD] [SALT]\n"
                "\n"
                "Print crypt(3) hashed PASSWORD (read from stdin when not given)\n"
                "\n"
                "\t-P, --password-fd N\tRead password from fd N\n"
                "\t-s, --stdin\tUse stdin; like -P0\n"
                "\t-m, --method ALG\tdes,md5,sha256/512 (default des); -a is the same\n"
                "\t-S, --salt SALT\tSalt (the SALT operand does the same; default random)");

KORVANE_COMMAND("mkpasswd", cryptpw_entry, usr_bin, drop,
                "[-s] [-P N] [-m ALG] [-S SALT] [PASSWORD] [SALT]\n"
                "\n"
                "Print crypt(3) hashed PASSWORD (read from stdin when not given)\n"
                "\n"
                "\t-P, --password-fd N\tRead password from fd N\n"
                "\t-s, --stdin\tUse stdin; like -P0\n"
                "\t-m, --method ALG\tdes,md5,sha256/512 (default des); -a is the same\n"
                "\t-S, --salt SALT\tSalt (the SALT operand does the same; default random)");

KORVANE_COMMAND("vlock", vlock_entry, usr_bin, must_be_suid,
                "[-a]\n"
                "\n"
                "Lock a virtual terminal. A password is required to unlock.\n"
                "\n"
                "\t-a\tLock all VTs");

namespace {

constexpr const char PASSWD_FILE[] = "/etc/passwd";
constexpr const char SHADOW_FILE[] = "/etc/shadow";
constexpr rlim_t WRITE_LIMIT = 15360000;
constexpr unsigned FAILURE_PAUSE_SECONDS = 3;

// A typed password, wiped when it goes.
struct secret {
    std::optional<std::string> text;
    ~secret() {
        if (text)
            wipe_password(*text);
    }
};

// Writes the new field: the shadow entry when there is one, else the
// account's field; the shadowed account's field becomes "x".
void store_password_field(const char* user, const char* field) {
    const int shadowed =
        update_account_file(account_update::set_password, SHADOW_FILE, user, field, nullptr);
    if (shadowed < 0)
        fatal_error("can't update password file %s", SHADOW_FILE);
    if (update_account_file(account_update::set_password, PASSWD_FILE, user,
                            shadowed > 0 ? "x" : field, nullptr) < 0)
        fatal_error("can't update password file %s", PASSWD_FILE);
}

void prepare_to_write() {
    const rlimit limit{WRITE_LIMIT, WRITE_LIMIT};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int number : {SIGHUP, SIGINT, SIGQUIT})
        signal(number, SIG_IGN);
    umask(077);
    if (setuid(0) != 0)
        fatal_errno("setuid");
}

} // namespace

int passwd_entry(int, char** argv) {
    static constexpr const char* PASSWD_OPTIONS = "a:lud";
    enum : unsigned {
        METHOD = option_bit(PASSWD_OPTIONS, 'a'),
        LOCK = option_bit(PASSWD_OPTIONS, 'l'),
        UNLOCK = option_bit(PASSWD_OPTIONS, 'u'),
        DELETE = option_bit(PASSWD_OPTIONS, 'd')
    };
    const char* method = DEFAULT_PASSWORD_METHOD;
    const unsigned options = parse_options(argv, PASSWD_OPTIONS, &method);
    openlog(current_applet_name, 0, LOG_AUTH);
    message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
    const uid_t caller_uid = getuid();
    const std::string caller = user_name_of_uid_or_die(caller_uid);
    const char* operand = argv[optind];
    if ((options & (LOCK | UNLOCK | DELETE)) && (caller_uid != 0 || !operand))
        show_usage_and_exit();
    const std::string target = operand ? operand : caller;
    if (caller_uid != 0 && target != caller)
        fatal_error("%s can't change password for %s", caller.c_str(), target.c_str());
    const passwd_record* found = get_user_by_name_or_die(target.c_str());
    std::string current = found->pw_passwd ? found->pw_passwd : "";
    const std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    passwd account = *found;
    account.pw_name = const_cast<char*>(target.c_str());
    account.pw_gecos = const_cast<char*>(gecos.c_str());
    {
        shadow_record record;
        shadow_record* result = nullptr;
        char buffer[1024];
        const int error =
            find_shadow_by_name_r(target.c_str(), &record, buffer, sizeof buffer, &result);
        if (result) {
            current = record.sp_pwdp ? record.sp_pwdp : "";
        } else if (error != 0 && error != ENOENT) {
            errno = error;
            report_errno("no record of %s in %s, using %s", target.c_str(), SHADOW_FILE,
                         PASSWD_FILE);
        }
    }
    account.pw_passwd = const_cast<char*>(current.c_str());

    std::string field;
    if (options & LOCK) {
        if (current[0] == '!')
            fatal_error("password for %s is already %slocked", target.c_str(), "");
        field = "!" + current;
    } else if (options & UNLOCK) {
        if (current[0] != '!')
            fatal_error("password for %s is already %slocked", target.c_str(), "un");
        field = current.substr(1);
    } else if (options & DELETE) {
        field.clear();
    } else {
        if (current[0] == '!' && caller_uid != 0)
            fatal_error("can't change locked password for %s", target.c_str());
        std::printf("Changing password for %s\n", target.c_str());
        std::fflush(stdout);
        auto unchanged = [&]() -> int {
            message_destination = MESSAGE_TO_STDERR;
            fatal_error("password for %s is unchanged", target.c_str());
        };
        secret old_password, new_password, again;
        if (caller_uid != 0 && !current.empty()) {
            old_password.text = read_password_noecho_stdin("Old password: ");
            if (!old_password.text)
                return unchanged();
            if (hash_password(old_password.text->c_str(), current.c_str()) != current) {
                syslog(LOG_WARNING, "incorrect password for %s", target.c_str());
                sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
                std::puts("Incorrect password");
                return unchanged();
            }
        }
        new_password.text = read_password_noecho_stdin("New password: ");
        if (!new_password.text)
            return unchanged();
        if (check_password_strength(old_password.text ? old_password.text->c_str() : "",
                                    new_password.text->c_str(), account) != 0 &&
            caller_uid != 0)
            return unchanged();
        again.text = read_password_noecho_stdin("Retype password: ");
        if (!again.text)
            return unchanged();
        if (*again.text != *new_password.text) {
            std::puts("Passwords don't match");
            return unchanged();
        }
        char setting[SALT_BUFFER_SIZE];
        make_salt_for_method(setting, method);
        field = hash_password(new_password.text->c_str(), setting);
    }
    prepare_to_write();
    store_password_field(target.c_str(), field.c_str());
    message_syslog_priority = SYSLOG_PRIORITY_INFO;
    report_error("password for %s changed by %s", target.c_str(), caller.c_str());
    return 0;
}

int chpasswd_entry(int, char** argv) {
    static constexpr const char* CHPASSWD_OPTIONS = "^emc:R:\0m--ec:e--mc:c--em";
    enum : unsigned {
        ENCRYPTED = option_bit(CHPASSWD_OPTIONS, 'e'),
        MD5 = option_bit(CHPASSWD_OPTIONS, 'm'),
        METHOD = option_bit(CHPASSWD_OPTIONS, 'c'),
        ROOT = option_bit(CHPASSWD_OPTIONS, 'R')
    };
    static constexpr long_option LONG_OPTIONS[] = {
        {"encrypted", no_argument, 'e'},
        {"md5", no_argument, 'm'},
        {"crypt-method", required_argument, 'c'},
        {"root", required_argument, 'R'},
    };
    const char* method = DEFAULT_PASSWORD_METHOD;
    const char* root = nullptr;
    const unsigned options =
        parse_options_long(argv, CHPASSWD_OPTIONS, LONG_OPTIONS, &method, &root);
    if (getuid() != 0)
        fatal_error("permission denied (are you root?)");
    if (options & MD5)
        method = "md5";
    if (root && (chroot(root) != 0 || chdir("/") != 0))
        fatal_errno("can't change root directory to '%s'", root);
    openlog(current_applet_name, 0, LOG_AUTH);
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        char* colon = std::strchr(line, ':');
        if (!colon)
            fatal_error("missing new password");
        *colon = '\0';
        get_user_by_name_or_die(line);
        std::string password = colon + 1;
        std::string field = password;
        if (!(options & ENCRYPTED)) {
            char setting[SALT_BUFFER_SIZE];
            make_salt_for_method(setting, method);
            field = hash_password(password.c_str(), setting);
        }
        wipe_password(password);
        std::memset(colon + 1, 0, std::strlen(colon + 1));
        message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
        const int shadowed = update_account_file(account_update::set_password, SHADOW_FILE, line,
                                                 field.c_str(), nullptr);
        const int stored =
            shadowed < 0 ? -1
                         : update_account_file(account_update::set_password, PASSWD_FILE, line,
                                               shadowed > 0 ? "x" : field.c_str(), nullptr);
        if (stored < 0)
            fatal_error("an error occurred updating password for %s", line);
        message_syslog_priority = SYSLOG_PRIORITY_INFO;
        report_error("password for '%s' changed", line);
        message_syslog_priority = SYSLOG_PRIORITY_ERROR;
        message_destination = MESSAGE_TO_STDERR;
    }
    std::free(line);
    return 0;
}

int cryptpw_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"stdin", no_argument, 's'},
        {"password-fd", required_argument, 'P'},
        {"salt", required_argument, 'S'},
        {"method", required_argument, 'm'},
    };
    int password_fd = 0;
    const char* salt = nullptr;
    const char* method = "des";
    const char* method_a = nullptr;
    parse_options_long(argv, "^sP:+S:m:a:\0?2", LONG_OPTIONS, &password_fd, &salt, &method,
                       &method_a);
    if (method_a)
        method = method_a;
    char** operands = argv + optind;
    if (operands[0] && !salt)
        salt = operands[1];
    char setting[SALT_BUFFER_SIZE];
    char* salt_start = make_salt_for_method(setting, method);
    if (salt) {
        const std::size_t room = setting + sizeof setting - 1 - salt_start;
        std::snprintf(salt_start, std::min<std::size_t>(room, 34) + 1, "%s", salt);
    }
    if (password_fd != 0 && dup2(password_fd, STDIN_FILENO) < 0)
        fatal_errno("dup2");
    secret password;
    if (operands[0]) {
        password.text = operands[0];
    } else if (current_applet_name[0] == 'm' && isatty(STDIN_FILENO)) {
        password.text = read_password_noecho_stdin("Password: ");
    } else {
        char* line = nullptr;
        std::size_t capacity = 0;
        const ssize_t got = getline(&line, &capacity, stdin);
        if (got >= 0) {
            std::string text(line, static_cast<std::size_t>(got));
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            password.text = std::move(text);
            std::memset(line, 0, capacity);
        }
        std::free(line);
    }
    if (!password.text)
        return 0;
    std::printf("%s\n", hash_password(password.text->c_str(), setting, true).c_str());
    return 0;
}

namespace {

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
