// i2cset: write one register, or a block of bytes, of a chip on an I2C bus.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "core/command.h"
#include "hardware/i2c/i2c_bus.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Turns the operands into one request, optionally merges it with the register's current content,
// and sends it as a single SMBus write. Parsing comes first and fills a write_request; its mode
// entry then decides the value range, the adapter function to demand, the kernel transaction and
// the printed width. The bus is opened once the operands have been accepted, so a mistyped command
// does not touch the hardware. Masking replaces the value inside the request, and the write and
// the readback both take it from there, so the readback compares with the merged value.
KORVANE_COMMAND("i2cset", i2cset_entry, usr_sbin, drop,
                "[-fyr] [-m MASK] BUS CHIP-ADDRESS DATA-ADDRESS [VALUE]... [MODE]\n"
                "\n"
                "Write to an I2C/SMBus chip register; addresses are hexadecimal\n"
                "\n"
                "\t-f\tForce access to the address even when a driver holds it\n"
                "\t-y\tDisable interactive mode (no confirmation)\n"
                "\t-m MASK\tChange only the bits set in MASK\n"
                "\t-r\tRead the register back and compare\n"
                "MODE is b (byte data, the default with a VALUE), w (word data), c (send the\n"
                "data address alone, the default without a VALUE), s (SMBus block) or i (I2C\n"
                "block), the block modes taking up to 32 VALUEs; append p for PEC");

namespace {

constexpr const char* I2CSET_OPTIONS = "^fym:r\0-3";
enum : std::uint32_t {
    OPT_FORCE = option_bit(I2CSET_OPTIONS, 'f'),
    OPT_YES = option_bit(I2CSET_OPTIONS, 'y'),
    OPT_MASK = option_bit(I2CSET_OPTIONS, 'm'),
    OPT_READBACK = option_bit(I2CSET_OPTIONS, 'r'),
};
constexpr std::uint32_t BYTE_MAX = 0xFF;
constexpr std::uint32_t WORD_MAX = 0xFFFF;
constexpr int WORD_DIGITS = 4;
constexpr int BYTE_DIGITS = 2;

// Ties a mode letter to the mode number shared with the bus helpers and to the adapter function
// bit the write depends on. A new row also needs a look at the switches below, whose default
// branches take the modes they do not name.
struct write_mode {
    char letter;
    std::uint8_t mode;
    unsigned long needed;
};
constexpr write_mode WRITE_MODES[] = {
    {'b', I2C_MODE_BYTE_DATA, I2C_FUNC_SMBUS_WRITE_BYTE_DATA},
    {'w', I2C_MODE_WORD_DATA, I2C_FUNC_SMBUS_WRITE_WORD_DATA},
    {'c', I2C_MODE_BYTE, I2C_FUNC_SMBUS_WRITE_BYTE},
    {'s', I2C_MODE_BLOCK_DATA, I2C_FUNC_SMBUS_WRITE_BLOCK_DATA},
    {'i', I2C_MODE_I2C_BLOCK_DATA, I2C_FUNC_SMBUS_WRITE_I2C_BLOCK},
};

// parse_values must set mode before the other functions use the request; it points into
// WRITE_MODES, which has static storage. block and block_length matter to the block modes alone.
struct write_request {
    const write_mode* mode = nullptr;
    bool pec = false;
    std::uint32_t data_address = 0;
    std::uint32_t value = 0;
    std::uint8_t block[I2C_SMBUS_BLOCK_MAX] = {};
    int block_length = 0;
};

const write_mode& mode_by_letter(char letter) {
    for (const write_mode& entry : WRITE_MODES) {
        if (entry.letter == letter)
            return entry;
    }
    report_error("invalid mode");
    show_usage_and_exit();
}

bool is_block(const write_mode& mode) {
    return mode.mode == I2C_MODE_BLOCK_DATA || mode.mode == I2C_MODE_I2C_BLOCK_DATA;
}

int digits(const write_mode& mode) {
    return mode.mode == I2C_MODE_WORD_DATA ? WORD_DIGITS : BYTE_DIGITS;
}

// The operands after the data address: values, then the mode when more
// than one is given or the only one names mode "c".
void parse_values(char** rest, write_request& request) {
    int count = 0;
    while (rest[count])
        ++count;
    // Mode c sends the data address itself as its one byte, so the address stands in as the value
    // until a branch below replaces it.
    request.value = request.data_address;
    if (count == 0) {
        request.mode = &mode_by_letter('c');
        return;
    }
    // With a single operand its first character decides: "0x7f" is a value in byte mode, while "c"
    // goes on to the mode parsing below, where no value is left.
    if (count == 1 && rest[0][0] != 'c') {
        request.mode = &mode_by_letter('b');
        request.value = parse_i2c_number(rest[0], BYTE_MAX);
        return;
    }
    // The mode is parsed before the values although it is written after them, because it decides
    // how many values are allowed and how large they may be.
    request.mode = &mode_by_letter(parse_i2c_mode_letter(rest[count - 1], request.pec));
    const int values = count - 1;
    if (is_block(*request.mode)) {
        // The kernel's block record holds 32 bytes: more would overrun it.
        if (values < 1 || values > I2C_SMBUS_BLOCK_MAX)
            show_usage_and_exit();
        for (int i = 0; i < values; ++i)
            request.block[i] = static_cast<std::uint8_t>(parse_i2c_number(rest[i], BYTE_MAX));
        request.block_length = values;
        // A block readback fetches one byte, so the first byte of the block is kept as the value
        // to compare with.
        request.value = request.block[0];
        return;
    }
    // Mode c takes no value here and the byte and word modes take exactly one; with "0x12 0x34 w"
    // values is 2 and the usage text ends the run.
    if (values != (request.mode->mode == I2C_MODE_BYTE ? 0 : 1))
        show_usage_and_exit();
    if (values)
        request.value = parse_i2c_number(
            rest[0], request.mode->mode == I2C_MODE_WORD_DATA ? WORD_MAX : BYTE_MAX);
}

// Gives the register's content, or a negative number on failure. The block modes fall to the
// default branch and read the single byte at the data address.
int read_current(int fd, const write_request& request) {
    const auto command = static_cast<std::uint8_t>(request.data_address);
    switch (request.mode->mode) {
    case I2C_MODE_BYTE: return smbus_read_byte(fd);
    case I2C_MODE_WORD_DATA: return smbus_read_word_data(fd, command);
    default: return smbus_read_byte_data(fd, command);
    }
}

void apply_mask(int fd, std::uint32_t mask, bool ask, write_request& request) {
    const int old = read_current(fd, request);
    if (old < 0)
        fatal_errno("can't read old value");
    // Bits set in the mask come from the new value, the others from the chip: old 0xA2, value 0x35
    // and mask 0x0F give 0x05 | 0xA0 = 0xA5.
    request.value = (request.value & mask) | (static_cast<std::uint32_t>(old) & ~mask);
    if (!ask)
        return;
    const int width = digits(*request.mode);
    report_error("old value 0x%0*x, write mask 0x%0*x, will write 0x%0*x to register 0x%02x", width,
                 old, width, mask, width, request.value, request.data_address);
    ask_to_continue();
}

int write_register(int fd, const write_request& request) {
    const auto command = static_cast<std::uint8_t>(request.data_address);
    i2c_smbus_data data{};
    switch (request.mode->mode) {
    case I2C_MODE_BYTE: return smbus_write_byte(fd, static_cast<std::uint8_t>(request.value));
    case I2C_MODE_WORD_DATA:
        data.word = static_cast<std::uint16_t>(request.value);
        return smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
    case I2C_MODE_BYTE_DATA:
        data.byte = static_cast<std::uint8_t>(request.value);
        return smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
    default:
        // The kernel's block layout puts the byte count in element 0 and the data from element 1
        // on. parse_values has kept the count within 1 to 32, so the copy fits.
        data.block[0] = static_cast<std::uint8_t>(request.block_length);
        std::memcpy(data.block + 1, request.block, static_cast<std::size_t>(request.block_length));
        return smbus_access(fd, I2C_SMBUS_WRITE, command,
                            request.mode->mode == I2C_MODE_BLOCK_DATA ? I2C_SMBUS_BLOCK_DATA
                                                                      : I2C_SMBUS_I2C_BLOCK_BROKEN,
                            &data);
    }
}

void read_back(int fd, const write_request& request) {
    const int value = read_current(fd, request);
    const int width = digits(*request.mode);
    // A failed or differing readback is reported as a warning on standard output and leaves the
    // exit status a success, since the write itself went through.
    if (value < 0)
        std::puts("Warning - readback failed");
    else if (static_cast<std::uint32_t>(value) == request.value)
        std::printf("Value 0x%0*x written, readback matched\n", width, value);
    else
        std::printf("Warning - data mismatch - wrote 0x%0*x, read back 0x%0*x\n", width,
                    request.value, width, value);
}

} // namespace

int i2cset_entry(int, char** argv) {
    const char* mask_text = nullptr;
    const std::uint32_t options = parse_options(argv, I2CSET_OPTIONS, &mask_text);
    char** operands = argv + optind;
    const int bus = parse_i2c_bus(operands[0]);
    const std::uint32_t chip = parse_i2c_hex(operands[1], I2C_FIRST_CHIP, I2C_LAST_CHIP);
    write_request request;
    request.data_address = parse_i2c_hex(operands[2], 0, BYTE_MAX);
    parse_values(operands + 3, request);
    const write_mode& mode = *request.mode;
    if (is_block(mode) && request.pec && mode.mode == I2C_MODE_I2C_BLOCK_DATA)
        fatal_error("PEC not supported for I2C block writes");
    if (is_block(mode) && (options & OPT_MASK))
        fatal_error("mask not supported for block writes");
    std::uint32_t mask = 0;
    // Parsed after the operands because the mode sets the limit: 0x1FF is in range for a word
    // write but not for a byte write.
    if (options & OPT_MASK)
        mask = parse_i2c_number(mask_text, mode.mode == I2C_MODE_WORD_DATA ? WORD_MAX : BYTE_MAX);

    unique_fd fd = open_i2c_bus(bus);
    check_pec_and_capability(get_i2c_funcs(fd.get()), mode.needed, request.pec);
    set_slave_address(fd.get(), chip, options & OPT_FORCE);
    const bool ask = !(options & OPT_YES);
    if (ask)
        confirm_i2c_action(chip, mode.mode, static_cast<int>(request.data_address), request.pec);
    // The old value is read before PEC is switched on, and PEC is switched off again ahead of the
    // readback, so error checking covers the write transaction alone.
    if (options & OPT_MASK)
        apply_mask(fd.get(), mask, ask, request);
    if (request.pec)
        set_i2c_pec(fd.get(), true);
    if (write_register(fd.get(), request) < 0)
        fatal_errno("write failed");
    if (request.pec)
        set_i2c_pec(fd.get(), false);
    if (options & OPT_READBACK)
        read_back(fd.get(), request);
    return EXIT_SUCCESS;
}
