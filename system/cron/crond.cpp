// crond: run the commands of the users' cron tables at their times.
//
// The daemon wakes once a minute (every ten seconds while jobs run), runs
// each due line under its owner's account through a shell, mails what a job
// printed when its table names a recipient, reloads the tables that crontab
// names in "cron.update", and runs the "@reboot" lines once a boot.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "system/cron/cron_table.h"

KORVANE_COMMAND("crond", crond_entry, usr_sbin, drop,
                "[-fbS] [-l N] [-d N] [-L LOGFILE] [-c DIR]\n"
                "\n"
                "Run the commands of the users' cron tables at their times\n"
                "\n"
                "\t-f\tStay in the foreground\n"
                "\t-b\tDetach (the default)\n"
                "\t-S\tLog to syslog (the default)\n"
                "\t-l N\tPrint messages of level N and above (default 8; a lower N shows more)\n"
                "\t-d N\tLog level N, and messages to standard error\n"
                "\t-L FILE\tLog to FILE\n"
                "\t-c DIR\tTables in DIR (default /var/spool/cron/crontabs)");

namespace {

constexpr const char* CROND_OPTIONS = "^l:L:fbSc:d:\0f-b:b-f:S-L:L-S:d-l:l+:d+";

enum : unsigned {
    OPT_LOG_LEVEL = option_bit(CROND_OPTIONS, 'l'),
    OPT_LOG_FILE = option_bit(CROND_OPTIONS, 'L'),
    OPT_FOREGROUND = option_bit(CROND_OPTIONS, 'f'),
    OPT_BACKGROUND = option_bit(CROND_OPTIONS, 'b'),
    OPT_SYSLOG = option_bit(CROND_OPTIONS, 'S'),
    OPT_SPOOL = option_bit(CROND_OPTIONS, 'c'),
    OPT_DEBUG = option_bit(CROND_OPTIONS, 'd'),
};

constexpr const char* DEFAULT_SPOOL = "/var/spool/cron/crontabs";
constexpr const char* FALLBACK_DIRECTORY = "/var/spool/cron";
constexpr const char* UPDATE_FILE = "cron.update";
constexpr const char* REBOOT_MARKER = "/var/run/crond.reboot";
constexpr int DEFAULT_LOG_LEVEL = 8;
constexpr int LOG_ALWAYS = 8;
constexpr int LOG_NOTABLE = 7;
constexpr int LOG_FIELDS = 5;
constexpr int LOG_DEBUG_LEVEL = 4;
constexpr unsigned ROOT_LINE_BUDGET = 65534;
constexpr unsigned USER_LINE_BUDGET = 255;
constexpr int UPDATE_LINE_SIZE = 256;
constexpr unsigned IDLE_PERIOD = 60;
constexpr unsigned BUSY_PERIOD = 10;
constexpr int WAKE_UPS_PER_RESCAN = 60;

struct crond_state {
    unsigned options = 0;
    int log_level = DEFAULT_LOG_LEVEL;
    bool to_syslog = false;
    std::string log_file;
    std::string spool;
    // Where the mail files go: the spool directory's parent.
    std::string mail_directory;
    std::string default_shell;
    std::time_t spool_time = 0;
    std::list<cron_file> tables;
};

void log_message(const crond_state& state, int level, const std::string& text) {
    if (level < state.log_level)
        return;
    if (level == LOG_FIELDS) {
        if (!state.to_syslog)
            write_text_stderr((text + "\n").c_str());
        return;
    }
    report_info("%s", text.c_str());
}

cron_reporter reporter_of(const crond_state& state) {
    return [&state](int level, const std::string& text) { log_message(state, level, text); };
}

void reopen_log_file(const crond_state& state) {
    if (state.log_file.empty())
        return;
    const int fd = open(state.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0)
        return;
    dup2(fd, STDERR_FILENO);
    if (fd != STDERR_FILENO)
        close(fd);
}

std::string mail_file_path(const crond_state& state, const std::string& user, pid_t pid) {
    return state.mail_directory + "/cron." + user + "." + std::to_string(pid);
}

// ---- loading tables ----------------------------------------------------

// Frees the lines of the user's tables that run nothing; a table that still
// runs something stays, marked deleted, until its jobs end.
void drop_crontab(crond_state& state, const std::string& user) {
    for (auto table = state.tables.begin(); table != state.tables.end();) {
        if (table->user != user) {
            ++table;
            continue;
        }
        table->lines.remove_if([](const cron_line& line) { return line.pid <= 0; });
        table->wants = false;
        if (table->lines.empty()) {
            table = state.tables.erase(table);
        } else {
            table->deleted = true;
            ++table;
        }
    }
}

void load_crontab(crond_state& state, const std::string& user) {
    drop_crontab(state, user);
    if (!find_passwd_by_name(user.c_str())) {
        log_message(state, LOG_NOTABLE, "ignoring file '" + user + "' (no such user)");
        return;
    }
    unique_fd fd(open(user.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || info.st_uid != 0)
        return;
    config_tokenizer tokenizer;
    tokenizer.input = unique_stream(fdopen(fd.release(), "r"));
    if (!tokenizer.input)
        return;
    cron_file table;
    table.user = user;
    table.lines = read_cron_table(
        tokenizer, user, user == "root" ? ROOT_LINE_BUDGET : USER_LINE_BUDGET, reporter_of(state));
    for (const cron_line& line : table.lines)
        table.wants |= line.pid == CRON_AT_REBOOT;
    state.tables.push_front(std::move(table));
}

void rescan_spool(crond_state& state) {
    for (auto table = state.tables.begin(); table != state.tables.end();) {
        auto next = std::next(table);
        if (!table->deleted)
            drop_crontab(state, table->user);
        table = next;
    }
    unlink(UPDATE_FILE);
    chdir_or_die(state.spool.c_str());
    unique_dir directory(opendir(state.spool.c_str()));
    if (!directory)
        fatal_error("can't open '%s'", state.spool.c_str());
    while (const dirent* entry = readdir(directory.get())) {
        if (!std::strchr(entry->d_name, '.'))
            load_crontab(state, entry->d_name);
    }
}

// Reloads the tables of the users that "cron.update" names.
void read_update_requests(crond_state& state) {
    unique_stream requests(std::fopen(UPDATE_FILE, "re"));
    if (!requests)
        return;
    unlink(UPDATE_FILE);
    char text[UPDATE_LINE_SIZE];
    while (std::fgets(text, sizeof text, requests.get())) {
        text[std::strcspn(text, " \t\r\n")] = '\0';
        if (text[0])
            load_crontab(state, text);
    }
}

// ---- running jobs ------------------------------------------------------

[[noreturn]] void run_job_child(const crond_state& state, const passwd_record& account, int mail_fd,
                                const cron_line& line, bool send_mail, const std::string& program) {
    become_user_or_die(account);
    if (chdir(account.pw_dir) != 0) {
        report_errno("can't change directory to '%s'", account.pw_dir);
        chdir_or_die(FALLBACK_DIRECTORY);
    }
    log_message(state, LOG_DEBUG_LEVEL, "child running " + program);
    if (mail_fd >= 0) {
        dup2(mail_fd, send_mail ? STDIN_FILENO : STDOUT_FILENO);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        if (mail_fd > STDERR_FILENO)
            close(mail_fd);
    }
    setpgid(0, 0);
    if (send_mail)
        execlp(program.c_str(), program.c_str(), "-ti", static_cast<char*>(nullptr));
    else
        execl(program.c_str(), program.c_str(), "-c", line.command.c_str(),
              static_cast<char*>(nullptr));
    const std::string failure = "can't execute '" + program + "' for user " + account.pw_name;
    log_message(state, LOG_ALWAYS, failure);
    if (state.to_syslog)
        write_text_stderr(("crond: " + failure + "\n").c_str());
    _exit(EXIT_FAILURE);
}

// Starts the line's command, or sendmail on the mail descriptor; the
// descriptor is closed here. The child's pid, or 0 when none runs.
pid_t fork_job(const crond_state& state, const std::string& user, int mail_fd,
               const cron_line& line, bool send_mail) {
    const unique_fd mail(mail_fd);
    const passwd_record* account = find_passwd_by_name(user.c_str());
    if (!account) {
        log_message(state, LOG_ALWAYS, "can't get uid for " + user);
        return 0;
    }
    const std::string shell = line.shell.value_or(state.default_shell);
    const std::string program = send_mail ? "sendmail" : shell;
    setenv("LOGNAME", user.c_str(), 1);
    setenv("USER", user.c_str(), 1);
    setenv("HOME", account->pw_dir, 1);
    setenv("SHELL", shell.c_str(), 1);
    const pid_t pid = fork();
    if (pid == 0)
        run_job_child(state, *account, mail.get(), line, send_mail, program);
    if (pid < 0) {
        report_errno_text("fork");
        return 0;
    }
    return pid;
}

// A new mail file with its header, or -1 after the report.
int create_mail_file(const crond_state& state, const std::string& user, const cron_line& line,
                     std::int64_t& header_size) {
    const std::string path = mail_file_path(state, user, getpid());
    const int fd =
        open(path.c_str(), O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_message(state, LOG_ALWAYS,
                    "can't create mail file " + path + " for user " + user + ", discarding output");
        return -1;
    }
    const std::string header = "To: " + *line.mail_to + "\nSubject: cron: " + line.command + "\n\n";
    write_all(fd, header.data(), header.size());
    header_size = static_cast<std::int64_t>(header.size());
    return fd;
}

void start_jobs(crond_state& state, pid_t wanted) {
    for (cron_file& table : state.tables) {
        if (!table.wants)
            continue;
        table.wants = false;
        for (cron_line& line : table.lines) {
            if (line.pid != wanted)
                continue;
            line.pid = CRON_IDLE;
            std::int64_t header_size = 0;
            const int mail_fd =
                line.mail_to ? create_mail_file(state, table.user, line, header_size) : -1;
            line.pid = fork_job(state, table.user, mail_fd, line, false);
            if (mail_fd >= 0) {
                const std::string path = mail_file_path(state, table.user, getpid());
                if (line.pid <= 0) {
                    unlink(path.c_str());
                } else {
                    rename(path.c_str(), mail_file_path(state, table.user, line.pid).c_str());
                    line.empty_mail_size = header_size;
                }
            }
            char pid_text[16];
            std::snprintf(pid_text, sizeof pid_text, "%3d", static_cast<int>(line.pid));
            log_message(state, LOG_ALWAYS,
                        "USER " + table.user + " pid " + pid_text + " cmd " + line.command);
            if (line.pid > 0)
                table.has_running = true;
        }
    }
}

// Sends the mail of a job that ended, when the job wrote something.
pid_t send_job_mail(const crond_state& state, const std::string& user, const cron_line& line,
                    pid_t ended, std::int64_t header_size) {
    const std::string path = mail_file_path(state, user, ended);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    if (fd < 0)
        return 0;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_nlink != 0 ||
        info.st_size == header_size) {
        close(fd);
        return 0;
    }
    return fork_job(state, user, fd, line, true);
}

void check_running_jobs(crond_state& state) {
    for (cron_file& table : state.tables) {
        if (!table.has_running)
            continue;
        table.has_running = false;
        for (cron_line& line : table.lines) {
            if (line.pid <= 0)
                continue;
            int status = 0;
            if (waitpid(line.pid, &status, WNOHANG) == 0) {
                table.has_running = true;
                continue;
            }
            const pid_t ended = line.pid;
            const std::int64_t header_size = std::exchange(line.empty_mail_size, 0);
            line.pid = header_size > 0 ? send_job_mail(state, table.user, line, ended, header_size)
                                       : CRON_IDLE;
            if (line.pid > 0)
                table.has_running = true;
        }
    }
    // A dropped table goes once its last job has ended.
    for (auto table = state.tables.begin(); table != state.tables.end();) {
        if (table->deleted) {
            table->lines.remove_if([](const cron_line& line) { return line.pid <= 0; });
            if (table->lines.empty()) {
                table = state.tables.erase(table);
                continue;
            }
        }
        ++table;
    }
}

bool any_running(const crond_state& state) {
    for (const cron_file& table : state.tables) {
        if (table.has_running)
            return true;
    }
    return false;
}

void dump_tables(const crond_state& state) {
    if (state.log_level > LOG_DEBUG_LEVEL)
        return;
    for (const cron_file& table : state.tables) {
        log_message(state, LOG_DEBUG_LEVEL, "file " + table.user + ":");
        for (const cron_line& line : table.lines) {
            log_message(state, LOG_DEBUG_LEVEL, " line " + line.command);
            if (line.pid != CRON_IDLE)
                log_message(state, LOG_DEBUG_LEVEL,
                            " job: " + std::to_string(line.pid) + " " + line.command);
        }
    }
}

// ---- the daemon --------------------------------------------------------

std::time_t spool_modification_time(const crond_state& state) {
    struct stat info {};
    return stat(state.spool.c_str(), &info) == 0 ? info.st_mtime : 0;
}

[[noreturn]] void run_wake_ups(crond_state& state) {
    std::time_t t1 = std::time(nullptr);
    unsigned period = IDLE_PERIOD;
    int rescan_countdown = WAKE_UPS_PER_RESCAN;
    while (true) {
        sleep(static_cast<unsigned>(period - static_cast<unsigned>(std::time(nullptr) % period)));
        const std::time_t t2 = std::time(nullptr);
        reopen_log_file(state);
        const std::time_t spool_time = spool_modification_time(state);
        if (spool_time != state.spool_time) {
            state.spool_time = spool_time;
            rescan_countdown = 1;
        }
        if (--rescan_countdown <= 0) {
            rescan_countdown = WAKE_UPS_PER_RESCAN;
            rescan_spool(state);
        }
        read_update_requests(state);
        log_message(state, LOG_DEBUG_LEVEL, "wakeup dt=" + std::to_string(t2 - t1));
        if (t2 != t1)
            mark_due_lines(state.tables, t1, t2, reporter_of(state));
        dump_tables(state);
        start_jobs(state, CRON_DUE);
        check_running_jobs(state);
        period = any_running(state) ? BUSY_PERIOD : IDLE_PERIOD;
        t1 = t2;
    }
}

std::string absolute_or_die(const char* path) {
    auto absolute = normalized_absolute_path_alloc(path);
    if (!absolute)
        fatal_exit();
    return *absolute;
}

} // namespace

int crond_entry(int, char** argv) {
    crond_state state;
    const char* log_file = nullptr;
    const char* spool = DEFAULT_SPOOL;
    int debug_level = 0;
    state.options =
        parse_options(argv, CROND_OPTIONS, &state.log_level, &log_file, &spool, &debug_level);
    if (state.options & OPT_DEBUG)
        state.log_level = debug_level;
    // Both are used again after the change into the spool directory.
    state.spool = absolute_or_die(spool);
    if (log_file)
        state.log_file = absolute_or_die(log_file);
    const std::size_t slash = state.spool.rfind('/');
    state.mail_directory = slash == 0 ? "/" : state.spool.substr(0, slash);

    if (!(state.options & OPT_FOREGROUND))
        become_daemon(DAEMON_CLOSE_EXTRA_FDS);
    if (!(state.options & (OPT_DEBUG | OPT_LOG_FILE))) {
        openlog(current_applet_name, LOG_CONS | LOG_PID, LOG_CRON);
        message_destination = MESSAGE_TO_SYSLOG;
        state.to_syslog = true;
    }
    reopen_log_file(state);
    chdir_or_die(state.spool.c_str());
    state.default_shell = user_login_shell();
    log_message(state, LOG_ALWAYS,
                "crond (korvane 1.32.0) started, log level " + std::to_string(state.log_level));

    state.spool_time = spool_modification_time(state);
    rescan_spool(state);
    write_run_pidfile("crond");
    const int marker = open(REBOOT_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (marker >= 0) {
        close(marker);
        start_jobs(state, CRON_AT_REBOOT);
    }
    run_wake_ups(state);
}
