// fatattr: show or change the attributes of files on a FAT filesystem.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

// Collects the leading + and - arguments into two bit masks, then handles the files one by one:
// read the attribute bits, and either write them back changed or print them. A failure ends the
// run, so files before it stay changed and those after it are untouched.
KORVANE_COMMAND("fatattr", fatattr_entry, bin, drop,
                "[-+rhsvda] FILE...\n"
                "\n"
                "Change file attributes on FAT filesystem\n"
                "\n"
                "\t-\tClear attributes\n"
                "\t+\tSet attributes\n"
                "\tr\tRead only\n"
                "\th\tHidden\n"
                "\ts\tSystem\n"
                "\tv\tVolume label\n"
                "\td\tDirectory\n"
                "\ta\tArchive");

namespace {

// The letter at index i stands for attribute bit i.
constexpr const char ATTRIBUTE_LETTERS[] = "rhsvda67 ";
// Leaves out the terminating NUL, giving nine columns. The ninth letter is a space, so that column
// is blank whether or not its bit is set, and parts the letters from the file name.
constexpr unsigned ATTRIBUTE_COUNT = sizeof ATTRIBUTE_LETTERS - 1;

struct attribute_change {
    std::uint32_t set = 0;
    std::uint32_t clear = 0;
};

void add_letters(attribute_change& change, const char* argument) {
    std::uint32_t& mask = argument[0] == '+' ? change.set : change.clear;
    for (const char* c = argument + 1; *c; ++c) {
        const char* found = std::strchr(ATTRIBUTE_LETTERS, *c);
        if (!found)
            fatal_error("invalid character '%c'", *c);
        // The position in the string is the bit number: "+ra" sets bits 0 and 5, a mask of 0x21.
        mask |= std::uint32_t{1} << (found - ATTRIBUTE_LETTERS);
    }
}

void show_attributes(const char* file, std::uint32_t value) {
    char letters[ATTRIBUTE_COUNT + 1];
    // Unset bits print as spaces, which keeps the columns and file names of several files aligned.
    for (unsigned i = 0; i < ATTRIBUTE_COUNT; ++i)
        letters[i] = value & (std::uint32_t{1} << i) ? ATTRIBUTE_LETTERS[i] : ' ';
    letters[ATTRIBUTE_COUNT] = '\0';
    std::printf("%s%s\n", letters, file);
}

} // namespace

int fatattr_entry(int, char** argv) {
    attribute_change change;
    char** argument = argv + 1;
    // Stops at the first argument without a sign; later ones are files even if they begin with +
    // or -.
    for (; *argument && (**argument == '+' || **argument == '-'); ++argument)
        add_letters(change, *argument);
    if (!*argument)
        show_usage_and_exit();
    for (; *argument; ++argument) {
        const unique_fd fd = open_path_or_die(*argument, O_RDONLY);
        std::uint32_t value = 0;
        if (ioctl(fd.get(), FAT_IOCTL_GET_ATTRIBUTES, &value) != 0)
            fatal_errno("FAT_IOCTL_GET_ATTRIBUTES");
        // A bare "+" or "-" adds no bits, so the attributes are shown rather than written.
        if (change.set || change.clear) {
            // Clearing comes last, so a letter given with both signs ends up cleared.
            value = (value | change.set) & ~change.clear;
            if (ioctl(fd.get(), FAT_IOCTL_SET_ATTRIBUTES, &value) != 0)
                fatal_errno("FAT_IOCTL_SET_ATTRIBUTES");
        } else {
            show_attributes(*argument, value);
        }
    }
    return 0;
}
