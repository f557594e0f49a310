// The pager's buffered lines: its input cut into pieces no wider than the
// screen. Only where each piece starts and its logical line number are kept;
// the text of a piece is made again from the input when it is shown, so a
// regular file costs memory for its index alone, while a pipe keeps what it
// gave in a spool.
#pragma once

#include <cstdint>
#include <regex.h>
#include <string>
#include <vector>

inline constexpr std::uint32_t LESS_MAX_LINES = 9999999;

// How bytes become a piece: the usable width and whether colour sequences
// are dropped.
struct line_shaping {
    unsigned width = 80;
    bool drop_colour = false;
};

// Builds the text of one piece. A stored NUL is a newline character, which
// no piece holds otherwise.
struct line_builder {
    enum class fed : std::uint8_t { TAKEN, FULL, ENDED };
    std::string text;
    unsigned column = 0;
    bool in_escape = false;

    // FULL: the byte does not fit and starts the next piece (not consumed).
    fed feed(std::uint8_t byte, const line_shaping& shaping);
    void clear() {
        text.clear();
        column = 0;
        in_escape = false;
    }
};

// What reading wants: stop once the index holds this many pieces (or, when
// logical is set, pieces of this many logical lines).
struct read_goal {
    std::uint32_t lines = 0;
    bool logical = false;
    // Read on until match number match_wanted is known (-1: none wanted).
    long match_wanted = -1;
};

class line_index {
  public:
    // fd is the input, read from its current position; a regular file is
    // indexed by offset, anything else spooled.
    void reset(int fd, bool regular_file, const line_shaping& shaping);
    // Cuts everything read so far again for a new shaping.
    void reshape(const line_shaping& shaping);

    std::uint32_t count() const { return static_cast<std::uint32_t>(starts_.size()); }
    std::uint32_t number(std::uint32_t line) const { return numbers_[line]; }
    // The logical lines ended by a newline so far.
    std::uint32_t terminated_lines() const { return next_number_; }
    // Index of the first piece of logical line number; count() when none has it.
    std::uint32_t first_piece_of(std::uint32_t logical) const;
    // Index of the piece that holds the byte at an input offset (0 when none
    // is indexed). Offsets stay the same however the input is cut.
    std::uint32_t piece_at(std::uint64_t offset) const;
    // The piece's text (see line_builder).
    const std::string& text(std::uint32_t line);

    // Reads while the goal is not met. Returns the last read's result: above
    // 0 more may come, 0 end of input, below 0 a read error (errno kept;
    // EAGAIN when nothing is ready now). wait_ms bounds the wait for input
    // that is not ready yet (0: none).
    long read(const read_goal& goal, int wait_ms);
    bool at_end() const { return status_ == 0 || (status_ < 0 && errno_ != EAGAIN); }
    long status() const { return status_; }
    int read_errno() const { return errno_; }

    // The search: every piece is checked once, in order, as it is indexed.
    void set_pattern(const regex_t* pattern);
    const std::vector<std::uint32_t>& matches() const { return matches_; }

    // Bytes of the input from start to end (end at most what was read).
    void fetch(std::uint64_t start, std::uint64_t end, std::string& out);
    std::uint64_t start(std::uint32_t line) const { return starts_[line]; }
    std::uint64_t end(std::uint32_t line) const {
        return line + 1 < count() ? starts_[line + 1] : consumed_;
    }

  private:
    void clear_pieces(const line_shaping& shaping);
    bool goal_met(const read_goal& goal) const;
    void feed(const std::uint8_t* data, std::size_t size);
    std::size_t feed_plain_bytes(const std::uint8_t* data, std::size_t size);
    std::size_t next_special(const std::uint8_t* data, std::size_t from, std::size_t size) const;
    void begin_piece(std::uint64_t offset);
    void end_piece(bool terminated);
    void check_match(std::uint32_t line, const std::string& text);
    void check_unchecked();

    int fd_ = -1;
    bool regular_ = false;
    line_shaping shaping_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint32_t> numbers_;
    std::uint64_t consumed_ = 0;
    // The last piece is still open (neither full nor ended by a newline).
    bool open_ = false;
    std::uint32_t next_number_ = 0;
    line_builder current_;
    long status_ = 1;
    int errno_ = 0;
    std::string spool_;
    std::vector<std::uint8_t> buffer_;
    // The start of the bytes being fed, for their offsets.
    const std::uint8_t* buffer_base_ = nullptr;
    // A block of a regular file kept from the last fetch.
    std::string block_;
    std::uint64_t block_start_ = 0;
    std::string scratch_;
    line_builder shown_;
    std::uint32_t shown_line_ = UINT32_MAX;
    const regex_t* pattern_ = nullptr;
    std::uint32_t checked_ = 0;
    std::vector<std::uint32_t> matches_;
};
