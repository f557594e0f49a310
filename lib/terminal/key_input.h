// The terminal key decoder: the bytes of one key press (a plain byte, an ANSI
// or VT escape sequence, a cursor-position report) become one key code.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Key codes: 0..255 are bytes as themselves; special keys are small negative
// codes; -1 is end of input, a read error or a time-out (errno EAGAIN).
enum : std::int32_t {
    EDIT_KEY_NONE = -1,
    EDIT_KEY_UP = -2,
    EDIT_KEY_DOWN = -3,
    EDIT_KEY_RIGHT = -4,
    EDIT_KEY_LEFT = -5,
    EDIT_KEY_HOME = -6,
    EDIT_KEY_END = -7,
    EDIT_KEY_INSERT = -8,
    EDIT_KEY_DELETE = -9,
    EDIT_KEY_PAGE_UP = -10,
    EDIT_KEY_PAGE_DOWN = -11,
    EDIT_KEY_ALT_F = -36,
    EDIT_KEY_ALT_B = -37,
    EDIT_KEY_ALT_BACKSPACE = -44,
    EDIT_KEY_ALT_D = -45,
    EDIT_KEY_CTRL_RIGHT = -68,
    EDIT_KEY_CTRL_LEFT = -69,
    // The low 32 bits of a cursor-position report; its high 32 bits hold
    // row << 16 | column.
    EDIT_KEY_CURSOR_REPORT = -256,
};

inline constexpr int KEY_ESCAPE = 27;
inline constexpr int KEY_PENDING_MAX = 15;

// Bytes read ahead and not yet consumed; value-initialise before first use.
struct pending_key_bytes {
    std::uint8_t count = 0;
    std::array<std::uint8_t, KEY_PENDING_MAX> bytes{};
};

// Time-outs of read_key_code.
inline constexpr int KEY_WAIT_FOREVER = -1;
inline constexpr int KEY_NO_WAIT = -2;

// Reads one key from fd. timeout_ms limits the wait for the first byte: -1
// waits without limit, below -1 reads at once. ESC followed within 50 ms by a
// known sequence gives its code; ESC alone, or with one unknown byte, gives 27
// and leaves that byte pending. errno is 0 unless the read failed or timed
// out (EAGAIN).
std::int64_t read_key_code(int fd, pending_key_bytes& pending, int timeout_ms);

// The row and column of a cursor-position report.
inline std::uint32_t cursor_report_row(std::int64_t code) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) >> 48);
}
inline std::uint32_t cursor_report_column(std::int64_t code) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) >> 32) & 0xFFFF;
}
inline std::int32_t key_code_low(std::int64_t code) {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFF);
}

// Appends as many bytes as still fit to the pending bytes.
void push_back_key_bytes(pending_key_bytes& pending, std::span<const std::uint8_t> bytes);
