// i2cdetect: list the I2C buses, show what an adapter can do, or scan a bus
// for chips.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <linux/i2c-dev.h>
#include <string>
#include <sys/ioctl.h>

#include "core/command.h"
#include "hardware/i2c/i2c_bus.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

// Lists the buses found in sysfs, prints an adapter's function table, or probes a range of
// addresses and draws the answers as a grid. The listing needs no operand and is handled first;
// the other two paths open the bus and fetch its function bits. A scan then settles its address
// range, checks that the adapter can probe at all, asks for consent unless told not to, and tries
// the addresses one by one. The function bits decide which probes are possible, and addresses
// without a usable probe are left blank.
KORVANE_COMMAND("i2cdetect", i2cdetect_entry, usr_sbin, drop,
                "-l | -F BUS | [-ya] [-q|-r] BUS [FIRST LAST]\n"
                "\n"
                "Detect I2C chips; FIRST and LAST are hexadecimal\n"
                "\n"
                "\t-l\tList installed buses\n"
                "\t-F\tList the functionalities of the adapter of BUS\n"
                "\t-y\tDisable interactive mode (no confirmation)\n"
                "\t-a\tProbe all addresses, not only 0x03-0x77\n"
                "\t-q\tProbe with SMBus quick write\n"
                "\t-r\tProbe with SMBus receive byte");

namespace {

constexpr const char* I2CDETECT_OPTIONS = "^yaqrFl\0q--r:r--q:?3";
// The masks are looked up by letter in the option string, so a letter used here must also stand
// there.
enum : std::uint32_t {
    OPT_YES = option_bit(I2CDETECT_OPTIONS, 'y'),
    OPT_ALL = option_bit(I2CDETECT_OPTIONS, 'a'),
    OPT_QUICK = option_bit(I2CDETECT_OPTIONS, 'q'),
    OPT_READ = option_bit(I2CDETECT_OPTIONS, 'r'),
    OPT_FUNCTIONS = option_bit(I2CDETECT_OPTIONS, 'F'),
    OPT_LIST = option_bit(I2CDETECT_OPTIONS, 'l'),
};
constexpr const char* I2C_DEV_CLASS = "/sys/class/i2c-dev";
constexpr std::size_t NAME_LIMIT = 128;
constexpr int ROW = 16;
constexpr unsigned long SMBUS_FUNCTIONS = 0x7E0000;

// The functionality table, in the order it is shown.
constexpr unsigned long SHOWN_FUNCTIONS[] = {
    I2C_FUNC_I2C,
    I2C_FUNC_SMBUS_QUICK,
    I2C_FUNC_SMBUS_WRITE_BYTE,
    I2C_FUNC_SMBUS_READ_BYTE,
    I2C_FUNC_SMBUS_WRITE_BYTE_DATA,
    I2C_FUNC_SMBUS_READ_BYTE_DATA,
    I2C_FUNC_SMBUS_WRITE_WORD_DATA,
    I2C_FUNC_SMBUS_READ_WORD_DATA,
    I2C_FUNC_SMBUS_PROC_CALL,
    I2C_FUNC_SMBUS_WRITE_BLOCK_DATA,
    I2C_FUNC_SMBUS_READ_BLOCK_DATA,
    I2C_FUNC_SMBUS_BLOCK_PROC_CALL,
    I2C_FUNC_SMBUS_PEC,
    I2C_FUNC_SMBUS_WRITE_I2C_BLOCK,
    I2C_FUNC_SMBUS_READ_I2C_BLOCK,
};

// The first line of a name file, or empty when it cannot be read.
std::string first_line(const std::string& path) {
    // One byte more than the read limit, so the terminator fits even when the file fills all 128
    // bytes.
    char buffer[NAME_LIMIT + 1];
    const ssize_t length = read_file_into_buffer(path.c_str(), buffer, NAME_LIMIT);
    // A read error and an empty file give the same empty result, which adapter_name takes as a cue
    // to look elsewhere.
    if (length <= 0)
        return {};
    buffer[length] = '\0';
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return buffer;
}

// Tries the entry's own name file, then the one of its device, and last the name of the first
// "i2c-" child found in the device directory. An empty result means that no name was found.
std::string adapter_name(const char* entry) {
    const std::string base = std::string(I2C_DEV_CLASS) + "/" + entry;
    std::string name = first_line(base + "/name");
    if (name.empty())
        name = first_line(base + "/device/name");
    if (!name.empty())
        return name;
    const unique_dir device(opendir((base + "/device").c_str()));
    if (!device)
        return {};
    while (const dirent* child = readdir(device.get())) {
        if (std::strncmp(child->d_name, "i2c-", 4) == 0)
            return first_line(base + "/device/" + child->d_name + "/name");
    }
    return {};
}

// Walks the class directory in the order readdir gives, so the buses are not sorted. An entry
// without a name is left out. Opening a bus that is not ISA can end the whole listing, because
// open_i2c_bus and get_i2c_funcs are fatal on failure.
int list_buses() {
    const unique_dir classes = opendir_or_die(I2C_DEV_CLASS);
    while (const dirent* entry = readdir(classes.get())) {
        int bus = 0;
        // Skips hidden entries and names without a bus number; "i2c-3" sets bus to 3.
        if (entry->d_name[0] == '.' || std::sscanf(entry->d_name, "i2c-%d", &bus) != 1)
            continue;
        const std::string name = adapter_name(entry->d_name);
        if (name.empty())
            continue;
        const char* type = "isa";
        const char* description = "ISA bus";
        // The type of an ISA bus comes from its name alone, so its device is not opened. For the
        // rest, the function bits decide.
        if (name.compare(0, 3, "ISA") != 0) {
            const unique_fd fd = open_i2c_bus(bus);
            const unsigned long funcs = get_i2c_funcs(fd.get());
            type = "dummy";
            description = "Dummy bus";
            // Plain I2C is tested first, since an adapter may offer it along with SMBus functions
            // and is then listed as "i2c". With neither, the "dummy" set above remains.
            if (funcs & I2C_FUNC_I2C) {
                type = "i2c";
                description = "I2C adapter";
            } else if (funcs & SMBUS_FUNCTIONS) {
                type = "smbus";
                description = "SMBus adapter";
            }
        }
        std::printf("i2c-%d\t%-10s\t%-32s\t%s\n", bus, type, name.c_str(), description);
    }
    return EXIT_SUCCESS;
}

// Prints a line for every bit in the table, so missing functions show as "no" instead of being
// left out.
int show_functions(int bus, unsigned long funcs) {
    std::printf("Functionalities implemented by bus #%d\n", bus);
    for (const unsigned long bit : SHOWN_FUNCTIONS)
        std::printf("%-32s %s\n", i2c_function_name(bit), (funcs & bit) ? "yes" : "no");
    return EXIT_SUCCESS;
}

// The probe for an address: quick write or read byte, as chosen or as the
// address suggests.
bool probe_by_read(std::uint32_t options, int address) {
    // An explicit choice holds for all addresses, and quick write is tested first. Without one,
    // 0x50 is probed by a read and 0x20 by a quick write.
    if (options & OPT_QUICK)
        return false;
    if (options & OPT_READ)
        return true;
    return (address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5F);
}

// Draws eight rows of 16 cells, 0x00 to 0x7f. Every cell is three characters wide, blank ones
// included, so the columns stay under the heading. "UU" marks an address held by a kernel driver,
// "--" a failed probe, and a number an address that answered.
void scan(int fd, std::uint32_t options, unsigned long funcs, int first, int last) {
    std::puts("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f");
    for (int row = 0; row <= static_cast<int>(I2C_LAST_ADDRESS); row += ROW) {
        std::printf("%02x: ", row);
        for (int address = row; address < row + ROW; ++address) {
            const bool by_read = probe_by_read(options, address);
            const unsigned long needed = by_read ? I2C_FUNC_SMBUS_READ_BYTE : I2C_FUNC_SMBUS_QUICK;
            // The needed function depends on the address, so an adapter with just one probe type
            // leaves gaps inside the range.
            if (address < first || address > last || !(funcs & needed)) {
                std::fputs("   ", stdout);
                continue;
            }
            // The address must be set before each probe, as the transfer uses the one stored on
            // the descriptor. EBUSY is an expected result and the scan goes on without probing;
            // any other error ends it.
            if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
                if (errno != EBUSY)
                    fatal_errno("can't set address to 0x%02x", static_cast<unsigned>(address));
                std::fputs("UU ", stdout);
                continue;
            }
            // Shows the cells drawn so far before a probe that may take time, as stdout may
            // otherwise hold the row back.
            std::fflush(stdout);
            const int result = by_read
                                   ? smbus_read_byte(fd)
                                   : smbus_access(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
            if (result < 0)
                std::fputs("-- ", stdout);
            else
                std::printf("%02x ", address);
        }
        std::putchar('\n');
    }
}

// Run before the question, so that an impossible scan does not ask for consent. It is fatal when
// no probe is available or the chosen one is missing.
void check_probe_functions(std::uint32_t options, unsigned long funcs) {
    const bool quick = funcs & I2C_FUNC_SMBUS_QUICK;
    const bool read = funcs & I2C_FUNC_SMBUS_READ_BYTE;
    if (!quick && !read)
        fatal_error("bus doesn't support %s", "detection commands");
    if ((options & OPT_QUICK) && !quick)
        fatal_error("bus doesn't support %s", "SMBus quick write");
    if ((options & OPT_READ) && !read)
        fatal_error("bus doesn't support %s", "SMBus receive byte");
    // With an explicit choice the other probe is not used, so its absence needs no warning.
    // Otherwise at most one warning follows, as lacking both was fatal above.
    if (options & (OPT_QUICK | OPT_READ))
        return;
    if (!quick)
        report_error("warning: can't use %s command, will skip some addresses",
                     "SMBus quick write");
    if (!read)
        report_error("warning: can't use %s command, will skip some addresses",
                     "SMBus receive byte");
}

} // namespace

int i2cdetect_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, I2CDETECT_OPTIONS);
    char** operands = argv + optind;
    if (options & OPT_LIST)
        return list_buses();
    if (!operands[0])
        show_usage_and_exit();
    const int bus = parse_i2c_bus(operands[0]);
    const unique_fd fd = open_i2c_bus(bus);
    const unsigned long funcs = get_i2c_funcs(fd.get());
    // Showing the functions needs no probe, so it returns before the range and the question are
    // dealt with.
    if (options & OPT_FUNCTIONS)
        return show_functions(bus, funcs);

    std::uint32_t first = I2C_FIRST_CHIP;
    std::uint32_t last = I2C_LAST_CHIP;
    if (options & OPT_ALL) {
        first = 0;
        last = I2C_LAST_ADDRESS;
    }
    // FIRST must lie within the default range and LAST between FIRST and its end, so the range
    // cannot be inverted. "10 1f" gives 16 to 31, while a FIRST of "0" is refused unless -a has
    // widened the range.
    if (operands[1]) {
        first = parse_i2c_hex(operands[1], first, last);
        if (operands[2])
            last = parse_i2c_hex(operands[2], first, last);
    }
    check_probe_functions(options, funcs);
    if (!(options & OPT_YES)) {
        report_error("WARNING! This program can confuse your I2C bus");
        ask_to_continue();
    }
    scan(fd.get(), options, funcs, static_cast<int>(first), static_cast<int>(last));
    check_stdout_error_or_die();
    return EXIT_SUCCESS;
}
