// The Telnet protocol's command and option bytes, and the reader of what a
// client sends to the server: plain text for the terminal, escaped FF bytes
// and the commands the server acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::uint8_t TELNET_IAC = 0xff;
inline constexpr std::uint8_t TELNET_DONT = 0xfe;
inline constexpr std::uint8_t TELNET_DO = 0xfd;
inline constexpr std::uint8_t TELNET_WONT = 0xfc;
inline constexpr std::uint8_t TELNET_WILL = 0xfb;
inline constexpr std::uint8_t TELNET_SB = 0xfa;
inline constexpr std::uint8_t TELNET_AYT = 0xf6;
inline constexpr std::uint8_t TELNET_NOP = 0xf1;
inline constexpr std::uint8_t TELNET_SE = 0xf0;

inline constexpr std::uint8_t TELNET_OPTION_ECHO = 1;
inline constexpr std::uint8_t TELNET_OPTION_SGA = 3;
inline constexpr std::uint8_t TELNET_OPTION_TTYPE = 24;
inline constexpr std::uint8_t TELNET_OPTION_NAWS = 31;
inline constexpr std::uint8_t TELNET_OPTION_NEW_ENVIRON = 39;

// What the front of a client's data asks of the server.
enum class client_input_kind : std::uint8_t {
    TEXT,    // write the first `length` bytes to the terminal as they are
    BYTE_FF, // write one FF byte (IAC IAC)
    SKIP,    // drop `length` bytes: a command without effect, or LF/NUL after CR
    ARE_YOU_THERE,
    WINDOW_SIZE, // columns and rows from IAC SB NAWS
    INCOMPLETE,  // a command whose rest has not arrived: keep it all
};

struct client_input_step {
    client_input_kind kind = client_input_kind::INCOMPLETE;
    std::size_t length = 0;
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
};

// The next step for data that is not empty. Text runs up to the next IAC
// and ends after a CR; after_cr tells that the last byte written was a CR,
// so that an LF or NUL following it is dropped even in a later chunk.
client_input_step next_client_input(std::span<const std::uint8_t> data, bool after_cr);
