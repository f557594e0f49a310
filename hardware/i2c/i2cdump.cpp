// i2cdump: show the registers of a chip on an I2C bus.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "core/command.h"
#include "hardware/i2c/i2c_bus.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Reads a chip's registers and prints them as a table of words, or of bytes with their characters
// beside them. The mode and the range are parsed into one state, which the readers and printers
// share. The adapter check, slave address, PEC setting and question come before the first
// transfer. Block modes fill a buffer up front and print from it; the other modes read from the
// chip while the table is being drawn, so a failed read marks its cell and the dump goes on.
KORVANE_COMMAND("i2cdump", i2cdump_entry, usr_sbin, drop,
                "[-fy] [-r FIRST-LAST] BUS ADDRESS [MODE]\n"
                "\n"
                "Examine I2C registers; the ADDRESS is hexadecimal\n"
                "\n"
                "\t-f\tForce access to the address even when a driver holds it\n"
                "\t-y\tDisable interactive mode (no confirmation)\n"
                "\t-r\tLimit the dump to this range of registers\n"
                "MODE is b (byte, the default), w (word), W (word shown as bytes), s (SMBus\n"
                "block), i (I2C block) or c (consecutive bytes); append p for PEC");

namespace {

constexpr const char* I2CDUMP_OPTIONS = "^fyr:\0-2:?3";
enum : std::uint32_t {
    OPT_FORCE = option_bit(I2CDUMP_OPTIONS, 'f'),
    OPT_YES = option_bit(I2CDUMP_OPTIONS, 'y'),
    OPT_RANGE = option_bit(I2CDUMP_OPTIONS, 'r'),
};
constexpr int REGISTERS = 256;
constexpr int LAST_REGISTER = 255;
constexpr int BYTE_ROW = 16;
constexpr int WORD_ROW = 8;
// The pseudo-mode of "W": word reads shown as bytes.
constexpr int MODE_WORD_AS_BYTES = -2;

// Ties a mode letter to a kernel transfer size or to the pseudo-mode.
struct dump_mode {
    char letter;
    int mode;
};
constexpr dump_mode DUMP_MODES[] = {
    {'b', I2C_MODE_BYTE_DATA},  {'w', I2C_MODE_WORD_DATA},      {'W', MODE_WORD_AS_BYTES},
    {'s', I2C_MODE_BLOCK_DATA}, {'i', I2C_MODE_I2C_BLOCK_DATA}, {'c', I2C_MODE_BYTE},
};

// The defaults describe a dump without a mode or range operand: single bytes, no PEC, registers 0
// to 255.
struct dump_state {
    // Borrowed from the unique_fd in i2cdump_entry, which must outlive this state; nothing here
    // closes it.
    int fd = -1;
    int mode = I2C_MODE_BYTE_DATA;
    bool pec = false;
    int first = 0;
    // Both ends of the range are inclusive.
    int last = LAST_REGISTER;
    // Block modes: what was read, and how much.
    std::uint8_t block[REGISTERS] = {};
    int block_length = 0;
};

// Must run before parse_range, which tests the range against the mode set here.
void parse_mode(const char* text, dump_state& state) {
    const char letter = parse_i2c_mode_letter(text, state.pec);
    for (const dump_mode& entry : DUMP_MODES) {
        if (letter == entry.letter) {
            state.mode = entry.mode;
            if (state.pec && (entry.letter == 'W' || entry.letter == 'i'))
                fatal_error("pec not supported for -W and -i");
            return;
        }
    }
    report_error("invalid mode");
    show_usage_and_exit();
}

// Splits "FIRST-LAST" at the dash. For "0x10-0x1f", strtoul stops at the dash with 16 and the rest
// gives 31. Either bound may be decimal, octal or hexadecimal.
void parse_range(const char* text, dump_state& state) {
    char* end = nullptr;
    // strtoul reports overflow through errno, so it must be cleared for the test below to mean
    // anything.
    errno = 0;
    const unsigned long first = std::strtoul(text, &end, 0);
    if (end == text || *end != '-' || errno || first > LAST_REGISTER)
        fatal_error("invalid range");
    state.first = static_cast<int>(first);
    state.last = static_cast<int>(parse_i2c_number(end + 1, LAST_REGISTER));
    if (state.last < state.first)
        fatal_error("invalid range");
    // Block modes take no range. For words shown as bytes, the range must cover whole pairs, since
    // an odd cell shows the high byte of the word read for the even cell before it: 0x10-0x1f
    // passes, 0x11-0x1f does not.
    const bool fits =
        state.mode == I2C_MODE_BYTE_DATA || state.mode == I2C_MODE_BYTE ||
        state.mode == I2C_MODE_WORD_DATA ||
        (state.mode == MODE_WORD_AS_BYTES && state.first % 2 == 0 && state.last % 2 == 1);
    if (!fits)
        fatal_error("range not compatible with selected mode");
}

// Fills the buffer before any output. An SMBus block is a single request whose length the chip
// chooses; I2C blocks are requested until all 256 registers are held.
void read_blocks(dump_state& state) {
    i2c_smbus_data data{};
    if (state.mode == I2C_MODE_BLOCK_DATA) {
        const int result = smbus_access(state.fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BLOCK_DATA, &data);
        // Prints the negative errno for a failed request and 0 for an empty answer.
        if (result < 0 || data.block[0] == 0)
            fatal_error("block read failed: %d", result < 0 ? -errno : 0);
        // The first byte of the answer is its length and the data follow it. The length is capped
        // at 32 to stay within the transfer buffer.
        state.block_length =
            data.block[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : data.block[0];
        std::memcpy(state.block, data.block + 1, static_cast<std::size_t>(state.block_length));
        return;
    }
    // The bytes held so far are also the next start register, so full answers take eight requests
    // at 0, 32 and on to 224. A short answer of 20 makes the next request start at 20.
    while (state.block_length < REGISTERS) {
        data = {};
        // For this transfer the first byte is also an input, the number of bytes wanted, so it
        // must be set again on each pass.
        data.block[0] = I2C_SMBUS_BLOCK_MAX;
        const int result =
            smbus_access(state.fd, I2C_SMBUS_READ, static_cast<std::uint8_t>(state.block_length),
                         I2C_SMBUS_I2C_BLOCK_DATA, &data);
        // An empty answer has to be fatal, or the loop would repeat the same request without end.
        if (result < 0 || data.block[0] == 0)
            fatal_error("block read failed: %d", result < 0 ? -errno : 0);
        int length = data.block[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : data.block[0];
        // Keeps the copy inside the buffer after short answers: 20 bytes and seven times 32 make
        // 244, so just 12 of the next 32 are taken.
        if (length > REGISTERS - state.block_length)
            length = REGISTERS - state.block_length;
        std::memcpy(state.block + state.block_length, data.block + 1,
                    static_cast<std::size_t>(length));
        state.block_length += length;
    }
}

bool in_range(const dump_state& state, int address) {
    return address >= state.first && address <= state.last;
}

void dump_words(const dump_state& state) {
    std::puts("     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f");
    for (int row = 0; row < REGISTERS; row += WORD_ROW) {
        // Skips rows with no register in the range. For 0x0a-0x13, the rows 0x08 and 0x10 are
        // printed.
        if (row + WORD_ROW - 1 < state.first || row > state.last)
            continue;
        std::printf("%02x: ", row);
        for (int address = row; address < row + WORD_ROW; ++address) {
            if (!in_range(state, address)) {
                // Five spaces, the width of a word and its gap, keep later cells in their columns.
                std::fputs("     ", stdout);
                continue;
            }
            std::fflush(stdout);
            const int word = smbus_read_word_data(state.fd, static_cast<std::uint8_t>(address));
            if (word < 0)
                std::fputs("XXXX ", stdout);
            else
                std::printf("%04x ", word);
        }
        std::putchar('\n');
    }
}

// One cell's value: 0..255, -1 for a failed read, -2 beyond a block's end.
int read_cell(const dump_state& state, int address, int& word) {
    // The byte mode sends no register number and relies on the chip moving on by itself, so cells
    // must be read once each and in rising order. In the paired mode, word carries the value from
    // the even cell to the odd one: 0x1234 shows as 34, then 12, and a failed read marks both.
    switch (state.mode) {
    case I2C_MODE_BLOCK_DATA:
    case I2C_MODE_I2C_BLOCK_DATA: return address < state.block_length ? state.block[address] : -2;
    case I2C_MODE_BYTE: std::fflush(stdout); return smbus_read_byte(state.fd);
    case MODE_WORD_AS_BYTES:
        if (address % 2 == 0) {
            std::fflush(stdout);
            word = smbus_read_word_data(state.fd, static_cast<std::uint8_t>(address));
            return word < 0 ? -1 : word & 0xFF;
        }
        return word < 0 ? -1 : (word >> 8) & 0xFF;
    default:
        std::fflush(stdout);
        return smbus_read_byte_data(state.fd, static_cast<std::uint8_t>(address));
    }
}

// Expects -1 or a byte value; dump_bytes handles its other markers itself. 0x41 shows as "A" and
// 0x80 as "?".
char shown_character(int value) {
    if (value == -1)
        return 'X';
    if (value == 0x00 || value == 0xFF)
        return '.';
    if (value >= 0x20 && value <= 0x7E)
        return static_cast<char>(value);
    return '?';
}

void dump_bytes(const dump_state& state) {
    std::puts("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
    const bool smbus_block = state.mode == I2C_MODE_BLOCK_DATA;
    // Keeps the row's values for the character column, so the chip is not read a second time.
    // Besides bytes it holds -1 for a failed read, -2 for beyond the block and -3 for outside the
    // range.
    int values[BYTE_ROW];
    int word = -1;
    for (int row = 0; row < REGISTERS; row += BYTE_ROW) {
        if (row + BYTE_ROW - 1 < state.first || row > state.last)
            continue;
        // A block of 20 bytes prints the rows 0x00 and 0x10 and stops before 0x20.
        if (smbus_block && row >= state.block_length)
            break;
        std::printf("%02x: ", row);
        for (int i = 0; i < BYTE_ROW; ++i) {
            const int address = row + i;
            values[i] = -3;
            if (!in_range(state, address)) {
                std::fputs("   ", stdout);
                continue;
            }
            values[i] = read_cell(state, address, word);
            if (values[i] == -2)
                std::fputs("   ", stdout);
            else if (values[i] < 0)
                std::fputs("XX ", stdout);
            else
                std::printf("%02x ", values[i]);
        }
        std::fputs("   ", stdout);
        for (int i = 0; i < BYTE_ROW; ++i) {
            // Once past the block's end, the rest of the row is too, so the text can stop here.
            // Cells outside the range print a space instead, to keep later characters in place.
            if (values[i] == -2)
                break;
            std::putchar(values[i] == -3 ? ' ' : shown_character(values[i]));
        }
        std::putchar('\n');
    }
}

} // namespace

int i2cdump_entry(int, char** argv) {
    const char* range_text = nullptr;
    const std::uint32_t options = parse_options(argv, I2CDUMP_OPTIONS, &range_text);
    char** operands = argv + optind;
    dump_state state;
    const int bus = parse_i2c_bus(operands[0]);
    const std::uint32_t chip = parse_i2c_hex(operands[1], I2C_FIRST_CHIP, I2C_LAST_CHIP);
    if (operands[2])
        parse_mode(operands[2], state);
    if (options & OPT_RANGE)
        parse_range(range_text, state);

    unique_fd fd = open_i2c_bus(bus);
    state.fd = fd.get();
    // The pseudo-mode is unknown to the adapter check, so it is passed on as the word read it
    // performs.
    const int read_mode = state.mode == MODE_WORD_AS_BYTES ? I2C_MODE_WORD_DATA : state.mode;
    check_read_funcs(state.fd, read_mode, NO_DATA_ADDRESS, state.pec);
    set_slave_address(state.fd, chip, options & OPT_FORCE);
    if (state.pec)
        set_i2c_pec(state.fd, true);
    if (!(options & OPT_YES))
        confirm_i2c_action(chip, read_mode, NO_DATA_ADDRESS, state.pec);

    if (state.mode == I2C_MODE_BLOCK_DATA || state.mode == I2C_MODE_I2C_BLOCK_DATA)
        read_blocks(state);
    // Sends the first register number so that the plain byte reads start there. If this fails, the
    // cells would carry the wrong register numbers, hence the fatal error.
    if (state.mode == I2C_MODE_BYTE &&
        smbus_write_byte(state.fd, static_cast<std::uint8_t>(state.first)) < 0)
        fatal_errno("write start address");
    if (state.mode == I2C_MODE_WORD_DATA)
        dump_words(state);
    else
        dump_bytes(state);
    check_stdout_error_or_die();
    return EXIT_SUCCESS;
}
