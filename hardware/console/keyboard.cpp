// The keyboard tools: kbd_mode reports or sets the keyboard mode,
// setkeycodes maps scan codes to key codes, and showkey shows what keys
// send.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("kbd_mode", kbd_mode_entry, bin, drop,
                "[-a|k|s|u] [-C TTY]\n"
                "\n"
                "Report or set VT console keyboard mode\n"
                "\t-a\tDefault (ASCII)\n"
                "\t-k\tMedium-raw (keycode)\n"
                "\t-s\tRaw (scancode)\n"
                "\t-u\tUnicode (utf-8)\n"
                "\t-C TTY\tAffect TTY");

KORVANE_COMMAND("setkeycodes", setkeycodes_entry, usr_bin, drop,
                "{ SCANCODE KEYCODE }...\n"
                "\n"
                "Modify kernel's scancode-to-keycode map,\n"
                "allowing unusual keyboards to generate usable keycodes.\n"
                "\n"
                "SCANCODE is either xx or e0xx (hexadecimal), KEYCODE is decimal.");

KORVANE_COMMAND("showkey", showkey_entry, usr_bin, drop,
                "[-a | -k | -s]\n"
                "\n"
                "Show keys pressed\n"
                "\t-a\tDisplay decimal/octal/hex values of the keys\n"
                "\t-k\tDisplay interpreted keycodes (default)\n"
                "\t-s\tDisplay raw scan-codes");

namespace {

// The kernel's keyboard modes, in the order of its numbering.
constexpr const char* MODE_NAMES[] = {"raw (scancode)", "default (ASCII)", "mediumraw (keycode)",
                                      "Unicode (UTF-8)", "off"};
constexpr const char* SHOWKEY_MODE_NAMES[] = {"RAW", "XLATE", "MEDIUMRAW", "UNICODE"};

template <std::size_t N>
const char* mode_name(const char* const (&names)[N], int mode, const char* unknown) {
    return mode >= 0 && static_cast<std::size_t>(mode) < N ? names[mode] : unknown;
}

void* ioctl_number(unsigned long value) {
    return reinterpret_cast<void*>(value);
}

// Scan codes with the 0xE0 prefix are the second half of the table.
constexpr std::uint32_t LAST_SCAN_CODE = 0xe07f;
constexpr std::uint32_t LAST_PLAIN_SCAN_CODE = 0xdfff;
constexpr std::uint32_t EXTENDED_SCAN_CODE_OFFSET = 0xdf80;

// What a showkey signal handler records.
volatile sig_atomic_t showkey_signal = 0;

void note_showkey_signal(int number) {
    showkey_signal = number;
}

void catch_terminating_signals() {
    static constexpr int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2,
                                      SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM};
    struct sigaction action {};
    action.sa_handler = note_showkey_signal;
    for (const int number : signals)
        sigaction(number, &action, nullptr);
}

void apply_stdin_settings(const termios& settings) {
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings) != 0)
        report_errno_text("can't tcsetattr for stdin");
}

// A keyboard mode request whose failure ends the program puts the terminal
// settings back first, so that it is not left raw.
void keyboard_mode_or_die(unsigned long request, void* argument, const char* name,
                          const termios& saved) {
    if (ioctl(STDIN_FILENO, request, argument) == 0)
        return;
    const int error = errno;
    apply_stdin_settings(saved);
    errno = error;
    fatal_errno_text(name);
}

constexpr const char* PRESS_ANY_KEYS = "Press any keys, program terminates %s:\r\n\n";

int show_bytes() {
    std::printf(PRESS_ANY_KEYS, "on EOF (ctrl-D)");
    std::fflush(stdout);
    constexpr unsigned char END_OF_INPUT = 4;
    unsigned char byte;
    while (read_retry(STDIN_FILENO, &byte, 1) == 1 && byte != END_OF_INPUT) {
        std::printf("%3u 0%03o 0x%02x\r\n", byte, byte, byte);
        std::fflush(stdout);
    }
    return EXIT_SUCCESS;
}

// Prints the key codes in the bytes of one read: the low 7 bits, or, after
// a 0, a 14-bit code in the next two bytes.
void print_key_codes(const unsigned char* bytes, ssize_t count) {
    for (ssize_t i = 0; i < count; ++i) {
        unsigned code = bytes[i] & 0x7f;
        const char* kind = bytes[i] & 0x80 ? "release" : "press";
        if (code == 0 && i + 2 < count && (bytes[i + 1] & 0x80) && (bytes[i + 2] & 0x80)) {
            code = (bytes[i + 1] & 0x7fu) << 7 | (bytes[i + 2] & 0x7fu);
            i += 2;
        }
        std::printf("keycode %3u %s", code, kind);
    }
}

void show_events(bool scan_codes) {
    constexpr unsigned IDLE_SECONDS = 10;
    constexpr std::size_t EVENT_BYTES = 18;
    std::printf(PRESS_ANY_KEYS, "10s after last keypress");
    std::fflush(stdout);
    catch_terminating_signals();
    while (!showkey_signal) {
        alarm(IDLE_SECONDS);
        unsigned char bytes[EVENT_BYTES];
        const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
        if (count <= 0)
            continue;
        if (scan_codes) {
            for (ssize_t i = 0; i < count; ++i)
                std::printf("0x%02x ", bytes[i]);
        } else {
            print_key_codes(bytes, count);
        }
        std::printf("\r\n");
        std::fflush(stdout);
    }
}

} // namespace

int kbd_mode_entry(int, char** argv) {
    constexpr const char* OPTIONS = "sakuC:";
    enum : std::uint32_t {
        OPT_RAW = option_bit(OPTIONS, 's'),
        OPT_ASCII = option_bit(OPTIONS, 'a'),
        OPT_KEYCODE = option_bit(OPTIONS, 'k'),
        OPT_UNICODE = option_bit(OPTIONS, 'u'),
        OPT_DEVICE = option_bit(OPTIONS, 'C'),
    };
    static_assert(OPT_RAW == 1 && OPT_ASCII == 2 && OPT_KEYCODE == 4, "modes come from the bits");
    const char* device = nullptr;
    const std::uint32_t bits = parse_options(argv, OPTIONS, &device);
    unique_fd named;
    if (bits & OPT_DEVICE)
        named = open_path_nonblocking_or_die(device);
    const int fd = named ? named.get() : open_console_or_die();
    const std::uint32_t modes = bits & (OPT_RAW | OPT_ASCII | OPT_KEYCODE | OPT_UNICODE);
    if (!modes) {
        int mode = 0;
        ioctl_or_die_named(fd, KDGKBMODE, &mode, "KDGKBMODE");
        std::printf("The keyboard is in %s mode\n", mode_name(MODE_NAMES, mode, "unknown"));
        return EXIT_SUCCESS;
    }
    const unsigned long mode = modes & OPT_UNICODE ? K_UNICODE : (modes & 7) >> 1;
    ioctl_or_die_named(fd, KDSKBMODE, ioctl_number(mode), "KDSKBMODE");
    return EXIT_SUCCESS;
}

int setkeycodes_entry(int argc, char** argv) {
    parse_options(argv, "");
    const int operands = argc - optind;
    if (operands == 0 || operands % 2 != 0)
        show_usage_and_exit();
    const int console = open_console_or_die();
    for (int i = optind; i < argc; i += 2) {
        const std::uint32_t given = text_to_u32_or_die(argv[i], 0, LAST_SCAN_CODE, nullptr, 16);
        const std::uint32_t key = text_to_u32_or_die(argv[i + 1], 0, 255);
        const std::uint32_t scan =
            given > LAST_PLAIN_SCAN_CODE ? given - EXTENDED_SCAN_CODE_OFFSET : given;
        kbkeycode request{scan, key};
        if (ioctl(console, KDSETKEYCODE, &request) != 0)
            fatal_errno("can't set SCANCODE %x to KEYCODE %u", given, key);
    }
    return EXIT_SUCCESS;
}

int showkey_entry(int, char** argv) {
    constexpr const char* OPTIONS = "aks";
    enum : std::uint32_t {
        OPT_BYTES = option_bit(OPTIONS, 'a'),
        OPT_KEYCODES = option_bit(OPTIONS, 'k'),
        OPT_SCANCODES = option_bit(OPTIONS, 's'),
    };
    const std::uint32_t bits = parse_options(argv, OPTIONS);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    cfmakeraw(&raw);
    apply_stdin_settings(raw);
    if (bits & OPT_BYTES) {
        show_bytes();
        apply_stdin_settings(saved);
        return EXIT_SUCCESS;
    }
    int mode = 0;
    keyboard_mode_or_die(KDGKBMODE, &mode, "KDGKBMODE", saved);
    std::printf("Keyboard mode was %s.\r\n\n", mode_name(SHOWKEY_MODE_NAMES, mode, "UNKNOWN"));
    const unsigned long wanted = bits & OPT_KEYCODES ? K_MEDIUMRAW : K_RAW;
    keyboard_mode_or_die(KDSKBMODE, ioctl_number(wanted), "KDSKBMODE", saved);
    show_events(bits & OPT_SCANCODES);
    keyboard_mode_or_die(KDSKBMODE, ioctl_number(static_cast<unsigned long>(mode)), "KDSKBMODE",
                         saved);
    apply_stdin_settings(saved);
    return EXIT_SUCCESS;
}
