// login: ask a name and a password on a terminal line, record the login and
// start the account's shell as a login shell.
//
// Unknown users, locked accounts and root on a terminal that is not secure
// all end in the same "Login incorrect" after the same pause, so the answer
// never tells whether an account exists. Passwords are read without echo,
// wiped after the check and never logged.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/login_records.h"
#include "lib/accounts/login_session.h"
#include "lib/accounts/password_hash.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("login", login_entry, bin, must_be_suid,
                "[-p] [-h HOST] [[-f] USER]\n"
                "\n"
                "Ask a user name and password on this terminal and start the account's\n"
                "shell as a login shell\n"
                "\n"
                "\t-f USER\tUSER is already authenticated (root only)\n"
                "\t-h HOST\tThe remote host, for the login record\n"
                "\t-p\tKeep the environment");

namespace {

constexpr const char* LOGIN_OPTIONS = "f:h:p";

enum : unsigned {
    OPT_AUTHENTICATED = option_bit(LOGIN_OPTIONS, 'f'),
    OPT_HOST = option_bit(LOGIN_OPTIONS, 'h'),
    OPT_KEEP_ENVIRONMENT = option_bit(LOGIN_OPTIONS, 'p'),
};

constexpr unsigned LOGIN_TIMEOUT_SECONDS = 60;
constexpr int ATTEMPTS = 3;
constexpr int EMPTY_LINES_ALLOWED = 10;
constexpr unsigned FAILURE_PAUSE_SECONDS = 3;
// The name field holds at most this many characters.
constexpr std::size_t NAME_FIELD_SIZE = 64;
constexpr mode_t LINE_MODE = 0600;
constexpr const char* NOLOGIN_PATH = "/etc/nologin";
constexpr const char* MOTD_PATH = "/etc/motd";
constexpr const char* HUSHLOGIN_FILE = ".hushlogin";
constexpr const char* UNKNOWN_USER = "UNKNOWN";

// What the time-out handler needs, set up before the alarm can ring: it
// may use only calls that are safe in a handler.
termios saved_modes{};
char timeout_message[64];
std::size_t timeout_message_length = 0;

void end_on_timeout(int) {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    if (write(STDOUT_FILENO, timeout_message, timeout_message_length) < 0) {
        // Nothing more can be said.
    }
    fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    _exit(EXIT_SUCCESS);
}

void arm_timeout() {
    const int length =
        std::snprintf(timeout_message, sizeof timeout_message,
                      "\r\nLogin timed out after %u seconds\r\n", LOGIN_TIMEOUT_SECONDS);
    timeout_message_length = static_cast<std::size_t>(length);
    struct sigaction action {};
    action.sa_handler = end_on_timeout;
    sigemptyset(&action.sa_mask);
    install_sigaction(SIGALRM, action);
    alarm(LOGIN_TIMEOUT_SECONDS);
}

bool is_name_end(unsigned char c) {
    return c <= ' ';
}

// Prompts until a line with a name comes; the name is what the line has
// before its first blank or control character. Ten empty lines, the end of
// input or a line too long for the field end the login.
std::string read_login_name() {
    for (int empty_lines = 0;;) {
        print_login_prompt();
        int c;
        do
            c = std::getchar();
        while (c == ' ' || (c >= '\t' && c <= '\r' && c != '\n'));
        if (c == EOF)
            std::exit(EXIT_FAILURE);
        if (c == '\n') {
            if (++empty_lines == EMPTY_LINES_ALLOWED)
                std::exit(EXIT_FAILURE);
            continue;
        }
        char line[NAME_FIELD_SIZE] = {static_cast<char>(c)};
        if (!std::fgets(line + 1, sizeof line - 1, stdin) || !std::strchr(line, '\n'))
            std::exit(EXIT_FAILURE);
        std::size_t length = 0;
        while (!is_name_end(static_cast<unsigned char>(line[length])))
            ++length;
        return std::string(line, length);
    }
}

// A password field (or the shadow entry's) that no password opens.
bool is_locked(const passwd& account) {
    const char* field = account.pw_passwd ? account.pw_passwd : "";
    if (field[0] == '!' || field[0] == '*')
        return true;
    char buffer[STORED_HASH_BUFFER_SIZE];
    const char* stored = stored_password_hash(&account, buffer);
    const bool locked = stored[0] == '!' || stored[0] == '*';
    explicit_bzero(buffer, sizeof buffer);
    return locked;
}

struct login_state {
    std::string name;
    bool authenticated = false;
    const char* host = nullptr;
    std::string tty;
    const char* short_tty = nullptr;
    std::string log_suffix;
};

// One attempt: the account when it may log in, else none.
passwd* try_login(login_state& state) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    if (state.name.empty())
        state.name = read_login_name();
    passwd* account = find_passwd_by_name(state.name.c_str());
    if (!account) {
        state.name = UNKNOWN_USER;
        prompt_and_verify_password_default(nullptr);
        return nullptr;
    }
    if (is_locked(*account) || (account->pw_uid == 0 && !tty_is_listed_secure(state.short_tty)))
        return nullptr;
    if (state.authenticated || !account->pw_passwd || !account->pw_passwd[0])
        return account;
    return prompt_and_verify_password_default(account) > 0 ? account : nullptr;
}

passwd* authenticate(login_state& state) {
    for (int attempt = 1;; ++attempt) {
        if (passwd* account = try_login(state))
            return account;
        sleep_at_least_seconds(FAILURE_PAUSE_SECONDS);
        std::puts("Login incorrect");
        if (attempt == ATTEMPTS) {
            syslog(LOG_WARNING, "invalid password for '%s'%s", state.name.c_str(),
                   state.log_suffix.c_str());
            std::exit(EXIT_FAILURE);
        }
        state.authenticated = false;
        state.name.clear();
    }
}

// While /etc/nologin exists, only root logs in; the others read it.
void refuse_when_closed() {
    unique_stream text(std::fopen(NOLOGIN_PATH, "re"));
    if (!text)
        return;
    int c;
    bool empty = true;
    while ((c = std::getc(text.get())) != EOF) {
        empty = false;
        if (c == '\n')
            std::putchar('\r');
        std::putchar(c);
    }
    if (empty)
        std::fputs("\r\nSystem closed for routine maintenance\r\n", stdout);
    std::fflush(stdout);
    tcdrain(STDOUT_FILENO);
    std::exit(EXIT_FAILURE);
}

void set_hook_variable(const char* name, const char* value) {
    setenv_or_die(name, value);
}

// LOGIN_PRE_SUID_SCRIPT runs, as the caller, before the switch to the
// account; it learns the line and the account through the environment.
void run_pre_login_hook(const login_state& state, const passwd& account) {
    const char* script = std::getenv("LOGIN_PRE_SUID_SCRIPT");
    if (!script)
        return;
    static constexpr const char* VARIABLES[] = {"LOGIN_TTY", "LOGIN_USER", "LOGIN_UID", "LOGIN_GID",
                                                "LOGIN_SHELL"};
    set_hook_variable(VARIABLES[0], state.tty.c_str());
    set_hook_variable(VARIABLES[1], account.pw_name);
    set_hook_variable(VARIABLES[2], std::to_string(account.pw_uid).c_str());
    set_hook_variable(VARIABLES[3], std::to_string(account.pw_gid).c_str());
    set_hook_variable(VARIABLES[4], account.pw_shell ? account.pw_shell : "");
    std::string program = script;
    char* argv[] = {program.data(), nullptr};
    launch_program_and_wait(argv);
    for (const char* name : VARIABLES)
        unsetenv(name);
}

void show_message_of_the_day() {
    if (access(HUSHLOGIN_FILE, F_OK) == 0)
        return;
    if (unique_stream motd{std::fopen(MOTD_PATH, "re")}) {
        drain_stream_to_stdout(std::move(motd));
        std::fflush(stdout);
    }
}

} // namespace

int login_entry(int, char** argv) {
    const bool ids_differ = sanitize_environment_if_setuid();
    become_daemon(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);

    login_state state;
    const char* preauthenticated = nullptr;
    const unsigned options = parse_options(argv, LOGIN_OPTIONS, &preauthenticated, &state.host);
    if (options & OPT_AUTHENTICATED) {
        if (ids_differ)
            fatal_error_text("-f is for root only");
        state.authenticated = true;
        state.name = preauthenticated;
    }
    // A host named by a caller who is not root is not believed.
    if (ids_differ)
        state.host = nullptr;
    if (argv[optind])
        state.name = argv[optind];
    if (state.name.size() >= NAME_FIELD_SIZE)
        state.name.resize(NAME_FIELD_SIZE - 1);

    if (tcgetattr(STDIN_FILENO, &saved_modes) != 0 || !isatty(STDOUT_FILENO))
        return EXIT_FAILURE;
    arm_timeout();
    openlog(current_applet_name, LOG_PID | LOG_CONS, LOG_AUTH);

    state.tty = tty_name_alloc(STDIN_FILENO).value_or("UNKNOWN");
    state.short_tty = strip_dev_prefix(state.tty.c_str());
    state.log_suffix = state.host
                           ? format_alloc_or_die(" on '%s' from '%s'", state.short_tty, state.host)
                           : format_alloc_or_die(" on '%s'", state.short_tty);

    passwd& account = *authenticate(state);
    alarm(0);
    if (account.pw_uid != 0)
        refuse_when_closed();

    if (fchown(STDIN_FILENO, account.pw_uid, account.pw_gid) == 0)
        fchmod(STDIN_FILENO, LINE_MODE);
    update_login_record(getpid(), USER_PROCESS, state.short_tty, state.name.c_str(), state.host);
    if (!ids_differ)
        run_pre_login_hook(state, account);

    // The hook ran in a child of its own: the record is still the account's.
    const passwd& user = account;
    become_user_or_die(user);
    set_up_login_environment(user.pw_shell,
                             options & OPT_KEEP_ENVIRONMENT ? LOGIN_ENV_CHANGE
                                                            : LOGIN_ENV_CHANGE | LOGIN_ENV_CLEAR,
                             user);
    show_message_of_the_day();
    if (user.pw_uid == 0)
        syslog(LOG_INFO, "root login%s", state.log_suffix.c_str());
    signal(SIGINT, SIG_DFL);
    exec_shell_or_die(user.pw_shell, true, nullptr);
}
