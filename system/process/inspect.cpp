// pstree, pwdx, pmap, smemcap, fuser and lsof: processes seen through /proc.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/process_scan.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("pstree", pstree_entry, usr_bin, drop,
                "[-p] [PID|USER]\n"
                "\n"
                "Display process tree, optionally start from USER or PID\n"
                "\n"
                "\t-p\tShow pids");

KORVANE_COMMAND("pwdx", pwdx_entry, usr_bin, drop,
                "PID...\n"
                "\n"
                "Show current directory for PIDs");

KORVANE_COMMAND("pmap", pmap_entry, usr_bin, drop,
                "[-xq] PID...\n"
                "\n"
                "Display process memory usage\n"
                "\n"
                "\t-x\tShow details\n"
                "\t-q\tQuiet");

KORVANE_COMMAND("smemcap", smemcap_entry, usr_bin, drop,
                ">SMEMDATA.TAR\n"
                "\n"
                "Collect memory usage data in /proc and write it to stdout");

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

KORVANE_COMMAND("lsof", lsof_entry, usr_bin, drop,
                "\n"
                "\n"
                "Show all open files");

// ---- pstree -----------------------------------------------------------------

namespace {

struct pstree_node {
    std::string name;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::vector<pstree_node*> children;
    pstree_node* parent = nullptr;
};

struct pstree_state {
    std::map<std::uint32_t, std::unique_ptr<pstree_node>> nodes;
    bool show_pids = false;
    std::size_t width = 0;
    std::size_t column = 0;
    std::vector<std::size_t> indent; // width of each depth's text
    std::vector<bool> more;          // siblings follow at that depth
    bool printed = false;
    std::string line;
};

pstree_node* find_or_make(pstree_state& state, std::uint32_t pid) {
    std::unique_ptr<pstree_node>& slot = state.nodes[pid];
    if (!slot) {
        slot = std::make_unique<pstree_node>();
        slot->pid = pid;
        slot->name = "?";
    }
    return slot.get();
}

void add_process(pstree_state& state, const char* name, std::uint32_t pid, std::uint32_t ppid,
                 std::uint32_t uid) {
    pstree_node* node = find_or_make(state, pid);
    node->name = name;
    node->uid = uid;
    if (ppid == pid)
        ppid = 0;
    pstree_node* parent = find_or_make(state, ppid);
    if (node->parent == parent)
        return;
    node->parent = parent;
    auto at = std::find_if(parent->children.begin(), parent->children.end(), [&](pstree_node* c) {
        const int order = std::strcmp(c->name.c_str(), node->name.c_str());
        return order > 0 || (order == 0 && c->uid > node->uid);
    });
    parent->children.insert(at, node);
}

// Writes text to the line, cut to the width with '+' in the last column.
void out_text(pstree_state& state, const std::string& text) {
    for (char c : text) {
        if (state.width && state.column + 1 >= state.width) {
            if (state.column + 1 == state.width) {
                state.line += '+';
                ++state.column;
            }
            continue;
        }
        state.line += c;
        ++state.column;
    }
}

void end_line(pstree_state& state) {
    std::puts(state.line.c_str());
    state.line.clear();
    state.column = 0;
}

std::string shown_name(const pstree_state& state, const pstree_node& node) {
    std::string text;
    for (unsigned char c : node.name) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 32 || c > 126) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    if (state.show_pids)
        text += "(" + std::to_string(node.pid) + ")";
    return text;
}

bool same_tree(const pstree_node& a, const pstree_node& b) {
    if (a.name != b.name || a.children.size() != b.children.size())
        return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!same_tree(*a.children[i], *b.children[i]))
            return false;
    }
    return true;
}

void print_tree(pstree_state& state, const pstree_node& node, std::size_t depth, bool first,
                bool last, int repeats, int& open_brackets) {
    if (depth >= state.indent.size()) {
        state.indent.resize(depth + 256, 0);
        state.more.resize(depth + 256, false);
    }
    if (!first) {
        for (std::size_t level = 0; level + 1 < depth; ++level) {
            out_text(state, std::string(state.indent[level] + 1, ' '));
            out_text(state, state.more[level + 1] ? "| " : "  ");
        }
        if (depth > 0) {
            out_text(state, std::string(state.indent[depth - 1] + 1, ' '));
            out_text(state, last ? "`-" : "|-");
        }
    }
    std::string text = shown_name(state, node);
    if (repeats > 1) {
        text = std::to_string(repeats) + "*[" + text;
        ++open_brackets;
    }
    const std::size_t start = state.column;
    out_text(state, text);
    state.indent[depth] = state.column - start;
    state.printed = true;
    if (node.children.empty()) {
        out_text(state, std::string(static_cast<std::size_t>(open_brackets), ']'));
        open_brackets = 0;
        end_line(state);
        return;
    }
    // Like subtrees in a row are drawn once with their count; not with
    // pids, which would be lost.
    std::vector<std::pair<const pstree_node*, int>> groups;
    for (const pstree_node* child : node.children) {
        if (!state.show_pids && !groups.empty() && same_tree(*groups.back().first, *child))
            ++groups.back().second;
        else
            groups.push_back({child, 1});
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const bool child_first = i == 0;
        const bool child_last = i + 1 == groups.size();
        state.more[depth + 1] = !child_last;
        if (child_first)
            out_text(state, groups.size() > 1 ? "-+-" : "---");
        int brackets = child_first ? open_brackets : 0;
        if (child_first)
            open_brackets = 0;
        print_tree(state, *groups[i].first, depth + 1, child_first, child_last, groups[i].second,
                   brackets);
    }
}

} // namespace

int pstree_entry(int, char** argv) {
    pstree_state state;
    state.show_pids = parse_options(argv, "^p\0?1");
    state.width = terminal_width_of(STDIN_FILENO);
    std::uint32_t start = 1;
    bool by_user = false;
    uid_t user = 0;
    if (const char* operand = argv[optind]) {
        if (*operand >= '0' && *operand <= '9') {
            start = text_to_u32_or_die(operand);
        } else {
            by_user = true;
            user = uid_of_user_name_or_die(operand);
        }
    }
    process_snapshot* process = nullptr;
    const std::uint32_t flags = PSCAN_PID | PSCAN_PPID | PSCAN_COMM | PSCAN_UIDGID | PSCAN_TASKS;
    while ((process = scan_next_process(process, flags))) {
        if (process->pid == process->leader_pid || process->leader_pid == 0) {
            add_process(state, process->command_name, process->pid, process->ppid, process->uid);
        } else {
            // A thread hangs under its own group's leader, whether or not the
            // leader was seen yet.
            char name[20];
            std::snprintf(name, sizeof name, "{%.*s}", 16, process->command_name);
            add_process(state, name, process->pid, process->leader_pid, process->uid);
        }
    }
    if (!by_user) {
        const auto found = state.nodes.find(start);
        if (found != state.nodes.end() && found->second->name != "?") {
            int brackets = 0;
            print_tree(state, *found->second, 0, true, true, 1, brackets);
        }
    } else {
        for (const auto& [pid, node] : state.nodes) {
            if (node->uid != user || node->name == "?" ||
                (node->parent && node->parent->uid == user && node->parent->name != "?"))
                continue;
            if (state.printed)
                std::putchar('\n');
            int brackets = 0;
            print_tree(state, *node, 0, true, true, 1, brackets);
        }
    }
    if (!state.printed)
        fatal_error("no processes found");
    return 0;
}

// ---- pwdx -------------------------------------------------------------------

int pwdx_entry(int, char** argv) {
    parse_options(argv, "^\0-1");
    for (char** operand = argv + optind; *operand; ++operand) {
        const char* text = *operand;
        if (std::strncmp(text, "/proc/", 6) == 0)
            text += 6;
        char* end = nullptr;
        errno = 0;
        const std::uint32_t pid = text_to_u32_checked(text, &end, 10);
        if (errno != 0 || !*text)
            fatal_error("invalid process id: '%s'", *operand);
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length < 0) {
            std::printf("%s: %s\n", *operand, std::strerror(errno == ENOENT ? ESRCH : errno));
            continue;
        }
        target[length] = '\0';
        std::printf("%s: %s\n", *operand, target);
    }
    return 0;
}

// ---- pmap -------------------------------------------------------------------

namespace {

constexpr int PMAP_UNREADABLE = 42;

struct pmap_options {
    bool extended;
};

void print_mapping(const memory_map_totals& mapping, void* argument) {
    const auto& options = *static_cast<const pmap_options*>(argument);
    std::printf("%016llx ", static_cast<unsigned long long>(mapping.start));
    if (options.extended)
        std::printf("%7lu %7lu %7lu %7lu ", static_cast<unsigned long>(mapping.mapping_size),
                    static_cast<unsigned long>(mapping.pss),
                    static_cast<unsigned long>(mapping.private_dirty + mapping.shared_dirty),
                    static_cast<unsigned long>(mapping.swap));
    else
        std::printf("%7luK", static_cast<unsigned long>(mapping.mapping_size));
    std::printf(" %.4s  %s\n", mapping.mode, mapping.name.c_str());
}

} // namespace

int pmap_entry(int, char** argv) {
    static constexpr const char* PMAP_OPTIONS = "^xq\0-1";
    enum : unsigned {
        EXTENDED = option_bit(PMAP_OPTIONS, 'x'),
        QUIET = option_bit(PMAP_OPTIONS, 'q')
    };
    const unsigned options = parse_options(argv, PMAP_OPTIONS);
    pmap_options how{(options & EXTENDED) != 0};
    int status = 0;
    for (char** operand = argv + optind; *operand; ++operand) {
        const pid_t pid = static_cast<pid_t>(text_to_u32_or_die(*operand));
        char command[257];
        format_process_command_line(command, pid, nullptr);
        std::printf("%u: %s\n", static_cast<unsigned>(pid), command);
        if (how.extended && !(options & QUIET))
            std::puts("Address\t\t  Kbytes     PSS   Dirty    Swap  Mode  Mapping");
        memory_map_totals totals{};
        if (read_memory_maps(pid, totals, print_mapping, &how) != 0) {
            status = PMAP_UNREADABLE;
            continue;
        }
        if (options & QUIET)
            continue;
        if (how.extended)
            std::printf("----------------  ------  ------  ------  ------\n"
                        "total\t\t %7lu %7lu %7lu %7lu\n",
                        static_cast<unsigned long>(totals.mapping_size),
                        static_cast<unsigned long>(totals.pss),
                        static_cast<unsigned long>(totals.private_dirty + totals.shared_dirty),
                        static_cast<unsigned long>(totals.swap));
        else
            std::printf("mapped: %luK\n", static_cast<unsigned long>(totals.mapping_size));
    }
    return status;
}

// ---- smemcap ----------------------------------------------------------------

namespace {

constexpr std::size_t TAR_BLOCK = 512;

// The stream goes straight to the descriptor: a lost write ends it.
void put_stream(const void* bytes, std::size_t length) {
    if (write_all(STDOUT_FILENO, bytes, length) < 0)
        fatal_errno("write error");
}

// The header of a tar member, in its old form: numbers are octal text.
struct tar_header {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char link_name[100];
    char magic[8];
    char rest[247];
};
static_assert(sizeof(tar_header) == TAR_BLOCK);
constexpr unsigned TAR_MODE_BITS = 07777;
constexpr unsigned TAR_ID_LIMIT = 07777777;
constexpr unsigned long long TAR_TIME_LIMIT = 077777777777ull;

void write_tar_header(const std::string& name, const struct stat& status, std::size_t size,
                      char type) {
    tar_header header{};
    std::snprintf(header.name, sizeof header.name, "%s", name.c_str());
    std::snprintf(header.mode, sizeof header.mode, "%o",
                  static_cast<unsigned>(status.st_mode & TAR_MODE_BITS));
    std::snprintf(header.uid, sizeof header.uid, "%o",
                  static_cast<unsigned>(status.st_uid & TAR_ID_LIMIT));
    std::snprintf(header.gid, sizeof header.gid, "%o",
                  static_cast<unsigned>(status.st_gid & TAR_ID_LIMIT));
    std::snprintf(header.size, sizeof header.size, "%o", static_cast<unsigned>(size));
    std::snprintf(header.mtime, sizeof header.mtime, "%llo",
                  static_cast<unsigned long long>(status.st_mtime) & TAR_TIME_LIMIT);
    header.type = type;
    std::memcpy(header.magic, "ustar  ", 7);
    // The sum of the header's bytes, with its own field taken as blanks.
    std::memset(header.checksum, ' ', sizeof header.checksum);
    unsigned char bytes[sizeof header];
    std::memcpy(bytes, &header, sizeof header);
    unsigned sum = 0;
    for (unsigned char byte : bytes)
        sum += byte;
    std::snprintf(header.checksum, sizeof header.checksum, "%06o", sum);
    header.checksum[sizeof header.checksum - 1] = ' ';
    put_stream(&header, sizeof header);
}

void archive_file(const char* path, const std::string& name) {
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    std::string content;
    char buffer[65536];
    ssize_t got;
    while ((got = read_retry(fd.get(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    struct stat status;
    fstat(fd.get(), &status);
    write_tar_header(name, status, content.size(), '0');
    put_stream(content.data(), content.size());
    const std::size_t padding = (TAR_BLOCK - content.size() % TAR_BLOCK) % TAR_BLOCK;
    static const char zeros[TAR_BLOCK] = {};
    put_stream(zeros, padding);
}

} // namespace

int smemcap_entry(int, char**) {
    for (const char* name : {"meminfo", "version"})
        archive_file((std::string("/proc/") + name).c_str(), name);
    const unique_dir proc(opendir("/proc"));
    if (!proc)
        fatal_errno("can't open '%s'", "/proc");
    while (const dirent* entry = readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string directory = std::string("/proc/") + entry->d_name;
        struct stat status;
        if (stat(directory.c_str(), &status) != 0)
            continue;
        status.st_mode = (status.st_mode & ~07777u) | 0555;
        write_tar_header(entry->d_name, status, 0, '5');
        for (const char* file : {"smaps", "cmdline", "stat"})
            archive_file((directory + "/" + file).c_str(), std::string(entry->d_name) + "/" + file);
    }
    return 0;
}

// ---- fuser ------------------------------------------------------------------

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

// ---- lsof -------------------------------------------------------------------

int lsof_entry(int, char**) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, PSCAN_PID | PSCAN_EXE))) {
        if (process->pid == self)
            continue;
        const std::string directory = "/proc/" + std::to_string(process->pid) + "/fd";
        const unique_dir fds(opendir(directory.c_str()));
        if (!fds)
            continue;
        const char* executable = process->executable ? process->executable->c_str() : "";
        while (const dirent* entry = readdir(fds.get())) {
            if (entry->d_name[0] == '.')
                continue;
            char target[4096];
            const ssize_t length =
                readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (length < 0)
                continue;
            target[length] = '\0';
            std::printf("%u\t%s\t%s\n", process->pid, executable, target);
        }
    }
    return 0;
}
