// crontab: list, replace, edit or remove a user's cron table, and tell crond
// to reload it.
//
// It runs set-uid: an ordinary user touches only his own table, reads the
// source file with his own rights, and edits a copy that only he may write.
// The table is replaced through a new file and a rename, and only by a
// source that was copied whole.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/accounts/login_session.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("crontab", crontab_entry, usr_bin, must_be_suid,
                "[-c DIR] [-u USER] [-ler]|[FILE]\n"
                "\n"
                "Install, list, edit or remove a cron table\n"
                "\n"
                "\t-c DIR\tTables in DIR (default /var/spool/cron/crontabs; root only)\n"
                "\t-u USER\tThe table of USER (root only)\n"
                "\t-l\tPrint the table\n"
                "\t-e\tEdit the table with $VISUAL or $EDITOR (default vi)\n"
                "\t-r, -d\tRemove the table\n"
                "\tFILE\tReplace the table with FILE (- for standard input)");

namespace {

constexpr const char* CRONTAB_OPTIONS = "^u:c:lerd\0?1:dr";

enum : unsigned {
    OPT_USER = option_bit(CRONTAB_OPTIONS, 'u'),
    OPT_SPOOL = option_bit(CRONTAB_OPTIONS, 'c'),
    OPT_LIST = option_bit(CRONTAB_OPTIONS, 'l'),
    OPT_EDIT = option_bit(CRONTAB_OPTIONS, 'e'),
    OPT_REMOVE = option_bit(CRONTAB_OPTIONS, 'r'),
};

constexpr const char* DEFAULT_SPOOL = "/var/spool/cron/crontabs";
constexpr const char* UPDATE_FILE = "cron.update";

// A copy of the account, which later lookups cannot overwrite.
struct account_copy {
    std::string name;
    std::string home;
    std::string shell;
    uid_t uid = 0;
    gid_t gid = 0;

    passwd_record record() {
        passwd_record account{};
        account.pw_name = name.data();
        account.pw_dir = home.data();
        account.pw_shell = shell.data();
        account.pw_passwd = const_cast<char*>("x");
        account.pw_gecos = const_cast<char*>("");
        account.pw_uid = uid;
        account.pw_gid = gid;
        return account;
    }
};

account_copy copy_account(const passwd_record& account) {
    return {account.pw_name, account.pw_dir ? account.pw_dir : "",
            account.pw_shell ? account.pw_shell : "", account.pw_uid, account.pw_gid};
}

struct crontab_job {
    account_copy user;
    std::string spool;
};

[[noreturn]] void run_editor_child(account_copy& user, const std::string& path) {
    const passwd_record account = user.record();
    become_user_or_die(account);
    set_up_login_environment(account.pw_shell, LOGIN_ENV_CHANGE | LOGIN_ENV_TMP_FALLBACK, account);
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor)
        editor = std::getenv("EDITOR");
    if (!editor || !*editor)
        editor = "vi";
    execlp(editor, editor, path.c_str(), static_cast<char*>(nullptr));
    fatal_errno("can't execute '%s'", editor);
}

void run_editor(account_copy& user, const std::string& path) {
    flush_all_streams();
    const pid_t pid = fork();
    if (pid < 0)
        fatal_errno_text("fork");
    if (pid == 0)
        run_editor_child(user, path);
    int status = 0;
    waitpid_retry(pid, &status, 0);
}

// Makes a copy of the table that only the user may write, lets him edit it
// and opens the result with his rights; the copy's path is left in path.
unique_fd edit_table_copy(crontab_job& job, std::string& path) {
    path = job.spool + "." + std::to_string(getpid());
    unique_fd copy(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy)
        fatal_errno("can't create '%s'", path.c_str());
    if (fchown(copy.get(), job.user.uid, job.user.gid) != 0)
        fatal_errno("can't change owner of '%s'", path.c_str());
    const unique_fd table(open(job.user.name.c_str(), O_RDONLY | O_CLOEXEC));
    if (table && copy_fd_to_eof(table.get(), copy.get()) < 0)
        fatal_exit();
    if (!copy.close())
        fatal_errno("can't write '%s'", path.c_str());
    run_editor(job.user, path);
    return open_as_user_or_die(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, job.user.uid,
                               job.user.gid);
}

// Replaces the table with the source through a ".new" file; false, after
// the report, when the table could not be replaced.
bool install_table(const crontab_job& job, int source) {
    const std::string new_name = job.user.name + ".new";
    unique_fd replacement(
        open(new_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (!replacement) {
        report_errno("can't create %s/%s", job.spool.c_str(), new_name.c_str());
        return false;
    }
    const bool copied = copy_fd_to_eof(source, replacement.get()) >= 0;
    if (!copied || !replacement.close()) {
        if (copied)
            report_errno("can't create %s/%s", job.spool.c_str(), new_name.c_str());
        unlink(new_name.c_str());
        return false;
    }
    move_path_or_die(new_name.c_str(), job.user.name.c_str());
    return true;
}

// Names the user in "cron.update"; should crond remove the file meanwhile,
// the name goes into a new one.
bool notify_daemon(const crontab_job& job) {
    const std::string line = job.user.name + "\n";
    while (true) {
        unique_fd update(open(UPDATE_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        struct stat info {};
        if (!update ||
            write_all(update.get(), line.data(), line.size()) !=
                static_cast<ssize_t>(line.size()) ||
            fstat(update.get(), &info) != 0) {
            report_errno("can't append to %s/%s", job.spool.c_str(), UPDATE_FILE);
            return false;
        }
        if (info.st_nlink == 0)
            continue;
        if (update.close())
            return true;
        report_errno("can't append to %s/%s", job.spool.c_str(), UPDATE_FILE);
        return false;
    }
}

unique_fd open_replacement_source(const crontab_job& job, const char* file) {
    if (!file)
        show_usage_and_exit();
    if (std::strcmp(file, "-") == 0)
        return unique_fd(dup(STDIN_FILENO));
    return open_as_user_or_die(file, O_RDONLY | O_CLOEXEC, job.user.uid, job.user.gid);
}

} // namespace

int crontab_entry(int, char** argv) {
    const char* user_name = nullptr;
    const char* spool = DEFAULT_SPOOL;
    const unsigned options = parse_options(argv, CRONTAB_OPTIONS, &user_name, &spool);
    if (sanitize_environment_if_setuid() && (options & (OPT_USER | OPT_SPOOL)))
        fatal_error_text("you must be root");
    crontab_job job;
    job.user = copy_account(user_name ? *get_user_by_name_or_die(user_name)
                                      : *get_user_by_uid_or_die(getuid()));
    const unsigned modes = options & (OPT_LIST | OPT_EDIT | OPT_REMOVE);
    if (modes & (modes - 1))
        show_usage_and_exit();
    unique_fd source;
    if (!modes)
        source = open_replacement_source(job, argv[optind]);
    // The path is used again after the change into it.
    auto absolute = normalized_absolute_path_alloc(spool);
    if (!absolute)
        return EXIT_FAILURE;
    job.spool = *absolute;
    chdir_or_die(job.spool.c_str());

    if (options & OPT_LIST) {
        char* names[] = {job.user.name.data()};
        return copy_files_to_stdout(names);
    }
    std::string edited_path;
    if (options & OPT_EDIT)
        source = edit_table_copy(job, edited_path);
    if (options & OPT_REMOVE) {
        unlink(job.user.name.c_str());
    } else if (!install_table(job, source.get())) {
        if (!edited_path.empty())
            report_error("the edited table is kept in %s", edited_path.c_str());
        return EXIT_FAILURE;
    }
    if (!edited_path.empty())
        unlink(edited_path.c_str());
    return notify_daemon(job) ? EXIT_SUCCESS : EXIT_FAILURE;
}
