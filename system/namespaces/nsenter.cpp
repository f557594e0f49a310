// nsenter, unshare, setpriv, setsid, flock and setarch: change what a program
// runs in, then run it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nsenter", nsenter_entry, usr_bin, drop,
                "[OPTIONS] [PROG ARGS]\n"
                "\n"
                "Run PROG in the namespaces of another process\n"
                "\n"
                "\t-t,--target PID\t\tTarget process to get namespaces from\n"
                "\t-m,--mount[=FILE]\tEnter mount namespace\n"
                "\t-u,--uts[=FILE]\t\tEnter UTS namespace (hostname etc)\n"
                "\t-i,--ipc[=FILE]\t\tEnter System V IPC namespace\n"
                "\t-n,--net[=FILE]\t\tEnter network namespace\n"
                "\t-p,--pid[=FILE]\t\tEnter pid namespace\n"
                "\t-U,--user[=FILE]\tEnter user namespace\n"
                "\t-S,--setuid UID\t\tSet uid in entered namespace\n"
                "\t-G,--setgid GID\t\tSet gid in entered namespace\n"
                "\t--preserve-credentials\tDon't touch uids or gids\n"
                "\t-r,--root[=DIR]\t\tSet root directory\n"
                "\t-w,--wd[=DIR]\t\tSet working directory\n"
                "\t-F,--no-fork\t\tDon't fork before exec'ing PROG");

KORVANE_COMMAND("unshare", unshare_entry, usr_bin, drop,
                "[OPTIONS] [PROG ARGS]\n"
                "\n"
                "Run PROG in new namespaces\n"
                "\n"
                "\t-m,--mount[=FILE]\tUnshare mount namespace\n"
                "\t-u,--uts[=FILE]\t\tUnshare UTS namespace (hostname etc.)\n"
                "\t-i,--ipc[=FILE]\t\tUnshare System V IPC namespace\n"
                "\t-n,--net[=FILE]\t\tUnshare network namespace\n"
                "\t-p,--pid[=FILE]\t\tUnshare pid namespace\n"
                "\t-U,--user[=FILE]\tUnshare user namespace\n"
                "\t-f,--fork\t\tFork before execing PROG\n"
                "\t-r,--map-root-user\tMap current user to root (implies -U)\n"
                "\t--mount-proc[=DIR]\tMount /proc filesystem first (implies -m)\n"
                "\t--propagation slave|shared|private|unchanged\n"
                "\t\t\t\tModify mount propagation in mount namespace\n"
                "\t--setgroups allow|deny\tControl the setgroups syscall in user namespaces");

KORVANE_COMMAND("setpriv", setpriv_entry, bin, drop,
                "[OPTIONS] PROG ARGS\n"
                "\n"
                "Run PROG with different privilege settings\n"
                "\n"
                "\t-d,--dump\t\tShow current capabilities\n"
                "\t--nnp,--no-new-privs\tIgnore setuid/setgid bits and file capabilities\n"
                "\t--inh-caps CAP,CAP\tSet inheritable capabilities\n"
                "\t--ambient-caps CAP,CAP\tSet ambient capabilities");

KORVANE_COMMAND("setsid", setsid_entry, usr_bin, drop,
                "[-c] PROG ARGS\n"
                "\n"
                "Run PROG in a new session. PROG will have no controlling terminal\n"
                "and will not be affected by keyboard signals (^C etc).\n"
                "\n"
                "\t-c\tSet controlling terminal to stdin");

KORVANE_COMMAND("flock", flock_entry, usr_bin, drop,
                "[-sxun] FD | { FILE [-c] PROG ARGS }\n"
                "\n"
                "[Un]lock file descriptor, or lock FILE, run PROG\n"
                "\n"
                "\t-s, --shared\tShared lock\n"
                "\t-x, --exclusive\tExclusive lock (default)\n"
                "\t-u, --unlock\tUnlock FD\n"
                "\t-n, --nonblock\tFail rather than wait");

KORVANE_COMMAND("setarch", linux32_entry, bin, drop,
                "PERSONALITY [-R] PROG ARGS\n"
                "\n"
                "PERSONALITY may be:\n"
                "\tlinux32\tSet 32bit uname emulation\n"
                "\tlinux64\tSet 64bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

KORVANE_COMMAND("linux32", linux32_entry, bin, drop,
                "[-R] PROG ARGS\n"
                "\n"
                "Run PROG with 32bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

KORVANE_COMMAND("linux64", linux32_entry, bin, drop,
                "[-R] PROG ARGS\n"
                "\n"
                "Run PROG with 64bit uname emulation\n"
                "\n"
                "\t-R\tDisable address space randomization");

// ---- nsenter ----------------------------------------------------------------

namespace {

struct namespace_kind {
    const char* proc_name; // below /proc/PID/
    const char* shown;     // in messages
    int clone_flag;
};

// In the order they are entered, and of the option letters U i u n p m.
constexpr namespace_kind NAMESPACES[] = {
    {"ns/user", "user", CLONE_NEWUSER}, {"ns/ipc", "ipc", CLONE_NEWIPC},
    {"ns/uts", "uts", CLONE_NEWUTS},    {"ns/net", "net", CLONE_NEWNET},
    {"ns/pid", "pid", CLONE_NEWPID},    {"ns/mnt", "mnt", CLONE_NEWNS},
};

unique_fd open_or_die(const std::string& path, int flags) {
    unique_fd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd)
        fatal_errno("can't open '%s'", path.c_str());
    return fd;
}

std::string target_file(int target, const char* file, const char* proc_name) {
    if (file)
        return file;
    if (target <= 0)
        show_usage_and_exit();
    return "/proc/" + std::to_string(target) + "/" + proc_name;
}

} // namespace

int nsenter_entry(int, char** argv) {
    // The six namespace letters first, in the order of NAMESPACES.
    static constexpr const char* NSENTER_OPTIONS = "+U::i::u::n::p::m::t:+S:+G:+r::w::F";
    static constexpr long_option LONG_OPTIONS[] = {
        {"user", optional_argument, 'U'},
        {"ipc", optional_argument, 'i'},
        {"uts", optional_argument, 'u'},
        {"net", optional_argument, 'n'},
        {"pid", optional_argument, 'p'},
        {"mount", optional_argument, 'm'},
        {"target", required_argument, 't'},
        {"setuid", required_argument, 'S'},
        {"setgid", required_argument, 'G'},
        {"root", optional_argument, 'r'},
        {"wd", optional_argument, 'w'},
        {"no-fork", no_argument, 'F'},
        {"preserve-credentials", no_argument, 128},
    };
    enum : unsigned {
        USER = option_bit(NSENTER_OPTIONS, 'U'),
        PID = option_bit(NSENTER_OPTIONS, 'p'),
        TARGET = option_bit(NSENTER_OPTIONS, 't'),
        SET_UID = option_bit(NSENTER_OPTIONS, 'S'),
        SET_GID = option_bit(NSENTER_OPTIONS, 'G'),
        ROOT = option_bit(NSENTER_OPTIONS, 'r'),
        WORKDIR = option_bit(NSENTER_OPTIONS, 'w'),
        NO_FORK = option_bit(NSENTER_OPTIONS, 'F'),
        PRESERVE = option_bit(NSENTER_OPTIONS, LONG_OPTIONS, 128),
    };
    static_assert(option_bit(NSENTER_OPTIONS, 'm') == 1u << 5);
    const char* files[6] = {};
    const char* root_dir = nullptr;
    const char* work_dir = nullptr;
    int target = 0, uid = 0, gid = 0;
    // The leading "+" stops option reading at the program's name.
    unsigned options = parse_options_long(argv, NSENTER_OPTIONS, LONG_OPTIONS, &files[0], &files[1],
                                          &files[2], &files[3], &files[4], &files[5], &target, &uid,
                                          &gid, &root_dir, &work_dir);
    unique_fd namespace_fds[6];
    for (int i = 0; i < 6; ++i) {
        if (options & (1u << i))
            namespace_fds[i] =
                open_or_die(target_file(target, files[i], NAMESPACES[i].proc_name), O_RDONLY);
    }
    unique_fd root, work;
    if (options & ROOT)
        root = open_or_die(target_file(target, root_dir, "root"), O_RDONLY | O_DIRECTORY);
    if (options & WORKDIR)
        work = open_or_die(target_file(target, work_dir, "cwd"), O_RDONLY | O_DIRECTORY);

    bool groups_dropped = false;
    if ((options & USER) && !(options & PRESERVE)) {
        groups_dropped = setgroups(0, nullptr) == 0;
        options |= SET_UID | SET_GID;
    }
    for (int i = 0; i < 6; ++i) {
        if (namespace_fds[i] && setns(namespace_fds[i].get(), NAMESPACES[i].clone_flag) != 0)
            fatal_errno("setns(): can't reassociate to namespace '%s'", NAMESPACES[i].shown);
    }
    if (root) {
        if (!work)
            work = open_or_die(".", O_RDONLY | O_DIRECTORY);
        if (fchdir(root.get()) != 0 || chroot(".") != 0)
            fatal_errno("can't change root directory to '%s'", ".");
    }
    if (work && fchdir(work.get()) != 0)
        fatal_errno("can't change directory");
    if ((options & PID) && !(options & NO_FORK))
        vfork_parent_relays_exit();
    if (options & SET_GID) {
        if (setgroups(0, nullptr) != 0 && !groups_dropped)
            fatal_errno("setgroups");
        setgid_or_die(static_cast<gid_t>(gid));
    }
    if (options & SET_UID)
        setuid_or_die(static_cast<uid_t>(uid));
    exec_argv_or_user_shell(argv + optind);
}

// ---- unshare ----------------------------------------------------------------

namespace {

constexpr const char* UNSHARE_OPTIONS = "^+muinpUfr\0";

enum : unsigned {
    UNSHARE_MOUNT = option_bit(UNSHARE_OPTIONS, 'm'),
    UNSHARE_UTS = option_bit(UNSHARE_OPTIONS, 'u'),
    UNSHARE_IPC = option_bit(UNSHARE_OPTIONS, 'i'),
    UNSHARE_NET = option_bit(UNSHARE_OPTIONS, 'n'),
    UNSHARE_PID = option_bit(UNSHARE_OPTIONS, 'p'),
    UNSHARE_USER = option_bit(UNSHARE_OPTIONS, 'U'),
    UNSHARE_FORK = option_bit(UNSHARE_OPTIONS, 'f'),
    UNSHARE_MAP_ROOT = option_bit(UNSHARE_OPTIONS, 'r'),
    UNSHARE_MOUNT_PROC = long_only_option_bit(UNSHARE_OPTIONS, 0),
    UNSHARE_PROPAGATION = long_only_option_bit(UNSHARE_OPTIONS, 1),
    UNSHARE_SETGROUPS = long_only_option_bit(UNSHARE_OPTIONS, 2),
};

// Letters m u i n p U, in the order of the bits above.
constexpr namespace_kind UNSHARED[] = {
    {"mnt", "mount", CLONE_NEWNS}, {"uts", "uts", CLONE_NEWUTS}, {"ipc", "ipc", CLONE_NEWIPC},
    {"net", "net", CLONE_NEWNET},  {"pid", "pid", CLONE_NEWPID}, {"user", "user", CLONE_NEWUSER},
};
constexpr std::size_t UNSHARED_COUNT = std::size(UNSHARED);
constexpr std::size_t UNSHARED_PID_INDEX = 4;
static_assert(UNSHARE_MOUNT == 1u << 0 && UNSHARE_PID == 1u << UNSHARED_PID_INDEX &&
              UNSHARE_USER == 1u << (UNSHARED_COUNT - 1));

void write_proc_file(const char* path, const std::string& text) {
    const unique_fd fd = open_or_die(path, O_WRONLY);
    if (write_all(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fatal_errno("write to '%s'", path);
}

void bind_namespace(pid_t owner, const char* kind, const char* file) {
    const std::string source = "/proc/" + std::to_string(owner) + "/ns/" + kind;
    if (mount(source.c_str(), file, nullptr, MS_BIND, nullptr) != 0)
        fatal_errno("can't mount %s on %s (flags:0x%lx)", source.c_str(), file,
                    static_cast<unsigned long>(MS_BIND));
}

// The files named for the new namespaces of owner, but the pid namespace's:
// only a child enters that one.
void bind_namespace_files(pid_t owner, const char* const files[UNSHARED_COUNT]) {
    for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
        if (files[i] && i != UNSHARED_PID_INDEX)
            bind_namespace(owner, UNSHARED[i].proc_name, files[i]);
    }
}

// The mount propagation that --propagation names for the new root.
unsigned long propagation_flags_of(const char* text) {
    if (!text || std::strcmp(text, "private") == 0)
        return MS_REC | MS_PRIVATE;
    if (std::strcmp(text, "unchanged") == 0)
        return 0;
    if (std::strcmp(text, "shared") == 0)
        return MS_REC | MS_SHARED;
    if (std::strcmp(text, "slave") == 0)
        return MS_REC | MS_SLAVE;
    fatal_error("unrecognized: --%s=%s", "propagation", text);
}

// With a new mount namespace the binds must be made from outside it: a
// helper binds the namespaces of parent once the write end of ready, which
// the parent keeps, closes after unsharing. Returns the helper's pid.
pid_t start_binder(pid_t parent, const char* const files[UNSHARED_COUNT], int ready[2]) {
    if (pipe2(ready, O_CLOEXEC) != 0)
        fatal_errno("pipe");
    const pid_t binder = fork();
    if (binder < 0)
        fatal_errno("fork");
    if (binder == 0) {
        close(ready[1]);
        // The parent's end closes once it has unshared: read returns 0.
        char byte;
        if (read(ready[0], &byte, 1) < 0)
            _exit(1);
        bind_namespace_files(parent, files);
        _exit(0);
    }
    close(ready[0]);
    return binder;
}

// Forks into the new pid namespace, and binds it on file from the parent,
// which waits for the child and dies of its signal. Returns -1 in the child,
// and in the parent the status to exit with.
int enter_bound_pid_namespace(const char* file) {
    const pid_t child = fork();
    if (child < 0)
        fatal_errno("fork");
    if (child == 0)
        return -1;
    bind_namespace(child, "pid", file);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Inside the new namespaces: the user mapping or setgroups, the root's
// propagation and a fresh /proc.
void set_up_namespaces(unsigned options, uid_t euid, gid_t egid, const char* setgroups_text,
                       unsigned long propagation_flags, const char* proc_dir) {
    if (options & UNSHARE_MAP_ROOT) {
        write_proc_file("/proc/self/setgroups", "deny");
        write_proc_file("/proc/self/uid_map", "0 " + std::to_string(euid) + " 1");
        write_proc_file("/proc/self/gid_map", "0 " + std::to_string(egid) + " 1");
    } else if (setgroups_text) {
        write_proc_file("/proc/self/setgroups", setgroups_text);
    }
    if ((options & UNSHARE_MOUNT) && propagation_flags &&
        mount("none", "/", nullptr, propagation_flags, nullptr) != 0)
        fatal_errno("can't mount %s on %s (flags:0x%lx)", "none", "/", propagation_flags);
    if (options & UNSHARE_MOUNT_PROC) {
        const char* target = proc_dir ? proc_dir : "/proc";
        // A directory that is no mount point cannot be made private; that
        // is no reason to stop.
        if (mount("none", target, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
            fatal_errno("can't mount %s on %s (flags:0x%lx)", "none", target,
                        static_cast<unsigned long>(MS_REC | MS_PRIVATE));
        const unsigned long proc_flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
        if (mount("proc", target, "proc", proc_flags, nullptr) != 0)
            fatal_errno("can't mount %s on %s (flags:0x%lx)", "proc", target, proc_flags);
    }
}

} // namespace

int unshare_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"mount", optional_argument, 'm'},
        {"uts", optional_argument, 'u'},
        {"ipc", optional_argument, 'i'},
        {"net", optional_argument, 'n'},
        {"pid", optional_argument, 'p'},
        {"user", optional_argument, 'U'},
        {"fork", no_argument, 'f'},
        {"map-root-user", no_argument, 'r'},
        {"mount-proc", optional_argument, 128},
        {"propagation", required_argument, 129},
        {"setgroups", required_argument, 130},
    };
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    const char* files[UNSHARED_COUNT] = {};
    const char* proc_dir = nullptr;
    const char* propagation = nullptr;
    const char* setgroups_text = nullptr;
    unsigned options = parse_options_long(argv, UNSHARE_OPTIONS, LONG_OPTIONS, &proc_dir,
                                          &propagation, &setgroups_text);
    // The letters take no FILE, so the parser keeps none for their long
    // forms; "--mount=FILE" and the like are read here.
    for (char** word = argv + 1; *word && word < argv + optind; ++word) {
        for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
            const std::string prefix = std::string("--") + LONG_OPTIONS[i].name + "=";
            if (std::strncmp(*word, prefix.c_str(), prefix.size()) == 0) {
                files[i] = *word + prefix.size();
                options |= 1u << i;
            }
        }
    }
    if (options & UNSHARE_MAP_ROOT)
        options |= UNSHARE_USER;
    if (options & UNSHARE_MOUNT_PROC)
        options |= UNSHARE_MOUNT;
    if (setgroups_text) {
        if (std::strcmp(setgroups_text, "allow") == 0) {
            if (options & UNSHARE_MAP_ROOT)
                fatal_error("--setgroups=allow and --map-root-user are mutually exclusive");
        } else if (std::strcmp(setgroups_text, "deny") != 0) {
            fatal_error("unrecognized: --%s=%s", "setgroups", setgroups_text);
        }
    }
    const unsigned long propagation_flags = propagation_flags_of(propagation);
    // A pid namespace file can only be bound from a child of the new
    // namespace: the caller itself stays in the old one.
    const char* const pid_file = files[UNSHARED_PID_INDEX];
    if (pid_file && !(options & UNSHARE_FORK))
        fatal_error("--pid=FILE needs --fork");
    int flags = 0;
    bool any_file = false;
    for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
        if (options & (1u << i))
            flags |= UNSHARED[i].clone_flag;
        any_file = any_file || (files[i] && i != UNSHARED_PID_INDEX);
    }

    int ready[2] = {-1, -1};
    pid_t binder = -1;
    if (any_file && (options & UNSHARE_MOUNT))
        binder = start_binder(getpid(), files, ready);
    if (unshare(flags) != 0)
        fatal_errno("unshare(0x%x)", static_cast<unsigned>(flags));
    if (binder > 0) {
        close(ready[1]);
        int status = 0;
        waitpid(binder, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else {
        bind_namespace_files(getpid(), files);
    }
    if (options & UNSHARE_FORK) {
        // The parent binds the child's pid namespace, which is the new one.
        if (!pid_file)
            vfork_parent_relays_exit();
        else if (const int status = enter_bound_pid_namespace(pid_file); status >= 0)
            return status;
    }
    set_up_namespaces(options, euid, egid, setgroups_text, propagation_flags, proc_dir);
    exec_argv_or_user_shell(argv + optind);
}

// ---- setpriv ----------------------------------------------------------------

namespace {

constexpr unsigned CAPABILITY_COUNT = 38;

void print_capability_list(const char* title, bool (*is_set)(unsigned, const capability_state&),
                           const capability_state& state) {
    std::fputs(title, stdout);
    bool any = false;
    for (unsigned number = 0; number < CAPABILITY_COUNT; ++number) {
        if (number / 32 >= state.words) {
            std::printf("\nindex: %u u32s: %u capability: %u\n", number / 32, state.words, number);
            fatal_error("unsupported capability");
        }
        if (is_set(number, state)) {
            print_capability_name(any ? "," : "", number);
            any = true;
        }
    }
    if (!any)
        std::fputs("[none]", stdout);
}

bool inheritable(unsigned number, const capability_state& state) {
    return state.data[number / 32].inheritable & (1u << (number % 32));
}

bool ambient(unsigned number, const capability_state&) {
    const int set = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, number, 0, 0);
    if (set < 0)
        fatal_errno("prctl: %s", "CAP_AMBIENT_IS_SET");
    return set > 0;
}

bool bounding(unsigned number, const capability_state&) {
    const int set = prctl(PR_CAPBSET_READ, number, 0, 0, 0);
    if (set < 0)
        fatal_errno("prctl: %s", "CAPBSET_READ");
    return set > 0;
}

int dump_privileges() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    std::printf("uid: %u\neuid: %u\ngid: %u\negid: %u\n", ruid, euid, rgid, egid);
    std::fputs("Supplementary groups: ", stdout);
    const std::vector<gid_t> groups = get_supplementary_groups();
    for (std::size_t i = 0; i < groups.size(); ++i)
        std::printf(i ? ",%u" : "%u", groups[i]);
    if (groups.empty())
        std::fputs("[none]", stdout);
    const int no_new_privileges = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (no_new_privileges < 0)
        fatal_errno("prctl: %s", "GET_NO_NEW_PRIVS");
    std::printf("\nno_new_privs: %d\n", no_new_privileges);
    capability_state state;
    read_capabilities_or_die(state);
    print_capability_list("Inheritable capabilities: ", inheritable, state);
    print_capability_list("\nAmbient capabilities: ", ambient, state);
    print_capability_list("\nCapability bounding set: ", bounding, state);
    std::putchar('\n');
    return 0;
}

// One "+cap" or "-cap" item: the sign and the capability number.
std::pair<bool, unsigned> parse_capability_item(const char* item, const capability_state& state) {
    if (item[0] != '+' && item[0] != '-')
        fatal_error("invalid capability '%s'", item);
    const char* name = item + 1;
    unsigned number;
    char* end = nullptr;
    if (strncasecmp(name, "cap_", 4) == 0 && name[4] >= '0' && name[4] <= '9') {
        errno = 0;
        number = text_to_u32_checked(name + 4, &end, 10);
        if (errno != 0 || number >= CAPABILITY_COUNT)
            fatal_error("unknown capability '%s'", item);
    } else {
        number = capability_number_or_die(name);
    }
    if (number / 32 >= state.words)
        fatal_error("invalid capability '%s'", item);
    return {item[0] == '+', number};
}

template <typename Action>
void for_each_item(const char* list, Action action) {
    std::string copy(list);
    for (char* item = std::strtok(copy.data(), ","); item; item = std::strtok(nullptr, ","))
        action(item);
}

} // namespace

int setpriv_entry(int, char** argv) {
    static constexpr const char* SETPRIV_OPTIONS = "+d";
    static constexpr long_option LONG_OPTIONS[] = {
        {"dump", no_argument, 'd'},
        {"nnp", no_argument, 128},
        {"no-new-privs", no_argument, 128},
        {"inh-caps", required_argument, 129},
        {"ambient-caps", required_argument, 130},
    };
    enum : unsigned {
        DUMP = option_bit(SETPRIV_OPTIONS, 'd'),
        NNP = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 128),
        INHERITABLE = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 129),
        AMBIENT = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 130),
    };
    const char* inheritable_list = nullptr;
    const char* ambient_list = nullptr;
    const unsigned options =
        parse_options_long(argv, SETPRIV_OPTIONS, LONG_OPTIONS, &inheritable_list, &ambient_list);
    char** program = argv + optind;
    if (options & DUMP) {
        if (*program || options != DUMP)
            show_usage_and_exit();
        return dump_privileges();
    }
    if (options & NNP) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            fatal_errno("prctl: %s", "SET_NO_NEW_PRIVS");
    }
    if (inheritable_list) {
        capability_state state;
        read_capabilities_or_die(state);
        for_each_item(inheritable_list, [&](const char* item) {
            const auto [raise, number] = parse_capability_item(item, state);
            std::uint32_t& word = state.data[number / 32].inheritable;
            if (raise)
                word |= 1u << (number % 32);
            else
                word &= ~(1u << (number % 32));
        });
        if (syscall(SYS_capset, &state.header, state.data) != 0)
            fatal_errno("capset");
    }
    if (ambient_list) {
        capability_state state;
        read_capabilities_or_die(state);
        for_each_item(ambient_list, [&](const char* item) {
            const auto [raise, number] = parse_capability_item(item, state);
            if (prctl(PR_CAP_AMBIENT, raise ? PR_CAP_AMBIENT_RAISE : PR_CAP_AMBIENT_LOWER, number,
                      0, 0) != 0)
                report_errno("prctl: %s", "PR_CAP_AMBIENT");
        });
    }
    if (!*program)
        show_usage_and_exit();
    exec_argv_or_die(program);
}

// ---- setsid -----------------------------------------------------------------

int setsid_entry(int, char** argv) {
    const unsigned options = parse_options(argv, "^+c\0-1");
    if (setsid() < 0) {
        const pid_t child = fork();
        if (child < 0)
            fatal_errno("fork");
        if (child > 0)
            return 0;
        setsid();
    }
    if (options && ioctl(STDIN_FILENO, TIOCSCTTY, 1) != 0)
        fatal_errno("TIOCSCTTY");
    exec_argv_or_die(argv + optind);
}

// ---- flock ------------------------------------------------------------------

int flock_entry(int, char** argv) {
    static constexpr const char* FLOCK_OPTIONS = "^+sxnu\0-1";
    enum : unsigned {
        SHARED = option_bit(FLOCK_OPTIONS, 's'),
        EXCLUSIVE = option_bit(FLOCK_OPTIONS, 'x'),
        NONBLOCK = option_bit(FLOCK_OPTIONS, 'n'),
        UNLOCK = option_bit(FLOCK_OPTIONS, 'u'),
    };
    static constexpr long_option LONG_OPTIONS[] = {
        {"shared", no_argument, 's'},
        {"exclusive", no_argument, 'x'},
        {"unlock", no_argument, 'u'},
        {"nonblock", no_argument, 'n'},
    };
    const unsigned options = parse_options_long(argv, FLOCK_OPTIONS, LONG_OPTIONS);
    char** operands = argv + optind;
    int fd;
    unique_fd opened;
    if (!operands[1]) {
        fd = static_cast<int>(text_to_u32_or_die(operands[0]));
    } else {
        opened.reset(open(operands[0], O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
        if (!opened && errno == EISDIR)
            opened.reset(open(operands[0], O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!opened)
            fatal_errno("can't open '%s'", operands[0]);
        fd = opened.get();
    }
    int operation = LOCK_EX;
    if (options & SHARED)
        operation = LOCK_SH;
    if (options & UNLOCK)
        operation = LOCK_UN;
    if (options & NONBLOCK)
        operation |= LOCK_NB;

    char** program = operands[1] ? operands + 1 : nullptr;
    char* shell_argv[4] = {};
    if (program &&
        (std::strcmp(program[0], "-c") == 0 || std::strcmp(program[0], "--command") == 0)) {
        if (!program[1] || program[2])
            fatal_error("-c takes only one argument");
        const char* shell = std::getenv("SHELL");
        shell_argv[0] = const_cast<char*>(shell && *shell ? shell : "/bin/sh");
        shell_argv[1] = const_cast<char*>("-c");
        shell_argv[2] = program[1];
        program = shell_argv;
    }
    if (flock(fd, operation) != 0) {
        if (errno == EWOULDBLOCK)
            return 1;
        fatal_errno("flock");
    }
    if (!program)
        return 0;
    const int status = launch_program_and_wait(program);
    if (status < 0) {
        report_errno("%s", program[0]);
        return 127;
    }
    return status;
}

// ---- setarch, linux32, linux64 --------------------------------------------

int linux32_entry(int, char** argv) {
    const char* architecture = current_applet_name;
    if (std::strcmp(current_applet_name, "setarch") == 0) {
        // setarch takes the architecture as its first operand.
        if (!argv[1])
            show_usage_and_exit();
        architecture = argv[1];
        ++argv;
    }
    const unsigned options = parse_options(argv, "+R");
    unsigned long value;
    if (std::strlen(architecture) > 5 && architecture[5] == '3')
        value = PER_LINUX32;
    else if (std::strlen(architecture) > 5 && architecture[5] == '6')
        value = PER_LINUX;
    else
        show_usage_and_exit();
    if (options)
        value |= ADDR_NO_RANDOMIZE;
    if (personality(value) < 0)
        fatal_errno("personality(0x%lx)", value);
    char* shell[] = {const_cast<char*>("/bin/sh"), nullptr};
    exec_argv_or_die(argv[optind] ? argv + optind : shell);
}
