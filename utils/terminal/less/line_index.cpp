// The pager's buffered lines; see line_index.h.

#include "utils/terminal/less/line_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "lib/io/polling.h"

namespace {

constexpr std::uint8_t BACKSPACE = 8;
constexpr std::uint8_t TAB = '\t';
constexpr std::uint8_t ESCAPE = 27;
constexpr unsigned TAB_STOP = 8;
constexpr std::size_t READ_SIZE = 65536;
constexpr std::uint64_t BLOCK_SIZE = 65536;

bool is_colour_byte(std::uint8_t byte) {
    return (byte >= '0' && byte <= '9') || byte == '[' || byte == ';';
}

} // namespace

line_builder::fed line_builder::feed(std::uint8_t byte, const line_shaping& shaping) {
    // A character, a backspace and another character: the last one stays.
    if (byte == BACKSPACE && !text.empty() && text.back() != TAB) {
        text.pop_back();
        if (column > 0)
            --column;
        return fed::TAKEN;
    }
    if (shaping.drop_colour) {
        if (in_escape) {
            if (is_colour_byte(byte))
                return fed::TAKEN;
            in_escape = false;
            if (byte == 'm')
                return fed::TAKEN;
        }
        if (byte == ESCAPE) {
            in_escape = true;
            return fed::TAKEN;
        }
    }
    if (byte == '\n')
        return fed::ENDED;
    const unsigned next = byte == TAB ? (column / TAB_STOP + 1) * TAB_STOP : column + 1;
    if (next > shaping.width)
        return fed::FULL;
    column = next;
    text.push_back(byte == 0 ? '\n' : static_cast<char>(byte));
    return fed::TAKEN;
}

void line_index::clear_pieces(const line_shaping& shaping) {
    shaping_ = shaping;
    starts_.clear();
    numbers_.clear();
    consumed_ = 0;
    open_ = false;
    next_number_ = 0;
    current_.clear();
    shown_line_ = UINT32_MAX;
    checked_ = 0;
    matches_.clear();
}

void line_index::reset(int fd, bool regular_file, const line_shaping& shaping) {
    fd_ = fd;
    regular_ = regular_file;
    clear_pieces(shaping);
    status_ = 1;
    errno_ = 0;
    spool_.clear();
    block_.clear();
    buffer_.resize(READ_SIZE);
}

void line_index::reshape(const line_shaping& shaping) {
    const std::uint64_t had = consumed_;
    clear_pieces(shaping);
    while (consumed_ < had) {
        const std::uint64_t before = consumed_;
        if (regular_) {
            fetch(consumed_, std::min(had, consumed_ + READ_SIZE), scratch_);
            feed(reinterpret_cast<const std::uint8_t*>(scratch_.data()), scratch_.size());
        } else {
            feed(reinterpret_cast<const std::uint8_t*>(spool_.data()) + consumed_, had - consumed_);
        }
        if (consumed_ == before)
            break;
    }
    check_unchecked();
}

std::uint32_t line_index::first_piece_of(std::uint32_t logical) const {
    const auto found = std::lower_bound(numbers_.begin(), numbers_.end(), logical);
    return static_cast<std::uint32_t>(found - numbers_.begin());
}

std::uint32_t line_index::piece_at(std::uint64_t offset) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return after == starts_.begin() ? 0 : static_cast<std::uint32_t>(after - starts_.begin() - 1);
}

const std::string& line_index::text(std::uint32_t line) {
    if (open_ && line + 1 == count())
        return current_.text;
    if (line != shown_line_) {
        fetch(start(line), end(line), scratch_);
        shown_.clear();
        for (const char byte : scratch_)
            shown_.feed(static_cast<std::uint8_t>(byte), shaping_);
        shown_line_ = line;
    }
    return shown_.text;
}

void line_index::fetch(std::uint64_t start, std::uint64_t end, std::string& out) {
    out.clear();
    if (!regular_) {
        out.assign(spool_, start, end - start);
        return;
    }
    while (start < end) {
        const std::uint64_t base = start / BLOCK_SIZE * BLOCK_SIZE;
        if (block_.empty() || block_start_ != base) {
            block_.resize(BLOCK_SIZE);
            const ssize_t got = pread(fd_, block_.data(), BLOCK_SIZE, static_cast<off_t>(base));
            block_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            block_start_ = base;
            if (block_.empty())
                return;
        }
        const std::uint64_t from = start - base;
        if (from >= block_.size())
            return;
        const std::uint64_t take = std::min<std::uint64_t>(end - start, block_.size() - from);
        out.append(block_, from, take);
        start += take;
    }
}

void line_index::set_pattern(const regex_t* pattern) {
    pattern_ = pattern;
    matches_.clear();
    checked_ = 0;
    if (pattern_)
        check_unchecked();
}

void line_index::check_match(std::uint32_t line, const std::string& text) {
    if (!matches_.empty() && matches_.back() == line)
        return;
    if (regexec(pattern_, text.c_str(), 0, nullptr, 0) == 0)
        matches_.push_back(line);
}

void line_index::check_unchecked() {
    if (!pattern_)
        return;
    const std::uint32_t complete = open_ ? count() - 1 : count();
    for (; checked_ < complete; ++checked_)
        check_match(checked_, text(checked_));
    if (open_)
        check_match(count() - 1, current_.text);
}

void line_index::begin_piece(std::uint64_t offset) {
    starts_.push_back(offset);
    numbers_.push_back(next_number_);
    current_.clear();
    open_ = true;
}

void line_index::end_piece(bool terminated) {
    open_ = false;
    if (pattern_ && checked_ + 1 == count()) {
        check_match(checked_, current_.text);
        ++checked_;
    }
    if (terminated && next_number_ < LESS_MAX_LINES)
        ++next_number_;
}

// Bytes that take one column each and leave the text before them alone, at
// the start of a piece: the pieces are cut by length alone. A line ended by
// a newline is taken whole; otherwise only pieces that another byte follows
// (which could be a newline that belongs to them). Returns the bytes taken.
std::size_t line_index::feed_plain_bytes(const std::uint8_t* data, std::size_t size) {
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
    const std::size_t width = shaping_.width;
    const std::size_t length = newline ? static_cast<std::size_t>(newline - data) : size;
    std::size_t pieces;
    if (newline)
        pieces = length == 0 ? 1 : (length + width - 1) / width;
    else
        pieces = length == 0 ? 0 : (length - 1) / width;
    if (pieces == 0 || count() - 1 + pieces > LESS_MAX_LINES)
        return 0;
    const std::uint64_t base = consumed_ + static_cast<std::uint64_t>(data - buffer_base_);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t from = piece * width;
        if (piece > 0)
            begin_piece(base + from);
        if (pattern_) {
            const std::size_t take = std::min(width, length - std::min(length, from));
            current_.text.assign(reinterpret_cast<const char*>(data) + from, take);
            std::replace(current_.text.begin(), current_.text.end(), '\0', '\n');
        }
        end_piece(newline && piece + 1 == pieces);
    }
    return newline ? length + 1 : pieces * width;
}

// The offset of the next byte at or after from that the plain road cannot take.
std::size_t line_index::next_special(const std::uint8_t* data, std::size_t from,
                                     std::size_t size) const {
    std::size_t nearest = size;
    const std::uint8_t specials[] = {TAB, BACKSPACE, ESCAPE};
    for (const std::uint8_t special : specials) {
        if (special == ESCAPE && !shaping_.drop_colour)
            continue;
        if (const void* found = std::memchr(data + from, special, nearest - from))
            nearest = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    }
    return nearest;
}

void line_index::feed(const std::uint8_t* data, std::size_t size) {
    buffer_base_ = data;
    std::size_t taken = 0;
    std::size_t special = next_special(data, 0, size);
    while (taken < size) {
        if (!open_) {
            if (count() >= LESS_MAX_LINES)
                break;
            begin_piece(consumed_ + taken);
            if (special < taken)
                special = next_special(data, taken, size);
            if (const std::size_t plain = feed_plain_bytes(data + taken, special - taken)) {
                taken += plain;
                continue;
            }
        }
        const line_builder::fed result = current_.feed(data[taken], shaping_);
        if (result == line_builder::fed::FULL) {
            end_piece(false);
            continue;
        }
        ++taken;
        if (result == line_builder::fed::ENDED)
            end_piece(true);
    }
    consumed_ += taken;
}

bool line_index::goal_met(const read_goal& goal) const {
    if (goal.match_wanted >= 0 && matches_.size() <= static_cast<std::size_t>(goal.match_wanted))
        return false;
    if (goal.logical)
        return count() > 0 && numbers_.back() + std::uint64_t{1} > goal.lines;
    return count() >= goal.lines;
}

long line_index::read(const read_goal& goal, int wait_ms) {
    while (!at_end() && !(count() >= LESS_MAX_LINES && !open_) && !goal_met(goal)) {
        ssize_t got;
        if (regular_) {
            got = pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(consumed_));
            if (got > 0)
                feed(buffer_.data(), static_cast<std::size_t>(got));
        } else {
            got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got > 0) {
                spool_.append(reinterpret_cast<const char*>(buffer_.data()),
                              static_cast<std::size_t>(got));
                feed(reinterpret_cast<const std::uint8_t*>(spool_.data()) + consumed_,
                     spool_.size() - consumed_);
            }
        }
        status_ = got;
        errno_ = got < 0 ? errno : 0;
        if (got > 0)
            continue;
        if (got == 0) {
            if (open_)
                end_piece(false);
            break;
        }
        if (errno_ == EINTR)
            errno_ = EAGAIN;
        if (errno_ != EAGAIN || wait_ms <= 0)
            break;
        pollfd input{fd_, POLLIN, 0};
        if (poll_retry(&input, 1, wait_ms) <= 0)
            break;
    }
    check_unchecked();
    return status_;
}
