// The /proc process scanner behind ps, top, pgrep, kill and the other process
// tools, with the smaps reader and the command-line formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

// What scan_next_process fills (the pid always).
enum process_scan_flags : std::uint32_t {
    PSCAN_PID = 0x1,
    PSCAN_PPID = 0x2,
    PSCAN_PGID = 0x4,
    PSCAN_SID = 0x8,
    PSCAN_UIDGID = 0x10, // owner of the /proc entry
    PSCAN_COMM = 0x20,
    PSCAN_ARGV0 = 0x80,
    PSCAN_EXE = 0x100,
    PSCAN_STATE = 0x200,
    PSCAN_VSZ = 0x400,
    PSCAN_RSS = 0x800,
    PSCAN_STIME = 0x1000,
    PSCAN_UTIME = 0x2000,
    PSCAN_TTY = 0x4000,
    PSCAN_SMAPS = 0x8000,
    PSCAN_ARGVN = 0x10000, // every argument, NUL-separated, with its length
    PSCAN_START_TIME = 0x40000,
    PSCAN_CPU = 0x80000,
    PSCAN_NICE = 0x100000,
    PSCAN_RUIDGID = 0x200000, // from the status file
    PSCAN_TASKS = 0x400000,   // every thread instead of the process alone
};

// Sizes in KiB, from /proc/PID/smaps: totals of a process, or one mapping.
struct memory_map_totals {
    std::uint64_t mapped_rw;
    std::uint64_t mapped_ro;
    std::uint64_t shared_clean;
    std::uint64_t shared_dirty;
    std::uint64_t private_clean;
    std::uint64_t private_dirty;
    std::uint64_t stack;
    std::uint64_t pss;
    std::uint64_t swap;
    std::uint64_t mapping_size;
    std::uint64_t start; // per mapping only
    char mode[5];        // per mapping only: four letters
    std::string name;    // per mapping only
};

// One process as read from /proc; reused from call to call.
struct process_snapshot {
    DIR* proc_directory;
    DIR* task_directory;
    std::uint8_t page_shift;
    std::uint8_t page_to_kb_shift;
    std::uint16_t command_line_length; // PSCAN_ARGVN only, else 0
    // The "cmdline" file: argv[0] alone, or every argument with its NULs.
    std::optional<std::string> command_line;
    std::optional<std::string> executable;
    std::uint32_t leader_pid;
    std::uint64_t vsz;
    std::uint64_t rss;
    std::uint64_t stime;
    std::uint64_t utime;
    std::uint64_t start_time;
    std::uint32_t pid;
    std::uint32_t ppid;
    std::uint32_t pgid;
    std::uint32_t sid;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t ruid;
    std::uint32_t rgid;
    std::int32_t nice;
    std::uint32_t tty_major;
    std::uint32_t tty_minor;
    memory_map_totals memory;
    char state[4]; // letter, then "W" or blank, then "<", "N" or blank
    char command_name[16];
    std::int32_t last_cpu;
};

// The next process (or thread) of the scan that snapshot continues; NULL
// starts a new scan. At the end the snapshot is freed and NULL returned.
// Processes that vanish meanwhile are skipped; errors are never reported.
process_snapshot* scan_next_process(process_snapshot* snapshot, std::uint32_t flags);
// Ends a scan early.
void free_process_snapshot(process_snapshot* snapshot);

using memory_map_fn = void(const memory_map_totals& mapping, void* argument);
// Totals of /proc/PID/smaps into totals, and with a callback each mapping
// handed to it as it ends. Returns 1 when the file cannot be opened, else 0.
int read_memory_maps(pid_t pid, memory_map_totals& totals, memory_map_fn* callback, void* argument);

// The command line of pid, arguments separated by blanks, in at most
// buffer.size() bytes with the NUL; "[NAME]" when it is empty, and "{NAME} "
// in front when argv[0] does not name the command (command name NULL: no
// such check).
void format_process_command_line(std::span<char> buffer, pid_t pid, const char* command_name);

// At most the first 1023 bytes of the file, NUL-terminated (empty on
// failure); the byte count or -1.
inline constexpr std::size_t SMALL_FILE_BUFFER_SIZE = 1024;
ssize_t read_small_file(const char* path, char (&buffer)[SMALL_FILE_BUFFER_SIZE]);
// A hexadecimal or decimal number up to the first character at or below a
// blank, digits unchecked; the cursor is left after that separator.
std::uint64_t scan_hex_field(const char*& cursor);
std::uint64_t scan_decimal_field(const char*& cursor);

// Reverses a pid array ended by 0 in place (the 0 stays last).
void reverse_pid_array(std::span<pid_t> pids);
