// passwd: change a user's password.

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
#include "system/accounts/account_files.h"
#include "system/accounts/typed_secret.h"

KORVANE_COMMAND("passwd", passwd_entry, usr_bin, must_be_suid,
                "[-a ALG] [-lud] [USER]\n"
                "\n"
                "Change USER's password (default: current user)\n"
                "\n"
                "\t-a ALG\tdes,md5,sha256/512 (default sha512)\n"
                "\t-l\tLock (disable) account\n"
                "\t-u\tUnlock (enable) account\n"
                "\t-d\tDelete password for the account");

namespace {

constexpr rlim_t WRITE_LIMIT = 15360000;
constexpr unsigned FAILURE_PAUSE_SECONDS = 3;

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

constexpr const char* PASSWD_OPTIONS = "a:lud";
enum : unsigned {
    METHOD = option_bit(PASSWD_OPTIONS, 'a'),
    LOCK = option_bit(PASSWD_OPTIONS, 'l'),
    UNLOCK = option_bit(PASSWD_OPTIONS, 'u'),
    DELETE = option_bit(PASSWD_OPTIONS, 'd')
};
constexpr std::size_t SHADOW_BUFFER_SIZE = 1024;

// The account's password field: the shadow entry's when there is one.
std::string current_password_field(const std::string& target, const passwd_record& found) {
    std::string current = found.pw_passwd ? found.pw_passwd : "";
    shadow_record record;
    shadow_record* result = nullptr;
    char buffer[SHADOW_BUFFER_SIZE];
    const int error =
        find_shadow_by_name_r(target.c_str(), &record, buffer, sizeof buffer, &result);
    if (result) {
        current = record.sp_pwdp ? record.sp_pwdp : "";
    } else if (error != 0 && error != ENOENT) {
        errno = error;
        report_errno("no record of %s in %s, using %s", target.c_str(), SHADOW_FILE, PASSWD_FILE);
    }
    return current;
}

[[noreturn]] void fail_unchanged(const std::string& target) {
    message_destination = MESSAGE_TO_STDERR;
    fatal_error("password for %s is unchanged", target.c_str());
}

// Asks for the old password (of an ordinary user) and the new one twice;
// returns the new field. Fatal when the user gives up or a check fails.
std::string ask_new_password(const std::string& target, const std::string& current,
                             const passwd& account, uid_t caller_uid, const char* method) {
    if (current[0] == '!' && caller_uid != 0)
        fatal_error("can't change locked password for %s", target.c_str());
    std::printf("Changing password for %s\n", target.c_str());
    std::fflush(stdout);
    secret old_password, new_password, again;
    if (caller_uid != 0 && !current.empty()) {
        old_password.text = read_password_noecho_stdin("Old password: ");
        if (!old_password.text)
            fail_unchanged(target);
        if (hash_password(old_password.text->c_str(), current.c_str()) != current) {
            syslog(LOG_WARNING, "incorrect password for %s", target.c_str());
            sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
            std::puts("Incorrect password");
            fail_unchanged(target);
        }
    }
    new_password.text = read_password_noecho_stdin("New password: ");
    if (!new_password.text)
        fail_unchanged(target);
    if (check_password_strength(old_password.text ? old_password.text->c_str() : "",
                                new_password.text->c_str(), account) != 0 &&
        caller_uid != 0)
        fail_unchanged(target);
    again.text = read_password_noecho_stdin("Retype password: ");
    if (!again.text)
        fail_unchanged(target);
    if (*again.text != *new_password.text) {
        std::puts("Passwords don't match");
        fail_unchanged(target);
    }
    char setting[SALT_BUFFER_SIZE];
    make_salt_for_method(setting, method);
    return hash_password(new_password.text->c_str(), setting);
}

// The field for -l, -u or -d; for none of them, the new password's.
std::string new_password_field(unsigned options, const std::string& target,
                               const std::string& current, const passwd& account, uid_t caller_uid,
                               const char* method) {
    if (options & LOCK) {
        if (current[0] == '!')
            fatal_error("password for %s is already %slocked", target.c_str(), "");
        return "!" + current;
    }
    if (options & UNLOCK) {
        if (current[0] != '!')
            fatal_error("password for %s is already %slocked", target.c_str(), "un");
        return current.substr(1);
    }
    if (options & DELETE)
        return {};
    return ask_new_password(target, current, account, caller_uid, method);
}

} // namespace

int passwd_entry(int, char** argv) {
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
    const std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    passwd account = *found;
    const std::string current = current_password_field(target, *found);
    account.pw_name = const_cast<char*>(target.c_str());
    account.pw_gecos = const_cast<char*>(gecos.c_str());
    account.pw_passwd = const_cast<char*>(current.c_str());

    const std::string field =
        new_password_field(options, target, current, account, caller_uid, method);
    prepare_to_write();
    store_password_field(target.c_str(), field.c_str());
    message_syslog_priority = SYSLOG_PRIORITY_INFO;
    report_error("password for %s changed by %s", target.c_str(), caller.c_str());
    return 0;
}
