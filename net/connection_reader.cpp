// Bounded lines and bulk bytes of a connection.

#include "net/connection_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t BUFFER_SIZE = 16384;

} // namespace

connection_reader::connection_reader(int fd, const volatile std::sig_atomic_t* stop)
    : fd_(fd), stop_(stop), buffer_(BUFFER_SIZE) {}

// Moves the unread bytes to the front and reads behind them, so earlier pointers into the buffer
// go stale. A full buffer would make read ask for zero bytes and return 0, which looks like the
// end of input.
ssize_t connection_reader::fill() {
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR && !(stop_ && *stop_))
            continue;
        if (got > 0)
            end_ += static_cast<std::size_t>(got);
        return got;
    }
}

std::optional<std::string_view> connection_reader::read_line(std::size_t limit) {
    // Keeps one byte free, so that a line still below the limit leaves fill room to read.
    if (limit >= buffer_.size())
        limit = buffer_.size() - 1;
    std::size_t scanned = 0;
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const std::size_t held = end_ - start_;
        const void* newline = std::memchr(begin + scanned, '\n', held - scanned);
        std::size_t length =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) : held;
        if (newline || held >= limit) {
            // With limit 4, "abcdef\n" gives "abcd" and false here; "ef" is left for the next
            // call.
            ended_with_newline_ = newline && length <= limit;
            if (length > limit)
                length = limit;
            start_ += length + (ended_with_newline_ ? 1 : 0);
            return std::string_view(begin, length);
        }
        // Counted from start_, this stays right after fill moves the bytes, and nothing is
        // searched twice.
        scanned = held;
        const ssize_t got = fill();
        if (got < 0)
            return std::nullopt;
        if (got == 0) {
            if (held == 0)
                return std::nullopt;
            ended_with_newline_ = false;
            start_ = end_;
            // fill has moved the bytes, so begin no longer points at them.
            return std::string_view(buffer_.data() + end_ - held, held);
        }
    }
}

ssize_t connection_reader::read_some(char* destination, std::size_t length) {
    // Buffered bytes go out alone, even when fewer than length, so the call does not block while
    // it has data to give.
    if (start_ < end_) {
        const std::size_t taken = std::min(length, end_ - start_);
        std::memcpy(destination, buffer_.data() + start_, taken);
        start_ += taken;
        return static_cast<ssize_t>(taken);
    }
    return ::read(fd_, destination, length);
}
