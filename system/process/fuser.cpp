// fuser: the processes that use files, file systems or ports.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"

KORVANE_COMMAND("fuser", fuser_entry, usr_bin, drop,
                "[-msk46] [-SIGNAL] FILE or PORT/PROTO\n"
                "\n"
                "Find processes which use FILEs or PORTs\n"
                "\n"
                "\t-m\tFind processes which use same fs as FILEs\n"
                "\t-4,-6\tSearch only IPv4/IPv6 space\n"
                "\t-s\tDon't display PIDs\n"
                "\t-k\tKill found processes\n"
                "\t-SIGNAL\tSignal to send (default: KILL)");

namespace {

struct fuser_target {
    dev_t device;
    ino_t inode;
};

struct fuser_state {
    std::vector<fuser_target> targets;
    bool by_device = false;
};

bool matches(const fuser_state& state, dev_t device, ino_t inode) {
    for (const fuser_target& target : state.targets) {
        if (target.device == device && (state.by_device || target.inode == inode))
            return true;
    }
    return false;
}

bool link_matches(const fuser_state& state, const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && matches(state, status.st_dev, status.st_ino);
}

bool directory_matches(const fuser_state& state, const std::string& path) {
    const unique_dir directory(opendir(path.c_str()));
    if (!directory)
        return false;
    while (const dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] != '.' && link_matches(state, path + "/" + entry->d_name))
            return true;
    }
    return false;
}

bool maps_match(const fuser_state& state, const std::string& path) {
    FILE* maps = std::fopen(path.c_str(), "re");
    if (!maps)
        return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned major_number, minor_number;
        unsigned long long inode;
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_number, &minor_number, &inode) ==
                3 &&
            (major_number || minor_number) && inode)
            found = matches(state, makedev(major_number, minor_number), static_cast<ino_t>(inode));
    }
    std::fclose(maps);
    return found;
}

bool process_matches(const fuser_state& state, const std::string& directory) {
    const unique_dir entries(opendir(directory.c_str()));
    if (!entries)
        return false;
    while (const dirent* entry = readdir(entries.get())) {
        const std::string name = entry->d_name;
        const std::string path = directory + "/" + name;
        if ((name.compare(0, 3, "cwd") == 0 || name.compare(0, 3, "exe") == 0 ||
             name.compare(0, 4, "root") == 0) &&
            link_matches(state, path))
            return true;
        if ((name.compare(0, 2, "fd") == 0 || name.compare(0, 3, "lib") == 0 ||
             name.compare(0, 4, "mmap") == 0) &&
            directory_matches(state, path))
            return true;
        if (name.compare(0, 4, "maps") == 0 && maps_match(state, path))
            return true;
    }
    return false;
}

// Which sockets of a port are targets: -4 and -6 keep only those of one family.
enum : unsigned { FAMILY_ONLY_IPV4 = 1u << 0, FAMILY_ONLY_IPV6 = 1u << 1 };

// "PORT/PROTO" when /proc/net/PROTO can be read: its sockets of that port.
bool add_port_targets(fuser_state& state, const char* operand, unsigned family_options) {
    unsigned port;
    char protocol[5];
    if (std::sscanf(operand, "%u/%4s", &port, protocol) != 2)
        return false;
    const std::string table = std::string("/proc/net/") + protocol;
    FILE* file = std::fopen(table.c_str(), "re");
    if (!file)
        return false;
    struct stat socket_status {};
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        fstat(probe, &socket_status);
        close(probe);
    }
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        char address[65];
        unsigned local_port;
        unsigned long long inode;
        if (std::sscanf(line, "%*d: %64[0-9A-Fa-f]:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %llu",
                        address, &local_port, &inode) != 3)
            continue;
        const bool ipv4 = std::strlen(address) == 8;
        if (((family_options & FAMILY_ONLY_IPV6) && ipv4) ||
            ((family_options & FAMILY_ONLY_IPV4) && !ipv4))
            continue;
        if (local_port == port)
            state.targets.push_back({socket_status.st_dev, static_cast<ino_t>(inode)});
    }
    std::fclose(file);
    return true;
}

constexpr const char* FUSER_OPTIONS = "^mks64\0-1";
enum : unsigned {
    BY_DEVICE = option_bit(FUSER_OPTIONS, 'm'),
    KILL = option_bit(FUSER_OPTIONS, 'k'),
    SILENT = option_bit(FUSER_OPTIONS, 's'),
    ONLY6 = option_bit(FUSER_OPTIONS, '6'),
    ONLY4 = option_bit(FUSER_OPTIONS, '4')
};

// A signal given as "-NAME" or "-NUMBER" is taken out before the options;
// returns it, or SIGKILL.
int take_signal_argument(char** argv) {
    int signal_number = SIGKILL;
    char** out = argv + 1;
    bool after_options = false;
    for (char** in = argv + 1; *in; ++in) {
        if (std::strcmp(*in, "--") == 0)
            after_options = true;
        if (!after_options && (*in)[0] == '-' && std::strcmp(*in, "-4") != 0 &&
            std::strcmp(*in, "-6") != 0) {
            const int number = signal_number_of_text(*in + 1);
            if (number >= 0 && (*in)[1]) {
                signal_number = number;
                continue;
            }
        }
        *out++ = *in;
    }
    *out = nullptr;
    return signal_number;
}

void add_targets(fuser_state& state, char** operands, unsigned options) {
    const unsigned family =
        ((options & ONLY6) ? FAMILY_ONLY_IPV6 : 0u) | ((options & ONLY4) ? FAMILY_ONLY_IPV4 : 0u);
    for (char** operand = operands; *operand; ++operand) {
        if (add_port_targets(state, *operand, family))
            continue;
        struct stat status;
        stat_or_die(*operand, &status);
        state.targets.push_back({status.st_dev, status.st_ino});
    }
}

// Shows (and with -k signals) each other process that uses a target; returns
// the exit status.
int report_users(const fuser_state& state, unsigned options, int signal_number) {
    bool found = false, kill_failed = false;
    const unique_dir proc(opendir("/proc"));
    const std::string self = std::to_string(getpid());
    while (proc) {
        const dirent* entry = readdir(proc.get());
        if (!entry)
            break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || self == entry->d_name)
            continue;
        if (!process_matches(state, std::string("/proc/") + entry->d_name))
            continue;
        found = true;
        if ((options & KILL) &&
            kill(static_cast<pid_t>(std::atoi(entry->d_name)), signal_number) != 0) {
            report_errno("kill pid %s", entry->d_name);
            kill_failed = true;
        }
        if (!(options & SILENT))
            std::printf("%s ", entry->d_name);
    }
    if (found && !(options & SILENT))
        std::putchar('\n');
    return !found || kill_failed ? 1 : 0;
}

} // namespace

int fuser_entry(int, char** argv) {
    const int signal_number = take_signal_argument(argv);
    const unsigned options = parse_options(argv, FUSER_OPTIONS);
    fuser_state state;
    state.by_device = options & BY_DEVICE;
    add_targets(state, argv + optind, options);
    return report_users(state, options, signal_number);
}
