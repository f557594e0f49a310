// The /proc process scanner, the smaps reader and the command-line formatter.

#include "lib/process/process_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

namespace {

// Every flag whose field comes from the stat file.
constexpr std::uint32_t STAT_FILE_FLAGS =
    PSCAN_PPID | PSCAN_PGID | PSCAN_SID | PSCAN_COMM | PSCAN_STATE | PSCAN_VSZ | PSCAN_RSS |
    PSCAN_STIME | PSCAN_UTIME | PSCAN_TTY | PSCAN_START_TIME | PSCAN_CPU | PSCAN_NICE;
constexpr std::size_t PROC_DIRECTORY_SIZE = sizeof "/proc/4294967295/task/4294967295/";
constexpr std::size_t PROC_PATH_SIZE = PROC_DIRECTORY_SIZE + sizeof "cmdline";
constexpr std::size_t COMMAND_NAME_MAX = 15;
constexpr int STAT_FIELDS_WITHOUT_CPU = 11;
constexpr unsigned KB_SHIFT = 10;
constexpr std::size_t STATUS_LINE_SIZE = 1024;
constexpr std::size_t SMAPS_FIELDS_BEFORE_NAME = 4;

// A directory entry name that is a clean decimal number.
bool parse_pid(const char* name, std::uint32_t& pid) {
    if (*name < '1' || *name > '9')
        return false;
    std::uint64_t value = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
        value = value * 10 + (*name - '0');
        if (value > UINT32_MAX)
            return false;
    }
    pid = static_cast<std::uint32_t>(value);
    return true;
}

std::uint8_t log2_of(unsigned long value) {
    std::uint8_t shift = 0;
    while ((1ul << shift) < value)
        ++shift;
    return shift;
}

void set_state_text(process_snapshot& snapshot, char letter) {
    std::size_t at = 0;
    snapshot.state[at++] = letter;
    if (snapshot.vsz == 0 && letter != 'Z')
        snapshot.state[at++] = 'W';
    if (snapshot.nice < 0)
        snapshot.state[at++] = '<';
    else if (snapshot.nice > 0)
        snapshot.state[at++] = 'N';
    while (at < sizeof snapshot.state - 1)
        snapshot.state[at++] = ' ';
    snapshot.state[at] = '\0';
}

// Parses the stat file once for all of its fields; false skips the entry.
bool read_stat_file(process_snapshot& snapshot, const char* directory) {
    char path[PROC_PATH_SIZE];
    char text[SMALL_FILE_BUFFER_SIZE];
    std::snprintf(path, sizeof path, "%sstat", directory);
    if (read_small_file(path, text) < 0)
        return false;
    char* close = std::strrchr(text, ')');
    char* open = std::strchr(text, '(');
    if (!close || !open || open > close)
        return false;
    *close = '\0';
    const std::size_t name_length = std::min<std::size_t>(close - open - 1, COMMAND_NAME_MAX);
    std::memcpy(snapshot.command_name, open + 1, name_length);
    snapshot.command_name[name_length] = '\0';
    if (close[1] == '\0')
        return false;

    char letter;
    unsigned ppid, pgid, sid;
    int tty_nr, cpu = 0;
    unsigned long utime, stime, start_time, vsize, rss_pages;
    long nice;
    const int fields = std::sscanf(close + 2,
                                   "%c %u %u %u %d %*s %*s %*s %*s %*s %*s %lu %lu %*s %*s %*s "
                                   "%ld %*s %*s %lu %lu %lu %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                                   "%*s %*s %*s %*s %*s %d",
                                   &letter, &ppid, &pgid, &sid, &tty_nr, &utime, &stime, &nice,
                                   &start_time, &vsize, &rss_pages, &cpu);
    if (fields < STAT_FIELDS_WITHOUT_CPU)
        return false;
    snapshot.ppid = ppid;
    snapshot.pgid = pgid;
    snapshot.sid = sid;
    snapshot.utime = utime;
    snapshot.stime = stime;
    snapshot.nice = static_cast<std::int32_t>(nice);
    snapshot.start_time = start_time;
    snapshot.vsz = vsize >> KB_SHIFT;
    snapshot.rss = static_cast<std::uint64_t>(rss_pages) << snapshot.page_to_kb_shift;
    snapshot.last_cpu = fields == STAT_FIELDS_WITHOUT_CPU ? 0 : cpu;
    const auto nr = static_cast<std::uint32_t>(tty_nr);
    snapshot.tty_major = (nr >> 8) & 0xFFF;
    snapshot.tty_minor = ((nr >> 12) & 0xFFF00) | (nr & 0xFF);
    set_state_text(snapshot, letter);
    return true;
}

// The first number after "Uid:" and after "Gid:" of the status file.
void read_real_ids(process_snapshot& snapshot, const char* directory) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "%sstatus", directory);
    std::FILE* status = std::fopen(path, "re");
    if (!status)
        return;
    char line[STATUS_LINE_SIZE];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "Uid:", 4) == 0) {
            snapshot.ruid = static_cast<std::uint32_t>(std::strtoul(line + 4, nullptr, 10));
        } else if (std::strncmp(line, "Gid:", 4) == 0) {
            snapshot.rgid = static_cast<std::uint32_t>(std::strtoul(line + 4, nullptr, 10));
            break;
        }
    }
    std::fclose(status);
}

std::optional<std::string> read_link_text(const char* path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path, target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) == sizeof target)
        return std::nullopt;
    return std::string(target, length);
}

void read_command_line(process_snapshot& snapshot, const char* directory, bool every_argument) {
    char path[PROC_PATH_SIZE];
    char text[SMALL_FILE_BUFFER_SIZE];
    std::snprintf(path, sizeof path, "%scmdline", directory);
    snapshot.command_line.reset();
    snapshot.command_line_length = 0;
    const ssize_t length = read_small_file(path, text);
    if (length <= 0)
        return;
    if (every_argument) {
        snapshot.command_line.emplace(text, length);
        snapshot.command_line_length = static_cast<std::uint16_t>(length);
    } else {
        snapshot.command_line.emplace(text);
    }
}

// Fills the fields that the flags ask for; false skips the entry.
bool fill_snapshot(process_snapshot& snapshot, const char* directory, std::uint32_t flags) {
    if (flags & PSCAN_UIDGID) {
        struct stat status;
        if (stat(directory, &status) != 0)
            return false;
        snapshot.uid = status.st_uid;
        snapshot.gid = status.st_gid;
    }
    if ((flags & STAT_FILE_FLAGS) && !read_stat_file(snapshot, directory))
        return false;
    if (flags & PSCAN_SMAPS)
        read_memory_maps(static_cast<pid_t>(snapshot.pid), snapshot.memory, nullptr, nullptr);
    if (flags & PSCAN_RUIDGID)
        read_real_ids(snapshot, directory);
    if (flags & PSCAN_EXE) {
        char path[PROC_PATH_SIZE];
        std::snprintf(path, sizeof path, "%sexe", directory);
        snapshot.executable = read_link_text(path);
    }
    if (flags & (PSCAN_ARGV0 | PSCAN_ARGVN))
        read_command_line(snapshot, directory, flags & PSCAN_ARGVN);
    return true;
}

void clear_fields(process_snapshot& snapshot) {
    snapshot.vsz = snapshot.rss = snapshot.stime = snapshot.utime = snapshot.start_time = 0;
    snapshot.pid = snapshot.ppid = snapshot.pgid = snapshot.sid = 0;
    snapshot.uid = snapshot.gid = snapshot.ruid = snapshot.rgid = 0;
    snapshot.nice = 0;
    snapshot.tty_major = snapshot.tty_minor = 0;
    snapshot.memory = memory_map_totals{};
    std::memset(snapshot.state, 0, sizeof snapshot.state);
    std::memset(snapshot.command_name, 0, sizeof snapshot.command_name);
    snapshot.last_cpu = 0;
}

// The next numeric entry: from the task directory while one is open, else
// from /proc. false at the end of /proc.
bool next_entry(process_snapshot& snapshot, std::uint32_t& pid) {
    for (;;) {
        DIR* directory =
            snapshot.task_directory ? snapshot.task_directory : snapshot.proc_directory;
        const dirent* entry = readdir(directory);
        if (!entry) {
            if (!snapshot.task_directory)
                return false;
            closedir(snapshot.task_directory);
            snapshot.task_directory = nullptr;
            continue;
        }
        if (parse_pid(entry->d_name, pid))
            return true;
    }
}

// Splits a mapping's name off its smaps header line, after the mode letters
// and three further fields.
const char* mapping_name(const char* cursor) {
    for (std::size_t field = 0; field < SMAPS_FIELDS_BEFORE_NAME; ++field) {
        while (*cursor == ' ' || *cursor == '\t')
            ++cursor;
        while (*cursor && *cursor != ' ' && *cursor != '\t')
            ++cursor;
    }
    while (*cursor == ' ' || *cursor == '\t')
        ++cursor;
    return cursor;
}

void start_mapping(char* line, memory_map_totals& totals, memory_map_totals& mapping,
                   bool keep_records) {
    *std::strchr(line, '-') = ' ';
    const char* cursor = line;
    const std::uint64_t start = scan_hex_field(cursor);
    const std::uint64_t end = scan_hex_field(cursor);
    const std::uint64_t size = (end - start) >> KB_SHIFT;
    mapping = memory_map_totals{};
    mapping.start = start;
    mapping.mapping_size = size;
    std::size_t mode_length = 0;
    while (mode_length < 4 && cursor[mode_length] > ' ')
        ++mode_length;
    std::memcpy(mapping.mode, cursor, mode_length);
    const char* name = mapping_name(cursor);
    const bool device = std::strncmp(name, "/dev/", 5) == 0 && std::strncmp(name, "/dev/zero", 9);
    if (!device) {
        if (mapping.mode[1] == 'w')
            totals.mapped_rw += size;
        else if (mapping.mode[1] == '-')
            totals.mapped_ro += size;
    }
    if (std::strncmp(name, "[stack]", 7) == 0)
        totals.stack += size;
    totals.mapping_size += size;
    if (keep_records) {
        const std::size_t name_length = std::strcspn(name, " \t\n");
        mapping.name = name_length ? std::string(name, name_length) : "  [ anon ]";
    }
}

// A "Key: value kB" line of one mapping.
void add_mapping_value(const char* line, memory_map_totals& totals, memory_map_totals& mapping,
                       bool keep_records) {
    struct value_field {
        const char* key;
        std::uint64_t memory_map_totals::*field;
        bool records_only;
    };
    static constexpr value_field FIELDS[] = {
        {"Private_Dirty:", &memory_map_totals::private_dirty, false},
        {"Private_Clean:", &memory_map_totals::private_clean, false},
        {"Shared_Dirty:", &memory_map_totals::shared_dirty, false},
        {"Shared_Clean:", &memory_map_totals::shared_clean, false},
        {"Pss:", &memory_map_totals::pss, true},
        {"Swap:", &memory_map_totals::swap, true},
    };
    for (const value_field& field : FIELDS) {
        const std::size_t length = std::strlen(field.key);
        if (std::strncmp(line, field.key, length) != 0)
            continue;
        if (field.records_only && !keep_records)
            return;
        const std::uint64_t value = std::strtoull(line + length, nullptr, 10);
        totals.*field.field += value;
        mapping.*field.field += value;
        return;
    }
}

// A header line begins with the mapping's "start-end" range.
bool is_mapping_header(const char* line) {
    const char* first_field_end = line + std::strcspn(line, " \t\n");
    const char* dash = std::strchr(line, '-');
    const char* colon = std::strchr(line, ':');
    return dash && dash < first_field_end && (!colon || colon > first_field_end);
}

} // namespace

ssize_t read_small_file(const char* path, char (&buffer)[SMALL_FILE_BUFFER_SIZE]) {
    buffer[0] = '\0';
    const ssize_t length = read_file_into_buffer(path, buffer, SMALL_FILE_BUFFER_SIZE - 1);
    buffer[length > 0 ? length : 0] = '\0';
    return length;
}

std::uint64_t scan_hex_field(const char*& cursor) {
    std::uint64_t value = 0;
    for (; static_cast<unsigned char>(*cursor) > ' '; ++cursor) {
        const unsigned c = static_cast<unsigned char>(*cursor) | 0x20;
        value = value * 16 + (c >= 'a' ? c - 'a' + 10 : c - '0');
    }
    if (*cursor)
        ++cursor;
    return value;
}

std::uint64_t scan_decimal_field(const char*& cursor) {
    std::uint64_t value = 0;
    for (; static_cast<unsigned char>(*cursor) > ' '; ++cursor)
        value = value * 10 + (*cursor - '0');
    if (*cursor)
        ++cursor;
    return value;
}

process_snapshot* scan_next_process(process_snapshot* snapshot, std::uint32_t flags) {
    if (!snapshot) {
        snapshot = new process_snapshot{};
        snapshot->page_shift = log2_of(static_cast<unsigned long>(getpagesize()));
        snapshot->page_to_kb_shift = snapshot->page_shift - KB_SHIFT;
        snapshot->proc_directory = opendir("/proc");
        if (!snapshot->proc_directory) {
            free_process_snapshot(snapshot);
            return nullptr;
        }
    }
    for (;;) {
        std::uint32_t pid;
        if (!next_entry(*snapshot, pid)) {
            free_process_snapshot(snapshot);
            return nullptr;
        }
        if ((flags & PSCAN_TASKS) && !snapshot->task_directory) {
            char path[PROC_PATH_SIZE];
            std::snprintf(path, sizeof path, "/proc/%u/task", pid);
            snapshot->task_directory = opendir(path);
            snapshot->leader_pid = pid;
            continue;
        }
        clear_fields(*snapshot);
        snapshot->pid = pid;
        if (!(flags & ~(PSCAN_PID | PSCAN_TASKS)))
            return snapshot;
        char directory[PROC_DIRECTORY_SIZE];
        if (snapshot->task_directory)
            std::snprintf(directory, sizeof directory, "/proc/%u/task/%u/", snapshot->leader_pid,
                          pid);
        else
            std::snprintf(directory, sizeof directory, "/proc/%u/", pid);
        if (fill_snapshot(*snapshot, directory, flags))
            return snapshot;
    }
}

void free_process_snapshot(process_snapshot* snapshot) {
    if (!snapshot)
        return;
    if (snapshot->task_directory)
        closedir(snapshot->task_directory);
    if (snapshot->proc_directory)
        closedir(snapshot->proc_directory);
    delete snapshot;
}

int read_memory_maps(pid_t pid, memory_map_totals& totals, memory_map_fn* callback,
                     void* argument) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%u/smaps", static_cast<unsigned>(pid));
    totals = memory_map_totals{};
    std::FILE* smaps = std::fopen(path, "re");
    if (!smaps)
        return 1;
    memory_map_totals mapping{};
    const bool keep_records = callback != nullptr;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, smaps) > 0) {
        if (is_mapping_header(line)) {
            if (keep_records && mapping.mapping_size)
                callback(mapping, argument);
            start_mapping(line, totals, mapping, keep_records);
        } else {
            add_mapping_value(line, totals, mapping, keep_records);
        }
    }
    std::free(line);
    std::fclose(smaps);
    if (keep_records && mapping.mapping_size)
        callback(mapping, argument);
    return 0;
}

void format_process_command_line(std::span<char> buffer, pid_t pid, const char* command_name) {
    if (buffer.empty())
        return;
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", static_cast<unsigned>(pid));
    std::size_t length = 0;
    if (unique_fd fd{open(path, O_RDONLY | O_CLOEXEC)}) {
        while (length < buffer.size() - 1) {
            const ssize_t got = read(fd.get(), buffer.data() + length, buffer.size() - 1 - length);
            if (got <= 0)
                break;
            length += got;
        }
    }
    while (length > 0 && buffer[length - 1] == '\0')
        --length;
    if (length == 0) {
        std::snprintf(buffer.data(), buffer.size(), "[%s]", command_name ? command_name : "?");
        return;
    }
    for (std::size_t at = 0; at < length; ++at) {
        if (static_cast<unsigned char>(buffer[at]) < ' ')
            buffer[at] = ' ';
    }
    buffer[length] = '\0';
    if (!command_name)
        return;
    const std::size_t first_length = std::strcspn(buffer.data(), " ");
    const char* base = buffer.data();
    for (std::size_t at = 0; at < first_length; ++at) {
        if (buffer[at] == '/')
            base = buffer.data() + at + 1;
    }
    if (*base == '-')
        ++base;
    const std::size_t name_length = std::strlen(command_name);
    if (std::strncmp(base, command_name, name_length) == 0)
        return;
    const std::size_t prefix_length = name_length + 3; // "{", "}" and a blank
    if (prefix_length < buffer.size() - 1) {
        const std::size_t kept = std::min(length, buffer.size() - 1 - prefix_length);
        std::memmove(buffer.data() + prefix_length, buffer.data(), kept);
        buffer[prefix_length + kept] = '\0';
    }
    std::string prefix = "{";
    prefix += command_name;
    prefix += "} ";
    const std::size_t copied = std::min(prefix.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), prefix.data(), copied);
    if (prefix_length >= buffer.size() - 1)
        buffer[copied] = '\0';
}

void reverse_pid_array(std::span<pid_t> pids) {
    const auto end = std::find(pids.begin(), pids.end(), 0);
    std::reverse(pids.begin(), end);
}
