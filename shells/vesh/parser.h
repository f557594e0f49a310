// The second shell's parser: reads one complete command line at a time from
// an input source and builds its tree. Words stay unexpanded: each is a list
// of parts (literal text, parameter, command substitution, arithmetic) that
// expansion evaluates when the command runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct vesh_command;
struct vesh_list;

// Parameter-expansion operators of ${NAME OP WORD}.
enum class parameter_op : std::uint8_t {
    plain,
    length,      // ${#NAME}
    use_default, // -
    assign,      // =
    use_other,   // +
    error_unset, // ?
    trim_prefix, // #
    trim_prefix_longest,
    trim_suffix, // %
    trim_suffix_longest,
    replace_first, // /
    replace_all,   // //
    substring,     // :OFFSET[:LENGTH]
};

struct vesh_word;

struct word_part {
    enum kind_t : std::uint8_t { LITERAL, PARAMETER, COMMAND, ARITHMETIC };
    kind_t kind = LITERAL;
    // Quoted literal text, or an expansion inside double quotes.
    bool quoted = false;
    // Literal text, or the parameter's name.
    std::string text;
    parameter_op op = parameter_op::plain;
    // With ':' (tests emptiness as well as being unset).
    bool colon = false;
    // The operator's words (two for substitution and substrings), or the
    // arithmetic expression.
    std::vector<vesh_word> operands;
    bool has_second_operand = false;
    std::shared_ptr<const vesh_list> commands;
};

struct vesh_word {
    std::vector<word_part> parts;
    // The word as written, for job texts and messages.
    std::string source;
    bool has_quoting = false;
};

struct heredoc_body {
    vesh_word body;
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
};

enum class redirect_type : std::uint8_t { input, output, append, read_write, heredoc };

struct vesh_redirect {
    redirect_type type = redirect_type::input;
    int fd = 0;
    // -1: open the target word; -3: close; otherwise duplicate this one.
    int source_fd = -1;
    vesh_word target;
    std::shared_ptr<heredoc_body> heredoc;
};

inline constexpr int REDIRECT_OPEN = -1;
inline constexpr int REDIRECT_CLOSE = -3;

struct case_item {
    std::vector<vesh_word> patterns;
    std::unique_ptr<vesh_list> body;
};

struct vesh_command {
    enum kind_t : std::uint8_t {
        SIMPLE,
        BRACE_GROUP,
        SUBSHELL,
        IF,
        WHILE,
        UNTIL,
        FOR,
        CASE,
        FUNCTION_DEFINITION,
    };
    kind_t kind = SIMPLE;
    // NAME=value words before the command name: the names, and the values
    // as words of their own.
    std::vector<std::string> assignment_names;
    std::vector<vesh_word> assignments;
    std::vector<vesh_word> words;
    // The arguments are not split or globbed ([[, local, export, readonly).
    bool assignment_like = false;
    std::vector<vesh_redirect> redirects;
    // Group and loop bodies; if: conditions[i] selects bodies[i], a last body
    // without condition is the else part.
    std::vector<std::unique_ptr<vesh_list>> conditions;
    std::vector<std::unique_ptr<vesh_list>> bodies;
    std::string name; // for-loop variable, function name
    bool for_has_in = false;
    vesh_word subject;
    std::vector<case_item> items;
    std::shared_ptr<const vesh_command> function_body;
    unsigned line = 0;
};

enum class follow_op : std::uint8_t { sequence, background, and_then, or_else };

struct vesh_pipeline {
    bool negated = false;
    std::vector<std::unique_ptr<vesh_command>> commands;
    follow_op follow = follow_op::sequence;
};

struct vesh_list {
    std::vector<vesh_pipeline> pipelines;
};

struct input_source;

enum class parse_result : std::uint8_t { command, empty, end, error };

// Parses the next complete command line of the source into list. A syntax
// error has been reported when the result is error; the rest of the line is
// then discarded.
parse_result parse_command_line(input_source& source, vesh_list& list);

// Parses a whole text (eval, -c, trap actions); nullopt after a reported
// syntax error.
std::optional<vesh_list> parse_text(std::string_view text);

// The text of a command for job listings: its words joined by blanks.
std::string command_text(const vesh_command& command);
