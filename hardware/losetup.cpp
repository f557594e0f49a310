// losetup: show, bind and free loop devices.

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/loop_device.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

// Picks one of several operations from the combination of options and operand count: show one
// device, reread a size, detach, list, print a free device, or bind a file. The simple forms are
// tried in turn and return at once. What remains is a binding, which needs both a device and a
// file; a combination that yields no file ends in the usage text. Whether a device is in use is
// judged by describe_loop_device returning a description.
KORVANE_COMMAND("losetup", losetup_entry, sbin, drop,
                "[-rP] [-o OFS] {-f|LOOPDEV} FILE: associate loop devices\n"
                "\tlosetup -c LOOPDEV: reread file size\n"
                "\tlosetup -d LOOPDEV: disassociate\n"
                "\tlosetup -a: show status\n"
                "\tlosetup -f: show next free loop device\n"
                "\n"
                "\t-o OFS\tStart OFS bytes into FILE\n"
                "\t-P\tScan for partitions\n"
                "\t-r\tRead-only\n"
                "\t-f\tShow/use next free loop device");

namespace {

constexpr const char* LOSETUP_OPTIONS = "^cdPo:far\0?2:d--Pofar:a--Pofr";

enum : unsigned {
    OPT_CAPACITY = option_bit(LOSETUP_OPTIONS, 'c'),
    OPT_DETACH = option_bit(LOSETUP_OPTIONS, 'd'),
    OPT_PARTITIONS = option_bit(LOSETUP_OPTIONS, 'P'),
    OPT_OFFSET = option_bit(LOSETUP_OPTIONS, 'o'),
    OPT_FIND = option_bit(LOSETUP_OPTIONS, 'f'),
    OPT_ALL = option_bit(LOSETUP_OPTIONS, 'a'),
    OPT_READ_ONLY = option_bit(LOSETUP_OPTIONS, 'r'),
};

constexpr unsigned LAST_LOOP_NUMBER = 1023;

std::string loop_name(unsigned number) {
    return "/dev/loop" + std::to_string(number);
}

void show_bound(const char* device) {
    const auto description = describe_loop_device(device);
    if (!description)
        fatal_errno("%s", device);
    std::printf("%s: %s\n", device, description->c_str());
}

// Starts at the number the allocation helper proposes and returns the first device without a
// description. With a proposal of 5 it tries /dev/loop5, then /dev/loop6, up to /dev/loop1023.
std::string find_free_device() {
    const int first = allocate_free_loop_number();
    if (first == -1)
        fatal_error("no free loop devices");
    // A negative answer other than -1 does not mean that the devices are used up, so the search
    // then begins at 0.
    for (unsigned number = first < 0 ? 0 : static_cast<unsigned>(first); number <= LAST_LOOP_NUMBER;
         ++number) {
        const std::string device = loop_name(number);
        if (!describe_loop_device(device.c_str()))
            return device;
    }
    fatal_error("no free loop devices");
}

} // namespace

int losetup_entry(int, char** argv) {
    const char* offset_text = nullptr;
    const unsigned options = parse_options(argv, LOSETUP_OPTIONS, &offset_text);
    char** operands = argv + optind;
    // Counts no further than two operands, so operands[1] is looked at only when operands[0] is
    // present.
    const int count = operands[0] ? (operands[1] ? 2 : 1) : 0;
    const unsigned binding_options = OPT_PARTITIONS | OPT_OFFSET | OPT_READ_ONLY;

    // These forms compare the whole option word, so an additional option keeps them from matching
    // and the command falls through to the checks further down.
    if (options == 0 && count == 1) {
        show_bound(operands[0]);
        return 0;
    }
    if (options == OPT_CAPACITY && count == 1) {
        unique_fd device(open(operands[0], O_RDONLY | O_CLOEXEC));
        // The ioctl is skipped when the open failed, which leaves errno from open for the message.
        if (!device || ioctl(device.get(), LOOP_SET_CAPACITY, 0) != 0)
            fatal_errno("LOOP_SET_CAPACITY");
        return 0;
    }
    if (options == OPT_DETACH && count == 1) {
        if (detach_loop_device(operands[0]) != 0)
            fatal_errno("%s", operands[0]);
        return 0;
    }
    if (options == OPT_ALL && count == 0) {
        for (unsigned number = 0; number < LAST_LOOP_NUMBER; ++number) {
            const std::string device = loop_name(number);
            // A number without a description is passed over and does not end the listing, since
            // bound devices need not be numbered without gaps.
            if (const auto description = describe_loop_device(device.c_str()))
                std::printf("%s: %s\n", device.c_str(), description->c_str());
        }
        return 0;
    }
    std::string device;
    const char* file = nullptr;
    if (options & OPT_FIND) {
        // With -f alone the free device is just printed. Options that shape a binding make no
        // sense without a file, so they leave file null and lead to the usage text.
        if (count == 0 && !(options & binding_options)) {
            std::puts(find_free_device().c_str());
            return 0;
        }
        if (count == 1) {
            device = find_free_device();
            file = operands[0];
        }
    } else if (count == 2 && !(options & (OPT_CAPACITY | OPT_DETACH | OPT_ALL))) {
        device = operands[0];
        file = operands[1];
    }
    if (!file)
        show_usage_and_exit();
    const std::uint64_t offset = offset_text ? text_to_u64_or_die(offset_text) : 0;
    unsigned flags = 0;
    if (options & OPT_READ_ONLY)
        flags |= LOOP_BIND_READ_ONLY;
    if (options & OPT_PARTITIONS)
        flags |= LOOP_BIND_PARTITION_SCAN;
    const int bound = attach_loop_device(device, file, offset, flags);
    if (bound < 0)
        fatal_errno("%s", file);
    close(bound);
    return 0;
}
