// Queries and settings of devices, file systems and the running system.

#include "lib/devices/system_query.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/process_scan.h"
#include "lib/text/numbers.h"

namespace {

constexpr std::uint64_t LARGEST_IMAGE_SIZE = INT64_MAX;
constexpr std::uint64_t SMALLEST_IMAGE_SIZE = 16384;
constexpr unsigned UBI_VOLUME_IDS = 128;
constexpr std::size_t UBI_NAME_SIZE = 128;
constexpr std::size_t DEV_PATH_SIZE = 256;
constexpr std::size_t DEV_PATH_ROOM = 254;
constexpr std::size_t COMMAND_NAME_LIMIT = 15;
constexpr std::uint32_t PROGRAM_SCAN_FLAGS = PSCAN_PID | PSCAN_COMM | PSCAN_ARGVN | PSCAN_EXE;
constexpr std::size_t STAT_LINE_SIZE = 256;
constexpr unsigned VERSION_FIELD_SHIFT = 8;
constexpr int VERSION_FIELDS = 3;
constexpr std::size_t INITIAL_GROUP_ROOM = 32;
constexpr unsigned LAST_CAPABILITY = 37;
constexpr int CAPABILITY_VERSION_ATTEMPTS = 3;
constexpr std::uint32_t CAPABILITY_VERSION_1998 = 0x19980330;
constexpr std::uint32_t CAPABILITY_VERSION_2007 = 0x20071026;
constexpr std::uint32_t CAPABILITY_VERSION_2008 = 0x20080522;
constexpr const char* SETUID_PATH = "/sbin:/usr/sbin:/bin:/usr/bin";

constexpr const char* capability_names[] = {"chown",
                                            "dac_override",
                                            "dac_read_search",
                                            "fowner",
                                            "fsetid",
                                            "kill",
                                            "setgid",
                                            "setuid",
                                            "setpcap",
                                            "linux_immutable",
                                            "net_bind_service",
                                            "net_broadcast",
                                            "net_admin",
                                            "net_raw",
                                            "ipc_lock",
                                            "ipc_owner",
                                            "sys_module",
                                            "sys_rawio",
                                            "sys_chroot",
                                            "sys_ptrace",
                                            "sys_pacct",
                                            "sys_admin",
                                            "sys_boot",
                                            "sys_nice",
                                            "sys_resource",
                                            "sys_time",
                                            "sys_tty_config",
                                            "mknod",
                                            "lease",
                                            "audit_write",
                                            "audit_control",
                                            "setfcap",
                                            "mac_override",
                                            "mac_admin",
                                            "syslog",
                                            "wake_alarm",
                                            "block_suspend",
                                            "audit_read"};
static_assert(sizeof capability_names / sizeof capability_names[0] == LAST_CAPABILITY + 1);

// Variables a set-uid caller must not pass on to shells or the loader.
constexpr const char* unsafe_setuid_variables[] = {"ENV",
                                                   "BASH_ENV",
                                                   "HOME",
                                                   "IFS",
                                                   "SHELL",
                                                   "LD_LIBRARY_PATH",
                                                   "LD_PRELOAD",
                                                   "LD_TRACE_LOADED_OBJECTS",
                                                   "LD_BIND_NOW",
                                                   "LD_AOUT_LIBRARY_PATH",
                                                   "LD_AOUT_PRELOAD",
                                                   "LD_NOWARN",
                                                   "LD_KEEPDIR",
                                                   "LD_AUDIT",
                                                   "LD_DEBUG"};

struct device_search {
    struct stat info;
    dev_t sought;
    char path[DEV_PATH_SIZE];
};

// Depth-first search below state.path for a block node of the sought number.
std::optional<std::string> search_dev_tree_for_device(device_search& state) {
    std::size_t length = std::strlen(state.path);
    if (length >= DEV_PATH_ROOM)
        return std::nullopt;
    DIR* directory = opendir(state.path);
    if (!directory)
        return std::nullopt;
    std::optional<std::string> found;
    while (!found) {
        const dirent* entry = readdir(directory);
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // A name longer than the room left is cut there.
        const int appended =
            std::snprintf(state.path + length, sizeof state.path - length, "/%s", entry->d_name);
        if (appended < 0 || lstat(state.path, &state.info) != 0) {
        } else if (S_ISBLK(state.info.st_mode) && state.info.st_rdev == state.sought) {
            found = state.path;
        } else if (S_ISDIR(state.info.st_mode)) {
            found = search_dev_tree_for_device(state);
        }
        state.path[length] = '\0';
    }
    closedir(directory);
    return found;
}

bool entry_has_device(const mntent& entry, dev_t sought) {
    struct stat info {};
    if (entry.mnt_fsname[0] == '/' && stat(entry.mnt_fsname, &info) == 0 &&
        (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) && info.st_rdev == sought)
        return true;
    return stat(entry.mnt_dir, &info) == 0 && info.st_dev == sought;
}

// At most limit bytes from the start of a file, or none.
std::optional<std::string> read_file_start(const std::string& path, std::size_t limit) {
    std::string text(limit, '\0');
    const ssize_t count = read_file_into_buffer(path.c_str(), text.data(), limit);
    if (count < 0)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(count));
    return text;
}

// The second argument of a process's NUL-separated command line, or null.
const char* second_argument(const process_snapshot& process) {
    if (!process.command_line)
        return nullptr;
    const std::string& line = *process.command_line;
    const std::size_t end = line.find('\0');
    return end != std::string::npos && end + 1 < line.size() ? line.c_str() + end + 1 : nullptr;
}

bool process_runs_program(const process_snapshot& process, const char* name) {
    const std::size_t length = strnlen(process.command_name, sizeof process.command_name);
    if (length < COMMAND_NAME_LIMIT && std::strcmp(process.command_name, name) == 0)
        return true;
    // The kernel cuts longer names; a script run by an interpreter is then
    // recognised by its path, the interpreter's second argument.
    if (length == COMMAND_NAME_LIMIT &&
        std::strncmp(process.command_name, name, COMMAND_NAME_LIMIT) == 0) {
        const char* script = second_argument(process);
        if (script && std::strcmp(base_name_of(script), name) == 0)
            return true;
    }
    if (process.command_line && std::strcmp(base_name_of(process.command_line->c_str()), name) == 0)
        return true;
    if (!process.executable)
        return false;
    const char* executable = process.executable->c_str();
    return std::strcmp(name[0] == '/' ? executable : base_name_of(executable), name) == 0;
}

} // namespace

dev_t make_device_number(unsigned major, unsigned minor) {
    return makedev(major, minor);
}

bool path_is_directory(const char* path, bool follow_links) {
    struct stat info {};
    const int result = follow_links ? stat(path, &info) : lstat(path, &info);
    return result == 0 && S_ISDIR(info.st_mode);
}

const mntent* mount_entry_for_path(const char* path, bool match_by_device) {
    struct stat info {};
    if (stat(path, &info) != 0)
        return nullptr;
    const bool device_node = S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode);
    const dev_t sought = device_node ? info.st_rdev : info.st_dev;
    std::FILE* table = setmntent("/proc/mounts", "r");
    if (!table)
        return nullptr;
    // A later mount on the directory of the entry found hides that entry, so
    // the last of them is the one the path reaches. The reader keeps one
    // entry at a time: the chosen one is read again by its position.
    long chosen = -1;
    std::string directory;
    for (long index = 0; const mntent* entry = getmntent(table); ++index) {
        if (std::strcmp(entry->mnt_fsname, "rootfs") == 0)
            continue;
        if (chosen >= 0) {
            if (directory == entry->mnt_dir)
                chosen = index;
        } else if (std::strcmp(entry->mnt_dir, path) == 0 ||
                   std::strcmp(entry->mnt_fsname, path) == 0 ||
                   ((device_node || match_by_device) && entry_has_device(*entry, sought))) {
            chosen = index;
            directory = entry->mnt_dir;
        }
    }
    const mntent* found = nullptr;
    if (chosen >= 0) {
        std::rewind(table);
        for (long index = 0; index <= chosen; ++index)
            found = getmntent(table);
    }
    endmntent(table);
    return found;
}

std::optional<std::string> block_device_path_of(const char* path) {
    device_search state{};
    if (stat(path, &state.info) != 0)
        return std::nullopt;
    state.sought = S_ISBLK(state.info.st_mode) ? state.info.st_rdev : state.info.st_dev;
    std::strcpy(state.path, "/dev");
    return search_dev_tree_for_device(state);
}

std::uint64_t volume_size_or_die(int fd, const char* size_text, std::uint64_t unit, bool extend) {
    std::uint64_t size = 0;
    if (size_text) {
        const std::uint64_t count = text_to_u64_or_die(size_text, 0, LARGEST_IMAGE_SIZE);
        if (__builtin_mul_overflow(count, unit, &size) || size > LARGEST_IMAGE_SIZE)
            fatal_error_text("image size is too big");
        // Refused before anything is written, so that a too small size
        // leaves the file as it was.
        if (size < SMALLEST_IMAGE_SIZE)
            fatal_error_text("image is too small");
        if (lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) != -1 && extend)
            write_all_or_die(fd, "", 1);
    } else {
        size = static_cast<std::uint64_t>(lseek_or_die(fd, 0, SEEK_END));
    }
    lseek_or_die(fd, 0, SEEK_SET);
    if (size < SMALLEST_IMAGE_SIZE)
        fatal_error_text("image is too small");
    return size;
}

unsigned ubi_device_number_or_die(const char* path) {
    unsigned number = 0;
    char end = 0;
    if (std::sscanf(path, "/dev/ubi%u%c", &number, &end) != 1)
        fatal_error("not an UBI device: '%s'", path);
    return number;
}

unsigned find_ubi_volume_by_name_or_die(unsigned device, const char* name) {
    for (unsigned volume = 0; volume < UBI_VOLUME_IDS; ++volume) {
        const std::string path =
            "/sys/class/ubi/ubi" + std::to_string(device) + "_" + std::to_string(volume) + "/name";
        auto text = read_file_start(path, UBI_NAME_SIZE);
        if (!text)
            continue;
        text->resize(std::min(text->find('\n'), text->size()));
        if (*text == name)
            return volume;
    }
    fatal_error("volume '%s' not found", name);
}

std::vector<pid_t> pids_of_program(const char* name) {
    std::vector<pid_t> pids;
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, PROGRAM_SCAN_FLAGS))) {
        if (process_runs_program(*process, name))
            pids.push_back(static_cast<pid_t>(process->pid));
    }
    return pids;
}

bool is_cpu_stat_line(const char* line) {
    return std::strncmp(line, "cpu", 3) == 0;
}

unsigned count_cpus_in_proc_stat() {
    std::FILE* stat_file = open_stream_read_or_die("/proc/stat").release();
    char line[STAT_LINE_SIZE];
    unsigned count = 0;
    bool seen_cpu = false;
    while (std::fgets(line, sizeof line, stat_file)) {
        if (!is_cpu_stat_line(line)) {
            if (seen_cpu)
                break;
            continue;
        }
        seen_cpu = true;
        unsigned number = 0;
        if (std::sscanf(line + 3, "%u", &number) == 1 && line[3] != ' ' && number + 1 > count)
            count = number + 1;
    }
    std::fclose(stat_file);
    return count;
}

unsigned kernel_version_number() {
    struct utsname system {};
    uname(&system);
    unsigned version = 0;
    const char* field = system.release;
    for (int i = 0; i < VERSION_FIELDS; ++i) {
        version = (version << VERSION_FIELD_SHIFT) + static_cast<unsigned>(std::atoi(field));
        const char* dot = field ? std::strchr(field, '.') : nullptr;
        field = dot ? dot + 1 : "";
    }
    return version;
}

std::string host_name_alloc() {
    struct utsname system {};
    uname(&system);
    return system.nodename[0] ? system.nodename : "?";
}

std::vector<gid_t> get_supplementary_groups() {
    std::vector<gid_t> groups(INITIAL_GROUP_ROOM);
    int count = getgroups(static_cast<int>(groups.size()), groups.data());
    if (count < 0 && errno == EINVAL) {
        groups.resize(static_cast<std::size_t>(getgroups(0, nullptr)));
        count = getgroups(static_cast<int>(groups.size()), groups.data());
    }
    if (count < 0)
        fatal_errno_text("getgroups");
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

unsigned capability_number_or_die(const char* text) {
    if (std::strncmp(text, "cap_", 4) == 0 && text[4] >= '0' && text[4] <= '9') {
        const std::uint32_t number = text_to_u32_checked(text + 4, nullptr, 10);
        if (!errno && number <= LAST_CAPABILITY)
            return number;
    }
    for (unsigned i = 0; i <= LAST_CAPABILITY; ++i) {
        if (strcasecmp(text, capability_names[i]) == 0)
            return i;
    }
    fatal_error("unknown capability '%s'", text);
}

void print_capability_name(const char* prefix, unsigned number) {
    if (number <= LAST_CAPABILITY)
        std::printf("%s%s", prefix, capability_names[number]);
    else
        std::printf("%scap_%u", prefix, number);
}

void read_capabilities_or_die(capability_state& state) {
    state.header = {};
    int result = -1;
    // A version the kernel does not know makes it answer with its own.
    for (int attempt = 0; attempt < CAPABILITY_VERSION_ATTEMPTS && result != 0; ++attempt) {
        state.header.version = static_cast<std::uint32_t>(attempt);
        state.header.pid = 0;
        syscall(SYS_capget, &state.header, nullptr);
        result = state.header.version == static_cast<std::uint32_t>(attempt) ? -1 : 0;
    }
    if (result != 0)
        fatal_errno_text("capget");
    switch (state.header.version) {
    case CAPABILITY_VERSION_1998: state.words = 1; break;
    case CAPABILITY_VERSION_2007:
    case CAPABILITY_VERSION_2008: state.words = 2; break;
    default: fatal_error_text("unsupported capability version");
    }
    if (syscall(SYS_capget, &state.header, state.data) != 0)
        fatal_errno_text("capget");
}

void become_user_or_die(const passwd& account) {
    if (init_supplementary_groups(account.pw_name, account.pw_gid) != 0) {
        if (errno == ENOSYS && account.pw_uid == getuid())
            return;
        fatal_errno_text("can't set groups");
    }
    setgid_or_die(account.pw_gid);
    setuid_or_die(account.pw_uid);
}

void become_user_with_groups_or_die(const passwd& account, const std::vector<gid_t>& groups) {
    if (setgroups(groups.size(), groups.data()) != 0)
        fatal_errno_text("can't set groups");
    setgid_or_die(account.pw_gid);
    setuid_or_die(account.pw_uid);
}

bool fstype_list_matches(const char* type, const char* list) {
    if (!list)
        return true;
    bool inverted = false;
    if (std::strncmp(list, "no", 2) == 0) {
        inverted = true;
        list += 2;
    }
    const std::size_t length = std::strlen(type);
    for (const char* item = list; item;
         item = std::strchr(item, ',') ? std::strchr(item, ',') + 1 : nullptr) {
        if (std::strncmp(item, type, length) == 0 && (item[length] == ',' || !item[length]))
            return !inverted;
    }
    return inverted;
}

bool sanitize_environment_if_setuid() {
    if (getuid() == geteuid())
        return false;
    for (const char* name : unsafe_setuid_variables)
        unsetenv(name);
    setenv("PATH", SETUID_PATH, 1);
    return true;
}
