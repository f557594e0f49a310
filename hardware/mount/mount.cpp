// mount: attach file systems from the command line or /etc/fstab, or list
// the mounted ones.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "hardware/mount/mount_options.h"
#include "hardware/volume_id/volume_id.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/loop_device.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"

KORVANE_COMMAND("mount", mount_entry, bin, keep,
                "[OPTIONS] [-o OPT] DEVICE NODE\n"
                "\n"
                "Mount a filesystem. Filesystem autodetection requires /proc.\n"
                "\n"
                "\t-a\t\tMount all mounts in /etc/fstab\n"
                "\t-i\t\tDon't run mount helper\n"
                "\t-f\t\tDry run\n"
                "\t-v\t\tVerbose (twice: show every mount call)\n"
                "\t-r\t\tRead-only mount\n"
                "\t-w\t\tRead-write mount (default)\n"
                "\t-t FSTYPE[,...]\tFilesystem type(s); with no operand, list mounts of it\n"
                "\t-O OPT\t\tMount only filesystems with option OPT (-a only)\n"
                "\t-T FILE\t\tRead FILE instead of /etc/fstab (root only)\n"
                "\t-n, -s\t\tIgnored\n"
                "-o OPT:\n"
                "\tloop\t\tIgnored (a regular file is put on a loop device anyway)\n"
                "\t[a]sync\t\tWrites are [a]synchronous\n"
                "\t[no]atime\tDisable/enable updates to inode access times\n"
                "\t[no]diratime\tDisable/enable atime updates to directories\n"
                "\t[no]relatime\tDisable/enable atime updates relative to modification time\n"
                "\t[no]dev\t\t(Dis)allow use of special device files\n"
                "\t[no]exec\t(Dis)allow use of executable files\n"
                "\t[no]suid\t(Dis)allow set-user-id-root programs\n"
                "\t[r]shared\tConvert [recursively] to a shared subtree\n"
                "\t[r]slave\tConvert [recursively] to a slave subtree\n"
                "\t[r]private\tConvert [recursively] to a private subtree\n"
                "\t[un]bindable\tMake mount point [un]able to be bind mounted\n"
                "\t[r]bind\t\tBind a file or directory [recursively] to another location\n"
                "\tmove\t\tRelocate an existing mount point\n"
                "\tremount\t\tChange flags on a mounted filesystem\n"
                "\tro/rw\t\tRead-only/read-write mount\n"
                "\tuser(s), noauto, nofail, sw(ap), defaults, comment=\tfstab words\n"
                "Other options are passed to the filesystem as its data.\n"
                "Long options --bind, --move, --ro and the like act as those words.");

namespace {

constexpr const char* MOUNT_OPTIONS = "^o:*t:rwanfvsiO:T:\0?2vv";

enum : unsigned {
    OPT_OPTIONS = option_bit(MOUNT_OPTIONS, 'o'),
    OPT_TYPE = option_bit(MOUNT_OPTIONS, 't'),
    OPT_READ_ONLY = option_bit(MOUNT_OPTIONS, 'r'),
    OPT_READ_WRITE = option_bit(MOUNT_OPTIONS, 'w'),
    OPT_ALL = option_bit(MOUNT_OPTIONS, 'a'),
    OPT_FAKE = option_bit(MOUNT_OPTIONS, 'f'),
    OPT_VERBOSE = option_bit(MOUNT_OPTIONS, 'v'),
    OPT_FILTER = option_bit(MOUNT_OPTIONS, 'O'),
    OPT_TABLE = option_bit(MOUNT_OPTIONS, 'T'),
};

constexpr std::uint64_t PROPAGATION_FLAGS = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;
constexpr const char PROC_MOUNTS[] = "/proc/mounts";
constexpr const char FSTAB[] = "/etc/fstab";
constexpr int MAX_STATUS = 255;

// One mount to make: what, where, as which type(s) (empty: none), how.
struct mount_request {
    std::string source;
    std::string target;
    std::string type;
    std::string options;
};

struct mount_state {
    int verbose = 0;
    bool fake = false;
    std::vector<std::string> filesystem_types; // the detection list
    bool types_read = false;
};

mount_request copy_entry(const mntent& entry) {
    return {entry.mnt_fsname, entry.mnt_dir, entry.mnt_type ? entry.mnt_type : "",
            entry.mnt_opts ? entry.mnt_opts : ""};
}

int call_mount(const mount_state& state, const char* source, const char* target, const char* type,
               std::uint64_t flags, const char* data) {
    errno = 0;
    const int result = mount(source, target, type, flags, data);
    if (state.verbose >= 2)
        report_errno("mount('%s','%s','%s',0x%08lx,'%s'):%d", source, target, type ? type : "",
                     static_cast<unsigned long>(flags), data ? data : "", result);
    return result;
}

int mount_with_retry(const mount_state& state, const mount_request& entry, const char* type,
                     std::uint64_t flags, const std::string& data) {
    flags &= ~MOUNT_PRIVATE_FLAGS;
    if (state.fake) {
        if (state.verbose >= 2)
            report_error("would do mount('%s','%s','%s',0x%08lx,'%s')", entry.source.c_str(),
                         entry.target.c_str(), type ? type : "", static_cast<unsigned long>(flags),
                         data.c_str());
        return 0;
    }
    for (;;) {
        const int result = call_mount(state, entry.source.c_str(), entry.target.c_str(), type,
                                      flags, data.c_str());
        if (result == 0)
            return 0;
        if ((errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
            if (!(flags & MS_SILENT))
                report_error("%s is write-protected, mounting read-only", entry.source.c_str());
            flags |= MS_RDONLY;
            continue;
        }
        if (errno == EPERM)
            fatal_error("permission denied (are you root?)");
        return result;
    }
}

// The types to try when none is given: /etc/filesystems, then
// /proc/filesystems, without the "nodev" ones.
const std::vector<std::string>& filesystem_type_list(mount_state& state) {
    if (state.types_read)
        return state.filesystem_types;
    state.types_read = true;
    for (const char* path : {"/etc/filesystems", "/proc/filesystems"}) {
        FILE* file = std::fopen(path, "re");
        if (!file)
            continue;
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, file)) >= 0) {
            if (length > 0 && line[length - 1] == '\n')
                line[--length] = '\0';
            if (std::strncmp(line, "nodev", 5) == 0 &&
                (line[5] == ' ' || (line[5] >= '\t' && line[5] <= '\r')))
                continue;
            const char* name = line;
            while (*name == ' ' || (*name >= '\t' && *name <= '\r'))
                ++name;
            if (*name == '\0' || *name == '#' || *name == '*')
                continue;
            state.filesystem_types.emplace_back(name);
        }
        std::free(line);
        std::fclose(file);
    }
    return state.filesystem_types;
}

bool is_unc_separator(char c) {
    return c == '/' || c == '\\';
}

// "//server/share[/path]": the data gains the unc= text and the server's
// address; -1 when the source names no share or the server is unknown.
int mount_cifs(const mount_state& state, mount_request& entry, std::uint64_t flags,
               std::string data) {
    const char* server = entry.source.c_str() + 2;
    const char* server_end = server;
    while (*server_end && !is_unc_separator(*server_end))
        ++server_end;
    if (server_end == server || !*server_end)
        return -1;
    const char* share = server_end + 1;
    const char* share_end = share;
    while (*share_end && !is_unc_separator(*share_end))
        ++share_end;
    if (share_end == share)
        return -1;
    const std::string server_name(server, server_end);
    std::string unc = "unc=\\\\" + server_name + "\\" + std::string(share, share_end);
    if (*share_end && share_end[1])
        unc += ",prefixpath=" + std::string(share_end + 1);
    const address_record address = resolve_address(server_name.c_str(), 0);
    if (!address)
        return -1;
    data = data.empty() ? unc : data + "," + unc;
    if (data.compare(0, 3, "ip=") != 0 && data.find(",ip=") == std::string::npos) {
        const auto numeric =
            format_socket_address(address->get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT);
        data += ",ip=" + numeric.value_or("");
    }
    entry.type = "cifs";
    return mount_with_retry(state, entry, "cifs", flags, data);
}

// "host:path": the data gains the server's address.
int mount_nfs(const mount_state& state, mount_request& entry, std::uint64_t flags,
              std::string data) {
    if (entry.type.empty())
        entry.type = "nfs";
    std::size_t host_end = entry.source.find(':');
    const std::size_t bracket = entry.source.find("]:");
    if (bracket != std::string::npos)
        host_end = bracket + 1;
    std::string host = entry.source.substr(0, host_end);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const address_record address = resolve_address(host.c_str(), 0, RESOLVE_DIE_ON_ERROR);
    const auto numeric =
        format_socket_address(address->get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT);
    data += (data.empty() ? "" : ",") + ("addr=" + numeric.value_or(""));
    return mount_with_retry(state, entry, entry.type.c_str(), flags, data);
}

// Tries each type of a comma-separated list, or the detection list.
int mount_by_types(mount_state& state, const mount_request& entry, std::uint64_t flags,
                   const std::string& data) {
    if (!entry.type.empty() || (flags & (MS_BIND | MS_MOVE | MS_REMOUNT))) {
        if (entry.type.empty())
            return mount_with_retry(state, entry, nullptr, flags, data);
        int result = -1;
        std::size_t start = 0;
        while (start <= entry.type.size()) {
            std::size_t comma = entry.type.find(',', start);
            if (comma == std::string::npos)
                comma = entry.type.size();
            const std::string one = entry.type.substr(start, comma - start);
            result = mount_with_retry(state, entry, one.c_str(), flags, data);
            if (result == 0)
                return 0;
            start = comma + 1;
        }
        return result;
    }
    int result = -1;
    for (const std::string& type : filesystem_type_list(state)) {
        result = mount_with_retry(state, entry, type.c_str(), flags, data);
        if (result == 0)
            return 0;
    }
    return result;
}

bool is_cifs_source(const std::string& source) {
    return source.size() >= 2 && is_unc_separator(source[0]) && source[1] == source[0];
}

// 0 on success or an ignored failure, else the failing result.
int mount_one_entry(mount_state& state, mount_request entry, bool ignore_busy) {
    std::string data;
    const std::uint64_t flags = parse_mount_options(entry.options.c_str(), &data);
    if (strcasecmp(entry.type.c_str(), "auto") == 0)
        entry.type.clear();
    const bool relocating = flags & (MS_BIND | MS_MOVE);
    int result;
    std::string loop_device;
    unique_fd loop;
    if (!relocating && (entry.type.empty() || entry.type == "cifs") &&
        is_cifs_source(entry.source)) {
        result = mount_cifs(state, entry, flags, data);
    } else if (!relocating && entry.source[0] != '/' &&
               (entry.type.empty() || entry.type.compare(0, 3, "nfs") == 0) &&
               entry.source.find(':') != std::string::npos) {
        result = mount_nfs(state, entry, flags, data);
    } else {
        std::uint64_t how = flags;
        struct stat status;
        if (!(flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) &&
            stat(entry.source.c_str(), &status) == 0) {
            if (S_ISREG(status.st_mode)) {
                const auto absolute = normalized_absolute_path_alloc(entry.source.c_str());
                const int fd = attach_loop_device(
                    loop_device, absolute ? absolute->c_str() : entry.source.c_str(), 0,
                    ((flags & MS_RDONLY) ? unsigned{LOOP_BIND_READ_ONLY} : 0u) |
                        LOOP_BIND_AUTOCLEAR);
                if (fd < 0) {
                    const int error = errno;
                    if (error == EPERM || error == EACCES)
                        report_error("permission denied (are you root?)");
                    else
                        report_errno("can't setup loop device");
                    return error ? error : 1;
                }
                loop.reset(fd);
                entry.source = loop_device;
            } else if (S_ISDIR(status.st_mode) && entry.type.empty()) {
                how |= MS_BIND;
            }
        }
        result = mount_by_types(state, entry, how, data);
        if (result != 0 && !loop_device.empty()) {
            const int error = errno;
            detach_loop_device(loop_device.c_str());
            errno = error;
        }
    }
    if (result == 0)
        return 0;
    if ((errno == EBUSY && ignore_busy) || (errno == ENOENT && (flags & MOUNT_FLAG_NOFAIL)))
        return 0;
    report_errno("mounting %s on %s failed", entry.source.c_str(), entry.target.c_str());
    return result;
}

int exit_status_of(int result) {
    return result & 0xFF;
}

void list_mounts(const char* type) {
    FILE* table = setmntent(PROC_MOUNTS, "re");
    if (!table)
        fatal_error("no %s", PROC_MOUNTS);
    while (const mntent* entry = getmntent(table)) {
        if (!type || std::strcmp(entry->mnt_type, type) == 0)
            std::printf("%s on %s type %s (%s)\n", entry->mnt_fsname, entry->mnt_dir,
                        entry->mnt_type, entry->mnt_opts);
    }
    endmntent(table);
}

std::vector<mount_request> read_table(const char* path) {
    FILE* table = setmntent(path, "re");
    if (!table)
        fatal_errno("can't read '%s'", path);
    std::vector<mount_request> entries;
    while (const mntent* entry = getmntent(table))
        entries.push_back(copy_entry(*entry));
    endmntent(table);
    return entries;
}

bool has_option_word(const std::string& options, const std::string& word) {
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t comma = options.find(',', start);
        if (comma == std::string::npos)
            comma = options.size();
        if (options.compare(start, comma - start, word) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

// -O: every plain word present, every "no" word absent.
bool passes_option_filter(const std::string& options, const char* filter) {
    std::string words(filter);
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t comma = words.find(',', start);
        if (comma == std::string::npos)
            comma = words.size();
        std::string word = words.substr(start, comma - start);
        start = comma + 1;
        if (word.empty())
            continue;
        const bool negated = word.compare(0, 2, "no") == 0;
        if (negated)
            word.erase(0, 2);
        if (has_option_word(options, word) == negated)
            return false;
    }
    return true;
}

int mount_all(mount_state& state, const char* table_path, const char* types, const char* filter,
              bool ordinary_user) {
    int failures = 0;
    for (mount_request& entry : read_table(table_path)) {
        if (ordinary_user)
            fatal_error("you must be root");
        if (!fstype_list_matches(entry.type.c_str(), types))
            continue;
        const std::uint64_t flags = parse_mount_options(entry.options.c_str(), nullptr);
        if ((flags & (MOUNT_FLAG_NOAUTO | MOUNT_FLAG_SWAP)) ||
            strcasecmp(entry.type.c_str(), "swap") == 0)
            continue;
        if (filter && !passes_option_filter(entry.options, filter))
            continue;
        char* source = entry.source.data();
        if (resolve_volume_spec(&source))
            entry.source = source;
        if (const mntent* mounted = mount_entry_for_path(entry.target.c_str(), false)) {
            if (state.verbose)
                report_error("according to %s, %s is already mounted on %s", PROC_MOUNTS,
                             mounted->mnt_fsname, mounted->mnt_dir);
            continue;
        }
        if (mount_one_entry(state, entry, true) != 0 && failures < MAX_STATUS)
            ++failures;
    }
    return failures;
}

// Moves every "--word" argument into the option text; "--" alone adds nothing.
void take_long_words(char** argv, std::string& option_text) {
    char** out = argv + 1;
    for (char** in = argv + 1; *in; ++in) {
        if (std::strncmp(*in, "--", 2) == 0) {
            if ((*in)[2])
                append_mount_option(option_text, *in + 2);
        } else {
            *out++ = *in;
        }
    }
    *out = nullptr;
}

// What the command line asks for besides its operands.
struct mount_arguments {
    unsigned options = 0;
    const char* type = nullptr;
    const char* filter = nullptr;
    const char* table_option = nullptr;
    std::string option_text;
};

mount_arguments parse_mount_arguments(char** argv, mount_state& state) {
    mount_arguments arguments;
    take_long_words(argv, arguments.option_text);
    option_list words;
    arguments.options = parse_options(argv, MOUNT_OPTIONS, &words, &arguments.type,
                                      &arguments.filter, &arguments.table_option, &state.verbose);
    state.fake = arguments.options & OPT_FAKE;
    for (const char* word : words)
        append_mount_option(arguments.option_text, word);
    if (arguments.options & OPT_READ_ONLY)
        append_mount_option(arguments.option_text, "ro");
    if (arguments.options & OPT_READ_WRITE)
        append_mount_option(arguments.option_text, "rw");
    return arguments;
}

int mount_resolved(mount_state& state, mount_request& entry) {
    char* source = entry.source.data();
    if (resolve_volume_spec(&source))
        entry.source = source;
    return exit_status_of(mount_one_entry(state, entry, false));
}

// The entry of the table whose source or mount point is `operand`; the last
// one when several are.
mount_request find_table_entry(const char* table_path, const char* operand) {
    const auto absolute = normalized_absolute_path_alloc(operand);
    std::vector<mount_request> table = read_table(table_path);
    const mount_request* chosen = nullptr;
    for (const mount_request& entry : table) {
        for (const std::string& field : {entry.source, entry.target}) {
            if (field == operand || (absolute && field == *absolute))
                chosen = &entry;
        }
    }
    if (!chosen)
        fatal_error("can't find %s in %s", operand, table_path);
    return *chosen;
}

// One operand: the entry of the table, with the command line's options added.
int mount_from_table(mount_state& state, const char* table_path, const char* operand,
                     const std::string& option_text, bool ordinary_user) {
    mount_request entry = find_table_entry(table_path, operand);
    if (ordinary_user && !(parse_mount_options(entry.options.c_str(), nullptr) & MOUNT_FLAG_USERS))
        fatal_error("you must be root");
    append_mount_option(entry.options, option_text.c_str());
    return mount_resolved(state, entry);
}

} // namespace

int mount_entry(int, char** argv) {
    const bool ordinary_user = sanitize_environment_if_setuid();
    mount_state state;
    const mount_arguments arguments = parse_mount_arguments(argv, state);
    char** operands = argv + optind;
    const int operand_count = operands[0] ? (operands[1] ? 2 : 1) : 0;

    if (operand_count == 0 && !(arguments.options & OPT_ALL)) {
        list_mounts(arguments.type);
        return 0;
    }
    const std::uint64_t flags = parse_mount_options(arguments.option_text.c_str(), nullptr);
    // An ordinary user mounts an entry of the table exactly as written there.
    if (ordinary_user && !arguments.option_text.empty())
        fatal_error("you must be root");
    if (flags & PROPAGATION_FLAGS) {
        if (call_mount(state, "", operands[0], "", flags & ~MOUNT_PRIVATE_FLAGS, "") != 0)
            fatal_errno("%s", operands[0]);
        return 0;
    }
    if (operand_count == 2) {
        if (ordinary_user)
            fatal_error("you must be root");
        mount_request entry{operands[0], operands[1], arguments.type ? arguments.type : "",
                            arguments.option_text};
        return mount_resolved(state, entry);
    }

    const char* table_path =
        (arguments.table_option && !ordinary_user) ? arguments.table_option : FSTAB;
    if (flags & MS_REMOUNT)
        table_path = PROC_MOUNTS;
    if (operand_count == 0)
        return mount_all(state, table_path, arguments.type, arguments.filter, ordinary_user);
    return mount_from_table(state, table_path, operands[0], arguments.option_text, ordinary_user);
}
