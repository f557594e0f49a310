// The terminal key decoder.

#include "lib/terminal/key_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

#include "lib/base/checked_calls.h"
#include "lib/io/io.h"
#include "lib/io/polling.h"

namespace {

// How long the bytes after ESC may lag behind it.
constexpr int SEQUENCE_BYTE_TIMEOUT_MS = 50;
// The shortest report is "[1;1R".
constexpr int MIN_CURSOR_REPORT_BYTES = 5;
// Keeps each coordinate within 15 bits, so that row << 16 | column stays below 2^31 and the
// finished 64-bit code is positive.
constexpr std::uint32_t MAX_REPORT_COORDINATE = 0x8000;

// One known sequence and the key code it stands for.
struct escape_row {
    const char* sequence; // what follows ESC
    std::int32_t code;
};

// Searched in this order.
constexpr escape_row ESCAPE_TABLE[] = {
    {"\x7f", EDIT_KEY_ALT_BACKSPACE},
    {"\b", EDIT_KEY_ALT_BACKSPACE},
    {"d", EDIT_KEY_ALT_D},
    {"f", EDIT_KEY_ALT_F},
    {"b", EDIT_KEY_ALT_B},
    {"OA", EDIT_KEY_UP},
    {"OB", EDIT_KEY_DOWN},
    {"OC", EDIT_KEY_RIGHT},
    {"OD", EDIT_KEY_LEFT},
    {"OH", EDIT_KEY_HOME},
    {"OF", EDIT_KEY_END},
    {"[A", EDIT_KEY_UP},
    {"[B", EDIT_KEY_DOWN},
    {"[C", EDIT_KEY_RIGHT},
    {"[D", EDIT_KEY_LEFT},
    {"[H", EDIT_KEY_HOME},
    {"[F", EDIT_KEY_END},
    {"[1~", EDIT_KEY_HOME},
    {"[2~", EDIT_KEY_INSERT},
    {"[3~", EDIT_KEY_DELETE},
    {"[4~", EDIT_KEY_END},
    {"[5~", EDIT_KEY_PAGE_UP},
    {"[6~", EDIT_KEY_PAGE_DOWN},
    {"[7~", EDIT_KEY_HOME},
    {"[8~", EDIT_KEY_END},
    {"[1;5C", EDIT_KEY_CTRL_RIGHT},
    {"[1;5D", EDIT_KEY_CTRL_LEFT},
    {"[1;3C", EDIT_KEY_ALT_F},
    {"[1;3D", EDIT_KEY_ALT_B},
};

// timed_out also covers a read that brought no byte, such as at end of input.
enum class fetch { got, timed_out, failed };

// count must not exceed pending.count. The ranges overlap, which std::copy allows when it moves
// data towards the front.
void drop_front(pending_key_bytes& pending, int count) {
    std::copy(pending.bytes.begin() + count, pending.bytes.begin() + pending.count,
              pending.bytes.begin());
    pending.count = static_cast<std::uint8_t>(pending.count - count);
}

// Reads one more byte of a sequence, waiting at most 50 ms for it.
fetch fetch_sequence_byte(int fd, pending_key_bytes& pending) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll_retry(&wait, 1, SEQUENCE_BYTE_TIMEOUT_MS);
    if (ready == 0)
        return fetch::timed_out;
    if (ready < 0)
        return fetch::failed;
    std::uint8_t byte;
    const ssize_t got = read_retry(fd, &byte, 1);
    if (got == 1) {
        // There is no bounds check here. The table matcher asks for no more bytes than its longest
        // row has, and collect_cursor_report checks for a full buffer first.
        pending.bytes[pending.count++] = byte;
        return fetch::got;
    }
    // The descriptor was reported ready and still gave nothing; the caller then decides on the
    // bytes it has, as after a time-out.
    if (got == 0 || errno == EAGAIN)
        return fetch::timed_out;
    return fetch::failed;
}

struct match_result {
    fetch status;      // got: a row matched, or none could
    std::int32_t code; // the matched row's code, or 0
};

// Bytes are fetched only when a row agrees with everything before them, and they stay pending for
// the next rows. For "[3~" the rows before it fetch "[" and "3", and the DELETE row then fetches
// "~". Since the first row needs one byte, a lone ESC ends here in a time-out with nothing
// pending.
match_result match_escape_table(int fd, pending_key_bytes& pending) {
    for (const escape_row& row : ESCAPE_TABLE) {
        const int length = static_cast<int>(std::strlen(row.sequence));
        for (int i = 0; i < length; ++i) {
            if (i >= pending.count) {
                const fetch status = fetch_sequence_byte(fd, pending);
                if (status != fetch::got)
                    return {status, 0};
            }
            if (pending.bytes[i] != static_cast<std::uint8_t>(row.sequence[i]))
                break;
            if (i == length - 1) {
                drop_front(pending, length);
                return {fetch::got, row.code};
            }
        }
    }
    // No row has code 0, so 0 can mean that nothing matched.
    return {fetch::got, 0};
}

// Parses the pending "[row;columnR" of a cursor-position report.
bool parse_cursor_report(const pending_key_bytes& pending, std::int64_t& code) {
    if (pending.count < MIN_CURSOR_REPORT_BYTES || pending.bytes[0] != '[' ||
        pending.bytes[pending.count - 1] != 'R')
        return false;
    std::uint32_t numbers[2] = {0, 0};
    int which = 0;
    for (int i = 1; i < pending.count - 1; ++i) {
        const std::uint8_t c = pending.bytes[i];
        if (c == ';' && which == 0) {
            which = 1;
        } else if (c >= '0' && c <= '9') {
            numbers[which] = numbers[which] * 10 + (c - '0');
            // Tested after each digit: the value stays below 32768 before the next multiplication,
            // so it cannot overflow.
            if (numbers[which] >= MAX_REPORT_COORDINATE)
                return false;
        } else {
            return false;
        }
    }
    if (which != 1 || numbers[0] == 0 || numbers[1] == 0)
        return false;
    // "[12;40R" gives 12 << 16 | 40 = 786472 for the high half. The key code is negative, and
    // without the cast to 32 unsigned bits its sign would fill that half with ones.
    const std::uint64_t position = numbers[0] << 16 | numbers[1];
    code = static_cast<std::int64_t>(position << 32 |
                                     static_cast<std::uint32_t>(EDIT_KEY_CURSOR_REPORT));
    return true;
}

// done: code holds the result; restart: the bytes were discarded and read_key_code begins with a
// new key.
enum class step { done, restart };

// After the table failed: collects bytes that may form a cursor report.
step collect_cursor_report(int fd, pending_key_bytes& pending, std::int64_t& code) {
    for (;;) {
        if (parse_cursor_report(pending, code)) {
            pending.count = 0;
            return step::done;
        }
        // The longest report without leading zeros, "[32767;32767R", has 13 bytes, so a full
        // buffer cannot turn into one.
        if (pending.count >= KEY_PENDING_MAX) {
            pending.count = 0;
            return step::restart;
        }
        const fetch status = fetch_sequence_byte(fd, pending);
        if (status == fetch::failed) {
            pending.count = 0;
            code = EDIT_KEY_NONE;
            return step::done;
        }
        if (status == fetch::timed_out) {
            // ESC followed by one unknown byte, such as "x": 27 is returned now and "x" by the
            // next call. Longer unknown sequences are swallowed, so that their tail does not show
            // up as typed text.
            if (pending.count <= 1) {
                code = KEY_ESCAPE;
                return step::done;
            }
            pending.count = 0;
            return step::restart;
        }
    }
}

// Waits for and reads the first byte of a key.
bool read_first_byte(int fd, pending_key_bytes& pending, int timeout_ms) {
    // With KEY_NO_WAIT there is no poll and the read comes at once; read_wide_key uses that after
    // it has done its own waiting.
    if (timeout_ms >= KEY_WAIT_FOREVER) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll_retry(&wait, 1, timeout_ms);
        // poll leaves errno alone on a time-out; EAGAIN lets the caller tell it from end of input.
        if (ready == 0)
            errno = EAGAIN;
        if (ready <= 0)
            return false;
    }
    std::uint8_t byte;
    if (read_retry(fd, &byte, 1) != 1)
        return false;
    pending.bytes[0] = byte;
    pending.count = 1;
    return true;
}

} // namespace

std::int64_t read_key_code(int fd, pending_key_bytes& pending, int timeout_ms) {
    for (;;) {
        // A value left by an earlier call must not pass for the reason of this one.
        errno = 0;
        if (pending.count == 0 && !read_first_byte(fd, pending, timeout_ms))
            return EDIT_KEY_NONE;
        const std::uint8_t first = pending.bytes[0];
        // The table rows hold what follows ESC, so ESC itself goes before matching.
        drop_front(pending, 1);
        if (first != KEY_ESCAPE)
            return first;

        const match_result match = match_escape_table(fd, pending);
        if (match.status == fetch::failed) {
            pending.count = 0;
            return EDIT_KEY_NONE;
        }
        // Nothing or one byte came after ESC: report ESC and leave the byte for the next call. A
        // sequence that breaks off later, such as "[1", is discarded and the wait starts again.
        if (match.status == fetch::timed_out) {
            if (pending.count <= 1)
                return KEY_ESCAPE;
            pending.count = 0;
            continue;
        }
        if (match.code != 0)
            return match.code;
        std::int64_t code;
        if (collect_cursor_report(fd, pending, code) == step::done)
            return code;
    }
}

// The new bytes go behind those already pending, and what does not fit is dropped: with 13
// pending, 4 more bytes leave 15.
void push_back_key_bytes(pending_key_bytes& pending, std::span<const std::uint8_t> bytes) {
    const std::size_t room = KEY_PENDING_MAX - pending.count;
    const std::size_t count = std::min(room, bytes.size());
    std::copy_n(bytes.begin(), count, pending.bytes.begin() + pending.count);
    pending.count = static_cast<std::uint8_t>(pending.count + count);
}
