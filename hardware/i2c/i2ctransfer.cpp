// i2ctransfer: send combined raw I2C messages in one transfer.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <linux/i2c-dev.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "core/command.h"
#include "hardware/i2c/i2c_bus.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

// Builds a list of raw I2C messages from the command line and hands it to the kernel in one
// I2C_RDWR call, then prints the bytes of the read messages. Each description adds one message and
// one buffer at the same index of a transfer; a write takes its data operands at once, so the next
// operand is again a description. An address stays in force for later messages until another is
// given. The bus is opened before parsing because an address is set on the descriptor as soon as
// it is read.
KORVANE_COMMAND("i2ctransfer", i2ctransfer_entry, usr_sbin, drop,
                "[-fya] BUS DESC [DATA]... [DESC [DATA]...]...\n"
                "\n"
                "Send I2C messages in one combined transfer and print what is read\n"
                "\n"
                "\t-f\tForce access to the addresses even when a driver holds them\n"
                "\t-y\tDisable interactive mode (no confirmation)\n"
                "\t-a\tAllow addresses 0x00-0x7f, not only 0x03-0x77\n"
                "DESC is r (read) or w (write), a LENGTH and optionally @ADDRESS, the\n"
                "first message needing one. A write takes LENGTH DATA bytes; a byte\n"
                "followed by = repeats it for the rest of the message, + increments it,\n"
                "- decrements it and p steps a pseudo-random sequence");

namespace {

constexpr const char* I2CTRANSFER_OPTIONS = "^fya\0-2";
enum : std::uint32_t {
    OPT_FORCE = option_bit(I2CTRANSFER_OPTIONS, 'f'),
    OPT_YES = option_bit(I2CTRANSFER_OPTIONS, 'y'),
    OPT_ALL = option_bit(I2CTRANSFER_OPTIONS, 'a'),
};
constexpr std::size_t MESSAGES_MAX = 42;
constexpr std::uint32_t LENGTH_MAX = 0xFFFF;
constexpr unsigned long BYTE_MAX = 0xFF;
constexpr unsigned PSEUDO_RANDOM_XOR = 0x1B;
constexpr unsigned PSEUDO_RANDOM_ADD = 13;

// buffers[i] holds the bytes of messages[i], so both lists must grow together. The messages carry
// raw pointers into the buffers, which therefore have to outlive the ioctl and the printing.
// address is the latest one given, -1 until there is one.
struct transfer {
    std::vector<i2c_msg> messages;
    std::vector<std::vector<std::uint8_t>> buffers;
    int address = -1;
};

// Derives the next byte from the one before, modulo 256: '+' takes 0xFF to 0x00. With 'p', 0x00
// becomes 0x1B by the exclusive or, 0x28 after adding 13 and 0x50 after the rotation. '=' reaches
// the default and repeats the byte.
std::uint8_t next_fill(std::uint8_t value, char suffix) {
    switch (suffix) {
    case '+': return static_cast<std::uint8_t>(value + 1);
    case '-': return static_cast<std::uint8_t>(value - 1);
    case 'p': {
        const auto mixed =
            static_cast<std::uint8_t>((value ^ PSEUDO_RANDOM_XOR) + PSEUDO_RANDOM_ADD);
        return static_cast<std::uint8_t>((mixed << 1) | (mixed >> 7));
    }
    default: return value;
    }
}

// Reads the data operands of a write message; returns the next operand.
char** fill_write(char** data, std::vector<std::uint8_t>& buffer) {
    std::size_t filled = 0;
    // A message of length 0 takes no data operand. For a length of 4, "0x10+" alone fills 0x10,
    // 0x11, 0x12, 0x13.
    while (filled < buffer.size()) {
        const char* text = *data;
        if (!text)
            show_usage_and_exit();
        ++data;
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text, &end, 0);
        // strtoul accepts a sign and negates "-1" into a huge number, so signed text is refused
        // explicitly; end == text catches an operand without digits.
        if (end == text || errno || value > BYTE_MAX || *text == '-' || *text == '+')
            fatal_error("invalid data byte '%s'", text);
        const char suffix = *end;
        // The suffix is tested for being non-zero first, because strchr would also find the
        // terminating NUL. A second character after it makes the operand invalid.
        if (suffix && (end[1] || !std::strchr("=+-p", suffix)))
            fatal_error("invalid data byte suffix: '%s'", text);
        auto byte = static_cast<std::uint8_t>(value);
        buffer[filled++] = byte;
        if (!suffix)
            continue;
        // A suffix fills the message to its end, so the operand after it is taken as the next
        // description and not as data.
        while (filled < buffer.size()) {
            byte = next_fill(byte, suffix);
            buffer[filled++] = byte;
        }
    }
    return data;
}

// One message's description: "r" or "w", its length, optionally "@" and an
// address. False when the operand describes no message.
bool parse_description(int fd, const char* text, std::uint32_t options, transfer& request,
                       std::uint16_t& flags, std::uint32_t& length) {
    if (text[0] != 'r' && text[0] != 'w')
        return false;
    flags = text[0] == 'r' ? I2C_M_RD : 0;
    std::string body = text + 1;
    const std::size_t at = body.find('@');
    // Without '@' the position is npos and substr yields the whole body, so "r2" and "r2@0x50"
    // both give length 2.
    length = text_to_u32_or_die(body.substr(0, at).c_str(), 0, LENGTH_MAX, nullptr, 0);
    if (at != std::string::npos) {
        const std::uint32_t first = (options & OPT_ALL) ? 0 : I2C_FIRST_CHIP;
        const std::uint32_t last = (options & OPT_ALL) ? I2C_LAST_ADDRESS : I2C_LAST_CHIP;
        request.address =
            static_cast<int>(text_to_u32_or_die(body.c_str() + at + 1, first, last, nullptr, 0));
        // I2C_RDWR takes the address from the message itself, so what counts here is the refusal
        // of an address that a driver holds, which -f overrides.
        set_slave_address(fd, static_cast<std::uint32_t>(request.address), options & OPT_FORCE);
    }
    // A message without '@' inherits the address of the one before it; the first message has none
    // to inherit.
    if (request.address < 0)
        fatal_error("no address given in '%s'", text);
    return true;
}

void parse_messages(int fd, char** operands, std::uint32_t options, transfer& request) {
    while (*operands) {
        std::uint16_t flags = 0;
        std::uint32_t length = 0;
        if (!parse_description(fd, *operands, options, request, flags, length))
            show_usage_and_exit();
        ++operands;
        if (request.messages.size() == MESSAGES_MAX)
            fatal_error("too many messages, max: %zu", MESSAGES_MAX);
        request.buffers.emplace_back(length);
        if (!(flags & I2C_M_RD))
            operands = fill_write(operands, request.buffers.back());
        i2c_msg message{};
        message.addr = static_cast<std::uint16_t>(request.address);
        message.flags = flags;
        message.len = static_cast<std::uint16_t>(length);
        request.messages.push_back(message);
    }
    // The pointers are filled in once the list of buffers has stopped growing, pairing message and
    // buffer by index.
    for (std::size_t i = 0; i < request.messages.size(); ++i)
        request.messages[i].buf = request.buffers[i].data();
}

// sent is the number of messages the kernel completed; the buffers of later reads hold no received
// data and are not printed.
void print_reads(const transfer& request, std::size_t sent) {
    for (std::size_t i = 0; i < sent; ++i) {
        const i2c_msg& message = request.messages[i];
        if (!(message.flags & I2C_M_RD) || message.len == 0)
            continue;
        for (std::size_t j = 0; j < message.len; ++j)
            std::printf(j + 1 < message.len ? "0x%02x " : "0x%02x\n", message.buf[j]);
    }
}

} // namespace

int i2ctransfer_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, I2CTRANSFER_OPTIONS);
    char** operands = argv + optind;
    const int bus = parse_i2c_bus(operands[0]);
    const unique_fd fd = open_i2c_bus(bus);
    if (!(get_i2c_funcs(fd.get()) & I2C_FUNC_I2C))
        fatal_error("adapter does not support I2C transfers");
    transfer request;
    parse_messages(fd.get(), operands + 1, options, request);
    if (!(options & OPT_YES))
        confirm_i2c_action(static_cast<std::uint32_t>(request.address), 0, 0, false);

    i2c_rdwr_ioctl_data data{};
    data.msgs = request.messages.data();
    data.nmsgs = static_cast<std::uint32_t>(request.messages.size());
    const int sent = ioctl(fd.get(), I2C_RDWR, &data);
    if (sent < 0)
        fatal_errno("I2C_RDWR");
    if (static_cast<std::size_t>(sent) < request.messages.size())
        report_error("warning: only %u/%u messages sent", static_cast<unsigned>(sent), data.nmsgs);
    print_reads(request, static_cast<std::size_t>(sent));
    return EXIT_SUCCESS;
}
