// fsck: check file systems by running the checker of each one's type.
//
// The checkers are the programs "fsck.TYPE" on PATH. Checks of one pass run
// side by side unless they share a disk; the statuses of all checkers are
// combined bit by bit. A checker that could not be started, or a run cut
// short by a signal, leaves file systems unchecked, which the status tells.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mntent.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("fsck", fsck_entry, sbin, drop,
                "[-ANPRTV] [-t FSTYPE] [FS_OPTS] [BLOCKDEV]...\n"
                "\n"
                "Check and repair filesystems\n"
                "\n"
                "\t-A\tWalk /etc/fstab and check all filesystems\n"
                "\t-N\tDon't execute, just show what would be done\n"
                "\t-P\tWith -A, check filesystems in parallel\n"
                "\t-R\tWith -A, skip the root filesystem\n"
                "\t-T\tDon't show title on startup\n"
                "\t-V\tVerbose\n"
                "\t-s\tCheck one filesystem at a time\n"
                "\t-t TYPE\tList of filesystem types to check\n"
                "\n"
                "Other options, and arguments after --, are passed to the checkers;\n"
                "FSTAB_FILE names the table, FSCK_MAX_INST limits the checkers run at once");

namespace {

constexpr const char TITLE[] = "fsck (korvane 1.32.0)";
constexpr const char DEFAULT_FSTAB[] = "/etc/fstab";
constexpr const char DASHES[] = "----------------------------------";
constexpr const char NEGATION_MIX[] =
    "either all or none of the filesystem types passed to -t must be prefixed with 'no' or '!'";
constexpr const char* IGNORED_TYPES[] = {"ignore", "iso9660", "nfs",   "proc",
                                         "sw",     "swap",    "tmpfs", "devpts"};
constexpr int UNLIMITED_CHECKERS = 2147483647;
constexpr int STATUS_INTERRUPTED = 4;
constexpr int STATUS_OPERATIONAL_ERROR = 8;

struct fs_entry {
    std::string device;
    std::string mount_point;
    std::string type;
    std::string options;
    int pass;
    bool done = false;
};

struct checker_instance {
    pid_t pid;
    bool terminated = false;
    std::string program;
    std::string device;
    std::optional<std::string> base_disk;
};

enum type_item_kind { TYPE_NAME, OPTION_PRESENT, OPTION_ABSENT };

struct type_item {
    std::string text;
    type_item_kind kind;
};

enum negation_state { NEGATION_UNSET, NEGATION_NO, NEGATION_YES };

struct fsck_state {
    std::vector<std::string> passed_arguments;
    std::vector<std::string> devices;
    int verbosity = 0;
    const char* type_text = nullptr;
    std::vector<type_item> types;
    negation_state names_negated = NEGATION_UNSET;
    bool check_all = false;
    bool no_execute = false;
    bool serialize = false;
    bool skip_root = false;
    bool root_in_parallel = false;
    bool no_title = false;
    bool force_all_parallel = false;
    int running = 0;
    int max_running = UNLIMITED_CHECKERS;
    std::vector<fs_entry> table;
    // Newest first.
    std::list<checker_instance> instances;
    // Set when a signal stopped the run.
    bool interrupted = false;
    // STATUS_OPERATIONAL_ERROR once a checker could not be started.
    int start_failures = 0;
};

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ---- Arguments. ----------------------------------------------------------

void read_type_list(fsck_state& state, const char* list) {
    std::string rest = list;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t comma = rest.find(',', start);
        std::string item =
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        bool negated = false;
        if (starts_with(item, "no")) {
            item.erase(0, 2);
            negated = true;
        } else if (starts_with(item, "!")) {
            item.erase(0, 1);
            negated = true;
        }
        if (item == "loop") {
            state.types.push_back({item, negated ? OPTION_ABSENT : OPTION_PRESENT});
        } else if (starts_with(item, "opts=")) {
            state.types.push_back({item.substr(5), negated ? OPTION_ABSENT : OPTION_PRESENT});
        } else {
            const negation_state wanted = negated ? NEGATION_YES : NEGATION_NO;
            if (state.names_negated != NEGATION_UNSET && state.names_negated != wanted)
                fatal_error_text(NEGATION_MIX);
            state.names_negated = wanted;
            state.types.push_back({item, TYPE_NAME});
        }
    }
}

// One group of option letters; returns the arguments it used.
int read_option_group(fsck_state& state, char** argv, std::string& collected) {
    int used = 1;
    for (const char* letter = argv[0] + 1; *letter; ++letter) {
        switch (*letter) {
        case 'A': state.check_all = true; break;
        case 'N': state.no_execute = true; break;
        case 'P': state.root_in_parallel = true; break;
        case 'R': state.skip_root = true; break;
        case 'T': state.no_title = true; break;
        case 'V': ++state.verbosity; break;
        case 's': state.serialize = true; break;
        case 't': {
            const char* list = letter[1] ? letter + 1 : argv[used++];
            if (state.type_text || !list)
                show_usage_and_exit();
            state.type_text = list;
            read_type_list(state, list);
            return used;
        }
        case '?': show_usage_and_exit();
        default: collected.push_back(*letter); break;
        }
    }
    return used;
}

void read_arguments(fsck_state& state, char** argv) {
    std::string collected;
    bool options_ended = false;
    for (char** arg = argv + 1; *arg;) {
        const char* text = *arg;
        if (options_ended) {
            state.passed_arguments.emplace_back(text);
            ++arg;
        } else if (std::strcmp(text, "--") == 0) {
            options_ended = true;
            ++arg;
        } else if (std::strchr(text, '=') || text[0] == '/') {
            state.devices.emplace_back(text);
            ++arg;
        } else if (text[0] == '-') {
            arg += read_option_group(state, arg, collected);
        } else {
            state.passed_arguments.emplace_back(text);
            ++arg;
        }
    }
    if (!collected.empty())
        state.passed_arguments.push_back("-" + collected);
}

// ---- The table. ----------------------------------------------------------

void load_fstab(fsck_state& state) {
    const char* path = std::getenv("FSTAB_FILE");
    if (!path)
        path = DEFAULT_FSTAB;
    std::FILE* table = setmntent(path, "r");
    if (!table) {
        report_errno("can't read '%s'", path);
        return;
    }
    while (const mntent* entry = getmntent(table)) {
        fs_entry fs{entry->mnt_fsname, entry->mnt_dir,
                    std::strchr(entry->mnt_type, ',') ? "auto" : entry->mnt_type,
                    entry->mnt_opts ? entry->mnt_opts : "", entry->mnt_passno};
        if (fs.pass < 0)
            fs.pass = 1;
        state.table.push_back(std::move(fs));
    }
    endmntent(table);
}

fs_entry& entry_for_device(fsck_state& state, const std::string& device) {
    for (fs_entry& fs : state.table) {
        if (fs.device == device || fs.mount_point == device)
            return fs;
    }
    state.table.push_back({device, "", "auto", "", 1});
    return state.table.back();
}

bool has_option(const std::string& options, const std::string& name) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t comma = options.find(',', start);
        const std::size_t end = comma == std::string::npos ? options.size() : comma;
        if (options.compare(start, end - start, name) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool is_ignored(const fsck_state& state, const fs_entry& fs) {
    if (fs.pass == 0)
        return true;
    bool names_given = false;
    bool name_matches = false;
    for (const type_item& item : state.types) {
        if (item.kind == TYPE_NAME) {
            names_given = true;
            name_matches |= item.text == fs.type;
        } else if (has_option(fs.options, item.text) != (item.kind == OPTION_PRESENT)) {
            return true;
        }
    }
    if (names_given && name_matches == (state.names_negated == NEGATION_YES))
        return true;
    for (const char* type : IGNORED_TYPES) {
        if (fs.type == type)
            return true;
    }
    return false;
}

// The disk that holds a partition, as far as the name tells: /dev/md for
// every md device, /dev/sda for /dev/sda1, /dev/rd/c0d1 for /dev/rd/c0d1p2.
std::optional<std::string> base_disk_of(const std::string& device) {
    constexpr std::size_t DEV_PREFIX = 5; // "/dev/"
    constexpr std::size_t RAID_DISK = 7;  // "rd/cNdN"
    if (!starts_with(device, "/dev/"))
        return std::nullopt;
    const char* name = device.c_str() + DEV_PREFIX;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (std::strncmp(name, "md", 2) == 0)
        return std::string("/dev/md");
    if (std::strncmp(name, "rd/c", 4) == 0 && is_digit(name[4]) && name[5] == 'd' &&
        is_digit(name[6]))
        return device.substr(0, DEV_PREFIX + RAID_DISK);
    if (std::strncmp(name, "hd", 2) == 0 || std::strncmp(name, "sd", 2) == 0) {
        std::size_t at = 2;
        if (is_digit(name[at]))
            ++at;
        if (is_letter(name[at]))
            return device.substr(0, DEV_PREFIX + at + 1);
    }
    return std::nullopt;
}

// ---- Checkers. -----------------------------------------------------------

const char* checker_type(const fsck_state& state, const fs_entry& fs, const char*& reason) {
    if (fs.type != "auto") {
        reason = "from fstab";
        return fs.type.c_str();
    }
    const char* given = state.type_text;
    if (given && std::strncmp(given, "no", 2) != 0 && std::strncmp(given, "opts=", 5) != 0 &&
        std::strncmp(given, "loop", 4) != 0 && !std::strchr(given, ',')) {
        reason = "from -t";
        return given;
    }
    reason = "(default)";
    return "auto";
}

void start_checker(fsck_state& state, const fs_entry& fs) {
    const char* reason = nullptr;
    const char* type = checker_type(state, fs, reason);
    if (state.verbosity > 2)
        std::printf("using filesystem type '%s' %s\n", type, reason);
    ++state.running;
    std::string program = std::string("fsck.") + type;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : state.passed_arguments)
        argv.push_back(argument.data());
    std::string device = fs.device;
    argv.push_back(device.data());
    argv.push_back(nullptr);

    if (state.verbosity || state.no_execute) {
        std::printf("[%s (%d) -- %s]", program.c_str(), state.running,
                    fs.mount_point.empty() ? fs.device.c_str() : fs.mount_point.c_str());
        for (char* const* word = argv.data(); *word; ++word)
            std::printf(" %s", *word);
        std::putchar('\n');
    }
    if (state.no_execute)
        return;
    const pid_t pid = launch_program(argv.data());
    if (pid < 0) {
        report_errno_text(program.c_str());
        --state.running;
        state.start_failures = STATUS_OPERATIONAL_ERROR;
        return;
    }
    state.instances.push_front({pid, false, program, fs.device, base_disk_of(fs.device)});
}

void kill_all_checkers(fsck_state& state) {
    for (checker_instance& instance : state.instances) {
        if (instance.pid > 0 && !instance.terminated) {
            kill(instance.pid, SIGTERM);
            instance.terminated = true;
        }
    }
}

bool signal_arrived(fsck_state& state) {
    if (!last_signal_received)
        return false;
    state.interrupted = true;
    kill_all_checkers(state);
    return true;
}

// The status of one checker that ended, or -1 when none is left (or, with
// WNOHANG, none has ended yet).
int wait_one_checker(fsck_state& state, int flags) {
    if (state.instances.empty())
        return -1;
    for (;;) {
        int wait_status = 0;
        const pid_t pid = waitpid(-1, &wait_status, flags);
        if (pid == 0)
            return -1;
        if (pid < 0) {
            if (errno == EINTR) {
                signal_arrived(state);
                continue;
            }
            if (errno == ECHILD) {
                report_error_text("wait: no more children");
                return -1;
            }
            report_errno_text("wait");
            continue;
        }
        auto instance = state.instances.begin();
        while (instance != state.instances.end() && instance->pid != pid)
            ++instance;
        if (instance == state.instances.end())
            continue;
        int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
        if (WIFSIGNALED(wait_status)) {
            const int signal_number = WTERMSIG(wait_status);
            if (signal_number == SIGINT) {
                status = STATUS_INTERRUPTED;
            } else {
                std::printf("Warning: %s %s terminated by signal %u\n", instance->program.c_str(),
                            instance->device.c_str(), static_cast<unsigned>(signal_number));
                status = STATUS_OPERATIONAL_ERROR;
            }
        }
        if (state.verbosity > 1)
            std::printf("Finished with %s (exit status %u)\n", instance->device.c_str(),
                        static_cast<unsigned>(status));
        state.instances.erase(instance);
        --state.running;
        return status;
    }
}

// The first wait blocks; the next ones wait with flags, until none is left.
int wait_checkers(fsck_state& state, int flags) {
    int combined = 0;
    for (int wait_flags = 0;; wait_flags = flags) {
        const int status = wait_one_checker(state, wait_flags);
        if (status < 0)
            return combined;
        combined |= status;
    }
}

// ---- Runs. ---------------------------------------------------------------

int check_named_devices(fsck_state& state) {
    int status = 0;
    for (const std::string& device : state.devices) {
        if (signal_arrived(state))
            break;
        start_checker(state, entry_for_device(state, device));
        if (state.serialize || state.running >= state.max_running) {
            const int one = wait_one_checker(state, 0);
            if (one >= 0)
                status |= one;
            if (state.verbosity > 1)
                std::puts(DASHES);
        }
    }
    return status | wait_checkers(state, 0);
}

// Whether the entry must wait for the checkers now running: md devices and
// partitions of a disk in use (or of an unknown disk) are checked alone.
bool must_wait_for_running(const fsck_state& state, const fs_entry& fs) {
    if (state.force_all_parallel || state.instances.empty())
        return false;
    if (starts_with(state.instances.front().device, "/dev/md") || starts_with(fs.device, "/dev/md"))
        return true;
    const std::optional<std::string> disk = base_disk_of(fs.device);
    if (!disk)
        return true;
    for (const checker_instance& instance : state.instances) {
        if (!instance.base_disk || *instance.base_disk == *disk)
            return true;
    }
    return false;
}

// Checks the first root entry alone; returns false when its status ends the
// run.
bool check_root_first(fsck_state& state, int& status) {
    for (fs_entry& fs : state.table) {
        if (fs.mount_point != "/")
            continue;
        if (state.skip_root) {
            fs.done = true;
            continue;
        }
        if (state.root_in_parallel || fs.done)
            return true;
        start_checker(state, fs);
        fs.done = true;
        status |= wait_checkers(state, 0);
        return status <= 1;
    }
    return true;
}

int check_all_filesystems(fsck_state& state) {
    if (state.verbosity)
        std::puts("Checking all filesystems");
    for (fs_entry& fs : state.table) {
        if (is_ignored(state, fs))
            fs.done = true;
    }
    int status = 0;
    if (!check_root_first(state, status))
        return status;
    for (int pass = 1;;) {
        bool left_for_later = false;
        bool pass_started = true;
        for (fs_entry& fs : state.table) {
            if (fs.done)
                continue;
            if (fs.pass > pass) {
                left_for_later = true;
                continue;
            }
            if (state.interrupted || must_wait_for_running(state, fs)) {
                pass_started = false;
                continue;
            }
            start_checker(state, fs);
            fs.done = true;
            if (signal_arrived(state) || state.serialize || state.running >= state.max_running)
                break;
        }
        for (const fs_entry& fs : state.table)
            pass_started &= fs.done || fs.pass > pass;
        if (state.interrupted || signal_arrived(state))
            return status | wait_checkers(state, 0);
        if (state.verbosity > 1)
            std::printf("--waiting-- (pass %d)\n", pass);
        status |= wait_checkers(state, pass_started ? 0 : WNOHANG);
        if (!pass_started)
            continue;
        if (state.verbosity > 1)
            std::puts(DASHES);
        if (!left_for_later)
            return status;
        ++pass;
    }
}

} // namespace

int fsck_entry(int, char** argv) {
    fsck_state state;
    install_interrupting_handler(SIGINT, remember_last_signal);
    install_interrupting_handler(SIGTERM, remember_last_signal);
    setvbuf(stdout, nullptr, _IONBF, 0);
    read_arguments(state, argv);
    state.force_all_parallel = std::getenv("FSCK_FORCE_ALL_PARALLEL") != nullptr;
    if (const char* limit = std::getenv("FSCK_MAX_INST"))
        state.max_running = text_to_i32_or_die(limit);
    if (!state.no_title)
        std::puts(TITLE);
    load_fstab(state);

    int status;
    if (!state.devices.empty() && !state.check_all) {
        status = check_named_devices(state);
    } else {
        state.serialize |= state.devices.empty() && !state.check_all;
        status = check_all_filesystems(state);
    }
    if (state.interrupted || signal_arrived(state))
        status |= STATUS_OPERATIONAL_ERROR;
    return status | state.start_failures;
}
