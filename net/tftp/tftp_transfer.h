// The TFTP engine that the client and the server share: octet-mode
// transfers with the blksize and tsize options, each packet sent again with
// a growing wait until it is answered, and the packet readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/io/unique_fd.h"
#include "lib/net/socket_address.h"

enum : std::uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
};

enum : std::uint16_t {
    TFTP_ERROR_UNDEFINED = 0,
    TFTP_ERROR_NOT_FOUND = 1,
    TFTP_ERROR_ACCESS = 2,
    TFTP_ERROR_DISK_FULL = 3,
    TFTP_ERROR_BAD_OPTION = 8,
};

inline constexpr unsigned TFTP_DEFAULT_BLOCK_SIZE = 512;
inline constexpr unsigned TFTP_MIN_BLOCK_SIZE = 24;
// The largest block whose DATA packet an IPv4 UDP datagram still carries.
inline constexpr unsigned TFTP_MAX_BLOCK_SIZE = 65464;
// Opcode and block number before the data.
inline constexpr std::size_t TFTP_HEADER_SIZE = 4;

// The direction of the data as seen from this side.
enum tftp_direction : std::uint8_t {
    TFTP_RECEIVES, // the local side receives DATA and writes the file
    TFTP_SENDS,    // the local side reads the file and sends DATA
};

// A decimal block size from 24 to maximum; otherwise "bad blocksize '%s'"
// is reported and -1 returned.
int check_blksize(std::string_view text, unsigned maximum);

// The value after the first name equal (in any case) to the wanted one in
// options, a list of NUL-terminated name and value strings; none when it is
// missing or a string is not terminated within the list.
std::optional<std::string_view> find_tftp_option(std::string_view name,
                                                 std::span<const std::uint8_t> options);

// One transfer. The caller opens the socket (a server's already connected
// to its peer), and for the sending side the file; a receiving client may
// leave the file to be created on the first block.
struct tftp_transfer_setup {
    tftp_direction direction = TFTP_RECEIVES;
    bool is_client = false;
    unique_fd socket;
    socket_address_record peer;
    unique_fd file;
    // The local file: "-" for standard input or output (client).
    const char* local_name = nullptr;
    // The client's request: the remote name; whether tsize is asked.
    const char* remote_name = nullptr;
    bool want_tsize = false;
    // The server's answer: whether the request asked for options, and the
    // file's size for tsize (with want_tsize).
    bool options_asked = false;
    std::uint64_t file_size = 0;
    unsigned block_size = TFTP_DEFAULT_BLOCK_SIZE;
    // Whether the file was created by this transfer, so that a failed one
    // may remove it; a file that was there before is never removed.
    bool created_file = false;
    // An error to send at once (server), with its text.
    std::optional<std::uint16_t> pending_error;
    std::string pending_text;
};

// Runs the transfer to its end: 0 when done, 1 after reporting the failure.
int tftp_transfer(tftp_transfer_setup& setup);

// The built-in text of an error code (empty for 0 and unknown codes).
const char* tftp_error_text(unsigned code);
