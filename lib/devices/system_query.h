// Queries and settings of devices, file systems and the running system:
// mount entries and /dev names of devices, image sizes, UBI lookups,
// finding processes by program name, CPU count, kernel version,
// supplementary groups, capabilities and switching to an account.
#pragma once

#include <cstdint>
#include <linux/capability.h>
#include <mntent.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <vector>

dev_t make_device_number(unsigned major, unsigned minor);
bool path_is_directory(const char* path, bool follow_links);

// The /proc/mounts entry ("rootfs" skipped) whose directory or device name is
// the path, or, for a device node or with match_by_device, whose device node
// or mount directory has the path's device number. The entry lives in the
// mount-table reader's storage until the next call; null when none.
const mntent* mount_entry_for_path(const char* path, bool match_by_device);
// The path below /dev of the block device that holds path (or of path itself
// when it is a block device); none when no node is found.
std::optional<std::string> block_device_path_of(const char* path);

// The size of a file-system image: size_text times unit, or the end of fd
// without a text; with extend the file is grown to that size. fd is left at
// 0. Too big a size or one below 16 KiB is fatal.
std::uint64_t volume_size_or_die(int fd, const char* size_text, std::uint64_t unit, bool extend);

// N of "/dev/ubiN"; anything else is fatal.
unsigned ubi_device_number_or_die(const char* path);
// The volume id of the named volume of UBI device N; none is fatal.
unsigned find_ubi_volume_by_name_or_die(unsigned device, const char* name);

// The ids of the processes running the named program, in /proc order.
std::vector<pid_t> pids_of_program(const char* name);

bool is_cpu_stat_line(const char* line);
// The highest N of the "cpuN" lines of /proc/stat plus 1.
unsigned count_cpus_in_proc_stat();
// major × 65536 + minor × 256 + patch of the running kernel's release.
unsigned kernel_version_number();
// The node name, "?" when it is empty.
std::string host_name_alloc();

// The supplementary groups of the process; failure is fatal "getgroups".
std::vector<gid_t> get_supplementary_groups();

// "cap_N" (N up to 37) or a capability name in any case; else fatal
// "unknown capability '%s'".
unsigned capability_number_or_die(const char* text);
void print_capability_name(const char* prefix, unsigned number);

struct capability_state {
    __user_cap_header_struct header{};
    unsigned words = 0; // 32-bit words per set
    __user_cap_data_struct data[2]{};
};
// The kernel's capability interface version and the process's sets; failure
// is fatal "capget" or "unsupported capability version".
void read_capabilities_or_die(capability_state& state);

// Supplementary groups from the group file, then the account's gid and uid;
// failure is fatal.
void become_user_or_die(const passwd& account);
// The same with the supplementary groups gathered beforehand: a process that
// changes its root first must not take them from the files under the new
// root, which the account itself may have written.
void become_user_with_groups_or_die(const passwd& account, const std::vector<gid_t>& groups);

// Whether a file-system type matches a comma-separated list; a list that
// begins with "no" matches the types it does not name; no list matches all.
bool fstype_list_matches(const char* type, const char* list);

// When the real and effective uid differ: removes the variables that steer
// shells and the dynamic loader, sets a fixed PATH and returns true.
bool sanitize_environment_if_setuid();
