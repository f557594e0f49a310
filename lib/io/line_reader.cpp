// The shared buffered line reader.

#include "lib/io/line_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"

namespace {

// Reads a descriptor in blocks and hands out lines as views into one buffer. The unread bytes lie
// between start_ and end_: next() and next_lines() search them, move start_ past what they return,
// and call fill() when they find no delimiter there. As fill() shifts the bytes and may reallocate
// the buffer, a view lasts only until the next call. A read error is kept in read_errno_ until
// finish() reports it.
constexpr std::size_t INITIAL_BUFFER_SIZE = 64 * 1024;

} // namespace

std::optional<line_reader> line_reader::open_or_warn(const char* path, char delimiter) {
    // The label is compared as a pointer, so only the constant itself matches; "-" is compared as
    // text.
    if (path == STANDARD_INPUT_LABEL || std::strcmp(path, "-") == 0)
        return line_reader(STDIN_FILENO, STANDARD_INPUT_LABEL, delimiter);
    unique_fd fd = open_path_or_warn(path, O_RDONLY | O_CLOEXEC);
    if (!fd)
        return std::nullopt;
    return line_reader(std::move(fd), path, delimiter);
}

line_reader::line_reader(int fd, const char* name, char delimiter)
    : fd_(fd), name_(name), delimiter_(delimiter), buffer_(INITIAL_BUFFER_SIZE + 1) {}

// owned_ is declared before fd_ and so is initialised first; fd_ can then read the descriptor from
// it.
line_reader::line_reader(unique_fd owned, const char* name, char delimiter)
    : owned_(std::move(owned)), fd_(owned_.get()), name_(name), delimiter_(delimiter),
      buffer_(INITIAL_BUFFER_SIZE + 1) {}

// Moves the unread bytes to the front, grows the buffer when a line fills
// it, and reads more; false when nothing more came. The byte after the data
// is always a NUL, so that a routine which looks for one past a view (the
// sanitizers' view of regexec) stops inside the buffer.
bool line_reader::fill() {
    if (at_end_)
        return false;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const std::size_t capacity = buffer_.size() - 1;
    // One byte is kept back for the NUL: 65537 bytes hold 65536 of data, and the next size is
    // 131073.
    if (end_ == capacity)
        buffer_.resize(capacity * 2 + 1);
    const ssize_t got = read_retry(fd_, buffer_.data() + end_, buffer_.size() - 1 - end_);
    if (got > 0)
        end_ += got;
    buffer_[end_] = '\0';
    if (got <= 0) {
        at_end_ = true;
        if (got < 0)
            read_errno_ = errno;
        return false;
    }
    return true;
}

std::optional<std::string_view> line_reader::next() {
    std::size_t searched = start_;
    for (;;) {
        const char* base = buffer_.data();
        const void* found = std::memchr(base + searched, delimiter_, end_ - searched);
        if (found) {
            const std::size_t stop = static_cast<const char*>(found) - base;
            const std::string_view line(base + start_, stop - start_);
            start_ = stop + 1;
            ended_with_delimiter_ = true;
            return line;
        }
        // These bytes hold no delimiter, so the search goes on behind them. The offset counts from
        // the front because fill() moves the unread bytes there.
        searched = end_ - start_;
        if (!fill())
            break;
    }
    // After a read error the unfinished line is held back, not passed off as a last line.
    if (read_errno_ || start_ == end_)
        return std::nullopt;
    const std::string_view line(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    ended_with_delimiter_ = false;
    return line;
}

std::optional<std::string_view> line_reader::next_lines() {
    for (;;) {
        const char* base = buffer_.data();
        const std::size_t unread = end_ - start_;
        const void* last = unread ? memrchr(base + start_, delimiter_, unread) : nullptr;
        if (last) {
            // With "a\nb\nc" unread this hands out "a\nb\n" and leaves "c" for the next call.
            const std::size_t stop = static_cast<const char*>(last) - base + 1;
            const std::string_view lines(base + start_, stop - start_);
            start_ = stop;
            ended_with_delimiter_ = true;
            return lines;
        }
        if (!fill())
            break;
    }
    if (read_errno_ || start_ == end_)
        return std::nullopt;
    const std::string_view line(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    ended_with_delimiter_ = false;
    return line;
}

bool line_reader::finish() {
    owned_.reset();
    if (!read_errno_)
        return true;
    // Restored for the report, since closing the file may have changed errno.
    errno = read_errno_;
    report_errno("can't read '%s'", name_);
    return false;
}
