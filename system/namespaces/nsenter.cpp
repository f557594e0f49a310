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

constexpr std::size_t NAMESPACE_COUNT = std::size(NAMESPACES);

// The six namespace letters first, in the order of NAMESPACES. The leading
// "+" stops option reading at the program's name.
constexpr const char* NSENTER_OPTIONS = "+U::i::u::n::p::m::t:+S:+G:+r::w::F";
constexpr int PRESERVE_CREDENTIALS = 128;
constexpr long_option NSENTER_LONG_OPTIONS[] = {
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
    {"preserve-credentials", no_argument, PRESERVE_CREDENTIALS},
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
    PRESERVE = option_bit(NSENTER_OPTIONS, NSENTER_LONG_OPTIONS, PRESERVE_CREDENTIALS),
};
static_assert(option_bit(NSENTER_OPTIONS, 'm') == 1u << (NAMESPACE_COUNT - 1));

struct nsenter_request {
    unsigned options = 0;
    const char* files[NAMESPACE_COUNT] = {};
    const char* root_dir = nullptr;
    const char* work_dir = nullptr;
    int target = 0, uid = 0, gid = 0;
};

// What is entered is opened first, while the target's files are in view.
struct nsenter_targets {
    unique_fd namespaces[NAMESPACE_COUNT];
    unique_fd root, work;
};

nsenter_targets open_targets(const nsenter_request& request) {
    nsenter_targets targets;
    for (std::size_t i = 0; i < NAMESPACE_COUNT; ++i) {
        if (request.options & (1u << i))
            targets.namespaces[i] = open_or_die(
                target_file(request.target, request.files[i], NAMESPACES[i].proc_name), O_RDONLY);
    }
    if (request.options & ROOT)
        targets.root = open_or_die(target_file(request.target, request.root_dir, "root"),
                                   O_RDONLY | O_DIRECTORY);
    if (request.options & WORKDIR)
        targets.work = open_or_die(target_file(request.target, request.work_dir, "cwd"),
                                   O_RDONLY | O_DIRECTORY);
    return targets;
}

void enter_namespaces(const nsenter_targets& targets) {
    for (std::size_t i = 0; i < NAMESPACE_COUNT; ++i) {
        const unique_fd& fd = targets.namespaces[i];
        if (fd && setns(fd.get(), NAMESPACES[i].clone_flag) != 0)
            fatal_errno("setns(): can't reassociate to namespace '%s'", NAMESPACES[i].shown);
    }
}

void change_root_and_directory(nsenter_targets& targets) {
    if (targets.root) {
        if (!targets.work)
            targets.work = open_or_die(".", O_RDONLY | O_DIRECTORY);
        if (fchdir(targets.root.get()) != 0 || chroot(".") != 0)
            fatal_errno("can't change root directory to '%s'", ".");
    }
    if (targets.work && fchdir(targets.work.get()) != 0)
        fatal_errno("can't change directory");
}

void set_credentials(const nsenter_request& request, bool groups_dropped) {
    if (request.options & SET_GID) {
        if (setgroups(0, nullptr) != 0 && !groups_dropped)
            fatal_errno("setgroups");
        setgid_or_die(static_cast<gid_t>(request.gid));
    }
    if (request.options & SET_UID)
        setuid_or_die(static_cast<uid_t>(request.uid));
}

} // namespace

int nsenter_entry(int, char** argv) {
    nsenter_request request;
    const char** files = request.files;
    request.options =
        parse_options_long(argv, NSENTER_OPTIONS, NSENTER_LONG_OPTIONS, &files[0], &files[1],
                           &files[2], &files[3], &files[4], &files[5], &request.target,
                           &request.uid, &request.gid, &request.root_dir, &request.work_dir);
    nsenter_targets targets = open_targets(request);

    bool groups_dropped = false;
    if ((request.options & USER) && !(request.options & PRESERVE)) {
        groups_dropped = setgroups(0, nullptr) == 0;
        request.options |= SET_UID | SET_GID;
    }
    enter_namespaces(targets);
    change_root_and_directory(targets);
    if ((request.options & PID) && !(request.options & NO_FORK))
        vfork_parent_relays_exit();
    set_credentials(request, groups_dropped);
    exec_argv_or_user_shell(argv + optind);
}
