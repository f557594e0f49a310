// The sed executor: runs a compiled script once for each line of its input
// (the cycle), in constant memory apart from what the script itself keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <regex.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editors/sed/script.h"
#include "lib/io/line_reader.h"

// The records of a run's operands, one after another: each ends at a newline
// or a NUL byte, or at the end of its file.
class sed_input {
  public:
    explicit sed_input(std::span<const char* const> operands) : operands_(operands) {}

    // The next record into text; false at the end of the last operand.
    bool next(std::string& text, line_end& end);
    // False when an operand could not be opened or read (each reported).
    bool all_read() const { return all_read_; }

  private:
    bool open_next();
    bool next_block();

    std::span<const char* const> operands_;
    std::size_t next_operand_ = 0;
    unique_fd file_;
    std::optional<line_reader> reader_;
    std::string_view block_;
    std::size_t at_ = 0;
    bool block_has_nul_ = false;
    bool all_read_ = true;
};

class sed_executor {
  public:
    explicit sed_executor(sed_script& script) : script_(script) {}

    // One run over the operands: line numbers from 1, `$` is the last line
    // of the last operand. False when an input could not be opened or read.
    bool run(std::span<const char* const> operands, sed_output& output);
    // Whether `q` ended the input.
    bool quit() const { return quit_; }
    // Line-number starts fire again and every range is closed, for a new
    // in-place file; the hold space and the previous regex carry over.
    void reset_addresses();

  private:
    enum class outcome { CONTINUE, END_OF_SCRIPT, DELETE, RESTART };

    outcome execute_commands();
    outcome execute_command(const sed_command& command, std::size_t& next);
    outcome jump(const sed_command& command, std::size_t& next);
    void print_line_number();
    outcome delete_first_line();
    outcome replace_with_next_line();
    outcome append_next_line();
    bool address_matches(sed_command& command);
    bool range_matches(sed_command& command);
    bool range_starts(sed_command& command);
    bool range_goes_on(sed_command& command, bool starting);
    bool regex_matches(const pattern_matcher* regex);
    void substitute(const sed_command& command);
    void append_replacement(const sed_command& command, std::span<const regmatch_t> groups);
    void list_pattern_space();
    bool has_next();
    void take_next_line();
    void flush_append_queue();

    struct queued_text {
        std::string text;
        bool is_file;
    };

    sed_script& script_;
    sed_input* input_ = nullptr;
    sed_output* output_ = nullptr;
    std::string pattern_space_;
    std::string hold_space_;
    std::string next_line_;
    std::string result_;
    line_end end_ = line_end::NEWLINE;
    line_end next_end_ = line_end::NEWLINE;
    enum class lookahead { UNKNOWN, PRESENT, ABSENT };
    lookahead next_state_ = lookahead::UNKNOWN;
    bool substituted_ = false;
    bool quit_ = false;
    std::int64_t line_number_ = 0;
    const pattern_matcher* previous_regex_ = nullptr;
    std::vector<queued_text> append_queue_;
};

// The status of a run that lost output.
inline constexpr std::uint8_t SED_WRITE_ERROR_STATUS = 4;

// Fatal "write error" with SED_WRITE_ERROR_STATUS.
[[noreturn]] void fail_sed_write();
// Writes text and its line end as sed writes every line: a line that ended
// without a line end is completed first. Fatal when the stream fails.
void write_sed_line(std::string_view text, sed_output& output, line_end end);
// Flushes an output; fatal when that fails.
void flush_sed_output(sed_output& output);
