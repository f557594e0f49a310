// The table of mount option words.

#include "hardware/mount/mount_options.h"

#include <cstring>
#include <strings.h>
#include <sys/mount.h>

namespace {

struct option_word {
    const char* name;
    std::int32_t value; // OR-ed when 0 or more, AND-ed when negative
};

// An entry that ordinary users may mount brings in no set-uid program,
// device or executable of theirs, unless a later word of it allows one.
constexpr std::int32_t USER_MOUNTABLE = MOUNT_FLAG_USERS | MS_NOSUID | MS_NODEV | MS_NOEXEC;

constexpr option_word MOUNT_OPTION_TABLE[] = {
    {"loop", 0},
    {"defaults", 0},
    {"noauto", 0x20000000},
    {"sw", 0x40000000},
    {"swap", 0x40000000},
    {"user", USER_MOUNTABLE},
    {"users", USER_MOUNTABLE},
    {"nofail", 0x10000000},
    {"_netdev", 0},
    {"comment=", 0},
    {"nosuid", MS_NOSUID},
    {"suid", ~MS_NOSUID},
    {"dev", ~MS_NODEV},
    {"nodev", MS_NODEV},
    {"exec", ~MS_NOEXEC},
    {"noexec", MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS},
    {"dirsync", MS_DIRSYNC},
    {"async", ~MS_SYNCHRONOUS},
    {"atime", ~MS_NOATIME},
    {"noatime", MS_NOATIME},
    {"diratime", ~MS_NODIRATIME},
    {"nodiratime", MS_NODIRATIME},
    {"mand", MS_MANDLOCK},
    {"nomand", ~MS_MANDLOCK},
    {"relatime", MS_RELATIME},
    {"norelatime", ~MS_RELATIME},
    {"strictatime", MS_STRICTATIME},
    {"loud", ~MS_SILENT},
    {"rbind", MS_BIND | MS_REC},
    {"union", 0x100},
    {"bind", MS_BIND},
    {"move", MS_MOVE},
    {"make-shared", MS_SHARED},
    {"make-slave", MS_SLAVE},
    {"make-private", MS_PRIVATE},
    {"make-unbindable", MS_UNBINDABLE},
    {"make-rshared", MS_SHARED | MS_REC},
    {"make-rslave", MS_SLAVE | MS_REC},
    {"make-rprivate", MS_PRIVATE | MS_REC},
    {"make-runbindable", MS_UNBINDABLE | MS_REC},
    {"ro", MS_RDONLY},
    {"rw", ~MS_RDONLY},
    {"remount", MS_REMOUNT},
};

static_assert(sizeof MOUNT_OPTION_TABLE / sizeof MOUNT_OPTION_TABLE[0] == 44);

const option_word* find_option_word(const std::string& word) {
    for (const option_word& option : MOUNT_OPTION_TABLE) {
        const std::size_t length = std::strlen(option.name);
        if (strncasecmp(word.c_str(), option.name, length) != 0)
            continue;
        if (word.size() == length || option.name[length - 1] == '=')
            return &option;
    }
    return nullptr;
}

template <typename Action>
void for_each_word(const char* text, Action action) {
    const char* start = text;
    for (;;) {
        const char* comma = std::strchr(start, ',');
        const std::size_t length =
            comma ? static_cast<std::size_t>(comma - start) : std::strlen(start);
        if (length > 0)
            action(std::string(start, length));
        if (!comma)
            return;
        start = comma + 1;
    }
}

} // namespace

std::uint64_t parse_mount_options(const char* text, std::string* data) {
    std::uint64_t flags = MS_SILENT;
    for_each_word(text, [&](const std::string& word) {
        if (const option_word* option = find_option_word(word)) {
            if (option->value >= 0)
                flags |= static_cast<std::uint32_t>(option->value);
            else
                flags &= static_cast<std::uint32_t>(option->value);
        } else if (data) {
            if (!data->empty())
                *data += ',';
            *data += word;
        }
    });
    return flags;
}

void append_mount_option(std::string& text, const char* words) {
    for_each_word(words, [&](const std::string& word) {
        if (!text.empty())
            text += ',';
        text += word;
    });
}
