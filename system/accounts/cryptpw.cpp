// cryptpw and mkpasswd: hash a password for an account file.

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
#include "system/accounts/typed_secret.h"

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
