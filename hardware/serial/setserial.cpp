// setserial: show a serial port's settings, or change them.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("setserial", setserial_entry, bin, drop,
                "[-abGvzgq] DEVICE [PARAMETER [ARG]]...\n"
                "\n"
                "Print or set serial port parameters\n"
                "\n"
                "\t-a\tPrint all\n"
                "\t-b\tPrint summary\n"
                "\t-G\tPrint as a list of parameters\n"
                "\t-v\tVerbose: print the settings after setting them\n"
                "\t-z\tZero out serial flags before setting\n"
                "\t-g\tGet: every operand is a device to print\n"
                "\t-q\tQuiet: no message when a device cannot be opened\n"
                "\n"
                "Flags (^ before one clears it): sak fourport hup_notify skip_test\n"
                "auto_irq split_termios session_lockout pgrp_lockout callout_nohup\n"
                "low_latency; speeds: spd_normal spd_hi spd_vhi spd_shi spd_warp\n"
                "spd_cust; with a value: port irq divisor baud_base close_delay\n"
                "uart closing_wait (none, infinite or a number); autoconfig");

namespace {

constexpr const char* SETSERIAL_OPTIONS = "^bGavzgq\0-1:b-aG:G-ab:a-bG";
enum : std::uint32_t {
    OPT_BRIEF = option_bit(SETSERIAL_OPTIONS, 'b'),
    OPT_COMMAND_FORM = option_bit(SETSERIAL_OPTIONS, 'G'),
    OPT_ALL = option_bit(SETSERIAL_OPTIONS, 'a'),
    OPT_VERBOSE = option_bit(SETSERIAL_OPTIONS, 'v'),
    OPT_ZERO = option_bit(SETSERIAL_OPTIONS, 'z'),
    OPT_GET = option_bit(SETSERIAL_OPTIONS, 'g'),
    OPT_QUIET = option_bit(SETSERIAL_OPTIONS, 'q'),
};

constexpr int OPEN_FAILED_STATUS = 201;
constexpr unsigned CLOSING_WAIT_NONE = 65535;
constexpr unsigned CLOSING_WAIT_INFINITE = 0;
constexpr int SPEED_MASK = 0x1030;

constexpr const char* UART_NAMES[] = {
    "unknown",  "8250",   "16450",  "16550",  "16550A", "Cirrus",    "16650",
    "16650V2",  "16750",  "16950",  "16954",  "16654",  "16850",     "RSA",
    "NS16550A", "XSCALE", "RM9000", "OCTEON", "AR7",    "U6_16550A",
};
constexpr int UART_COUNT = static_cast<int>(std::size(UART_NAMES));

struct named_bits {
    const char* name;
    int bits;
    bool listed_always; // in the default and brief forms too
};

constexpr named_bits SPEEDS[] = {
    {"spd_normal", 0, false},  {"spd_hi", 0x10, true},     {"spd_vhi", 0x20, true},
    {"spd_shi", 0x1000, true}, {"spd_warp", 0x1010, true}, {"spd_cust", 0x30, true},
};

constexpr named_bits FLAGS[] = {
    {"sak", 0x4, true},
    {"fourport", 0x2, true},
    {"hup_notify", 0x1, true},
    {"skip_test", 0x40, false},
    {"auto_irq", 0x80, false},
    {"split_termios", 0x8, false},
    {"session_lockout", 0x100, false},
    {"pgrp_lockout", 0x200, false},
    {"callout_nohup", 0x400, false},
    {"low_latency", 0x2000, true},
};

enum value_field { PORT, IRQ, DIVISOR, BAUD_BASE, CLOSE_DELAY, UART, CLOSING_WAIT };
constexpr const char* VALUE_KEYWORDS[] = {"port",        "irq",  "divisor",     "baud_base",
                                          "close_delay", "uart", "closing_wait"};

const named_bits* find_named(const named_bits* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (strcasecmp(table[i].name, name) == 0)
            return &table[i];
    }
    return nullptr;
}

const char* uart_name(int type) {
    return type >= 0 && type < UART_COUNT ? UART_NAMES[type] : "undefined";
}

// Prints the speed and the set flags, each after separator (the first after
// first_separator); returns whether any was printed.
bool print_flags(int flags, bool every_flag, const char* first_separator, const char* separator) {
    bool any = false;
    auto print = [&](const named_bits& entry) {
        std::printf("%s%s", any ? separator : first_separator, entry.name);
        any = true;
    };
    for (const named_bits& speed : SPEEDS) {
        if ((flags & SPEED_MASK) == speed.bits && (every_flag || speed.listed_always))
            print(speed);
    }
    for (const named_bits& flag : FLAGS) {
        if ((flags & flag.bits) && (every_flag || flag.listed_always))
            print(flag);
    }
    return any;
}

void print_closing_wait(unsigned wait) {
    if (wait == CLOSING_WAIT_NONE)
        std::fputs("none\n", stdout);
    else if (wait == CLOSING_WAIT_INFINITE)
        std::fputs("infinite\n", stdout);
    else
        std::printf("%u\n", wait);
}

void print_settings(const char* device, const serial_struct& s, std::uint32_t options) {
    const char* uart = uart_name(s.type);
    if (options & OPT_BRIEF) {
        if (s.type <= 0 || s.type >= UART_COUNT)
            return;
        std::printf("%s at 0x%.4x (irq = %d) is a %s", device, s.port, s.irq, uart);
        if (print_flags(s.flags, false, " (", " "))
            std::putchar(')');
    } else if (options & OPT_COMMAND_FORM) {
        std::printf("%s uart %s port 0x%.4x irq %d baud_base %d", device, uart, s.port, s.irq,
                    s.baud_base);
        print_flags(s.flags, true, " ", " ");
    } else if (options & OPT_ALL) {
        std::printf("%s, Line %d, UART: %s, Port: 0x%.4x, IRQ: %d\n", device, s.line, uart, s.port,
                    s.irq);
        std::printf("\tBaud_base: %d, close_delay: %u, divisor: %d\n", s.baud_base,
                    static_cast<unsigned>(s.close_delay), s.custom_divisor);
        std::fputs("\tclosing_wait: ", stdout);
        print_closing_wait(s.closing_wait);
        std::fputs("\tFlags: ", stdout);
        print_flags(s.flags, true, "", " ");
    } else {
        std::printf("%s, UART: %s, Port: 0x%.4x, IRQ: %d", device, uart, s.port, s.irq);
        print_flags(s.flags, false, ", Flags: ", " ");
    }
    std::putchar('\n');
}

// Prints one device; false when it could not be read.
bool show_device(const char* device, std::uint32_t options) {
    const int fd = open_nonblocking_with_retries(device, O_RDWR);
    if (fd < 0) {
        if (!(options & (OPT_BRIEF | OPT_QUIET)))
            report_errno("%s", device);
        return false;
    }
    serial_struct settings{};
    const bool read = ioctl(fd, TIOCGSERIAL, &settings) == 0;
    if (!read && !(options & (OPT_BRIEF | OPT_QUIET)))
        report_errno("can't get serial info");
    else if (read)
        print_settings(device, settings, options);
    close(fd);
    return read;
}

void set_value(serial_struct& s, value_field field, const char* text) {
    switch (field) {
    case PORT: s.port = text_to_u32_or_die(text, 0, UINT32_MAX, nullptr, 0); break;
    case IRQ: s.irq = static_cast<int>(text_to_u32_or_die(text, 0, INT32_MAX, nullptr, 0)); break;
    case DIVISOR:
        s.custom_divisor = static_cast<int>(text_to_u32_or_die(text, 0, INT32_MAX, nullptr, 0));
        break;
    case BAUD_BASE:
        s.baud_base = static_cast<int>(text_to_u32_or_die(text, 0, INT32_MAX, nullptr, 0));
        break;
    case CLOSE_DELAY:
        s.close_delay =
            static_cast<unsigned short>(text_to_u32_or_die(text, 0, UINT16_MAX, nullptr, 0));
        break;
    case UART: {
        int type = 0;
        while (type < UART_COUNT && strcasecmp(UART_NAMES[type], text) != 0)
            ++type;
        if (type == UART_COUNT)
            fatal_error("illegal UART type: %s", text);
        s.type = type;
        break;
    }
    case CLOSING_WAIT:
        s.closing_wait =
            static_cast<unsigned short>(strcasecmp(text, "none") == 0 ? CLOSING_WAIT_NONE
                                        : strcasecmp(text, "infinite") == 0
                                            ? CLOSING_WAIT_INFINITE
                                            : text_to_u32_or_die(text, 0, UINT16_MAX, nullptr, 0));
        break;
    }
}

void write_settings_or_die(int fd, serial_struct& s) {
    if (ioctl(fd, TIOCSSERIAL, &s) != 0)
        fatal_errno("can't set serial info");
}

// Applies the settings after the device operand.
void set_device(const char* device, char** setting, std::uint32_t options) {
    fatal_exit_code = OPEN_FAILED_STATUS;
    const int fd = open_nonblocking_with_retries(device, O_RDWR);
    if (fd < 0)
        fatal_errno("%s", device);
    fatal_exit_code = EXIT_FAILURE;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0)
        fatal_errno("can't get serial info");
    if (options & OPT_ZERO)
        s.flags = 0;
    for (; *setting; ++setting) {
        const bool invert = **setting == '^';
        const char* word = *setting + invert;
        if (const named_bits* flag = find_named(FLAGS, std::size(FLAGS), word)) {
            s.flags = invert ? s.flags & ~flag->bits : s.flags | flag->bits;
            continue;
        }
        if (invert)
            fatal_error("can't invert %s", word);
        if (const named_bits* speed = find_named(SPEEDS, std::size(SPEEDS), word)) {
            s.flags = (s.flags & ~SPEED_MASK) | speed->bits;
            continue;
        }
        if (strcasecmp(word, "autoconfig") == 0) {
            write_settings_or_die(fd, s);
            if (ioctl(fd, TIOCSERCONFIG) != 0)
                fatal_errno("can't autoconfigure port");
            continue;
        }
        std::size_t field = 0;
        while (field < std::size(VALUE_KEYWORDS) && strcasecmp(VALUE_KEYWORDS[field], word) != 0)
            ++field;
        if (field == std::size(VALUE_KEYWORDS))
            fatal_error("invalid flag: %s", word);
        if (!setting[1])
            fatal_error("%s requires an argument", word);
        set_value(s, static_cast<value_field>(field), *++setting);
    }
    write_settings_or_die(fd, s);
    close(fd);
    if (options & OPT_VERBOSE)
        show_device(device, options);
}

} // namespace

int setserial_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, SETSERIAL_OPTIONS);
    char** operands = argv + optind;
    if ((options & OPT_GET) || !operands[1]) {
        bool all_shown = true;
        for (; *operands; ++operands)
            all_shown &= show_device(*operands, options);
        return all_shown ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    set_device(operands[0], operands + 1, options);
    return EXIT_SUCCESS;
}
