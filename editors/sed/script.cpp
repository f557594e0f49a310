// The sed script compiler.

#include "editors/sed/script.h"

#include <cstring>
#include <regex.h>
#include <utility>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

namespace {

// The largest N of address,+N kept.
constexpr std::int64_t MAX_PLUS_COUNT = INT64_MAX / 4;
constexpr std::string_view COMMAND_LETTERS = "saicrw:btTydDgGhHlnNpPqx={}";
constexpr std::string_view SEPARATORS = "; \n\r\t\v";
// A label also ends before a "}", so that "/x/{s/a/b/;tx}" closes its block.
constexpr std::string_view LABEL_ENDS = "; \n\r\t\v}";
// Blanks between an address and its command: space and tab to carriage
// return.
constexpr std::string_view BLANKS = " \t\n\v\f\r";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_any(std::string_view text, std::size_t at, std::string_view set) {
    while (at < text.size() && set.find(text[at]) != std::string_view::npos)
        ++at;
    return at;
}

// The index of the delimiter that closes a part of an `s` or `y` command or
// of an address, from text[0] on: a backslash makes the next byte ordinary,
// and in a pattern (brackets set) the delimiter does not count inside a
// bracket expression. Fatal "unmatched '%c'" when there is none.
std::size_t find_unescaped_delimiter(char delimiter, std::string_view text, bool brackets) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == delimiter) {
            return i;
        } else if (c == '[' && brackets) {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '^')
                ++j;
            if (j < text.size() && text[j] == ']')
                ++j;
            while (j < text.size() && text[j] != ']') {
                if (text[j] == '[' && j + 1 < text.size() &&
                    std::string_view(":.=").find(text[j + 1]) != std::string_view::npos) {
                    const char close[] = {text[j + 1], ']', '\0'};
                    const std::size_t stop = text.find(close, j + 2);
                    j = stop == std::string_view::npos ? text.size() : stop + 2;
                    continue;
                }
                ++j;
            }
            if (j >= text.size())
                break;
            i = j;
        }
    }
    fatal_error("unmatched '%c'", delimiter);
}

// The text of a pattern or replacement: \n, \t and \r become the bytes they
// name and a backslash before the delimiter is dropped (except \& in a
// replacement whose delimiter is &, which stays a literal ampersand); every
// other backslash pair is kept for the regex compiler or the replacement.
std::string convert_part_escapes(std::string_view text, char delimiter, bool replacement) {
    std::string converted;
    converted.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            converted += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == delimiter && !(replacement && next == '&'))
            converted += next;
        else if (next == 'n')
            converted += '\n';
        else if (next == 't')
            converted += '\t';
        else if (next == 'r')
            converted += '\r';
        else {
            converted += '\\';
            converted += next;
        }
    }
    return converted;
}

// The text of `a`, `i` and `c`: \n, \t and \r name their bytes, and every
// other backslash is dropped in front of the byte it protects.
std::string convert_text_escapes(std::string_view text) {
    std::string converted;
    converted.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            converted += text[i];
            continue;
        }
        if (++i == text.size())
            break;
        const char next = text[i];
        converted += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return converted;
}

// Cuts the replacement of `s` into literal text and match registers.
void parse_replacement(sed_command& command, std::string_view text) {
    std::string literal;
    auto add_group = [&](int group) {
        if (!literal.empty())
            command.replacement.push_back({std::move(literal), -1});
        literal.clear();
        command.replacement.push_back({{}, group});
        command.groups_used = std::max(command.groups_used, group + 1);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            add_group(0);
        } else if (c == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (is_digit(next))
                add_group(next - '0');
            else
                literal += next;
        } else {
            literal += c;
        }
    }
    if (!literal.empty())
        command.replacement.push_back({std::move(literal), -1});
}

// A file name: blanks skipped, then the rest of the line. Fatal "empty
// filename" when nothing is left.
std::size_t parse_file_name(std::string_view text, std::string& name) {
    const std::size_t start = skip_any(text, 0, " \t");
    const std::size_t newline = text.find('\n', start);
    const std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
    if (stop == start)
        fatal_error_text("empty filename");
    name.assign(text.substr(start, stop - start));
    if (newline != std::string_view::npos)
        name += '\\';
    return stop;
}

std::size_t trailing_backslashes(std::string_view line) {
    std::size_t count = 0;
    while (count < line.size() && line[line.size() - 1 - count] == '\\')
        ++count;
    return count;
}

} // namespace

void sed_compiler::add_command_block(std::string_view text) {
    for (;;) {
        const std::size_t newline = text.find('\n');
        add_command(text.substr(0, newline));
        if (newline == std::string_view::npos)
            return;
        text.remove_prefix(newline + 1);
    }
}

void sed_compiler::add_command(std::string_view line) {
    std::string joined;
    if (continuing_) {
        joined = std::move(pending_);
        joined += '\n';
        joined += line;
        continuing_ = false;
        line = joined;
    }
    if (trailing_backslashes(line) % 2 == 1) {
        pending_.assign(line.substr(0, line.size() - 1));
        continuing_ = true;
        return;
    }
    parse_commands(line);
}

void sed_compiler::finish() {
    if (continuing_)
        add_command("");
    std::vector<std::size_t> open_braces;
    std::unordered_map<std::string_view, std::size_t> labels;
    auto& commands = script_.commands;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        sed_command& command = commands[i];
        if (command.letter == '{') {
            open_braces.push_back(i);
        } else if (command.letter == '}' && !open_braces.empty()) {
            commands[open_braces.back()].target = i + 1;
            open_braces.pop_back();
        } else if (command.letter == ':' && command.has_label) {
            labels.try_emplace(command.text, i + 1);
        }
    }
    for (sed_command& command : commands) {
        if (std::string_view("btT").find(command.letter) != std::string_view::npos &&
            command.has_label) {
            const auto found = labels.find(command.text);
            if (found != labels.end())
                command.target = found->second;
        }
    }
}

// Passes over a comment at `at`; only a comment that is exactly "#n" is the same as -n.
inline std::size_t sed_compiler::skip_comment(std::string_view text, std::size_t at) {
    const std::size_t stop = text.find_first_of("\n\r", at);
    const std::size_t end = stop == std::string_view::npos ? text.size() : stop;
    if (text.substr(at, end - at) == "#n")
        ++script_.quiet;
    return end;
}

// The addresses of a command, with the `!` after them; returns where they end.
inline std::size_t sed_compiler::parse_addresses(std::string_view text, std::size_t at,
                                                 sed_command& command) {
    bool uses_previous = false;
    const std::size_t address_length =
        parse_address(text.substr(at), command.start_line, command.start_regex, uses_previous);
    if (uses_previous)
        command.flags |= SED_START_PREVIOUS;
    command.has_address = address_length > 0;
    at += address_length;
    command.start_line_original = command.start_line;
    if (command.has_address && at < text.size() && text[at] == ',')
        at = parse_second_address(text, at + 1, command);
    at = skip_any(text, at, BLANKS);
    if (at < text.size() && text[at] == '!') {
        command.flags |= SED_INVERTED;
        at = skip_any(text, at + 1, BLANKS);
    }
    return at;
}

// The address after the comma: a line, `$`, a regex or `+N`.
inline std::size_t sed_compiler::parse_second_address(std::string_view text, std::size_t at,
                                                      sed_command& command) {
    command.has_second_address = true;
    if (at + 1 < text.size() && text[at] == '+' && is_digit(text[at + 1])) {
        std::int64_t n = 0;
        // Capped far above any line number, so that the end a
        // range works out from it cannot overflow.
        for (++at; at < text.size() && is_digit(text[at]); ++at) {
            if (n <= (MAX_PLUS_COUNT - 9) / 10)
                n = n * 10 + (text[at] - '0');
        }
        command.end_line = plus_end_line(n);
    } else {
        bool uses_previous = false;
        const std::size_t used =
            parse_address(text.substr(at), command.end_line, command.end_regex, uses_previous);
        if (used == 0)
            fatal_error_text("no address after comma");
        if (uses_previous)
            command.flags |= SED_END_PREVIOUS;
        at += used;
    }
    command.end_line_original = command.end_line;
    return at;
}

std::size_t sed_compiler::parse_commands(std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        at = skip_any(text, at, SEPARATORS);
        if (at >= text.size())
            return at;
        if (text[at] == '#') {
            at = skip_comment(text, at);
            continue;
        }
        sed_command command;
        at = parse_addresses(text, at, command);
        if (at >= text.size())
            fatal_error_text("missing command");
        command.letter = text[at++];
        if (COMMAND_LETTERS.find(command.letter) == std::string_view::npos)
            fatal_error("unsupported command %c", command.letter);
        at += parse_arguments(command, text.substr(at));
        script_.commands.push_back(std::move(command));
    }
}

// A line number, `$`, or a regex between delimiters. An empty regex stands
// for the last one tried when the command runs (so `/a/,/b/{//!p}` leaves
// out both ends); it needs a regex compiled before it.
std::size_t sed_compiler::parse_address(std::string_view text, std::int64_t& line,
                                        const pattern_matcher*& regex, bool& uses_previous) {
    uses_previous = false;
    if (text.empty())
        return 0;
    if (is_digit(text[0])) {
        std::size_t at = 0;
        std::int64_t number = 0;
        for (; at < text.size() && is_digit(text[at]); ++at) {
            if (number < (INT64_MAX - 9) / 10)
                number = number * 10 + (text[at] - '0');
        }
        line = number;
        return at;
    }
    if (text[0] == '$') {
        line = LAST_LINE;
        return 1;
    }
    std::size_t start;
    if (text[0] == '/')
        start = 1;
    else if (text[0] == '\\' && text.size() > 1)
        start = 2;
    else
        return 0;
    const char delimiter = text[start - 1];
    const std::size_t length = find_unescaped_delimiter(delimiter, text.substr(start), true);
    uses_previous = length == 0;
    if (uses_previous) {
        if (!compiled_a_regex_)
            fatal_error_text("no previous regexp");
    } else {
        regex = compile(convert_part_escapes(text.substr(start, length), delimiter, false), 0);
    }
    return start + length + 1;
}

const pattern_matcher* sed_compiler::compile(std::string_view pattern, unsigned extra_flags) {
    unsigned flags = extra_flags;
    if (script_.regex_flags & REG_EXTENDED)
        flags |= PATTERN_EXTENDED;
    compiled_a_regex_ = true;
    return &script_.regexes.emplace_back(pattern, flags);
}

sed_output* sed_compiler::output_named(const std::string& name) {
    if (name == "/dev/stdout")
        return &script_.standard_output;
    if (name == "/dev/stderr")
        return &script_.standard_error;
    auto [found, added] = script_.outputs_by_name.try_emplace(name, nullptr);
    if (added) {
        sed_output& output = script_.outputs.emplace_back();
        output.stream = open_stream_write_or_die(name.c_str()).release();
        found->second = &output;
    }
    return found->second;
}

std::size_t sed_compiler::parse_arguments(sed_command& command, std::string_view text) {
    const char letter = command.letter;
    switch (letter) {
    case 's': return parse_substitute(command, text);
    case 'y': return parse_transliterate(command, text);
    case 'a':
    case 'i':
    case 'c': {
        if (letter != 'c' && command.has_second_address)
            fatal_error("command '%c' uses only one address", letter);
        std::size_t at = skip_any(text, 0, " \t");
        if (at < text.size() && (text[at] == '\n' || text[at] == '\\'))
            ++at;
        command.text = convert_text_escapes(text.substr(at));
        return text.size();
    }
    case 'r':
    case 'w': {
        if (letter == 'r' && command.has_second_address)
            fatal_error("command '%c' uses only one address", letter);
        const std::size_t used = parse_file_name(text, command.text);
        if (letter == 'w')
            command.write_output = output_named(command.text);
        return used;
    }
    case ':':
    case 'b':
    case 't':
    case 'T': {
        const std::size_t start = skip_any(text, 0, " \t");
        std::size_t stop = text.find_first_of(LABEL_ENDS, start);
        if (stop == std::string_view::npos)
            stop = text.size();
        if (stop > start) {
            command.text.assign(text.substr(start, stop - start));
            command.has_label = true;
        }
        return stop;
    }
    default: return 0;
    }
}

std::size_t sed_compiler::parse_substitute(sed_command& command, std::string_view text) {
    if (text.empty())
        fatal_error_text("bad format in substitution expression");
    const char delimiter = text[0];
    const std::size_t pattern_length = find_unescaped_delimiter(delimiter, text.substr(1), true);
    const std::size_t replacement_start = pattern_length + 2;
    const std::size_t replacement_length =
        find_unescaped_delimiter(delimiter, text.substr(replacement_start), false);
    const std::string pattern =
        convert_part_escapes(text.substr(1, pattern_length), delimiter, false);
    parse_replacement(
        command,
        convert_part_escapes(text.substr(replacement_start, replacement_length), delimiter, true));
    unsigned extra_flags = 0;
    std::size_t at = replacement_start + replacement_length + 1;
    while (at < text.size()) {
        const char c = text[at];
        if (is_digit(c)) {
            int n = 0;
            for (; at < text.size() && is_digit(text[at]); ++at)
                n = n < 100000000 ? n * 10 + (text[at] - '0') : n;
            command.which_match = n;
            continue;
        }
        if (c == ';' || c == '}' || c == '\n')
            break;
        if (c == '#') {
            at = text.size();
            break;
        }
        if (c == 'w') {
            at += 1 + parse_file_name(text.substr(at + 1), command.text);
            command.write_output = output_named(command.text);
            break;
        }
        if (c == 'g')
            command.which_match = 0;
        else if (c == 'p')
            command.flags |= SED_PRINT;
        else if (c == 'i' || c == 'I')
            extra_flags |= PATTERN_IGNORE_CASE;
        else if (c != ' ' && c != '\t')
            fatal_error_text("bad option in substitution expression");
        ++at;
    }
    if (!pattern.empty())
        command.substitute_regex = compile(pattern, extra_flags);
    return at;
}

std::size_t sed_compiler::parse_transliterate(sed_command& command, std::string_view text) {
    if (text.empty())
        fatal_error_text("bad format in substitution expression");
    const char delimiter = text[0];
    const std::size_t source_length = find_unescaped_delimiter(delimiter, text.substr(1), false);
    const std::size_t target_start = source_length + 2;
    const std::size_t target_length =
        find_unescaped_delimiter(delimiter, text.substr(target_start), false);
    const std::string source =
        convert_part_escapes(text.substr(1, source_length), delimiter, false);
    const std::string target =
        convert_part_escapes(text.substr(target_start, target_length), delimiter, false);
    command.text.resize(256);
    for (int c = 0; c < 256; ++c)
        command.text[c] = static_cast<char>(c);
    // The first pair for a byte decides; extra bytes of the longer text are
    // ignored.
    bool mapped[256] = {};
    for (std::size_t i = 0; i < source.size() && i < target.size(); ++i) {
        const auto from = static_cast<unsigned char>(source[i]);
        if (!mapped[from]) {
            command.text[from] = target[i];
            mapped[from] = true;
        }
    }
    return target_start + target_length + 1;
}
