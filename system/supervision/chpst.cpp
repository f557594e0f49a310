// chpst, softlimit, envdir, envuidgid, setuidgid: change the state of the
// process (resource limits, environment, account, root, nice value,
// session, standard descriptors) and execute a program in its place.
//
// Each name has its own entry, which hands its mode to the shared code.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("chpst", chpst_entry, usr_bin, drop,
                "[-vP012] [-u USER[:GRP]] [-U USER[:GRP]] [-e DIR]\n"
                "\t[-/ DIR] [-n NICE] [-m BYTES] [-d BYTES] [-o N]\n"
                "\t[-p N] [-f BYTES] [-c BYTES] PROG ARGS\n"
                "\n"
                "Change the process state, run PROG\n"
                "\n"
                "\t-u USER[:GRP]\tSet uid and gid\n"
                "\t-U USER[:GRP]\tSet $UID and $GID in environment\n"
                "\t-e DIR\t\tSet environment variables as specified by files\n"
                "\t\t\tin DIR: file=1st_line_of_file\n"
                "\t-/ DIR\t\tChroot to DIR\n"
                "\t-n NICE\t\tAdd NICE to nice value\n"
                "\t-m BYTES\tSame as -d BYTES -s BYTES -l BYTES -a BYTES\n"
                "\t-d BYTES\tLimit data segment\n"
                "\t-o N\t\tLimit number of open files per process\n"
                "\t-p N\t\tLimit number of processes per uid\n"
                "\t-f BYTES\tLimit output file sizes\n"
                "\t-c BYTES\tLimit core file size\n"
                "\t-a BYTES\tLimit address space\n"
                "\t-l BYTES\tLimit locked memory\n"
                "\t-r BYTES\tLimit resident set size\n"
                "\t-s BYTES\tLimit stack segment\n"
                "\t-t N\t\tLimit CPU time, process receives a SIGXCPU after N seconds\n"
                "\t-v\t\tVerbose: warn about subdirectories of the -e DIR\n"
                "\t-P\t\tStart a new session\n"
                "\t-0\t\tClose stdin\n"
                "\t-1\t\tClose stdout\n"
                "\t-2\t\tClose stderr");

KORVANE_COMMAND("softlimit", softlimit_entry, usr_bin, drop,
                "[-a BYTES] [-m BYTES] [-d BYTES] [-s BYTES] [-l BYTES]\n"
                "\t[-f BYTES] [-c BYTES] [-r BYTES] [-o N] [-p N] [-t N]\n"
                "\t[-vP012] [-u USER[:GRP]] [-U USER[:GRP]] [-e DIR] [-/ DIR] [-n NICE]\n"
                "\tPROG ARGS\n"
                "\n"
                "Set soft resource limits, then run PROG\n"
                "\n"
                "\t-a BYTES\tLimit address space\n"
                "\t-m BYTES\tSame as -d BYTES -s BYTES -l BYTES -a BYTES\n"
                "\t-d BYTES\tLimit data segment\n"
                "\t-s BYTES\tLimit stack segment\n"
                "\t-l BYTES\tLimit locked memory\n"
                "\t-f BYTES\tLimit output file sizes\n"
                "\t-c BYTES\tLimit core file size\n"
                "\t-r BYTES\tLimit resident set size\n"
                "\t-o N\t\tLimit number of open files per process\n"
                "\t-p N\t\tLimit number of processes per uid\n"
                "\t-t N\t\tLimit CPU time, process receives a SIGXCPU after N seconds\n"
                "\t-u USER[:GRP]\tSet uid and gid\n"
                "\t-U USER[:GRP]\tSet $UID and $GID in environment\n"
                "\t-e DIR\t\tSet environment variables as specified by files\n"
                "\t\t\tin DIR: file=1st_line_of_file\n"
                "\t-/ DIR\t\tChroot to DIR\n"
                "\t-n NICE\t\tAdd NICE to nice value\n"
                "\t-v\t\tVerbose: warn about subdirectories of the -e DIR\n"
                "\t-P\t\tStart a new session\n"
                "\t-0\t\tClose stdin\n"
                "\t-1\t\tClose stdout\n"
                "\t-2\t\tClose stderr");

KORVANE_COMMAND("envdir", envdir_entry, usr_bin, drop,
                "DIR PROG ARGS\n"
                "\n"
                "Set various environment variables as specified by files\n"
                "in the directory DIR, run PROG");

KORVANE_COMMAND("envuidgid", envuidgid_entry, usr_bin, drop,
                "USER PROG ARGS\n"
                "\n"
                "Set $UID to USER's uid and $GID to USER's gid, run PROG");

KORVANE_COMMAND("setuidgid", setuidgid_entry, usr_bin, drop,
                "USER PROG ARGS\n"
                "\n"
                "Set uid and gid to USER's uid and gid, drop supplementary group ids,\n"
                "run PROG");

namespace {

constexpr const char* CHPST_OPTIONS = "^+a:+c:+d:+f:+l:+m:+o:+p:+r:+s:+t:+u:U:e:/:n:vP012\0-1";

// Option letters in the order of the option string.
enum : unsigned {
    OPT_AS = option_bit(CHPST_OPTIONS, 'a'),
    OPT_CORE = option_bit(CHPST_OPTIONS, 'c'),
    OPT_DATA = option_bit(CHPST_OPTIONS, 'd'),
    OPT_FSIZE = option_bit(CHPST_OPTIONS, 'f'),
    OPT_MEMLOCK = option_bit(CHPST_OPTIONS, 'l'),
    OPT_MEMORY = option_bit(CHPST_OPTIONS, 'm'),
    OPT_NOFILE = option_bit(CHPST_OPTIONS, 'o'),
    OPT_NPROC = option_bit(CHPST_OPTIONS, 'p'),
    OPT_RSS = option_bit(CHPST_OPTIONS, 'r'),
    OPT_STACK = option_bit(CHPST_OPTIONS, 's'),
    OPT_CPU = option_bit(CHPST_OPTIONS, 't'),
    OPT_USER = option_bit(CHPST_OPTIONS, 'u'),
    OPT_ENV_USER = option_bit(CHPST_OPTIONS, 'U'),
    OPT_ENV_DIR = option_bit(CHPST_OPTIONS, 'e'),
    OPT_ROOT = option_bit(CHPST_OPTIONS, '/'),
    OPT_NICE = option_bit(CHPST_OPTIONS, 'n'),
    OPT_VERBOSE = option_bit(CHPST_OPTIONS, 'v'),
    OPT_SESSION = option_bit(CHPST_OPTIONS, 'P'),
    OPT_CLOSE_STDIN = option_bit(CHPST_OPTIONS, '0'),
    OPT_CLOSE_STDOUT = option_bit(CHPST_OPTIONS, '1'),
    OPT_CLOSE_STDERR = option_bit(CHPST_OPTIONS, '2'),
};

enum class chpst_mode { CHPST, ENVDIR, ENVUIDGID, SETUIDGID };

// The limits, in the order they are set.
enum limit_slot { DATA, STACK, MEMLOCK, AS, NOFILE, NPROC, FSIZE, CORE, RSS, CPU, LIMIT_COUNT };

constexpr struct {
    unsigned option;
    int resource;
} LIMITS[LIMIT_COUNT] = {
    {OPT_DATA, RLIMIT_DATA},   {OPT_STACK, RLIMIT_STACK},   {OPT_MEMLOCK, RLIMIT_MEMLOCK},
    {OPT_AS, RLIMIT_AS},       {OPT_NOFILE, RLIMIT_NOFILE}, {OPT_NPROC, RLIMIT_NPROC},
    {OPT_FSIZE, RLIMIT_FSIZE}, {OPT_CORE, RLIMIT_CORE},     {OPT_RSS, RLIMIT_RSS},
    {OPT_CPU, RLIMIT_CPU},
};

constexpr std::size_t ENV_VALUE_MAX = 255;

struct chpst_request {
    unsigned options = 0;
    int limits[LIMIT_COUNT] = {};
    const char* user = nullptr;
    const char* env_user = nullptr;
    const char* env_directory = nullptr;
    const char* root = nullptr;
    const char* nice_text = nullptr;
    char** program = nullptr;
};

void set_soft_limit(int resource, rlim_t value) {
    rlimit limit{};
    getrlimit(resource, &limit);
    if (limit.rlim_max != RLIM_INFINITY && value > limit.rlim_max)
        value = limit.rlim_max;
    limit.rlim_cur = value;
    if (setrlimit(resource, &limit) != 0)
        fatal_errno_text("setrlimit");
}

void set_limits(const chpst_request& request) {
    for (std::size_t slot = 0; slot < LIMIT_COUNT; ++slot) {
        if (request.options & LIMITS[slot].option)
            set_soft_limit(LIMITS[slot].resource, static_cast<rlim_t>(request.limits[slot]));
    }
}

// The value of an environment file: its first line without trailing white
// space; none for an empty file, which removes the variable.
std::optional<std::string> env_file_value(int fd, const char* directory, const char* name) {
    char buffer[ENV_VALUE_MAX];
    const ssize_t length = read_all(fd, buffer, sizeof buffer);
    if (length < 0)
        fatal_errno("read %s/%s", directory, name);
    if (length == 0)
        return std::nullopt;
    std::string value(buffer, static_cast<std::size_t>(length));
    value.resize(std::min(value.find('\n'), value.size()));
    while (!value.empty() &&
           (value.back() == ' ' || (value.back() >= '\t' && value.back() <= '\r')))
        value.pop_back();
    return value;
}

void read_env_directory(const char* directory, bool verbose) {
    unique_fd start(open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!start)
        fatal_errno_text("open .");
    chdir_or_die(directory);
    unique_dir listing = opendir_or_die(".");
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.')
            continue;
        unique_fd fd(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        // A directory opens read-only: it is told by its type, not by the
        // open failing.
        if (!fd && errno != EISDIR)
            fatal_errno("open %s/%s", directory, name);
        if (!fd || (fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))) {
            if (verbose) {
                errno = EISDIR;
                report_errno("warning: %s/%s is a directory", directory, name);
            }
            continue;
        }
        const std::optional<std::string> value = env_file_value(fd.get(), directory, name);
        if (!value)
            unsetenv(name);
        else if (setenv(name, value->c_str(), 1) != 0)
            fatal_errno("setenv %s", name);
    }
    if (errno)
        fatal_errno("readdir %s", directory);
    fchdir_or_die(start.get());
}

void change_nice_value(const char* text) {
    const int increment = text_to_i32_or_die(text);
    errno = 0;
    // -1 is a nice value too: only errno tells a failure.
    if (nice(increment) == -1 && errno)
        fatal_errno_text("nice");
}

void become_user(const owner_ids& ids) {
    if (setgroups(1, &ids.gid) != 0)
        fatal_errno_text("setgroups");
    setgid_or_die(ids.gid);
    setuid_or_die(ids.uid);
}

[[noreturn]] void change_state_and_run(const chpst_request& request) {
    set_limits(request);
    if (request.options & OPT_SESSION)
        setsid();
    if (request.options & OPT_ENV_DIR)
        read_env_directory(request.env_directory, request.options & OPT_VERBOSE);
    // Each of -u and -U names an account of its own.
    owner_ids user{}, env_user{};
    if (request.options & OPT_USER)
        parse_owner_pair_or_die(user, request.user);
    if (request.options & OPT_ENV_USER) {
        parse_owner_pair_or_die(env_user, request.env_user);
        setenv_or_die("GID", unsigned_to_static_text(env_user.gid));
        setenv_or_die("UID", unsigned_to_static_text(env_user.uid));
    }
    if (request.options & OPT_ROOT)
        chroot_or_die(request.root);
    if (request.options & OPT_NICE)
        change_nice_value(request.nice_text);
    if (request.options & OPT_USER)
        become_user(user);
    if (request.options & OPT_CLOSE_STDIN)
        close(STDIN_FILENO);
    if (request.options & OPT_CLOSE_STDOUT)
        close(STDOUT_FILENO);
    if (request.options & OPT_CLOSE_STDERR)
        close(STDERR_FILENO);
    exec_argv_or_die(request.program);
}

chpst_request parse_chpst_options(char** argv) {
    chpst_request request;
    int as = 0, core = 0, data = 0, fsize = 0, memlock = 0, memory = 0, nofile = 0, nproc = 0,
        rss = 0, stack = 0, cpu = 0;
    request.options =
        parse_options(argv, CHPST_OPTIONS, &as, &core, &data, &fsize, &memlock, &memory, &nofile,
                      &nproc, &rss, &stack, &cpu, &request.user, &request.env_user,
                      &request.env_directory, &request.root, &request.nice_text);
    // A limit given of its own overrides that of -m.
    if (request.options & OPT_MEMORY) {
        for (auto [bit, value] : {std::pair{OPT_AS, &as}, std::pair{OPT_DATA, &data},
                                  std::pair{OPT_MEMLOCK, &memlock}, std::pair{OPT_STACK, &stack}}) {
            if (!(request.options & bit))
                *value = memory;
        }
        request.options |= OPT_AS | OPT_DATA | OPT_MEMLOCK | OPT_STACK;
    }
    const int values[LIMIT_COUNT] = {data,  stack, memlock, as,  nofile,
                                     nproc, fsize, core,    rss, cpu};
    std::copy(values, values + LIMIT_COUNT, request.limits);
    request.program = argv + optind;
    return request;
}

// The two operands of envdir, envuidgid and setuidgid: no options.
chpst_request parse_account_operands(char** argv, chpst_mode mode) {
    parsed_option_bits = 0;
    if (!argv[1] || !argv[2])
        show_usage_and_exit();
    chpst_request request;
    switch (mode) {
    case chpst_mode::ENVDIR:
        request.options = OPT_ENV_DIR;
        request.env_directory = argv[1];
        break;
    case chpst_mode::ENVUIDGID:
        request.options = OPT_ENV_USER;
        request.env_user = argv[1];
        break;
    default:
        request.options = OPT_USER;
        request.user = argv[1];
        break;
    }
    request.program = argv + 2;
    return request;
}

[[noreturn]] void run_chpst(char** argv, chpst_mode mode) {
    change_state_and_run(mode == chpst_mode::CHPST ? parse_chpst_options(argv)
                                                   : parse_account_operands(argv, mode));
}

} // namespace

int chpst_entry(int, char** argv) {
    run_chpst(argv, chpst_mode::CHPST);
}

int softlimit_entry(int, char** argv) {
    run_chpst(argv, chpst_mode::CHPST);
}

int envdir_entry(int, char** argv) {
    run_chpst(argv, chpst_mode::ENVDIR);
}

int envuidgid_entry(int, char** argv) {
    run_chpst(argv, chpst_mode::ENVUIDGID);
}

int setuidgid_entry(int, char** argv) {
    run_chpst(argv, chpst_mode::SETUIDGID);
}
