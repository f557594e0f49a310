// The routines that the I2C bus tools share.

#include "hardware/i2c/i2c_bus.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

namespace {

// Wraps the i2c-dev ioctls for the bus tools and turns their operands into checked numbers. A
// caller opens the bus, tests the adapter's function bits, sets the slave address on the
// descriptor and then makes SMBus requests, which carry no address of their own. The descriptor
// therefore holds the state that the calls share: the slave address and the PEC setting. Bad
// operands and failed setup end the program, while a failed transfer comes back as a negative
// result for the caller to judge.
constexpr std::uint32_t LAST_BUS = 0xFFFFF;
constexpr std::uint32_t FIRST_EEPROM = 0x50;
constexpr std::uint32_t LAST_EEPROM = 0x57;
constexpr int HEX = 16;
constexpr int ANY_BASE = 0;

struct function_need {
    std::uint8_t mode;
    unsigned long bit;
};

// What a read in each mode needs of the adapter.
constexpr function_need READ_NEEDS[] = {
    {I2C_MODE_BYTE, I2C_FUNC_SMBUS_READ_BYTE},
    {I2C_MODE_BYTE_DATA, I2C_FUNC_SMBUS_READ_BYTE_DATA},
    {I2C_MODE_WORD_DATA, I2C_FUNC_SMBUS_READ_WORD_DATA},
    {I2C_MODE_BLOCK_DATA, I2C_FUNC_SMBUS_READ_BLOCK_DATA},
    {I2C_MODE_I2C_BLOCK_DATA, I2C_FUNC_SMBUS_READ_I2C_BLOCK},
};

struct function_name {
    unsigned long bit;
    const char* name;
};

constexpr function_name FUNCTION_NAMES[] = {
    {I2C_FUNC_I2C, "I2C"},
    {I2C_FUNC_SMBUS_QUICK, "SMBus quick command"},
    {I2C_FUNC_SMBUS_WRITE_BYTE, "SMBus send byte"},
    {I2C_FUNC_SMBUS_READ_BYTE, "SMBus receive byte"},
    {I2C_FUNC_SMBUS_WRITE_BYTE_DATA, "SMBus write byte"},
    {I2C_FUNC_SMBUS_READ_BYTE_DATA, "SMBus read byte"},
    {I2C_FUNC_SMBUS_WRITE_WORD_DATA, "SMBus write word"},
    {I2C_FUNC_SMBUS_READ_WORD_DATA, "SMBus read word"},
    {I2C_FUNC_SMBUS_PROC_CALL, "SMBus process call"},
    {I2C_FUNC_SMBUS_WRITE_BLOCK_DATA, "SMBus block write"},
    {I2C_FUNC_SMBUS_READ_BLOCK_DATA, "SMBus block read"},
    {I2C_FUNC_SMBUS_BLOCK_PROC_CALL, "SMBus block process call"},
    {I2C_FUNC_SMBUS_PEC, "SMBus PEC"},
    {I2C_FUNC_SMBUS_WRITE_I2C_BLOCK, "I2C block write"},
    {I2C_FUNC_SMBUS_READ_I2C_BLOCK, "I2C block read"},
};

} // namespace

// The upper limit of 0xFFFFF fits an int, so the cast cannot change the number.
int parse_i2c_bus(const char* text) {
    return static_cast<int>(text_to_u32_or_die(text, 0, LAST_BUS));
}

// The base is fixed at 16, so "50" gives 80 even without a prefix.
std::uint32_t parse_i2c_hex(const char* text, std::uint32_t first, std::uint32_t last) {
    return text_to_u32_or_die(text, first, last, nullptr, HEX);
}

// The prefix picks the base: "10" gives 10, "010" gives 8 and "0x10" gives 16.
std::uint32_t parse_i2c_number(const char* text, std::uint32_t last) {
    return text_to_u32_or_die(text, 0, last, nullptr, ANY_BASE);
}

// Accepts one character or one character and "p": "b" and "bp" pass, while "", "bx" and "bpp" do
// not. The letter itself is not checked here; callers look it up in their own mode tables.
char parse_i2c_mode_letter(const char* text, bool& pec) {
    if (!text[0] || (text[1] && (text[1] != 'p' || text[2]))) {
        report_error("invalid mode");
        show_usage_and_exit();
    }
    pec = text[1] == 'p';
    return text[0];
}

unique_fd open_i2c_bus(int bus) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
    unique_fd fd(open(path, O_RDWR | O_CLOEXEC));
    // Another device path is tried just when the first does not exist. Any other error, such as a
    // denied permission, is reported for the first path, since path still holds the name last
    // tried.
    if (!fd && errno == ENOENT) {
        std::snprintf(path, sizeof path, "/dev/i2c/%d", bus);
        fd = unique_fd(open(path, O_RDWR | O_CLOEXEC));
    }
    if (!fd)
        fatal_errno("can't open '%s'", path);
    return fd;
}

unsigned long get_i2c_funcs(int fd) {
    // The I2C_FUNCS request stores an unsigned long through the pointer, so the type must stay
    // this wide.
    unsigned long funcs = 0;
    ioctl_or_die_fmt(fd, I2C_FUNCS, &funcs, "can't get adapter functionality matrix");
    return funcs;
}

// I2C_SLAVE fails with EBUSY when a kernel driver holds the address; I2C_SLAVE_FORCE skips that
// check. The address stays with the descriptor, so this must come before the transfers.
void set_slave_address(int fd, std::uint32_t address, bool force) {
    if (ioctl(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
        fatal_errno("can't set address to 0x%02x", address);
}

// Compares the whole value, so a mask of several bits finds no entry and gives "?".
const char* i2c_function_name(unsigned long bit) {
    for (const function_name& entry : FUNCTION_NAMES) {
        if (entry.bit == bit)
            return entry.name;
    }
    return "?";
}

void check_pec_and_capability(unsigned long funcs, unsigned long needed, bool pec) {
    // Either bit is enough for PEC. Lacking both brings a warning, whereas a missing needed bit
    // ends the program.
    if (pec && !(funcs & (I2C_FUNC_SMBUS_PEC | I2C_FUNC_I2C)))
        report_error("warning: adapter does not support PEC");
    if (!(funcs & needed))
        fatal_error("adapter has no %s capability", i2c_function_name(needed));
}

void check_read_funcs(int fd, int mode, int data_address, bool pec) {
    const unsigned long funcs = get_i2c_funcs(fd);
    const function_need* need = nullptr;
    for (const function_need& entry : READ_NEEDS) {
        if (entry.mode == mode)
            need = &entry;
    }
    // Modes outside the table, such as quick, end here, before need is dereferenced. A caller with
    // a mode of its own must map it to a kernel mode first.
    if (!need)
        fatal_error("internal error");
    // A byte read with a data address first sends that address as a byte write, so the adapter
    // must offer both operations.
    if (mode == I2C_MODE_BYTE && data_address != NO_DATA_ADDRESS &&
        !(funcs & I2C_FUNC_SMBUS_WRITE_BYTE))
        fatal_error("adapter has no %s capability", i2c_function_name(I2C_FUNC_SMBUS_WRITE_BYTE));
    check_pec_and_capability(funcs, need->bit, pec);
}

void ask_to_continue() {
    write_text_stderr("Continue? [y/N] ");
    if (!ask_yes())
        fatal_error("aborting");
}

void confirm_i2c_action(std::uint32_t chip, int mode, int data_address, bool pec) {
    report_error("WARNING! This program can confuse your I2C bus");
    // Refuses PEC for chips 0x50 to 0x57 before the question is asked, so a "yes" cannot override
    // it.
    if (pec && chip >= FIRST_EEPROM && chip <= LAST_EEPROM)
        fatal_error("this is I2C not smbus - using PEC on I2C devices may result in data loss, "
                    "aborting");
    if (pec && mode == I2C_MODE_BYTE && data_address != NO_DATA_ADDRESS)
        report_error("WARNING! May interpret a write byte command with PEC as a write byte data "
                     "command");
    if (pec)
        report_error("PEC checking enabled");
    ask_to_continue();
}

void set_i2c_pec(int fd, bool on) {
    if (ioctl(fd, I2C_PEC, on ? 1UL : 0UL) < 0)
        fatal_errno("can't set PEC");
}

// The size selects the transfer type and with it how the kernel uses command and data; data may be
// null for transfers that carry none.
int smbus_access(int fd, char read_write, std::uint8_t command, int size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data request{};
    request.read_write = static_cast<std::uint8_t>(read_write);
    request.command = command;
    request.size = static_cast<std::uint32_t>(size);
    request.data = data;
    return ioctl(fd, I2C_SMBUS, &request);
}

int smbus_read_byte(int fd) {
    i2c_smbus_data data{};
    // Bytes are 0..255 and words 0..65535, so -1 cannot be mistaken for a value read.
    if (smbus_access(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0)
        return -1;
    return data.byte;
}

int smbus_read_byte_data(int fd, std::uint8_t command) {
    i2c_smbus_data data{};
    if (smbus_access(fd, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) < 0)
        return -1;
    return data.byte;
}

int smbus_read_word_data(int fd, std::uint8_t command) {
    i2c_smbus_data data{};
    if (smbus_access(fd, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data) < 0)
        return -1;
    return data.word;
}

int smbus_write_byte(int fd, std::uint8_t value) {
    // A send-byte transfer carries its value in the command field, so there is no data block to
    // pass.
    return smbus_access(fd, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}
