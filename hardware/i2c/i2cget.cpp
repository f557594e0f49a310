// i2cget: read one register of a chip on an I2C bus.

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

// Reads one byte or word from a chip and prints it in hexadecimal. The operands decide the
// transfer: without a data address a plain byte is received, and with one the default is a read of
// that register. The adapter is checked, the slave address set and the question asked before the
// read, and the result is printed after the bus is closed.
KORVANE_COMMAND("i2cget", i2cget_entry, usr_sbin, drop,
                "[-fy] BUS CHIP-ADDRESS [DATA-ADDRESS [MODE]]\n"
                "\n"
                "Read from an I2C/SMBus chip register; addresses are hexadecimal\n"
                "\n"
                "\t-f\tForce access to the address even when a driver holds it\n"
                "\t-y\tDisable interactive mode (no confirmation)\n"
                "MODE is b (read byte data, the default), w (read word data) or c (write\n"
                "the data address, then read a byte); append p for PEC");

namespace {

constexpr const char* I2CGET_OPTIONS = "^fy\0-2:?4";
enum : std::uint32_t {
    OPT_FORCE = option_bit(I2CGET_OPTIONS, 'f'),
    OPT_YES = option_bit(I2CGET_OPTIONS, 'y'),
};
constexpr std::uint32_t LAST_DATA_ADDRESS = 0xFF;
constexpr int WORD_DIGITS = 4;
constexpr int BYTE_DIGITS = 2;

struct mode_letter {
    char letter;
    std::uint8_t mode;
};
constexpr mode_letter READ_MODES[] = {
    {'b', I2C_MODE_BYTE_DATA}, {'w', I2C_MODE_WORD_DATA}, {'c', I2C_MODE_BYTE}};

// Returns the kernel's transfer size for the letter and sets pec as a side effect. A letter
// outside the table gets the usage message.
int parse_read_mode(const char* text, bool& pec) {
    const char letter = parse_i2c_mode_letter(text, pec);
    for (const mode_letter& entry : READ_MODES) {
        if (letter == entry.letter)
            return entry.mode;
    }
    report_error("invalid mode");
    show_usage_and_exit();
}

// The word and byte data modes need a real data address, which the entry ensures by choosing them
// just when that operand is given.
int read_register(int fd, int mode, int data_address) {
    if (mode == I2C_MODE_WORD_DATA)
        return smbus_read_word_data(fd, static_cast<std::uint8_t>(data_address));
    if (mode == I2C_MODE_BYTE_DATA)
        return smbus_read_byte_data(fd, static_cast<std::uint8_t>(data_address));
    // Mode "c" sends the register number as its own transfer. A failed write brings a warning and
    // the read is still tried.
    if (data_address != NO_DATA_ADDRESS &&
        smbus_write_byte(fd, static_cast<std::uint8_t>(data_address)) < 0)
        report_error("warning - write failed");
    return smbus_read_byte(fd);
}

} // namespace

int i2cget_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, I2CGET_OPTIONS);
    char** operands = argv + optind;
    const int bus = parse_i2c_bus(operands[0]);
    const std::uint32_t chip = parse_i2c_hex(operands[1], I2C_FIRST_CHIP, I2C_LAST_CHIP);
    int data_address = NO_DATA_ADDRESS;
    int mode = I2C_MODE_BYTE;
    bool pec = false;
    // The mode operand is looked at just when a data address precedes it, so the plain byte read
    // has no PEC.
    if (operands[2]) {
        data_address = static_cast<int>(parse_i2c_hex(operands[2], 0, LAST_DATA_ADDRESS));
        mode = operands[3] ? parse_read_mode(operands[3], pec) : I2C_MODE_BYTE_DATA;
    }

    unique_fd fd = open_i2c_bus(bus);
    check_read_funcs(fd.get(), mode, data_address, pec);
    set_slave_address(fd.get(), chip, options & OPT_FORCE);
    if (!(options & OPT_YES))
        confirm_i2c_action(chip, mode, data_address, pec);
    // Must come before read_register, as the setting applies to later transfers on this
    // descriptor.
    if (pec)
        set_i2c_pec(fd.get(), true);
    const int value = read_register(fd.get(), mode, data_address);
    // Closing the bus may change errno, so the read's error is kept and put back for the message.
    const int saved_errno = errno;
    fd.reset();
    if (value < 0) {
        errno = saved_errno;
        fatal_errno("read failed");
    }
    // Pads to the width of the transfer: a value of 5 prints as 0x0005 for a word and 0x05 for a
    // byte.
    std::printf("0x%0*x\n", mode == I2C_MODE_WORD_DATA ? WORD_DIGITS : BYTE_DIGITS, value);
    return EXIT_SUCCESS;
}
