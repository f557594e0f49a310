// switch_root and run-init: hand the system over from the initial RAM file
// system to the real root and run its init; pivot_root.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

KORVANE_COMMAND("switch_root", run_init_entry, sbin, drop,
                "[-c CONSOLE_DEV] NEW_ROOT NEW_INIT [ARGS]\n"
                "\n"
                "Free initramfs and switch to another root fs:\n"
                "chroot to NEW_ROOT, delete all in /, move NEW_ROOT to /,\n"
                "execute NEW_INIT. PID must be 1. NEW_ROOT must be a mountpoint.\n"
                "\n"
                "\t-c DEV\tReopen stdio to DEV after switch");

KORVANE_COMMAND("run-init", run_init_entry, sbin, drop,
                "[-d CAP,CAP...] [-n] [-c CONSOLE_DEV] NEW_ROOT NEW_INIT [ARGS]\n"
                "\n"
                "Free initramfs and switch to another root fs:\n"
                "chroot to NEW_ROOT, delete all in /, move NEW_ROOT to /,\n"
                "execute NEW_INIT. PID must be 1. NEW_ROOT must be a mountpoint.\n"
                "\n"
                "\t-c DEV\tReopen stdio to DEV after switch\n"
                "\t-d CAPS\tDrop capabilities\n"
                "\t-n\tDry run");

KORVANE_COMMAND("pivot_root", pivot_root_entry, sbin, drop,
                "NEW_ROOT PUT_OLD\n"
                "\n"
                "Move the current root file system to PUT_OLD and make NEW_ROOT\n"
                "the new root file system");

namespace {

constexpr const char* RUN_INIT_OPTIONS = "^+c:d:n\0-2";
// switch_root shares the letter before -d.
constexpr const char* SWITCH_ROOT_OPTIONS = "^+c:\0-2";

enum : unsigned {
    OPT_CONSOLE = option_bit(RUN_INIT_OPTIONS, 'c'),
    OPT_DROP = option_bit(RUN_INIT_OPTIONS, 'd'),
    OPT_DRY_RUN = option_bit(RUN_INIT_OPTIONS, 'n'),
};

static_assert(option_bit(SWITCH_ROOT_OPTIONS, 'c') == OPT_CONSOLE);

constexpr long RAMFS_MAGIC_NUMBER = 0x858458F6;
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

void drop_usermodehelper_bit(const char* path, unsigned capability) {
    char text[32];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t got = read_retry(fd, text, sizeof text - 1);
    close(fd);
    if (got < 0)
        return;
    text[got] = '\0';
    unsigned low, high;
    if (std::sscanf(text, "%u %u", &low, &high) != 2)
        fatal_error("can't parse file '%s'", path);
    if (capability < 32)
        low &= ~(1u << capability);
    else
        high &= ~(1u << (capability % 32));
    unique_fd out(open(path, O_WRONLY | O_CLOEXEC));
    if (!out)
        fatal_errno("can't open '%s'", path);
    // A bit that silently stays set would leave the capability to helpers.
    const std::string written = std::to_string(low) + " " + std::to_string(high);
    if (write_all(out.get(), written.data(), written.size()) !=
        static_cast<ssize_t>(written.size()))
        fatal_errno("can't write '%s'", path);
}

void drop_capability(unsigned capability, const char* name) {
    drop_usermodehelper_bit("/proc/sys/kernel/usermodehelper/bset", capability);
    drop_usermodehelper_bit("/proc/sys/kernel/usermodehelper/inheritable", capability);
    const int bounded = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (bounded < 0)
        fatal_errno("prctl: %s", "PR_CAPBSET_READ");
    if (bounded > 0 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
        fatal_errno("prctl: %s", "PR_CAPBSET_DROP");
    capability_state state;
    read_capabilities_or_die(state);
    state.data[capability / 32].inheritable &= ~(1u << (capability % 32));
    if (syscall(SYS_capset, &state.header, state.data) != 0)
        fatal_errno("capset");
    report_error("dropped capability: %s", name);
}

// Removes everything below path that lies on the device, path itself too.
void delete_root_contents(const char* path, dev_t device) {
    struct stat status;
    if (lstat(path, &status) != 0 || status.st_dev != device)
        return;
    if (S_ISDIR(status.st_mode)) {
        if (DIR* directory = opendir(path)) {
            while (const dirent* entry = readdir(directory)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                std::string child = path;
                if (child.back() != '/')
                    child += '/';
                child += entry->d_name;
                delete_root_contents(child.c_str(), device);
            }
            closedir(directory);
        }
        if (std::strcmp(path, "/") != 0)
            rmdir(path);
    } else {
        unlink(path);
    }
}

} // namespace

int run_init_entry(int, char** argv) {
    const bool run_init = std::strcmp(current_applet_name, "run-init") == 0;
    const char* console = nullptr;
    const char* drops = nullptr;
    const unsigned options = run_init ? parse_options(argv, RUN_INIT_OPTIONS, &console, &drops)
                                      : parse_options(argv, SWITCH_ROOT_OPTIONS, &console);
    const bool dry_run = options & OPT_DRY_RUN;
    char** operands = argv + optind;
    const char* new_root = operands[0];
    const char* init_program = operands[1];

    if (drops) {
        std::string list(drops);
        for (char* name = std::strtok(list.data(), ","); name; name = std::strtok(nullptr, ","))
            drop_capability(capability_number_or_die(name), name);
    }
    if (chdir(new_root) != 0)
        fatal_errno("can't change directory to '%s'", new_root);
    struct stat root, here;
    if (stat("/", &root) != 0)
        fatal_errno("can't stat '%s'", "/");
    if (stat(".", &here) != 0)
        fatal_errno("can't stat '%s'", new_root);
    if (root.st_dev == here.st_dev)
        show_usage_and_exit();
    if (!dry_run && getpid() != 1)
        show_usage_and_exit();
    struct stat init_status;
    if (stat("/init", &init_status) != 0 || !S_ISREG(init_status.st_mode))
        fatal_error("'%s' is not a regular file", "/init");
    struct statfs root_fs;
    if (statfs("/", &root_fs) != 0 ||
        (root_fs.f_type != RAMFS_MAGIC_NUMBER && root_fs.f_type != TMPFS_MAGIC_NUMBER))
        fatal_error("root filesystem is not ramfs/tmpfs");
    if (!dry_run) {
        delete_root_contents("/", root.st_dev);
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0)
            fatal_errno("error moving root");
    }
    if (chroot(".") != 0)
        fatal_errno("can't change root directory to '%s'", ".");
    if (chdir("/") != 0)
        fatal_errno("can't change directory to '%s'", "/");
    if (console) {
        const int fd = open(console, O_RDWR);
        if (fd >= 0) {
            for (int target = 0; target <= 2; ++target)
                dup2(fd, target);
            if (fd > 2)
                close(fd);
        }
    }
    if (dry_run) {
        if (access(init_program, X_OK) == 0)
            return 0;
        fatal_errno("can't execute '%s'", init_program);
    }
    execv(init_program, operands + 1);
    fatal_errno("can't execute '%s'", init_program);
}

int pivot_root_entry(int, char** argv) {
    parse_options(argv, "^\0=2");
    if (syscall(SYS_pivot_root, argv[optind], argv[optind + 1]) != 0)
        fatal_errno_only();
    return 0;
}
