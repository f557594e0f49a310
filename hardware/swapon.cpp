// swapon and swapoff: enable and disable swap areas.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/swap.h>

#include "core/command.h"
#include "hardware/volume_id/volume_id.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("swapon", swapoff_entry, sbin, drop,
                "[-a] [-e] [-d[POL]] [-p PRI] [DEVICE]\n"
                "\n"
                "Start swapping on DEVICE\n"
                "\n"
                "\t-a\tStart swapping on all swap devices of /etc/fstab\n"
                "\t-d[POL]\tDiscard blocks at swapon (POL=once),\n"
                "\t\tas freed (POL=pages), or both (POL omitted)\n"
                "\t-e\tSilently skip devices that do not exist\n"
                "\t-p PRI\tSet swap device priority");

KORVANE_COMMAND("swapoff", swapoff_entry, sbin, drop,
                "[-a] [-e] [DEVICE]\n"
                "\n"
                "Stop swapping on DEVICE\n"
                "\n"
                "\t-a\tStop swapping on all swap devices\n"
                "\t-e\tSilently skip devices that do not exist");

namespace {

constexpr const char* SWAPON_OPTIONS = "aed::p:";
// swapoff shares the letters before -d.
constexpr const char* SWAPOFF_OPTIONS = "ae";

enum : unsigned {
    OPT_ALL = option_bit(SWAPON_OPTIONS, 'a'),
    OPT_IF_EXISTS = option_bit(SWAPON_OPTIONS, 'e'),
    OPT_DISCARD = option_bit(SWAPON_OPTIONS, 'd'),
    OPT_PRIORITY = option_bit(SWAPON_OPTIONS, 'p'),
};

static_assert(option_bit(SWAPOFF_OPTIONS, 'a') == OPT_ALL &&
              option_bit(SWAPOFF_OPTIONS, 'e') == OPT_IF_EXISTS);

constexpr std::uint32_t PRIORITY_MASK = 0x7FFF;
constexpr std::uint32_t DISCARD_BITS = SWAP_FLAG_DISCARD | 0x20000 | 0x40000;

struct swap_state {
    bool off;
    unsigned options;
    std::uint32_t swap_flags = 0;
};

void set_swap_discard(swap_state& state, const char* policy) {
    state.swap_flags = (state.swap_flags & ~DISCARD_BITS) | SWAP_FLAG_DISCARD;
    if (!policy)
        return;
    if (*policy == '=')
        ++policy;
    const std::string word(policy, std::strcspn(policy, ","));
    if (word == "once")
        state.swap_flags |= 0x20000; // SWAP_FLAG_DISCARD_ONCE
    else if (word == "pages")
        state.swap_flags |= 0x40000; // SWAP_FLAG_DISCARD_PAGES
}

void set_swap_priority(swap_state& state, const char* text) {
    const std::string number(text, std::strcspn(text, ","));
    errno = 0;
    char* end = nullptr;
    std::uint32_t value = text_to_u32_checked(number.c_str(), &end, 10);
    if (errno != 0)
        return;
    if (value > PRIORITY_MASK)
        value = PRIORITY_MASK;
    state.swap_flags = (state.swap_flags & ~0xFFFFu) | value | SWAP_FLAG_PREFER;
}

int swap_enable_disable(const swap_state& state, const char* device_text) {
    char* device = const_cast<char*>(device_text);
    resolve_volume_spec(&device);
    const bool all = state.options & OPT_ALL;
    const bool if_exists = state.options & OPT_IF_EXISTS;
    if (state.off) {
        if (swapoff(device) == 0 || (all && (errno == EINVAL || errno == ENOENT)) ||
            (if_exists && errno == ENOENT))
            return 0;
    } else {
        struct stat status;
        if (stat(device, &status) != 0) {
            if (if_exists && errno == ENOENT)
                return 0;
        } else if (S_ISREG(status.st_mode) && status.st_blocks * 512 < status.st_size) {
            report_error("%s: file has holes", device);
            return 1;
        } else if (swapon(device, static_cast<int>(state.swap_flags)) == 0 ||
                   (all && errno == EBUSY) || (if_exists && errno == ENOENT)) {
            return 0;
        }
    }
    report_errno("%s", device);
    return 1;
}

// Every option word of an fstab entry, whole, with its "=value".
const char* find_option(const char* options, const char* name) {
    const std::size_t length = std::strlen(name);
    for (const char* word = options; word;
         word = std::strchr(word, ',') ? std::strchr(word, ',') + 1 : nullptr) {
        if (std::strncmp(word, name, length) == 0 &&
            (word[length] == ',' || word[length] == '=' || word[length] == '\0'))
            return word + length;
    }
    return nullptr;
}

int swap_all(swap_state& state) {
    int status = 0;
    if (state.off) {
        if (FILE* swaps = std::fopen("/proc/swaps", "re")) {
            char* line = nullptr;
            std::size_t capacity = 0;
            while (getline(&line, &capacity, swaps) >= 0) {
                if (line[0] != '/')
                    continue;
                line[std::strcspn(line, " \n")] = '\0';
                status |= swap_enable_disable(state, line);
            }
            std::free(line);
            std::fclose(swaps);
        }
    }
    FILE* table = setmntent("/etc/fstab", "re");
    if (!table)
        fatal_errno("can't open '%s'", "/etc/fstab");
    while (const mntent* entry = getmntent(table)) {
        if (std::strcmp(entry->mnt_type, "swap") != 0)
            continue;
        const char* options = entry->mnt_opts ? entry->mnt_opts : "";
        if (!state.off && find_option(options, "noauto"))
            continue;
        const std::uint32_t saved = state.swap_flags;
        if (const char* discard = find_option(options, "discard"))
            set_swap_discard(state, *discard == '=' ? discard : nullptr);
        if (const char* priority = find_option(options, "pri"); priority && *priority == '=')
            set_swap_priority(state, priority + 1);
        const std::string device = entry->mnt_fsname;
        status |= swap_enable_disable(state, device.c_str());
        state.swap_flags = saved;
    }
    endmntent(table);
    return status;
}

} // namespace

int swapoff_entry(int, char** argv) {
    swap_state state;
    state.off = current_applet_name[5] == 'f';
    const char* discard = nullptr;
    const char* priority = nullptr;
    state.options = state.off ? parse_options(argv, SWAPOFF_OPTIONS)
                              : parse_options(argv, SWAPON_OPTIONS, &discard, &priority);
    if (state.options & OPT_DISCARD)
        set_swap_discard(state, discard);
    if (state.options & OPT_PRIORITY)
        set_swap_priority(state, priority);
    if (state.options & OPT_ALL)
        return swap_all(state);
    char** operands = argv + optind;
    if (!*operands)
        show_usage_and_exit();
    int status = 0;
    for (; *operands; ++operands)
        status |= swap_enable_disable(state, *operands);
    return status;
}
