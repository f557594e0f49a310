// unshare: run a program in new namespaces.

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
#include "system/namespaces/namespace_files.h"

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

enum : int { MOUNT_PROC_CODE = 128, PROPAGATION_CODE, SETGROUPS_CODE };
// The first ones in the order of UNSHARED.
constexpr long_option UNSHARE_LONG_OPTIONS[] = {
    {"mount", optional_argument, 'm'},
    {"uts", optional_argument, 'u'},
    {"ipc", optional_argument, 'i'},
    {"net", optional_argument, 'n'},
    {"pid", optional_argument, 'p'},
    {"user", optional_argument, 'U'},
    {"fork", no_argument, 'f'},
    {"map-root-user", no_argument, 'r'},
    {"mount-proc", optional_argument, MOUNT_PROC_CODE},
    {"propagation", required_argument, PROPAGATION_CODE},
    {"setgroups", required_argument, SETGROUPS_CODE},
};

// The letters take no FILE, so the parser keeps none for their long forms;
// "--mount=FILE" and the like are read here.
void take_namespace_files(char** argv, unsigned& options, const char* files[UNSHARED_COUNT]) {
    for (char** word = argv + 1; *word && word < argv + optind; ++word) {
        for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
            const std::string prefix = std::string("--") + UNSHARE_LONG_OPTIONS[i].name + "=";
            if (std::strncmp(*word, prefix.c_str(), prefix.size()) == 0) {
                files[i] = *word + prefix.size();
                options |= 1u << i;
            }
        }
    }
}

void check_setgroups(const char* setgroups_text, unsigned options) {
    if (!setgroups_text)
        return;
    if (std::strcmp(setgroups_text, "allow") == 0) {
        if (options & UNSHARE_MAP_ROOT)
            fatal_error("--setgroups=allow and --map-root-user are mutually exclusive");
    } else if (std::strcmp(setgroups_text, "deny") != 0) {
        fatal_error("unrecognized: --%s=%s", "setgroups", setgroups_text);
    }
}

int clone_flags_of(unsigned options) {
    int flags = 0;
    for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
        if (options & (1u << i))
            flags |= UNSHARED[i].clone_flag;
    }
    return flags;
}

bool binds_any_file(const char* const files[UNSHARED_COUNT]) {
    for (std::size_t i = 0; i < UNSHARED_COUNT; ++i) {
        if (files[i] && i != UNSHARED_PID_INDEX)
            return true;
    }
    return false;
}

// Unshares, and binds the new namespaces on their files; returns the
// binder's failed status, or 0.
int unshare_and_bind(unsigned options, const char* const files[UNSHARED_COUNT]) {
    int ready[2] = {-1, -1};
    pid_t binder = -1;
    if (binds_any_file(files) && (options & UNSHARE_MOUNT))
        binder = start_binder(getpid(), files, ready);
    const int flags = clone_flags_of(options);
    if (unshare(flags) != 0)
        fatal_errno("unshare(0x%x)", static_cast<unsigned>(flags));
    if (binder <= 0) {
        bind_namespace_files(getpid(), files);
        return 0;
    }
    close(ready[1]);
    int status = 0;
    waitpid(binder, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return 0;
}

} // namespace

int unshare_entry(int, char** argv) {
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    const char* files[UNSHARED_COUNT] = {};
    const char* proc_dir = nullptr;
    const char* propagation = nullptr;
    const char* setgroups_text = nullptr;
    unsigned options = parse_options_long(argv, UNSHARE_OPTIONS, UNSHARE_LONG_OPTIONS, &proc_dir,
                                          &propagation, &setgroups_text);
    take_namespace_files(argv, options, files);
    if (options & UNSHARE_MAP_ROOT)
        options |= UNSHARE_USER;
    if (options & UNSHARE_MOUNT_PROC)
        options |= UNSHARE_MOUNT;
    check_setgroups(setgroups_text, options);
    const unsigned long propagation_flags = propagation_flags_of(propagation);
    // A pid namespace file can only be bound from a child of the new
    // namespace: the caller itself stays in the old one.
    const char* const pid_file = files[UNSHARED_PID_INDEX];
    if (pid_file && !(options & UNSHARE_FORK))
        fatal_error("--pid=FILE needs --fork");

    if (const int failed = unshare_and_bind(options, files))
        return failed;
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
