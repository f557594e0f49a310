// chpasswd: set passwords from lines of user:password.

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

KORVANE_COMMAND("chpasswd", chpasswd_entry, usr_sbin, drop,
                "[-em] [-c ALG] [-R DIR]\n"
                "\n"
                "Read user:password from stdin and update /etc/passwd\n"
                "\n"
                "\t-e,--encrypted\t\tSupplied passwords are in encrypted form\n"
                "\t-m,--md5\t\tEncrypt using md5, not sha512\n"
                "\t-c,--crypt-method ALG\tdes,md5,sha256/512 (default sha512)\n"
                "\t-R,--root DIR\t\tDirectory to chroot into");

namespace {

constexpr const char* CHPASSWD_OPTIONS = "^emc:R:\0m--ec:e--mc:c--em";
enum : unsigned {
    ENCRYPTED = option_bit(CHPASSWD_OPTIONS, 'e'),
    MD5 = option_bit(CHPASSWD_OPTIONS, 'm'),
    METHOD = option_bit(CHPASSWD_OPTIONS, 'c'),
    ROOT = option_bit(CHPASSWD_OPTIONS, 'R')
};
constexpr long_option CHPASSWD_LONG_OPTIONS[] = {
    {"encrypted", no_argument, 'e'},
    {"md5", no_argument, 'm'},
    {"crypt-method", required_argument, 'c'},
    {"root", required_argument, 'R'},
};

// Writes the password field to the shadow file, or to the account file when
// the account has no shadow entry; fatal when neither could be updated.
void store_password_field(const char* user, const std::string& field) {
    message_destination = MESSAGE_TO_STDERR | MESSAGE_TO_SYSLOG;
    const int shadowed = update_account_file(account_update::set_password, SHADOW_FILE, user,
                                             field.c_str(), nullptr);
    const int stored = shadowed < 0
                           ? -1
                           : update_account_file(account_update::set_password, PASSWD_FILE, user,
                                                 shadowed > 0 ? "x" : field.c_str(), nullptr);
    if (stored < 0)
        fatal_error("an error occurred updating password for %s", user);
    message_syslog_priority = SYSLOG_PRIORITY_INFO;
    report_error("password for '%s' changed", user);
    message_syslog_priority = SYSLOG_PRIORITY_ERROR;
    message_destination = MESSAGE_TO_STDERR;
}

// One line of user:password; the password is wiped from the line and from memory.
void change_password(char* line, unsigned options, const char* method) {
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
    store_password_field(line, field);
}

} // namespace

int chpasswd_entry(int, char** argv) {
    const char* method = DEFAULT_PASSWORD_METHOD;
    const char* root = nullptr;
    const unsigned options =
        parse_options_long(argv, CHPASSWD_OPTIONS, CHPASSWD_LONG_OPTIONS, &method, &root);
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
        change_password(line, options, method);
    }
    std::free(line);
    return 0;
}
