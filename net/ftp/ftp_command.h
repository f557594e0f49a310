// The command lines an FTP server reads: the Telnet escapes a client may
// send inside them, and the command word as one number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The code of a command word: its bytes upper-cased and shifted together,
// so that only the last four count ("xpwd" and "XPWD" are one code).
constexpr std::uint32_t ftp_command_code(std::string_view word) {
    std::uint32_t code = 0;
    for (const char c : word)
        code = code << 8 | static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return code;
}

struct ftp_command {
    std::uint32_t code = 0;
    // The text after the first space; absent when the line has none.
    bool has_argument = false;
    std::string_view argument;
};

// Decodes a line read up to its LF (which is already gone) in place: a CR
// at its end is dropped; IAC IAC becomes one 0xFF byte and IAC with any
// other byte is dropped with it; from the first IAC on, a NUL byte stands
// for a newline. The command's argument is a view into line.
ftp_command decode_ftp_command(std::string& line);
