// The sed script compiler: script texts (from -e, -f or the first operand)
// become a list of commands before any input is read. Every compile error is
// fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/text/pattern_matcher.h"

// How a line of input ended.
enum class line_end : std::uint8_t {
    NEWLINE,
    NUL,        // a NUL byte, and more input follows
    NONE,       // the last line of a file had no line end
    NUL_AT_END, // a NUL byte was the last byte of the input
};

// An output of the script: standard output, the in-place replacement, or a
// file named by `w`. Its last written byte says whether a line that ended
// without a line end must be completed before anything else goes there.
struct sed_output {
    std::FILE* stream = nullptr;
    char last_char = '\n';
    // An ordinary byte, not a line end.
    static constexpr char ORDINARY = 'x';
};

// Line addresses: no address, `$`, and the mark of a line-number start that
// has fired in this run.
inline constexpr std::int64_t NO_LINE = 0;
inline constexpr std::int64_t LAST_LINE = -1;
inline constexpr std::int64_t LINE_FIRED = -2;
// The second address address,+N is kept as -2-N until its range starts.
inline constexpr std::int64_t plus_end_line(std::int64_t n) {
    return -2 - n;
}

inline constexpr std::size_t NO_TARGET = SIZE_MAX;
inline constexpr int SED_MAX_GROUPS = 10;

// One piece of an `s` replacement: literal text, or a match register.
struct replacement_piece {
    std::string text;
    int group = -1; // 0 for `&`, 1 to 9 for \1 to \9, -1 for the text
};

enum : std::uint8_t {
    SED_INVERTED = 1 << 0,     // `!`
    SED_RANGE_ACTIVE = 1 << 1, // set and cleared by the executor
    SED_PRINT = 1 << 2,        // the `s` flag p
    // An empty regex as the first or second address: the last regex tried.
    SED_START_PREVIOUS = 1 << 3,
    SED_END_PREVIOUS = 1 << 4,
};

struct sed_command {
    // Null for an empty regex (SED_START_PREVIOUS, SED_END_PREVIOUS).
    const pattern_matcher* start_regex = nullptr;
    const pattern_matcher* end_regex = nullptr;
    // Null for an empty pattern: the executor then uses the previous regex.
    const pattern_matcher* substitute_regex = nullptr;
    std::int64_t start_line = NO_LINE;
    std::int64_t start_line_original = NO_LINE;
    std::int64_t end_line = NO_LINE;
    std::int64_t end_line_original = NO_LINE;
    bool has_address = false;
    bool has_second_address = false;
    // `w` and the `s` flag w.
    sed_output* write_output = nullptr;
    // The text of `a`, `i`, `c`; the file name of `r`, `w`; the label of
    // `:`, `b`, `t`, `T`; for `y` 256 bytes, the image of each byte.
    std::string text;
    bool has_label = false;
    std::vector<replacement_piece> replacement;
    int groups_used = 1; // match registers the replacement needs
    // Which match `s` replaces: 1 by default, N for a number flag, 0 for all.
    int which_match = 1;
    // The command after the matching `}` of a `{`, or the jump of `b`, `t`,
    // `T`; NO_TARGET when there is none.
    std::size_t target = NO_TARGET;
    std::uint8_t flags = 0;
    char letter = 0;
};

struct sed_script {
    std::vector<sed_command> commands;
    // Standard output; `w /dev/stdout` writes here too, in order.
    sed_output standard_output{stdout};
    sed_output standard_error{stderr};
    // Owners of what the commands point at; a deque keeps the addresses.
    std::deque<pattern_matcher> regexes;
    std::deque<sed_output> outputs;
    std::unordered_map<std::string, sed_output*> outputs_by_name;
    int quiet = 0; // -n and "#n" comments
    int regex_flags = 0;
};

class sed_compiler {
  public:
    explicit sed_compiler(sed_script& script) : script_(script) {}

    // Cuts text at every newline and compiles each piece (-e texts and the
    // script operand).
    void add_command_block(std::string_view text);
    // Compiles one script line; a line that ends in an odd number of
    // backslashes continues on the next. An empty line completes a pending
    // continuation.
    void add_command(std::string_view line);
    // Completes a pending continuation and resolves the braces and jumps.
    void finish();

  private:
    std::size_t parse_commands(std::string_view text);
    std::size_t skip_comment(std::string_view text, std::size_t at);
    std::size_t parse_addresses(std::string_view text, std::size_t at, sed_command& command);
    std::size_t parse_second_address(std::string_view text, std::size_t at, sed_command& command);
    std::size_t parse_address(std::string_view text, std::int64_t& line,
                              const pattern_matcher*& regex, bool& uses_previous);
    std::size_t parse_arguments(sed_command& command, std::string_view text);
    std::size_t parse_substitute(sed_command& command, std::string_view text);
    std::size_t parse_transliterate(sed_command& command, std::string_view text);
    const pattern_matcher* compile(std::string_view pattern, unsigned extra_flags);
    // The output of a `w` command or flag, opened (truncated) at its first
    // naming and shared by every command that names the same file.
    sed_output* output_named(const std::string& name);

    sed_script& script_;
    std::string pending_;
    bool continuing_ = false;
    bool compiled_a_regex_ = false;
};
