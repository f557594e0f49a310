// nsenter: run a program in the namespaces of another process.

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

namespace {

// In the order they are entered, and of the option letters U i u n p m.
constexpr namespace_kind NAMESPACES[] = {
    {"ns/user", "user", CLONE_NEWUSER}, {"ns/ipc", "ipc", CLONE_NEWIPC},
    {"ns/uts", "uts", CLONE_NEWUTS},    {"ns/net", "net", CLONE_NEWNET},
    {"ns/pid", "pid", CLONE_NEWPID},    {"ns/mnt", "mnt", CLONE_NEWNS},
};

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
