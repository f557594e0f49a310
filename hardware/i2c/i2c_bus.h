// The routines that the I2C bus tools share: opening a bus through the
// i2c-dev interface, checking what its adapter can do, asking before a
// transfer and the SMBus requests themselves.
#pragma once

#include <cstdint>
#include <linux/i2c.h>

#include "lib/io/unique_fd.h"

// The kernel's SMBus transfer sizes, which also name the tools' modes.
enum : int {
    I2C_MODE_QUICK = I2C_SMBUS_QUICK,
    I2C_MODE_BYTE = I2C_SMBUS_BYTE,
    I2C_MODE_BYTE_DATA = I2C_SMBUS_BYTE_DATA,
    I2C_MODE_WORD_DATA = I2C_SMBUS_WORD_DATA,
    I2C_MODE_BLOCK_DATA = I2C_SMBUS_BLOCK_DATA,
    I2C_MODE_I2C_BLOCK_BROKEN = I2C_SMBUS_I2C_BLOCK_BROKEN,
    I2C_MODE_I2C_BLOCK_DATA = I2C_SMBUS_I2C_BLOCK_DATA,
};

inline constexpr int NO_DATA_ADDRESS = -1;
inline constexpr std::uint32_t I2C_FIRST_CHIP = 0x03;
inline constexpr std::uint32_t I2C_LAST_CHIP = 0x77;
inline constexpr std::uint32_t I2C_LAST_ADDRESS = 0x7F;

// The decimal bus number of an operand, 0..0xFFFFF.
int parse_i2c_bus(const char* text);
// A hexadecimal chip address ("0x" optional) within first..last.
std::uint32_t parse_i2c_hex(const char* text, std::uint32_t first, std::uint32_t last);
// A value in decimal, octal (leading 0) or hexadecimal (leading 0x), 0..last.
std::uint32_t parse_i2c_number(const char* text, std::uint32_t last);

// The letter of a mode operand, which a "p" may follow to ask for PEC;
// "invalid mode" and the usage for anything else.
char parse_i2c_mode_letter(const char* text, bool& pec);

unique_fd open_i2c_bus(int bus);
unsigned long get_i2c_funcs(int fd);
void set_slave_address(int fd, std::uint32_t address, bool force);
// Fatal "adapter has no %s capability" unless the adapter offers what the
// read in this mode needs; warns when PEC is asked of an adapter without it.
void check_read_funcs(int fd, int mode, int data_address, bool pec);
// Warns about PEC as above; fatal unless funcs holds the needed bit.
void check_pec_and_capability(unsigned long funcs, unsigned long needed, bool pec);
// The name that the functionality table gives a function bit.
const char* i2c_function_name(unsigned long bit);
// The warnings before a transfer, then the question; a "no" is fatal.
void confirm_i2c_action(std::uint32_t chip, int mode, int data_address, bool pec);
void ask_to_continue();
void set_i2c_pec(int fd, bool on);

// The I2C_SMBUS request; returns the ioctl's result (negative with errno).
int smbus_access(int fd, char read_write, std::uint8_t command, int size, i2c_smbus_data* data);
// These return the value read, or -1 with errno.
int smbus_read_byte(int fd);
int smbus_read_byte_data(int fd, std::uint8_t command);
int smbus_read_word_data(int fd, std::uint8_t command);
int smbus_write_byte(int fd, std::uint8_t value);
