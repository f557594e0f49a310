// The device cache: every identified volume under /dev, found once a process,
// and the LABEL= and UUID= lookups over it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include "hardware/volume_id/volume_id.h"
#include "lib/files/directory_walk.h"

namespace {

// Walks /dev, probes block devices and UBI character devices, and keeps the ones it can identify
// in a linked list that answers label and UUID searches. A lookup asks find_entry, which calls
// get_volume_cache; the first scan there sends the nodes through consider_dev_node to
// add_volume_to_cache. The list keeps its own strings for the life of the process, while the
// lookups hand out strdup copies that the caller has to free.
constexpr unsigned FLOPPY_MAJOR = 2;

// A null head makes the next scanning call walk /dev, so a walk that identified nothing is
// repeated.
volume_cache_entry* volume_cache = nullptr;

const volume_cache_entry* find_entry(bool (*matches)(const volume_cache_entry&, const char*),
                                     const char* text) {
    for (const volume_cache_entry* entry = get_volume_cache(true); entry; entry = entry->next) {
        if (matches(*entry, text))
            return entry;
    }
    return nullptr;
}

} // namespace

volume_cache_entry* get_volume_cache(bool scan) {
    if (!volume_cache && scan)
        walk_directory_tree("/dev", WALK_RECURSE, consider_dev_node, nullptr, nullptr, 0);
    return volume_cache;
}

int consider_dev_node(const char* path, const struct stat& status, void*, int) {
    // This test comes before the node type, so character devices with major 2 are skipped as well.
    if (major(status.st_rdev) == FLOPPY_MAJOR)
        return 1;
    if (S_ISBLK(status.st_mode)) {
        add_volume_to_cache(path);
    } else if (S_ISCHR(status.st_mode)) {
        const char* slash = std::strrchr(path, '/');
        if (std::strncmp(slash ? slash + 1 : path, "ubi", 3) == 0)
            add_volume_to_cache(path);
    }
    return 1;
}

int add_volume_to_cache(const char* device) {
    // O_NONBLOCK keeps the open from waiting for a medium or a line.
    const int fd = open(device, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    // From here the state owns fd; free_volume_probe_state closes it.
    volume_probe_state* state = new_volume_probe_state(fd);
    std::uint64_t size = 0;
    // A size of 0 means unknown, and probe_volume then leaves out the RAID probe, which needs the
    // size.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0)
        size = 0;
    const bool identified =
        probe_volume(*state, size) == 0 && (state->label[0] || state->uuid[0] || state->type);
    volume_cache_entry* added = nullptr;
    if (identified) {
        // Device, label and UUID are copied because the state is freed below; the type can be
        // shared, as the probes set it to string literals.
        added = new volume_cache_entry{nullptr, strdup(device),
                                       strndup(state->label, VOLUME_LABEL_SIZE - 1),
                                       strndup(state->uuid, VOLUME_UUID_SIZE - 1), state->type};
        // Appending keeps the order of the walk, so among duplicates a lookup returns the device
        // found first.
        volume_cache_entry** tail = &volume_cache;
        while (*tail)
            tail = &(*tail)->next;
        *tail = added;
    }
    free_volume_probe_state(state);
    return added ? 1 : 0;
}

char* find_device_by_label(const char* label) {
    if (!*label)
        return nullptr;
    const volume_cache_entry* entry =
        find_entry([](const volume_cache_entry& e,
                      const char* text) { return e.label[0] && std::strcmp(e.label, text) == 0; },
                   label);
    return entry ? strdup(entry->device) : nullptr;
}

char* find_device_by_uuid(const char* uuid) {
    // An empty UUID would match every volume that has none.
    if (!*uuid)
        return nullptr;
    // Case is ignored because FAT serials are stored in upper case and standard UUIDs in lower
    // case.
    const volume_cache_entry* entry = find_entry(
        [](const volume_cache_entry& e, const char* text) { return strcasecmp(e.uuid, text) == 0; },
        uuid);
    return entry ? strdup(entry->device) : nullptr;
}

// Returns 1 whenever the text carries a tag, even if no volume matches; *spec then stays as it
// was. On a match *spec becomes a heap string, and the old pointer is not freed here.
int resolve_volume_spec(char** spec) {
    char* found;
    if (std::strncmp(*spec, "UUID=", 5) == 0)
        found = find_device_by_uuid(*spec + 5);
    else if (std::strncmp(*spec, "LABEL=", 6) == 0)
        found = find_device_by_label(*spec + 6);
    else
        return 0;
    if (found)
        *spec = found;
    return 1;
}

void print_volume_cache(bool scan) {
    for (const volume_cache_entry* entry = get_volume_cache(scan); entry; entry = entry->next) {
        std::printf("%s:", entry->device);
        if (entry->label[0])
            std::printf(" LABEL=\"%s\"", entry->label);
        if (entry->uuid[0])
            std::printf(" UUID=\"%s\"", entry->uuid);
        if (entry->type)
            std::printf(" TYPE=\"%s\"", entry->type);
        std::putchar('\n');
    }
}
