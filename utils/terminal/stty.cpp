// stty: show or change the settings of a terminal.
//
// The arguments are checked whole on a scratch record before anything is
// done, so that a bad one leaves the terminal as it was; then they are applied
// in order to the terminal's settings, which are written once and read back
// to see that every change took.

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/text/visible_text.h"

KORVANE_COMMAND("stty", stty_entry, bin, drop,
                "[-a|g] [-F DEVICE] [SETTING]...\n"
                "\n"
                "Without arguments, prints baud rate, line discipline,\n"
                "and deviations from stty sane\n"
                "\n"
                "\t-F DEVICE\tOpen device instead of stdin\n"
                "\t-a\t\tPrint all current settings in human-readable form\n"
                "\t-g\t\tPrint in stty-readable form\n"
                "SETTING:\n"
                "\t[-]FLAG\tSet (clear) a flag, as -a shows them\n"
                "\tCHAR VALUE\tSet intr, quit, erase, kill, eof, eol, eol2, swtch,\n"
                "\t\t\tstart, stop, susp, rprnt, werase, lnext or flush\n"
                "\t\t\tto C, ^C, ^? or a number; ^- or undef disables\n"
                "\tmin N, time N\tCharacters and tenths of seconds for a read\n"
                "\tRATE\t\tSet input and output speed\n"
                "\tispeed RATE, ospeed RATE\n"
                "\t\t\tSet input or output speed\n"
                "\tline N\t\tSet line discipline\n"
                "\trows N, cols N\tSet window size\n"
                "\tsize, speed\tPrint window size, speed\n"
                "\t[-]evenp, [-]oddp, [-]parity, [-]pass8, [-]litout\n"
                "\t\t\tParity and character size\n"
                "\t[-]raw, [-]cooked, [-]cbreak, [-]nl, [-]tabs, [-]lcase\n"
                "\t\t\tInput and output processing\n"
                "\tek, crt, dec, [-]decctlq\n"
                "\t\t\tErase and kill characters, terminal types\n"
                "\tsane\t\tReset all settings to reasonable values\n"
                "\tTEXT\t\tRestore the settings that -g printed");

namespace {

// ---- The tables. ----------------------------------------------------------

struct stty_control_entry {
    const char* name;
    std::uint8_t sane_value;
    std::uint8_t index;
};

constexpr stty_control_entry CONTROL_CHARACTERS[] = {
    {"intr", 3, VINTR},      {"quit", 28, VQUIT},   {"erase", 127, VERASE},
    {"kill", 21, VKILL},     {"eof", 4, VEOF},      {"eol", 0, VEOL},
    {"eol2", 0, VEOL2},      {"swtch", 0, VSWTC},   {"start", 17, VSTART},
    {"stop", 19, VSTOP},     {"susp", 26, VSUSP},   {"rprnt", 18, VREPRINT},
    {"werase", 23, VWERASE}, {"lnext", 22, VLNEXT}, {"flush", 15, VDISCARD},
    {"min", 1, VMIN},        {"time", 0, VTIME},
};
// The rows before min and time, which the displays show as characters.
constexpr std::size_t SHOWN_CHARACTERS = 15;
constexpr std::size_t MIN_ROW = 15;
constexpr std::size_t TIME_ROW = 16;

enum class mode_field : std::uint8_t { COMBINATION, CONTROL, INPUT, OUTPUT, LOCAL };

enum : std::uint8_t {
    SANE_SETS = 1 << 0,
    SANE_CLEARS = 1 << 1,
    NEGATABLE = 1 << 2,
    HIDDEN = 1 << 3,
};

// The combination settings, by their order in the table.
enum combination : std::uint8_t {
    EVENP,
    PARITY,
    ODDP,
    NL,
    EK,
    SANE,
    COOKED,
    RAW,
    PASS8,
    LITOUT,
    CBREAK,
    CRT,
    DEC,
    DECCTLQ,
    TABS,
    LCASE,
    LCASE_UPPER,
};

struct stty_mode_entry {
    const char* name;
    mode_field field;
    std::uint8_t flags;
    tcflag_t mask; // cleared before bits are set
    tcflag_t bits;
};

constexpr stty_mode_entry combined(const char* name, std::uint8_t flags) {
    return {name, mode_field::COMBINATION, static_cast<std::uint8_t>(flags | HIDDEN), 0, 0};
}
constexpr stty_mode_entry plain(const char* name, mode_field field, std::uint8_t flags,
                                tcflag_t bits) {
    return {name, field, flags, bits, bits};
}
constexpr stty_mode_entry masked(const char* name, mode_field field, std::uint8_t flags,
                                 tcflag_t mask, tcflag_t bits) {
    return {name, field, flags, mask, bits};
}

constexpr mode_field C = mode_field::CONTROL;
constexpr mode_field I = mode_field::INPUT;
constexpr mode_field O = mode_field::OUTPUT;
constexpr mode_field L = mode_field::LOCAL;
constexpr std::uint8_t S = SANE_SETS;
constexpr std::uint8_t U = SANE_CLEARS;
constexpr std::uint8_t N = NEGATABLE;
constexpr std::uint8_t H = HIDDEN;

constexpr stty_mode_entry MODES[] = {
    combined("evenp", N),
    combined("parity", N),
    combined("oddp", N),
    combined("nl", N),
    combined("ek", 0),
    combined("sane", 0),
    combined("cooked", N),
    combined("raw", N),
    combined("pass8", N),
    combined("litout", N),
    combined("cbreak", N),
    combined("crt", 0),
    combined("dec", 0),
    combined("decctlq", N),
    combined("tabs", N),
    combined("lcase", N),
    combined("LCASE", N),

    plain("parenb", C, N, PARENB),
    plain("parodd", C, N, PARODD),
    plain("cmspar", C, N, CMSPAR),
    masked("cs5", C, 0, CSIZE, CS5),
    masked("cs6", C, 0, CSIZE, CS6),
    masked("cs7", C, 0, CSIZE, CS7),
    masked("cs8", C, 0, CSIZE, CS8),
    plain("hupcl", C, N, HUPCL),
    plain("hup", C, N | H, HUPCL),
    plain("cstopb", C, N, CSTOPB),
    plain("cread", C, S | N, CREAD),
    plain("clocal", C, N, CLOCAL),
    plain("crtscts", C, N, CRTSCTS),

    plain("ignbrk", I, U | N, IGNBRK),
    plain("brkint", I, S | N, BRKINT),
    plain("ignpar", I, N, IGNPAR),
    plain("parmrk", I, N, PARMRK),
    plain("inpck", I, N, INPCK),
    plain("istrip", I, N, ISTRIP),
    plain("inlcr", I, U | N, INLCR),
    plain("igncr", I, U | N, IGNCR),
    plain("icrnl", I, S | N, ICRNL),
    plain("ixon", I, N, IXON),
    plain("ixoff", I, U | N, IXOFF),
    plain("tandem", I, N | H, IXOFF),
    plain("iuclc", I, U | N, IUCLC),
    plain("ixany", I, U | N, IXANY),
    plain("imaxbel", I, S | N, IMAXBEL),
    plain("iutf8", I, U | N, IUTF8),

    plain("opost", O, S | N, OPOST),
    plain("olcuc", O, U | N, OLCUC),
    plain("ocrnl", O, U | N, OCRNL),
    plain("onlcr", O, S | N, ONLCR),
    plain("onocr", O, U | N, ONOCR),
    plain("onlret", O, U | N, ONLRET),
    plain("ofill", O, U | N, OFILL),
    plain("ofdel", O, U | N, OFDEL),
    masked("nl1", O, U, NLDLY, NL1),
    masked("nl0", O, S, NLDLY, NL0),
    masked("cr3", O, U, CRDLY, CR3),
    masked("cr2", O, U, CRDLY, CR2),
    masked("cr1", O, U, CRDLY, CR1),
    masked("cr0", O, S, CRDLY, CR0),
    masked("tab3", O, U, TABDLY, TAB3),
    masked("tab2", O, U, TABDLY, TAB2),
    masked("tab1", O, U, TABDLY, TAB1),
    masked("tab0", O, S, TABDLY, TAB0),
    masked("bs1", O, U, BSDLY, BS1),
    masked("bs0", O, S, BSDLY, BS0),
    masked("vt1", O, U, VTDLY, VT1),
    masked("vt0", O, S, VTDLY, VT0),
    masked("ff1", O, U, FFDLY, FF1),
    masked("ff0", O, S, FFDLY, FF0),

    plain("isig", L, S | N, ISIG),
    plain("icanon", L, S | N, ICANON),
    plain("iexten", L, S | N, IEXTEN),
    plain("echo", L, S | N, ECHO),
    plain("echoe", L, S | N, ECHOE),
    plain("crterase", L, N | H, ECHOE),
    plain("echok", L, S | N, ECHOK),
    plain("echonl", L, U | N, ECHONL),
    plain("noflsh", L, U | N, NOFLSH),
    plain("xcase", L, U | N, XCASE),
    plain("tostop", L, U | N, TOSTOP),
    plain("echoprt", L, U | N, ECHOPRT),
    plain("prterase", L, N | H, ECHOPRT),
    plain("echoctl", L, S | N, ECHOCTL),
    plain("ctlecho", L, N | H, ECHOCTL),
    plain("echoke", L, S | N, ECHOKE),
    plain("crtkill", L, N | H, ECHOKE),
    plain("flusho", L, U | N, FLUSHO),
};
static_assert(sizeof MODES / sizeof MODES[0] == 88);

enum class parameter : std::uint8_t { LINE, ROWS, COLS, COLUMNS, SIZE, SPEED, ISPEED, OSPEED };

constexpr const char* PARAMETERS[] = {"line", "rows",  "cols",   "columns",
                                      "size", "speed", "ispeed", "ospeed"};

bool takes_argument(parameter which) {
    return which != parameter::SIZE && which != parameter::SPEED;
}

// b, k and B after the numbers of line, rows, columns, min and time.
constexpr number_suffix STTY_SUFFIXES[] = {{"b", 512}, {"k", 1024}, {"B", 1024}, {"", 0}};
constexpr std::uint32_t LARGEST_DIMENSION = 2147483647;
constexpr std::uint32_t LARGEST_CHARACTER = 255;
constexpr unsigned DEFAULT_WIDTH = 80;
constexpr std::size_t ITEM_SIZE = 128;
constexpr char DELETE = 127;
constexpr char CONTROL_MASK = 0x1F;

template <typename Row>
int find_by_name(const Row* rows, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(rows[i].name, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int find_mode(const char* name) {
    return find_by_name(MODES, std::size(MODES), name);
}

int find_control(const char* name) {
    return find_by_name(CONTROL_CHARACTERS, std::size(CONTROL_CHARACTERS), name);
}

int find_parameter(const char* name) {
    for (std::size_t i = 0; i < std::size(PARAMETERS); ++i) {
        if (std::strcmp(PARAMETERS[i], name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// ---- The state of one run. ------------------------------------------------

struct stty_state {
    const char* device_name = "standard input";
    const char* device_path = nullptr;
    bool show_all = false;
    bool show_recoverable = false;
    bool settings_given = false;
    std::vector<const char*> settings;
    unsigned column = 0;
    unsigned width = DEFAULT_WIDTH;
};

[[noreturn]] void invalid_argument(const char* text) {
    fatal_error("invalid argument '%s'", text);
}

tcflag_t& flag_word(termios& mode, mode_field field) {
    switch (field) {
    case mode_field::CONTROL: return mode.c_cflag;
    case mode_field::INPUT: return mode.c_iflag;
    case mode_field::OUTPUT: return mode.c_oflag;
    case mode_field::LOCAL:
    case mode_field::COMBINATION: break;
    }
    return mode.c_lflag;
}

// ---- Wrapped printing. ----------------------------------------------------

void wrapped_print(stty_state& state, const char* format, ...) KORVANE_PRINTF(2, 3);

void wrapped_print(stty_state& state, const char* format, ...) {
    char item[ITEM_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(item, sizeof item, format, args);
    va_end(args);
    const std::size_t length = std::strlen(item);
    if (state.column > 0 && item[0] != '\n') {
        if (state.column + length + 1 < state.width) {
            std::putchar(' ');
            ++state.column;
        } else {
            std::putchar('\n');
            state.column = 0;
        }
    }
    std::fputs(item, stdout);
    state.column += static_cast<unsigned>(length);
    if (length > 0 && item[length - 1] == '\n')
        state.column = 0;
}

void end_line(stty_state& state) {
    if (state.column > 0)
        wrapped_print(state, "\n");
}

// ---- Reading values. ------------------------------------------------------

std::uint8_t control_value(const stty_control_entry& row, const char* text) {
    const std::size_t index = static_cast<std::size_t>(&row - CONTROL_CHARACTERS);
    if (index == MIN_ROW || index == TIME_ROW)
        return static_cast<std::uint8_t>(
            text_to_u32_or_die(text, 0, LARGEST_CHARACTER, STTY_SUFFIXES));
    if (text[0] == '\0' || std::strcmp(text, "^-") == 0 || std::strcmp(text, "undef") == 0)
        return _POSIX_VDISABLE;
    if (text[1] == '\0')
        return static_cast<std::uint8_t>(text[0]);
    if (text[0] == '^' && text[2] == '\0')
        return static_cast<std::uint8_t>(text[1] == '?' ? DELETE : text[1] & CONTROL_MASK);
    return static_cast<std::uint8_t>(text_to_u32_or_die(text, 0, LARGEST_CHARACTER, STTY_SUFFIXES));
}

std::uint32_t dimension_value(const char* text) {
    return text_to_u32_or_die(text, 1, LARGEST_DIMENSION, STTY_SUFFIXES);
}

// The speed code of a decimal rate that the speed table names; else the
// text is an invalid argument.
speed_t speed_value(const char* text) {
    const long code = speed_code_of_baud(text_to_u32_or_die(text));
    if (code < 0)
        invalid_argument(text);
    return static_cast<speed_t>(code);
}

// Reads the -g form: four flag words and every control character in
// hexadecimal, separated by colons, and nothing after them.
bool recover_settings(const char* text, termios& mode) {
    termios result = mode;
    tcflag_t* const result_words[] = {&result.c_iflag, &result.c_oflag, &result.c_cflag,
                                      &result.c_lflag};
    const char* cursor = text;
    constexpr int HEX = 16;
    auto next_number = [&](unsigned long& value, bool first) {
        if (!first) {
            if (*cursor != ':')
                return false;
            ++cursor;
        }
        if (!std::isxdigit(static_cast<unsigned char>(*cursor)))
            return false;
        char* end;
        errno = 0;
        value = std::strtoul(cursor, &end, HEX);
        cursor = end;
        return errno == 0;
    };
    unsigned long value;
    for (std::size_t i = 0; i < std::size(result_words); ++i) {
        if (!next_number(value, i == 0) || value > UINT32_MAX)
            return false;
        *result_words[i] = static_cast<tcflag_t>(value);
    }
    for (cc_t& character : result.c_cc) {
        if (!next_number(value, false) || value > LARGEST_CHARACTER)
            return false;
        character = static_cast<cc_t>(value);
    }
    if (*cursor != '\0')
        return false;
    mode = result;
    return true;
}

// ---- Applying settings. ---------------------------------------------------

void set_bits(tcflag_t& word, tcflag_t bits, bool on) {
    if (on)
        word |= bits;
    else
        word &= ~bits;
}

void set_character_size(termios& mode, tcflag_t size) {
    mode.c_cflag = (mode.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
}

void apply_sane(termios& mode) {
    for (const stty_control_entry& row : CONTROL_CHARACTERS)
        mode.c_cc[row.index] = row.sane_value;
    for (const stty_mode_entry& row : MODES) {
        if (row.field == mode_field::COMBINATION)
            continue;
        tcflag_t& word = flag_word(mode, row.field);
        if (row.flags & SANE_SETS)
            word = (word & ~row.mask) | row.bits;
        else if (row.flags & SANE_CLEARS)
            word &= ~row.mask;
    }
}

void apply_cooked(termios& mode) {
    set_bits(mode.c_lflag, ISIG | ICANON, true);
    set_bits(mode.c_iflag, BRKINT | IGNPAR | ISTRIP | ICRNL | IXON, true);
    set_bits(mode.c_oflag, OPOST, true);
}

void apply_raw(termios& mode) {
    mode.c_iflag = 0;
    set_bits(mode.c_oflag, OPOST, false);
    set_bits(mode.c_lflag, ISIG | ICANON | XCASE, false);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
}

void apply_pass8(termios& mode, bool negated) {
    if (negated) {
        set_bits(mode.c_cflag, PARENB, true);
        set_character_size(mode, CS7);
        set_bits(mode.c_iflag, ISTRIP, true);
    } else {
        set_bits(mode.c_cflag, PARENB, false);
        set_character_size(mode, CS8);
        set_bits(mode.c_iflag, ISTRIP, false);
    }
}

void apply_crt(termios& mode) {
    set_bits(mode.c_lflag, ECHOE | ECHOCTL | ECHOKE, true);
}

void apply_combination(termios& mode, combination which, bool negated) {
    switch (which) {
    case EVENP:
    case PARITY:
    case ODDP:
        if (negated) {
            set_bits(mode.c_cflag, PARENB, false);
            set_character_size(mode, CS8);
        } else {
            set_bits(mode.c_cflag, PARENB, true);
            set_bits(mode.c_cflag, PARODD, which == ODDP);
            set_character_size(mode, CS7);
        }
        break;
    case NL:
        if (negated) {
            set_bits(mode.c_iflag, INLCR | IGNCR, false);
            set_bits(mode.c_iflag, ICRNL, true);
            set_bits(mode.c_oflag, OCRNL | ONLRET, false);
            set_bits(mode.c_oflag, ONLCR, true);
        } else {
            set_bits(mode.c_iflag, ICRNL, false);
            set_bits(mode.c_oflag, ONLCR, false);
        }
        break;
    case EK:
        mode.c_cc[VERASE] = DELETE;
        mode.c_cc[VKILL] = CONTROL_CHARACTERS[3].sane_value;
        break;
    case SANE: apply_sane(mode); break;
    case COOKED: negated ? apply_raw(mode) : apply_cooked(mode); break;
    case RAW: negated ? apply_cooked(mode) : apply_raw(mode); break;
    case PASS8: apply_pass8(mode, negated); break;
    case LITOUT:
        apply_pass8(mode, negated);
        set_bits(mode.c_oflag, OPOST, negated);
        break;
    case CBREAK: set_bits(mode.c_lflag, ICANON, negated); break;
    case CRT: apply_crt(mode); break;
    case DEC:
        apply_crt(mode);
        set_bits(mode.c_iflag, IXANY, false);
        mode.c_cc[VINTR] = CONTROL_CHARACTERS[0].sane_value;
        mode.c_cc[VERASE] = DELETE;
        mode.c_cc[VKILL] = CONTROL_CHARACTERS[3].sane_value;
        break;
    case DECCTLQ: set_bits(mode.c_iflag, IXANY, negated); break;
    case TABS: mode.c_oflag = (mode.c_oflag & ~TABDLY) | (negated ? TAB3 : TAB0); break;
    case LCASE:
    case LCASE_UPPER:
        set_bits(mode.c_lflag, XCASE, !negated);
        set_bits(mode.c_iflag, IUCLC, !negated);
        set_bits(mode.c_oflag, OLCUC, !negated);
        break;
    }
}

void apply_mode(termios& mode, const stty_mode_entry& row, bool negated) {
    if (row.field == mode_field::COMBINATION) {
        apply_combination(mode, static_cast<combination>(&row - MODES), negated);
        return;
    }
    tcflag_t& word = flag_word(mode, row.field);
    word &= ~row.mask;
    if (!negated)
        word |= row.bits;
}

// ---- The window size. -----------------------------------------------------

// The size of the terminal, 0 by 0 for a device without one; false after
// reporting another failure.
bool read_window_size(const stty_state& state, winsize& size) {
    size = {};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0)
        return true;
    if (errno == EINVAL) {
        size = {};
        return true;
    }
    report_errno_text(state.device_name);
    return false;
}

void set_window_size(const stty_state& state, parameter which, std::uint32_t value) {
    winsize size;
    if (!read_window_size(state, size))
        return;
    if (which == parameter::ROWS)
        size.ws_row = static_cast<unsigned short>(value);
    else
        size.ws_col = static_cast<unsigned short>(value);
    if (ioctl(STDIN_FILENO, TIOCSWINSZ, &size) != 0)
        report_errno_text(state.device_name);
}

void print_window_size(const stty_state& state) {
    winsize size{};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) {
        if (errno == EINVAL)
            report_error("%s: no size information for this device", state.device_name);
        else
            report_errno_text(state.device_name);
        return;
    }
    std::printf("%u %u\n", size.ws_row, size.ws_col);
}

// ---- Displays. ------------------------------------------------------------

unsigned long input_rate(const termios& mode) {
    return baud_of_speed_code(cfgetispeed(&mode));
}

unsigned long output_rate(const termios& mode) {
    return baud_of_speed_code(cfgetospeed(&mode));
}

void print_speeds(const termios& mode) {
    const unsigned long in = input_rate(mode), out = output_rate(mode);
    if (in == 0 || in == out)
        std::printf("%lu\n", out);
    else
        std::printf("%lu %lu\n", in, out);
}

bool row_is_set(const termios& mode, const stty_mode_entry& row) {
    termios copy = mode;
    return (flag_word(copy, row.field) & row.mask) == row.bits;
}

void print_settings(stty_state& state, const termios& mode, bool all) {
    const unsigned long in = input_rate(mode), out = output_rate(mode);
    if (in == 0 || in == out)
        wrapped_print(state, "speed %lu baud;", out);
    else
        wrapped_print(state, "ispeed %lu baud; ospeed %lu baud;", in, out);
    if (all) {
        winsize size{};
        if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0)
            wrapped_print(state, "rows %u; columns %u;", size.ws_row, size.ws_col);
    }
    wrapped_print(state, "line = %u;\n", mode.c_line);

    for (std::size_t i = 0; i < SHOWN_CHARACTERS; ++i) {
        const stty_control_entry& row = CONTROL_CHARACTERS[i];
        const unsigned char value = mode.c_cc[row.index];
        char visible[VISIBLE_CHAR_TEXT_SIZE];
        wrapped_print(state, "%s = %s;", row.name,
                      value == _POSIX_VDISABLE ? "<undef>" : visible_char_text(value, visible, 0));
    }
    wrapped_print(state, "min = %u; time = %u;", mode.c_cc[VMIN], mode.c_cc[VTIME]);
    end_line(state);

    mode_field previous = mode_field::COMBINATION;
    for (const stty_mode_entry& row : MODES) {
        if (row.flags & HIDDEN)
            continue;
        if (row.field != previous) {
            end_line(state);
            previous = row.field;
        }
        const bool set = row_is_set(mode, row);
        if (all) {
            if (set)
                wrapped_print(state, "%s", row.name);
            else if (row.flags & NEGATABLE)
                wrapped_print(state, "-%s", row.name);
        } else if (set && (row.flags & SANE_CLEARS)) {
            wrapped_print(state, "%s", row.name);
        } else if (!set && (row.flags & SANE_SETS) && (row.flags & NEGATABLE)) {
            wrapped_print(state, "-%s", row.name);
        }
    }
    end_line(state);
}

void print_recoverable(const termios& mode) {
    std::printf("%lx:%lx:%lx:%lx", static_cast<unsigned long>(mode.c_iflag),
                static_cast<unsigned long>(mode.c_oflag), static_cast<unsigned long>(mode.c_cflag),
                static_cast<unsigned long>(mode.c_lflag));
    for (const cc_t character : mode.c_cc)
        std::printf(":%x", character);
    std::putchar('\n');
}

// ---- The two passes. ------------------------------------------------------

void take_device(stty_state& state, const char* path) {
    if (state.device_path)
        fatal_error_text("only one device may be specified");
    state.device_path = path;
    state.device_name = path;
}

// An argument that starts with "-": a negated mode, or the letters a, g and
// F (whose device is the rest of the word or the next one). Returns the last
// argument used.
char** check_dash_argument(stty_state& state, char** arg) {
    const char* text = *arg;
    const int mode = find_mode(text + 1);
    if (mode >= 0) {
        if (!(MODES[mode].flags & NEGATABLE))
            invalid_argument(text);
        state.settings.push_back(text);
        state.settings_given = true;
        return arg;
    }
    for (const char* letter = text + 1; *letter; ++letter) {
        if (*letter == 'a') {
            state.show_all = true;
        } else if (*letter == 'g') {
            state.show_recoverable = true;
        } else if (*letter == 'F') {
            const char* path = letter + 1;
            if (*path == '\0') {
                path = arg[1];
                if (!path)
                    fatal_error("%s requires an argument", "-F");
                ++arg;
            }
            take_device(state, path);
            break;
        } else {
            invalid_argument(text);
        }
    }
    return arg;
}

// A setting, with the value that a control character or parameter takes;
// returns the last argument used.
char** check_setting(stty_state& state, char** arg, termios& scratch) {
    const char* text = *arg;
    state.settings.push_back(text);
    state.settings_given = true;
    if (find_mode(text) >= 0)
        return arg;
    if (const int control = find_control(text); control >= 0) {
        if (!arg[1])
            fatal_error("%s requires an argument", text);
        control_value(CONTROL_CHARACTERS[control], *++arg);
        state.settings.push_back(*arg);
        return arg;
    }
    if (const int index = find_parameter(text); index >= 0) {
        const parameter which = static_cast<parameter>(index);
        if (!takes_argument(which))
            return arg;
        if (!arg[1])
            fatal_error("%s requires an argument", text);
        ++arg;
        if (which == parameter::ISPEED || which == parameter::OSPEED)
            speed_value(*arg);
        else
            dimension_value(*arg);
        state.settings.push_back(*arg);
        return arg;
    }
    if (!recover_settings(text, scratch))
        speed_value(text);
    return arg;
}

// Checks every argument, collects the settings and takes the options.
void check_arguments(stty_state& state, char** argv) {
    termios scratch{};
    for (char** arg = argv + 1; *arg; ++arg)
        arg =
            (*arg)[0] == '-' ? check_dash_argument(state, arg) : check_setting(state, arg, scratch);
    if (state.show_all && state.show_recoverable)
        fatal_error_text("-a and -g are mutually exclusive");
    if ((state.show_all || state.show_recoverable) && state.settings_given)
        fatal_error_text("modes may not be set when -a or -g is used");
}

// Applies the settings in order; true when the terminal's record changed.
bool apply_settings(stty_state& state, termios& mode) {
    bool changed = false;
    for (std::size_t i = 0; i < state.settings.size(); ++i) {
        const char* text = state.settings[i];
        if (text[0] == '-') {
            apply_mode(mode, MODES[find_mode(text + 1)], true);
            changed = true;
            continue;
        }
        if (const int index = find_mode(text); index >= 0) {
            apply_mode(mode, MODES[index], false);
            changed = true;
            continue;
        }
        if (const int control = find_control(text); control >= 0) {
            const stty_control_entry& row = CONTROL_CHARACTERS[control];
            mode.c_cc[row.index] = control_value(row, state.settings[++i]);
            changed = true;
            continue;
        }
        if (const int index = find_parameter(text); index >= 0) {
            const parameter which = static_cast<parameter>(index);
            const char* value = takes_argument(which) ? state.settings[++i] : nullptr;
            switch (which) {
            case parameter::LINE:
                mode.c_line = static_cast<cc_t>(dimension_value(value));
                changed = true;
                break;
            case parameter::ROWS: set_window_size(state, which, dimension_value(value)); break;
            case parameter::COLS:
            case parameter::COLUMNS:
                set_window_size(state, parameter::COLS, dimension_value(value));
                break;
            case parameter::SIZE: print_window_size(state); break;
            case parameter::SPEED: print_speeds(mode); break;
            case parameter::ISPEED:
                cfsetispeed(&mode, speed_value(value));
                changed = true;
                break;
            case parameter::OSPEED:
                cfsetospeed(&mode, speed_value(value));
                changed = true;
                break;
            }
            continue;
        }
        if (!recover_settings(text, mode))
            cfsetspeed(&mode, speed_value(text));
        changed = true;
    }
    return changed;
}

// The bit, if any, by which the C library marks an input speed of 0 ("as the
// output speed") in the input flags; the kernel never returns it.
tcflag_t input_speed_zero_mark() {
    termios probe{};
    cfsetispeed(&probe, B0);
    return probe.c_iflag;
}

// The input speed, where 0 stands for the output speed.
speed_t effective_input_speed(const termios& mode) {
    const speed_t input = cfgetispeed(&mode);
    return input == B0 ? cfgetospeed(&mode) : input;
}

// Compares what was asked with what the terminal took, field by field.
bool same_settings(const termios& wanted, const termios& got) {
    const tcflag_t mark = input_speed_zero_mark();
    return (wanted.c_iflag & ~mark) == (got.c_iflag & ~mark) && wanted.c_oflag == got.c_oflag &&
           wanted.c_cflag == got.c_cflag && wanted.c_lflag == got.c_lflag &&
           wanted.c_line == got.c_line &&
           std::memcmp(wanted.c_cc, got.c_cc, sizeof wanted.c_cc) == 0 &&
           effective_input_speed(wanted) == effective_input_speed(got) &&
           cfgetospeed(&wanted) == cfgetospeed(&got);
}

} // namespace

int stty_entry(int, char** argv) {
    stty_state state;
    check_arguments(state, argv);

    if (state.device_path) {
        unique_fd device = open_path_nonblocking_or_die(state.device_path);
        relocate_fd(device.release(), STDIN_FILENO);
        clear_nonblocking(STDIN_FILENO);
    }
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        fatal_errno_text(state.device_name);

    if (!state.settings_given) {
        state.width = terminal_width_of(STDOUT_FILENO);
        if (state.show_recoverable)
            print_recoverable(mode);
        else
            print_settings(state, mode, state.show_all);
        return EXIT_SUCCESS;
    }

    if (apply_settings(state, mode)) {
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) != 0)
            fatal_errno_text(state.device_name);
        termios written{};
        if (tcgetattr(STDIN_FILENO, &written) != 0 || !same_settings(mode, written))
            fatal_error("%s: cannot perform all requested operations", state.device_name);
    }
    return EXIT_SUCCESS;
}
