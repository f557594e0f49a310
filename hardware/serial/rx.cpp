// rx: receive one file by XMODEM on standard input and output, in CRC mode
// when the sender agrees and in checksum mode otherwise.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"

KORVANE_COMMAND("rx", rx_entry, usr_bin, drop,
                "FILE\n"
                "\n"
                "Receive a file by XMODEM on standard input and output");

namespace {

enum : std::uint8_t {
    SOH = 1,
    STX = 2,
    EOT = 4,
    ACK = 6,
    BACKSPACE = 8,
    NAK = 21,
    CAN = 24,
    ASK_FOR_CRC = 'C',
    PADDING = 0x1A,
};

constexpr std::size_t SHORT_BLOCK = 128;
constexpr std::size_t LONG_BLOCK = 1024;
constexpr unsigned FIRST_HEADER_SECONDS = 10;
constexpr unsigned BYTE_SECONDS = 1;
constexpr unsigned MAX_ERRORS = 10;
constexpr unsigned CANCEL_BYTES = 5;
constexpr std::size_t MIN_PADDING_STRIPPED = 3;
constexpr std::uint16_t CRC_POLYNOMIAL = 0x1021;

struct receiver {
    int file;
    bool crc_mode = true;
    bool header_seen = false;
    std::uint8_t reply = ASK_FOR_CRC;
    std::uint8_t expected = 1;
    unsigned errors = 0;
    std::uint8_t pending[LONG_BLOCK];
    std::size_t pending_length = 0;
    std::uint8_t block[LONG_BLOCK];
};

void send_byte(std::uint8_t byte) {
    write_all(STDOUT_FILENO, &byte, 1);
}

// A byte of standard input, or -1 after a time-out or a failure.
int read_byte(unsigned seconds) {
    std::uint8_t byte;
    alarm(seconds);
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    alarm(0);
    return count == 1 ? byte : -1;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ CRC_POLYNOMIAL : crc << 1);
    }
    return crc;
}

void cancel_transfer() {
    for (unsigned i = 0; i < CANCEL_BYTES; ++i)
        send_byte(CAN);
    for (unsigned i = 0; i < CANCEL_BYTES; ++i)
        send_byte(BACKSPACE);
}

// Writes the block held back; at the end of the transfer a run of at least
// three padding bytes is taken off first. False after a short write.
bool write_pending(receiver& r, bool last) {
    std::size_t length = r.pending_length;
    std::size_t padding = 0;
    while (padding < length && r.pending[length - 1 - padding] == PADDING)
        ++padding;
    if (last && padding >= MIN_PADDING_STRIPPED)
        length -= padding;
    r.pending_length = 0;
    if (length == 0)
        return true;
    if (write_all(r.file, r.pending, length) != static_cast<ssize_t>(length)) {
        report_errno("write error");
        return false;
    }
    return true;
}

// Reads the rest of a block after its header: true when it is good.
// repeat is set for a copy of the block acknowledged last.
bool read_block(receiver& r, std::size_t size, bool& repeat) {
    const int number = read_byte(BYTE_SECONDS);
    const int complement = read_byte(BYTE_SECONDS);
    if (number < 0 || complement < 0)
        return false;
    if (number + complement != 0xFF) {
        report_error("bad block ones compl");
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const int byte = read_byte(BYTE_SECONDS);
        if (byte < 0)
            return false;
        r.block[i] = static_cast<std::uint8_t>(byte);
    }
    if (r.crc_mode) {
        const int high = read_byte(BYTE_SECONDS);
        const int low = read_byte(BYTE_SECONDS);
        if (high < 0 || low < 0)
            return false;
        const unsigned computed = crc16(r.block, size);
        const unsigned received = static_cast<unsigned>(high << 8 | low);
        if (computed != received) {
            report_error("crc error, expected 0x%04x, got 0x%04x", computed, received);
            return false;
        }
    } else {
        const int received = read_byte(BYTE_SECONDS);
        if (received < 0)
            return false;
        unsigned computed = 0;
        for (std::size_t i = 0; i < size; ++i)
            computed += r.block[i];
        computed &= 0xFF;
        if (computed != static_cast<unsigned>(received)) {
            report_error("checksum error, expected 0x%02x, got 0x%02x", computed,
                         static_cast<unsigned>(received));
            return false;
        }
    }
    repeat = number == static_cast<std::uint8_t>(r.expected - 1);
    if (!repeat && number != r.expected) {
        report_error("unexpected block no, 0x%08x, expecting 0x%08x", static_cast<unsigned>(number),
                     static_cast<unsigned>(r.expected));
        return false;
    }
    return true;
}

// Answers an error; false once there were too many.
bool answer_error(receiver& r) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    if (++r.errors < MAX_ERRORS) {
        send_byte(r.reply);
        return true;
    }
    if (r.reply == ASK_FOR_CRC) {
        // The sender does not answer the CRC request: ask for checksums.
        r.crc_mode = false;
        r.reply = NAK;
        r.errors = 0;
        send_byte(NAK);
        return true;
    }
    report_error("too many errors; giving up");
    cancel_transfer();
    return false;
}

// Runs the transfer; true when it completed.
bool receive_file(receiver& r) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    send_byte(ASK_FOR_CRC);
    for (;;) {
        const int header = read_byte(r.header_seen ? BYTE_SECONDS : FIRST_HEADER_SECONDS);
        if (header == EOT) {
            if (!write_pending(r, true)) {
                cancel_transfer();
                return false;
            }
            send_byte(ACK);
            return true;
        }
        bool good = false;
        bool repeat = false;
        const std::size_t size = header == STX ? LONG_BLOCK : SHORT_BLOCK;
        if (header == SOH || header == STX) {
            r.header_seen = true;
            r.reply = NAK;
            good = read_block(r, size, repeat);
            // A repeat is a copy of the block held back, which stays held:
            // when the sender missed the last block's ACK, its padding must
            // still come off at the end.
            if (!(good && repeat) && !write_pending(r, false)) {
                cancel_transfer();
                return false;
            }
        }
        if (!good) {
            if (!answer_error(r))
                return false;
            continue;
        }
        r.errors = 0;
        if (!repeat) {
            for (std::size_t i = 0; i < size; ++i)
                r.pending[i] = r.block[i];
            r.pending_length = size;
            ++r.expected;
        }
        send_byte(ACK);
    }
}

void ignore_alarm(int) {}

} // namespace

int rx_entry(int, char** argv) {
    parse_options(argv, "^\0=1");
    receiver r{};
    r.file = open_path_mode_or_die(argv[optind], O_RDWR | O_CREAT | O_TRUNC, DEFAULT_CREATE_MODE)
                 .release();
    termios saved{};
    const bool settings_read = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (settings_read) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    }
    install_interrupting_handler(SIGALRM, ignore_alarm);
    const bool completed = receive_file(r);
    if (settings_read)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    close(r.file);
    return completed ? EXIT_SUCCESS : EXIT_FAILURE;
}
