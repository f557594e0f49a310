// hdparm: read and change the parameters of ATA drives, send them power and
// feature commands, time their reads and decode their IDENTIFY blocks.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/command.h"
#include "hardware/hdparm/identify_report.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

// Turns the command line into one table of settings indexed by option letter, then takes each
// named device through the same fixed sequence of steps, whatever order the options came in.
// Settings and drive commands go first and queries after them, so a value that is both set and
// shown is read back after the change; timing and the buffer flush close the sequence. A single
// hdparm_state is shared by all devices and carries the options, the sector count read from the
// current device and a failure flag that decides the exit status. Without a device the options
// play no part and a block of hexadecimal words from standard input is decoded instead.
KORVANE_COMMAND("hdparm", hdparm_entry, sbin, drop,
                "[OPTIONS] [DEVICE]...\n"
                "\n"
                "Get or set ATA drive parameters; without a DEVICE and with standard input\n"
                "not a terminal, decode an IDENTIFY block given there as hexadecimal words.\n"
                "A bracketed value must be attached (-r1); without it the option reads.\n"
                "\n"
                "\t-a[N]\tGet/set filesystem read-ahead\n"
                "\t-A N\tDrive read-lookahead off/on (0/1)\n"
                "\t-b N\tSet bus state (0 off, 1 on, 2 tristate)\n"
                "\t-B N\tAdvanced Power Management level (1-255, 255 disables)\n"
                "\t-c[N]\tGet/set 32-bit IO support (0 16-bit, 1 32-bit, 3 32-bit w/sync)\n"
                "\t-C\tShow the drive's power mode\n"
                "\t-d[N]\tGet/set DMA use\n"
                "\t-D N\tDrive defect management off/on\n"
                "\t-f\tFlush the buffer cache\n"
                "\t-g\tShow the geometry\n"
                "\t-i\tShow the kernel's copy of the drive's identification\n"
                "\t-I\tAsk the drive for its identification and decode it in full\n"
                "\t-k[N]\tGet/set keep settings over a reset\n"
                "\t-K N\tDrive keep features over a reset off/on\n"
                "\t-L N\tUnlock/lock the door\n"
                "\t-m[N]\tGet/set the multiple-sector count\n"
                "\t-n[N]\tGet/set ignoring of write errors\n"
                "\t-p MODE\tSet the PIO mode (a number or pio0-7, sdma0-7, mdma0-7, udma0-7)\n"
                "\t-P N\tDrive prefetch count\n"
                "\t-Q N\tDMA queue depth\n"
                "\t-r[N]\tGet/set the read-only flag\n"
                "\t-R D C I\tScan an interface: data port, control port, interrupt\n"
                "\t-S N\tStandby timeout (0 off, 1-240 x 5s, 241-251 x 30min)\n"
                "\t-t\tTime buffered disk reads\n"
                "\t-T\tTime buffer-cache reads\n"
                "\t-u[N]\tGet/set interrupt unmasking\n"
                "\t-U N\tUnregister interface N\n"
                "\t-w\tReset the drive\n"
                "\t-W N\tDrive write caching off/on\n"
                "\t-x[N]\tTristate the interface\n"
                "\t-X MODE\tSet the transfer mode (as for -p)\n"
                "\t-y\tPut the drive in standby now\n"
                "\t-Y\tPut the drive to sleep now\n"
                "\t-z\tRe-read the partition table\n"
                "\t-Z\tDisable the automatic power saving of some drives");

namespace {

// One colon marks a required value, two an optional one that getopt accepts only when attached:
// -r1 sets the flag, while in "-r 1" the 1 is left over and taken for a device. Each letter with a
// colon, apart from p and X, needs a row in VALUE_RANGES.
constexpr const char* HDPARM_OPTIONS =
    "gfu::n::p:r::m::c::k::a::B:tTiId::S:D:P:X:K:A:L:W:CyYzZU:Q:wx::b:R:";
// Queries run when the command line holds no option at all; a single option of any kind switches
// them off.
constexpr const char* DEFAULT_GETS = "acdgkmru";
constexpr unsigned long INT_LIMIT = 2147483647;
constexpr unsigned XFERMODE_LIMIT = 255;

// Options that take no value, such as -f or -y, are also stored as GET, so for them GET simply
// means requested. NOT_ASKED has to stay zero because many steps test the state as a truth value.
enum : std::uint8_t { NOT_ASKED = 0, GET = 1, SET = 2 };

// The value counts only when state is SET; a GET entry normally keeps the 0 it started with.
struct setting {
    std::uint8_t state = NOT_ASKED;
    unsigned long value = 0;
};

// Both bounds are inclusive. The upper bound stays within a signed int for all rows, which matters
// because some requests take their value as an int.
struct value_range {
    char letter;
    std::uint8_t low;
    std::uint32_t high;
};

// -P, like -S, reaches the drive in one byte, so its range is a byte's.
constexpr value_range VALUE_RANGES[] = {
    {'a', 0, INT_LIMIT}, {'A', 0, 1},   {'b', 0, 2},   {'B', 1, 255},       {'c', 0, INT_LIMIT},
    {'d', 0, 9},         {'D', 0, 1},   {'k', 0, 1},   {'K', 0, 1},         {'L', 0, 1},
    {'m', 0, INT_LIMIT}, {'n', 0, 1},   {'P', 0, 255}, {'Q', 0, INT_LIMIT}, {'r', 0, 1},
    {'R', 0, INT_LIMIT}, {'S', 0, 255}, {'u', 0, 1},   {'U', 0, INT_LIMIT}, {'W', 0, 1},
    {'x', 0, 1},
};

// Option letters are ASCII and index the table directly, so 128 entries cover them without any
// mapping; parse_arguments refuses anything outside that range before indexing.
constexpr unsigned LETTERS = 128;

// Filled once by parse_arguments and then passed through every device. The options stay fixed,
// failed only ever goes from false to true, and multcount is renewed for each device.
struct hdparm_state {
    std::array<setting, LETTERS> option;
    // The three values of -R, in command-line order; the first is also kept in the option table,
    // where its state marks the scan as requested.
    unsigned long scan[3] = {};
    bool failed = false; // a setting or drive command failed
    long multcount = -1; // as read for -m and -i
};

// The ATA command block of HDIO_DRIVE_CMD, with room for one returned sector.
enum : unsigned { ARG_COMMAND = 0, ARG_VALUE = 1, ARG_FEATURE = 2, ARG_COUNT = 3 };
// HDIO_DRIVE_CMD uses the same buffer both ways: the four header bytes go in as the command and
// come back as the drive's result registers, and any sector data follows them. A block that has
// been sent therefore has to be rebuilt before it is used again.
constexpr unsigned COMMAND_HEADER = 4;
using command_block = std::array<std::uint8_t, COMMAND_HEADER + IDENTIFY_BYTES>;

// Codes ending in OLD are earlier opcodes for the same action, tried only after the current one
// has failed.
enum : std::uint8_t {
    ATA_SET_FEATURES = 0xEF,
    ATA_DOOR_LOCK = 0xDE,
    ATA_DOOR_UNLOCK = 0xDF,
    ATA_STANDBY_IMMEDIATE = 0xE0,
    ATA_STANDBY_IMMEDIATE_OLD = 0x94,
    ATA_SLEEP = 0xE6,
    ATA_SLEEP_OLD = 0x99,
    ATA_SEAGATE_POWERSAVE_OFF = 0xFB,
    ATA_STANDBY_TIMER = 0xE3,
    ATA_CHECK_POWER_MODE = 0xE5,
    ATA_CHECK_POWER_MODE_OLD = 0x98,
    ATA_IDENTIFY = 0xEC,
    ATA_IDENTIFY_PACKET = 0xA1,
};

// Subcommands of ATA_SET_FEATURES, sent in the feature byte. Most on/off pairs need no further
// value; the transfer mode, the APM level and the prefetch count travel in the value byte.
enum : std::uint8_t {
    FEATURE_WRITE_CACHE_ON = 0x02,
    FEATURE_WRITE_CACHE_OFF = 0x82,
    FEATURE_TRANSFER_MODE = 0x03,
    FEATURE_DEFECT_ON = 0x04,
    FEATURE_DEFECT_OFF = 0x84,
    FEATURE_APM_ON = 0x05,
    FEATURE_APM_OFF = 0x85,
    FEATURE_KEEP_ON = 0x66,
    FEATURE_KEEP_OFF = 0xCC,
    FEATURE_LOOKAHEAD_ON = 0xAA,
    FEATURE_LOOKAHEAD_OFF = 0x55,
    FEATURE_PREFETCH = 0xAB,
};

// Compared with the byte that CHECK POWER MODE leaves in the ARG_FEATURE position, where the ioctl
// returns the sector count register.
constexpr std::uint8_t POWER_MODE_ACTIVE = 0xFF;
constexpr unsigned long APM_DISABLE = 255;

// ---- Option values. --------------------------------------------------------

// A transfer mode's name, or a signed decimal number; -1 when neither.
long translate_xfermode(const char* text) {
    // A mode's code is its group's base plus the digit, so udma2 becomes 0x40 + 2 = 66, the same
    // code that -X 66 gives.
    struct mode_group {
        const char* prefix;
        std::uint8_t base;
    };
    static constexpr mode_group GROUPS[] = {
        {"pio", 0x08}, {"sdma", 0x10}, {"mdma", 0x20}, {"udma", 0x40}};
    constexpr std::size_t NAME_LIMIT = 5;
    if (std::strlen(text) <= NAME_LIMIT) {
        for (const mode_group& group : GROUPS) {
            const std::size_t length = std::strlen(group.prefix);
            const char digit = text[length];
            if (std::strncmp(text, group.prefix, length) == 0 && digit >= '0' && digit <= '7' &&
                text[length + 1] == '\0')
                return group.base + (digit - '0');
        }
    }
    // Whether the text was a number is judged by errno and not by the value. A negative number may
    // come back as itself, and the caller drops it just as it drops -1.
    const std::int32_t value = text_to_i32_checked(text, nullptr, 10);
    return errno ? -1 : value;
}

// Looks up the letter's range and lets the checked conversion enforce it, so -B 0 is refused
// because that row starts at 1.
unsigned long parse_value(char letter, const char* text) {
    for (const value_range& range : VALUE_RANGES)
        if (range.letter == letter)
            return text_to_u32_or_die(text, range.low, range.high);
    // Not reached for the present option string, in which each letter routed here has a row; a new
    // option with a value but no row would silently be given 0.
    return 0;
}

// Fills the table and leaves optind at the first device name, which hdparm_entry relies on. When a
// letter is repeated, the later occurrence decides its state.
bool parse_arguments(int argc, char** argv, hdparm_state& st) {
    bool any = false;
    // Zero makes glibc's getopt start afresh and drop any state left from an earlier scan; with
    // opterr cleared, a bad option produces the usage text and not getopt's own message.
    optind = 0;
    opterr = 0;
    for (int letter; (letter = getopt(argc, argv, HDPARM_OPTIONS)) != -1;) {
        if (letter == '?' || letter < 0 || static_cast<unsigned>(letter) >= LETTERS)
            show_usage_and_exit();
        any = true;
        setting& s = st.option[static_cast<unsigned>(letter)];
        if (letter == 'p' || letter == 'X') {
            const long mode = translate_xfermode(optarg);
            // -X hands the drive its mode in one byte: a larger number would
            // be cut to some other mode, so it is refused as out of range.
            if (letter == 'X' && mode > XFERMODE_LIMIT)
                text_to_u32_or_die(optarg, 0, XFERMODE_LIMIT);
            // Text that is not a mode, or is negative, leaves the entry as it was, so no mode is
            // sent for it. The option still counts as given, so the default queries stay off.
            if (mode >= 0)
                s = {SET, static_cast<unsigned long>(mode)};
            continue;
        }
        if (!optarg) {
            s.state = GET;
            continue;
        }
        s = {SET, parse_value(static_cast<char>(letter), optarg)};
        if (letter == 'R') {
            // getopt delivers only the first value of -R, so the other two are taken straight from
            // argv. Advancing optind past them keeps them from being treated as options or device
            // names; with fewer than two words left the usage text is shown.
            if (optind + 2 > argc)
                show_usage_and_exit();
            st.scan[0] = s.value;
            st.scan[1] = parse_value('R', argv[optind++]);
            st.scan[2] = parse_value('R', argv[optind++]);
        }
    }
    if (!any)
        for (const char* letter = DEFAULT_GETS; *letter; ++letter)
            st.option[static_cast<unsigned>(*letter)].state = GET;
    // Asking for either timing also requests the final buffer flush, as if -f had been given.
    if (st.option['t'].state || st.option['T'].state)
        st.option['f'].state = GET;
    return any;
}

// ---- Requests. -------------------------------------------------------------

bool request(int fd, unsigned long number, const char* name, unsigned long argument) {
    // Only a result of zero counts as success. The error is reported here, so callers need to
    // decide only whether it also affects the exit status; queries let it pass and settings go
    // through apply.
    if (ioctl(fd, number, argument) == 0)
        return true;
    report_errno("%s", name);
    return false;
}

// Chosen by overload when a query passes the address of its result variable. ioctl takes a single
// word either way, so the pointer is sent as an integer.
bool request(int fd, unsigned long number, const char* name, void* argument) {
    return request(fd, number, name, reinterpret_cast<unsigned long>(argument));
}

// A setting's request: its failure fails the run.
void apply(hdparm_state& st, int fd, unsigned long number, const char* name,
           unsigned long argument) {
    // The failure is remembered but the run goes on, so the remaining steps and devices are still
    // handled and the exit status reports it at the end.
    if (!request(fd, number, name, argument))
        st.failed = true;
}

void print_on_off(unsigned long value) {
    std::fputs(value ? " (on)\n" : " (off)\n", stdout);
}

// Printed before the request is made, so the line states the attempt; if the request then fails,
// the error message follows it.
void announce(const char* label, unsigned long value, bool on_off) {
    std::printf(" setting %s to %lu", label, value);
    if (on_off)
        print_on_off(value);
    else
        std::putchar('\n');
}

// Reports nothing itself, because callers try a second command after a failure or examine errno
// and the returned bytes. errno must therefore be read before any other call.
bool drive_command(int fd, command_block& block) {
    return ioctl(fd, HDIO_DRIVE_CMD, block.data()) == 0;
}

// Sends command, or the older code when that fails; a failure of both fails the run.
void issue(hdparm_state& st, int fd, std::uint8_t command, std::uint8_t older = 0,
           std::uint8_t value = 0, std::uint8_t feature = 0) {
    command_block block{};
    block[ARG_COMMAND] = command;
    block[ARG_VALUE] = value;
    block[ARG_FEATURE] = feature;
    if (drive_command(fd, block))
        return;
    // The failed attempt may have overwritten the block, so it is cleared first. Only the opcode
    // is filled in again: a command with an older form must not depend on a value or feature byte.
    if (older) {
        block = command_block{};
        block[ARG_COMMAND] = older;
        if (drive_command(fd, block))
            return;
    }
    report_errno("HDIO_DRIVE_CMD");
    st.failed = true;
}

void set_feature(hdparm_state& st, int fd, std::uint8_t feature, std::uint8_t value = 0) {
    issue(st, fd, ATA_SET_FEATURES, 0, value, feature);
}

// ---- The steps of a device, in their order. --------------------------------

struct simple_set {
    char letter;
    bool on_off;
    bool by_pointer; // the request takes an int's address, not the value
    unsigned long number;
    const char* label;
    const char* name;
};

// Row order is execution order. The first row must stay the read-ahead entry, since
// apply_interface_settings runs it on its own before the interface and PIO steps and starts its
// loop at the second row.
constexpr simple_set SIMPLE_SETS[] = {
    {'a', false, false, BLKRASET, "fs readahead", "BLKRASET"},
    {'c', false, false, HDIO_SET_32BIT, "32-bit IO_support flag", "HDIO_SET_32BIT"},
    {'m', false, false, HDIO_SET_MULTCOUNT, "multcount", "HDIO_SET_MULTCOUNT"},
    {'r', true, true, BLKROSET, "readonly", "BLKROSET"},
    {'u', true, false, HDIO_SET_UNMASKINTR, "unmaskirq", "HDIO_SET_UNMASKINTR"},
    {'d', true, false, HDIO_SET_DMA, "using_dma", "HDIO_SET_DMA"},
    {'Q', true, false, HDIO_SET_QDMA, "DMA queue_depth", "HDIO_SET_QDMA"},
    {'n', true, false, HDIO_SET_NOWERR, "nowerr", "HDIO_SET_NOWERR"},
    {'k', true, false, HDIO_SET_KEEPSETTINGS, "keep_settings", "HDIO_SET_KEEPSETTINGS"},
};

void apply_simple_set(hdparm_state& st, int fd, const simple_set& entry) {
    const setting& s = st.option[static_cast<unsigned>(entry.letter)];
    if (s.state != SET)
        return;
    announce(entry.label, s.value, entry.on_off);
    // BLKROSET reads an int through a pointer, so the value is copied into a local that outlives
    // the call. The other requests receive the number itself, and the row's by_pointer picks
    // between the two.
    int flag = static_cast<int>(s.value);
    apply(st, fd, entry.number, entry.name,
          entry.by_pointer ? reinterpret_cast<unsigned long>(&flag) : s.value);
}

void set_pio_mode(hdparm_state& st, int fd, unsigned long mode) {
    constexpr unsigned long AUTO_TUNE = 255, MDMA_BASE = 100, UDMA_BASE = 200;
    std::fputs(" attempting to ", stdout);
    // Tested first because 255 would otherwise fall into the UDMA range. Below it the hundreds
    // select the kind of mode: 4 is PIO mode 4, 102 is MDMA mode 2 and 202 is UDMA mode 2. The
    // base is taken off only for the message, and the ioctl gets the full number.
    if (mode == AUTO_TUNE)
        std::puts("auto-tune PIO mode");
    else if (mode < MDMA_BASE)
        std::printf("set PIO mode to %lu\n", mode);
    else if (mode < UDMA_BASE)
        std::printf("set MDMA mode to %lu\n", mode - MDMA_BASE);
    else
        std::printf("set UDMA mode to %lu\n", mode - UDMA_BASE);
    apply(st, fd, HDIO_SET_PIO_MODE, "HDIO_SET_PIO_MODE", mode);
}

void apply_interface_settings(hdparm_state& st, int fd) {
    apply_simple_set(st, fd, SIMPLE_SETS[0]);
    if (const setting& s = st.option['U']; s.state == SET) {
        std::printf(" attempting to unregister hwif#%lu\n", s.value);
        apply(st, fd, HDIO_UNREGISTER_HWIF, "HDIO_UNREGISTER_HWIF", s.value);
    }
    if (st.option['R'].state == SET) {
        std::printf(" attempting to scan hwif (0x%lx, 0x%lx, %lu)\n", st.scan[0], st.scan[1],
                    st.scan[2]);
        std::uint8_t ports[3];
        for (unsigned i = 0; i < 3; ++i)
            ports[i] = static_cast<std::uint8_t>(st.scan[i]);
        apply(st, fd, HDIO_SCAN_HWIF, "HDIO_SCAN_HWIF", reinterpret_cast<unsigned long>(ports));
    }
    if (const setting& s = st.option['p']; s.state == SET)
        set_pio_mode(st, fd, s.value);
    // Starts at 1 because row 0 has already been applied above.
    for (std::size_t i = 1; i < std::size(SIMPLE_SETS); ++i)
        apply_simple_set(st, fd, SIMPLE_SETS[i]);
}

// Each group spans eight codes from a base that is a multiple of eight, so the remainder is the
// mode number: 66 lies in 64 to 71 and prints as UltraDMA mode2. Codes in no group, such as 2 to 7
// or 24 to 31, print as unknown.
void print_transfer_mode_meaning(unsigned long mode) {
    struct mode_group {
        std::uint8_t base;
        const char* name;
    };
    static constexpr mode_group GROUPS[] = {{0x08, "PIO flow control mode%lu"},
                                            {0x10, "singleword DMA mode%lu"},
                                            {0x20, "multiword DMA mode%lu"},
                                            {0x40, "UltraDMA mode%lu"}};
    constexpr unsigned long GROUP_SIZE = 8;
    std::fputs(" (", stdout);
    if (mode == 0)
        std::fputs("default PIO mode", stdout);
    else if (mode == 1)
        std::fputs("default PIO mode, disable IORDY", stdout);
    else {
        const char* name = nullptr;
        for (const mode_group& group : GROUPS)
            if (mode >= group.base && mode < group.base + GROUP_SIZE)
                name = group.name;
        if (name)
            std::printf(name, mode % GROUP_SIZE);
        else
            std::fputs("unknown", stdout);
    }
    std::puts(")");
}

// The standby timer byte is not linear. Values 1 to 240 count 5-second units, so 12 is one minute;
// 241 to 251 count half hours, so 241 prints 0.5 hours and 251 prints 5.5. 252 and 255 return to
// the 5-second formula and give 21 minutes and 21 minutes 15 seconds.
void print_standby_meaning(unsigned long value) {
    constexpr unsigned long FIVE_SECOND_UNITS = 240, SHORT_LONG = 252, LONGEST = 255;
    constexpr unsigned long VENDOR = 253, RESERVED = 254, UNIT_SECONDS = 5;
    std::fputs(" (", stdout);
    if (value == 0) {
        std::fputs("off", stdout);
    } else if (value <= FIVE_SECOND_UNITS || value == SHORT_LONG || value == LONGEST) {
        const unsigned long seconds = value * UNIT_SECONDS;
        std::printf("%lu minutes %lu seconds", seconds / 60, seconds % 60);
    } else if (value < SHORT_LONG) {
        // Integer division gives the whole hours, and an odd value adds the half: 243 gives 3 / 2
        // = 1 and prints 1.5 hours.
        std::printf("%lu.%c hours", (value - FIVE_SECOND_UNITS) / 2, value % 2 ? '5' : '0');
    } else {
        std::fputs(value == VENDOR     ? "vendor-specific"
                   : value == RESERVED ? "reserved"
                                       : "",
                   stdout);
    }
    std::puts(")");
}

// One drive command step, for the letter that asks for it.
void drive_step(hdparm_state& st, int fd, char letter) {
    // Letters with a required value arrive as SET and y, Y and Z as GET, so the test is for any
    // request at all. The byte copy loses nothing, because the values sent through it were limited
    // to 255 while parsing.
    const setting& s = st.option[static_cast<unsigned>(letter)];
    if (s.state == NOT_ASKED)
        return;
    const unsigned long v = s.value;
    const auto value = static_cast<std::uint8_t>(v);
    switch (letter) {
    case 'L':
        announce("drive doorlock", v, true);
        issue(st, fd, v ? ATA_DOOR_LOCK : ATA_DOOR_UNLOCK);
        break;
    case 'K':
        announce("drive keep features", v, true);
        set_feature(st, fd, v ? FEATURE_KEEP_ON : FEATURE_KEEP_OFF);
        break;
    case 'D':
        announce("drive defect-mgmt", v, true);
        set_feature(st, fd, v ? FEATURE_DEFECT_ON : FEATURE_DEFECT_OFF);
        break;
    case 'P':
        announce("drive prefetch", v, false);
        set_feature(st, fd, FEATURE_PREFETCH, value);
        break;
    case 'X':
        // Not done with announce, which would end the line before the meaning of the mode could be
        // added; the standby step prints its own text for the same reason.
        std::printf(" setting %s to %lu", "xfermode", v);
        print_transfer_mode_meaning(v);
        set_feature(st, fd, FEATURE_TRANSFER_MODE, value);
        break;
    case 'A':
        announce("drive read-lookahead", v, true);
        set_feature(st, fd, v ? FEATURE_LOOKAHEAD_ON : FEATURE_LOOKAHEAD_OFF);
        break;
    case 'B':
        std::printf(" setting APM level to %s 0x%02lX (%ld)\n", v == APM_DISABLE ? "disabled" : "",
                    v, static_cast<long>(v));
        // Disabling APM is a separate subcommand that takes no level, so 255 is turned into a zero
        // value byte and never sent as a level.
        set_feature(st, fd, v == APM_DISABLE ? FEATURE_APM_OFF : FEATURE_APM_ON,
                    v == APM_DISABLE ? 0 : value);
        break;
    case 'W':
        announce("drive write-caching", v, true);
        set_feature(st, fd, v ? FEATURE_WRITE_CACHE_ON : FEATURE_WRITE_CACHE_OFF);
        break;
    case 'y':
        std::puts(" issuing standby command");
        issue(st, fd, ATA_STANDBY_IMMEDIATE, ATA_STANDBY_IMMEDIATE_OLD);
        break;
    case 'Y':
        std::puts(" issuing sleep command");
        issue(st, fd, ATA_SLEEP, ATA_SLEEP_OLD);
        break;
    case 'Z':
        std::puts(" disabling Seagate auto powersaving mode");
        issue(st, fd, ATA_SEAGATE_POWERSAVE_OFF);
        break;
    case 'S':
        std::printf(" setting %s to %lu", "standby", v);
        print_standby_meaning(v);
        issue(st, fd, ATA_STANDBY_TIMER, 0, value);
        break;
    }
}

void print_get(const char* name, long value) {
    std::printf(" %s\t= %2ld", name, value);
    print_on_off(static_cast<unsigned long>(value));
}

void print_io_support(long value) {
    std::printf(" IO_support\t=%3ld (", value);
    // The backslashes keep the question marks and the closing bracket from forming a trigraph.
    // This text stands for any value without a case below.
    const char* meaning = "\?\?\?)";
    switch (value) {
    case 0: meaning = "default 16-bit)"; break;
    case 1: meaning = "16-bit)"; break;
    case 2: meaning = "32-bit)"; break;
    case 3: meaning = "32-bit w/sync)"; break;
    case 8: meaning = "Request-Queue-Bypass)"; break;
    }
    std::puts(meaning);
}

// Needs both requests to succeed: the first failure is reported and no geometry line appears.
// BLKGETSIZE counts in 512-byte sectors.
void print_geometry(int fd) {
    unsigned long sectors = 0;
    hd_geometry geometry{};
    if (!request(fd, BLKGETSIZE, "BLKGETSIZE", &sectors) ||
        !request(fd, HDIO_GETGEO, "HDIO_GETGEO", &geometry))
        return;
    std::printf(" geometry\t= %u/%u/%u, sectors = %ld, start = %ld\n", geometry.cylinders,
                geometry.heads, geometry.sectors, static_cast<long>(sectors),
                static_cast<long>(geometry.start));
}

// These HDIO requests write a long through the pointer they are given, so the receiving variable
// must be a long and not an int.
struct simple_get {
    char letter;
    unsigned long number;
    const char* label;
    const char* name;
};

constexpr simple_get SIMPLE_GETS[] = {
    {'u', HDIO_GET_UNMASKINTR, "unmaskirq", "HDIO_GET_UNMASKINTR"},
    {'d', HDIO_GET_DMA, "using_dma", "HDIO_GET_DMA"},
    {'k', HDIO_GET_KEEPSETTINGS, "keepsettings", "HDIO_GET_KEEPSETTINGS"},
    {'n', HDIO_GET_NOWERR, "nowerr", "HDIO_GET_NOWERR"},
};

// True only for a plain query. An option given with a value is SET and is not shown again, unless
// a later bare use of the same letter turned it back into GET.
bool asked_get(const hdparm_state& st, char letter) {
    return st.option[static_cast<unsigned>(letter)].state == GET;
}

void show_gets(hdparm_state& st, int fd) {
    constexpr long DMA_ASSISTED_PIO = 8;
    st.multcount = -1; // a count read from an earlier device is not this one's
    // The count is read for -i as well, because show_kernel_identity merges it into the
    // identification; this function therefore has to run first. When only -i wanted it, a failure
    // stays silent and multcount remains -1.
    if (asked_get(st, 'm') || st.option['i'].state) {
        long count = 0;
        const bool shown = asked_get(st, 'm');
        if (ioctl(fd, HDIO_GET_MULTCOUNT, &count) == 0) {
            st.multcount = count;
            if (shown)
                print_get("multcount", count);
        } else if (shown) {
            report_errno("HDIO_GET_MULTCOUNT");
        }
    }
    if (long value = 0; asked_get(st, 'c') && request(fd, HDIO_GET_32BIT, "HDIO_GET_32BIT", &value))
        print_io_support(value);
    for (const simple_get& entry : SIMPLE_GETS) {
        long value = 0;
        if (!asked_get(st, entry.letter) || !request(fd, entry.number, entry.name, &value))
            continue;
        if (entry.letter == 'd' && value == DMA_ASSISTED_PIO)
            std::printf(" %s\t= %2ld (DMA-Assisted-PIO)\n", entry.label, value);
        else
            print_get(entry.label, value);
    }
    // BLKROGET stores an int, unlike the neighbouring requests that store a long, so the
    // variable's type has to match.
    if (int flag = 0; asked_get(st, 'r') && request(fd, BLKROGET, "BLKROGET", &flag))
        print_get("readonly", flag);
    if (long ahead = 0; asked_get(st, 'a') && request(fd, BLKRAGET, "BLKRAGET", &ahead))
        print_get("readahead", ahead);
    if (asked_get(st, 'g'))
        print_geometry(fd);
}

// Purely a query: a failure is printed as unknown and leaves the exit status alone.
void show_power_mode(int fd) {
    command_block block{};
    block[ARG_COMMAND] = ATA_CHECK_POWER_MODE;
    const char* state = "unknown";
    bool answered = drive_command(fd, block);
    if (!answered) {
        block = command_block{};
        block[ARG_COMMAND] = ATA_CHECK_POWER_MODE_OLD;
        answered = drive_command(fd, block);
    }
    // After a failure the block is checked too. An I/O error whose returned status and error bytes
    // are both zero means that the drive gave no reply, which is read as sleeping. This works
    // because the kernel overwrites the opcode stored in that byte.
    if (answered)
        state = block[ARG_FEATURE] == POWER_MODE_ACTIVE ? "active/idle" : "standby";
    else if (errno == EIO && block[ARG_COMMAND] == 0 && block[ARG_VALUE] == 0)
        state = "sleeping";
    else
        report_errno("HDIO_DRIVE_CMD");
    std::printf(" drive state is:  %s\n", state);
}

void show_kernel_identity(const hdparm_state& st, int fd) {
    std::array<std::uint8_t, IDENTIFY_BYTES> bytes{};
    if (ioctl(fd, HDIO_GET_IDENTITY, bytes.data()) != 0) {
        if (errno == ENOMSG)
            std::puts(" no identification info available");
        else
            report_errno("HDIO_GET_IDENTITY");
        return;
    }
    identify_block id = identify_from_bytes(bytes);
    // The low byte of the word is replaced by the count read from the driver and marked valid,
    // while the high byte is kept. A count of 16 puts 0x10 in the low byte. With -1 the word stays
    // as the kernel supplied it.
    if (st.multcount >= 0) {
        std::uint16_t& word = id.word[WORD_CURRENT_MULTSECT];
        word = static_cast<std::uint16_t>((word & 0xFF00) | MULTSECT_VALID | (st.multcount & 0xFF));
    }
    print_identify_brief(id);
}

void show_drive_identity(int fd) {
    command_block block{};
    // Packet devices such as CD drives reject the plain IDENTIFY and answer the packet form, so
    // the second command is tried before an error is reported.
    for (const std::uint8_t command : {ATA_IDENTIFY, ATA_IDENTIFY_PACKET}) {
        block = command_block{};
        block[ARG_COMMAND] = command;
        // Asks for one 512-byte sector of data, which lands behind the four header bytes; that is
        // why the decoder is handed the buffer from COMMAND_HEADER onwards.
        block[ARG_COUNT] = 1;
        if (drive_command(fd, block)) {
            print_identify_full(identify_from_bytes(std::span<const std::uint8_t, IDENTIFY_BYTES>(
                block.data() + COMMAND_HEADER, IDENTIFY_BYTES)));
            return;
        }
    }
    report_errno("HDIO_DRIVE_CMD");
}

void set_bus_state(hdparm_state& st, int fd, unsigned long value) {
    std::printf(" setting %s to %lu", "bus state", value);
    switch (value) {
    case 0: std::puts(" (off)"); break;
    case 1: std::puts(" (on)"); break;
    case 2: std::puts(" (tristate)"); break;
    default: std::printf(" (unknown: %lu)\n", value); break;
    }
    apply(st, fd, HDIO_SET_BUSSTATE, "HDIO_SET_BUSSTATE", value);
}

void flush_buffers(int fd) {
    fsync(fd);
    // The UL suffix matters: a plain 0 would convert equally well to an integer or a pointer and
    // make the overloaded call ambiguous.
    request(fd, BLKFLSBUF, "BLKFLSBUF", 0UL);
    sleep(1);
    // This call carries no command block, so EINVAL is an expected answer and is not reported.
    if (ioctl(fd, HDIO_DRIVE_CMD, nullptr) != 0 && errno != EINVAL)
        report_errno("HDIO_DRIVE_CMD");
}

// ---- Timing. ---------------------------------------------------------------

constexpr std::size_t TIMING_CHUNK = 1 << 20;
// Time budgets in microseconds, checked after each whole chunk, so a run may exceed its budget by
// the time of one read.
constexpr std::uint64_t CACHE_LIMIT_US = 510000;
constexpr std::uint64_t DISK_LIMIT_US = 3000000;
// Gives 2048 touches in each 1 MiB chunk, enough to reach every page many times over.
constexpr std::size_t FAULT_STRIDE = 512;

bool read_chunk(int fd, std::uint8_t* buffer) {
    if (read_all(fd, buffer, TIMING_CHUNK) < 0) {
        report_errno("read");
        return false;
    }
    // volatile keeps the compiler from dropping a loop whose result is never used.
    volatile std::uint8_t touched = 0;
    for (std::size_t at = 0; at < TIMING_CHUNK; at += FAULT_STRIDE)
        touched = touched + buffer[at];
    return true;
}

// The disk test's count limit: the device's size in MiB.
bool device_megabytes(int fd, std::uint64_t& megabytes) {
    std::uint64_t bytes = 0;
    unsigned long sectors = 0;
    // The byte-sized request is preferred and its failure is not reported, since the older sector
    // count can stand in. A shift by 11 turns 512-byte sectors into MiB: 2048 sectors make 1.
    // Rounding down keeps the timed reads from running past the end of the device.
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        megabytes = bytes >> 20;
    else if (request(fd, BLKGETSIZE, "BLKGETSIZE", &sectors))
        megabytes = sectors >> 11;
    else
        return false;
    if (megabytes > UINT32_MAX)
        megabytes = UINT32_MAX;
    return true;
}

// The cache test rereads the first chunk over and over, while the disk test reads forward from the
// start until time or the device runs out. The results are only printed; a failed test does not
// change the exit status.
void time_reads(int fd, bool cache) {
    auto* buffer = static_cast<std::uint8_t*>(alloc_or_die(TIMING_CHUNK));
    // Locking keeps the buffer in memory, so paging cannot disturb the measurement. Pending writes
    // are then pushed out and given a second to settle before the clock starts.
    if (mlock(buffer, TIMING_CHUNK) != 0)
        fatal_errno("mlock");
    sync();
    sleep(1);
    std::uint64_t limit = UINT64_MAX;
    bool ready = true;
    if (cache) {
        // This untimed read brings the chunk into the page cache, so the timed loop measures
        // memory copies and not the disk.
        ready = lseek(fd, 0, SEEK_SET) == 0 && read_chunk(fd, buffer);
        std::fputs("Timing buffer-cache reads: ", stdout);
    } else {
        ready = lseek(fd, 0, SEEK_SET) == 0 && device_megabytes(fd, limit);
        std::fputs("Timing buffered disk reads:", stdout);
    }
    // The label has no newline and would otherwise stay buffered until the measurement is over.
    std::fflush(stdout);
    std::uint64_t count = 0, elapsed = 0;
    const std::uint64_t started = monotonic_microseconds();
    while (ready && count < limit && elapsed < (cache ? CACHE_LIMIT_US : DISK_LIMIT_US)) {
        if (cache && lseek(fd, 0, SEEK_SET) != 0)
            break;
        if (!read_chunk(fd, buffer)) {
            ready = false;
            break;
        }
        ++count;
        elapsed = monotonic_microseconds() - started;
    }
    if (cache && ready) {
        // The same number of seeks is timed alone and taken off, leaving the time for reading. The
        // subtraction stops at 0, as the unsigned result would otherwise wrap.
        const std::uint64_t seeks_started = monotonic_microseconds();
        for (std::uint64_t i = 0; i < count; ++i)
            lseek(fd, 0, SEEK_SET);
        const std::uint64_t seeking = monotonic_microseconds() - seeks_started;
        elapsed = elapsed > seeking ? elapsed - seeking : 0;
        // The cache figures count each chunk twice, so 400 reads are printed as 800 MB and the
        // rate doubles with them.
        count *= 2;
        flush_buffers(fd);
    }
    munlock(buffer, TIMING_CHUNK);
    std::free(buffer);
    if (!ready) {
        std::putchar('\n');
        return;
    }
    // The rate is MiB times 1024 kB times 1000000 microseconds, divided by the elapsed time; 300
    // chunks in 3000000 microseconds give 102399 kB/s. Setting the lowest bit of elapsed avoids a
    // division by zero and shifts the result by next to nothing.
    std::printf("%5u MB in %u.%02u seconds = %u kB/s\n", static_cast<unsigned>(count),
                static_cast<unsigned>(elapsed / 1000000),
                static_cast<unsigned>(elapsed % 1000000 / 10000),
                static_cast<unsigned>(count * 1024000000 / (elapsed | 1)));
}

// ---- Devices and standard input. -------------------------------------------

void process_device(hdparm_state& st, const char* path) {
    std::printf("\n%s:\n", path);
    // Opening read-only is enough for the ioctls, and O_NONBLOCK lets a removable drive be opened
    // even when it holds no medium.
    const unique_fd device = open_path_or_die(path, O_RDONLY | O_NONBLOCK);
    const int fd = device.get();
    apply_interface_settings(st, fd);
    // The string fixes the order of the drive commands, and each letter in it needs a case in
    // drive_step.
    for (const char* letter = "LKDPXABWyYZS"; *letter; ++letter)
        drive_step(st, fd, *letter);
    show_gets(st, fd);
    if (st.option['C'].state)
        show_power_mode(fd);
    if (st.option['w'].state)
        apply(st, fd, HDIO_DRIVE_RESET, "HDIO_DRIVE_RESET", 0UL);
    if (const setting& s = st.option['x']; s.state) {
        std::uint8_t tristate[4] = {0, static_cast<std::uint8_t>(s.value), 0, 0};
        apply(st, fd, HDIO_TRISTATE_HWIF, "HDIO_TRISTATE_HWIF",
              reinterpret_cast<unsigned long>(tristate));
    }
    if (st.option['i'].state)
        show_kernel_identity(st, fd);
    if (st.option['I'].state)
        show_drive_identity(fd);
    if (const setting& s = st.option['b']; s.state == SET)
        set_bus_state(st, fd, s.value);
    if (st.option['z'].state)
        apply(st, fd, BLKRRPART, "BLKRRPART", 0UL);
    if (st.option['T'].state)
        time_reads(fd, true);
    if (st.option['t'].state)
        time_reads(fd, false);
    if (st.option['f'].state)
        flush_buffers(fd);
}

// Returns -1 for anything but a digit or a lower-case letter, upper-case hexadecimal included, and
// the caller ends the run on that.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 256 words of four lower-case hexadecimal digits, each followed by one separator.
void decode_identify_from_stdin() {
    constexpr std::size_t WORD_TEXT = 5, DIGITS = 4;
    char text[IDENTIFY_WORDS * WORD_TEXT];
    // Exactly 1280 bytes are needed, five for each word, so the last word must have its separator
    // too. The separators are skipped without being checked, so spaces and newlines serve equally
    // well.
    if (read_all(STDIN_FILENO, text, sizeof text) != static_cast<ssize_t>(sizeof text))
        fatal_error("short read");
    std::array<std::uint8_t, IDENTIFY_BYTES> bytes{};
    for (std::size_t n = 0; n < IDENTIFY_WORDS; ++n) {
        unsigned word = 0;
        for (std::size_t i = 0; i < DIGITS; ++i) {
            const char c = text[n * WORD_TEXT + i];
            const int digit = hex_digit(c);
            if (digit < 0)
                fatal_error("bad char: '%c' 0x%02x", c, static_cast<unsigned char>(c));
            word = word << 4 | static_cast<unsigned>(digit);
        }
        // Stored low byte first, the order in which a drive's block arrives, so the same converter
        // serves both sources: the text 0c5a becomes the bytes 5a and 0c.
        bytes[n * 2] = static_cast<std::uint8_t>(word);
        bytes[n * 2 + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    print_identify_full(identify_from_bytes(bytes));
}

} // namespace

int hdparm_entry(int argc, char** argv) {
    hdparm_state st;
    parse_arguments(argc, argv, st);
    char** devices = argv + optind;
    // argv ends with a null pointer, so an empty device list shows as null at optind. A terminal
    // on standard input then brings up the usage text, since nobody is expected to type in a block
    // by hand.
    if (!*devices) {
        if (isatty(STDIN_FILENO))
            show_usage_and_exit();
        decode_identify_from_stdin();
        return EXIT_SUCCESS;
    }
    for (; *devices; ++devices)
        process_device(st, *devices);
    return st.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
