// Word expansion and pattern matching of the second shell.

#include "shells/vesh/expand.h"

#include <cstring>
#include <fnmatch.h>
#include <glob.h>

#include "lib/base/messages.h"
#include "shells/common/glob_pattern.h"
#include "shells/vesh/arithmetic.h"
#include "shells/vesh/execute.h"
#include "shells/vesh/shell_state.h"

namespace {

constexpr long long SUBSTRING_TO_END = 999999999;
// Bytes escaped in a pattern when quoted: the glob characters, and the comma
// that separates the alternatives of a brace group.
constexpr const char* GLOB_SPECIAL = "*?[]{},\\";

struct field {
    std::string value;
    // The value as a glob pattern: quoted special bytes escaped.
    std::string pattern;
    bool glob = false;
    bool started = false;
    bool quoted_empty = false;
};

struct expander {
    bool split = true;
    std::vector<field> fields;
    field current;
    // "$@" with no parameters: the word gives no field even if quoted, unless
    // another quoted part stands beside it ("$e""$@" gives one empty field).
    bool empty_at = false;
    bool quoted_beside_at = false;
    bool failed = false;
    std::string ifs;
    // Inside the operand of an unquoted ${x-word}: its unquoted literal text
    // is part of the expansion's result and is split too.
    bool split_literals = false;
};

bool is_ifs_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

void close_field(expander& e) {
    e.fields.push_back(std::move(e.current));
    e.current = field{};
}

void add_quoted(expander& e, std::string_view text) {
    if (text.empty()) {
        e.current.quoted_empty = true;
        return;
    }
    e.current.started = true;
    e.current.value += text;
    for (const char c : text) {
        if (std::strchr(GLOB_SPECIAL, c))
            e.current.pattern += '\\';
        e.current.pattern += c;
    }
}

void add_unquoted_char(expander& e, char c, bool from_expansion) {
    e.current.started = true;
    e.current.value += c;
    if (from_expansion && (c == '\\' || c == '{' || c == '}' || c == ','))
        e.current.pattern += '\\';
    e.current.pattern += c;
    if (c == '*' || c == '?' || c == '[' || (!from_expansion && c == '{'))
        e.current.glob = true;
}

void add_literal(expander& e, std::string_view text) {
    for (const char c : text)
        add_unquoted_char(e, c, false);
}

// Appends an unquoted expansion result, split on IFS when splitting.
void add_split(expander& e, std::string_view text) {
    if (!e.split || e.ifs.empty()) {
        for (const char c : text)
            add_unquoted_char(e, c, true);
        return;
    }
    std::size_t i = 0;
    const auto is_ifs = [&](char c) { return e.ifs.find(c) != std::string::npos; };
    while (i < text.size()) {
        while (i < text.size() && !is_ifs(text[i]))
            add_unquoted_char(e, text[i++], true);
        if (i == text.size())
            return;
        while (i < text.size() && is_ifs(text[i]) && is_ifs_blank(text[i]))
            ++i;
        if (i == text.size()) {
            if (e.current.started || e.current.quoted_empty)
                close_field(e);
            return;
        }
        if (is_ifs(text[i])) {
            ++i;
            while (i < text.size() && is_ifs(text[i]) && is_ifs_blank(text[i]))
                ++i;
            close_field(e);
        } else if (e.current.started || e.current.quoted_empty)
            close_field(e);
    }
}

void add_result(expander& e, std::string_view text, bool quoted) {
    if (quoted)
        add_quoted(e, text);
    else
        add_split(e, text);
}

bool fail(expander& e) {
    e.failed = true;
    return false;
}

std::optional<std::string> special_parameter(const std::string& name) {
    if (name.size() == 1) {
        switch (name[0]) {
        case '#': return std::to_string(vesh->positional.size());
        case '$': return std::to_string(vesh->pid);
        case '!':
            return vesh->last_background ? std::to_string(vesh->last_background) : std::string();
        case '?': return std::to_string(vesh->last_status);
        case '-': return option_letters();
        case '@':
        case '*': {
            if (vesh->positional.empty())
                return std::nullopt;
            std::string joined;
            for (const auto& argument : vesh->positional) {
                if (!joined.empty() || &argument != &vesh->positional.front())
                    joined += ' ';
                joined += argument;
            }
            return joined;
        }
        default: break;
        }
    }
    if (name[0] >= '0' && name[0] <= '9') {
        const unsigned long index = std::strtoul(name.c_str(), nullptr, 10);
        if (index == 0)
            return vesh->arg0;
        if (index > vesh->positional.size())
            return std::nullopt;
        return vesh->positional[index - 1];
    }
    return get_shell_variable(name);
}

bool is_special_name(const std::string& name) {
    return !is_valid_name(name);
}

bool add_parts(expander& e, const vesh_word& word);

// The word of ${x-word} or ${x+word} as the expansion's result.
bool add_operand_in_place(expander& e, const word_part& part) {
    const bool saved = e.split_literals;
    e.split_literals = e.split && !part.quoted;
    const bool ok = add_parts(e, part.operands[0]);
    e.split_literals = saved;
    return ok;
}

std::optional<std::string> operand_text(expander& e, const vesh_word& word) {
    auto text = expand_text(word);
    if (!text)
        e.failed = true;
    return text;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

bool evaluate_offset(expander& e, const vesh_word& word, long long& value) {
    const auto text = operand_text(e, word);
    if (!text)
        return false;
    const auto result = evaluate_shell_arithmetic(*text);
    if (!result)
        return fail(e);
    value = *result;
    return true;
}

bool substring(expander& e, const word_part& part, const std::string& value, std::string& out) {
    long long offset = 0;
    long long length = SUBSTRING_TO_END;
    if (!evaluate_offset(e, part.operands[0], offset))
        return false;
    if (part.has_second_operand && !evaluate_offset(e, part.operands[1], length))
        return false;
    const long long size = static_cast<long long>(value.size());
    if (offset < 0)
        offset += size;
    if (offset < 0 || offset > size) {
        out.clear();
        return true;
    }
    if (length < 0) {
        length = size + length - offset;
        if (length < 0) {
            report_error("%s: substring expression < 0", part.text.c_str());
            return fail(e);
        }
    }
    out = value.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    return true;
}

std::string replace_matches(const std::string& value, const std::string& pattern,
                            const std::string& replacement, bool all) {
    if (pattern.empty())
        return value;
    std::string out;
    std::size_t position = 0;
    bool replaced = false;
    while (position < value.size()) {
        if (all || !replaced) {
            const auto cut = scan_and_match(std::string_view(value).substr(position), pattern,
                                            scan_mode::longest_prefix);
            if (cut) {
                out += replacement;
                replaced = true;
                if (*cut > 0) {
                    position += *cut;
                    continue;
                }
            }
        }
        out += value[position++];
    }
    return out;
}

bool trim_or_replace(expander& e, const word_part& part, const std::string& value,
                     std::string& out) {
    const auto pattern = expand_pattern(part.operands[0]);
    if (!pattern)
        return fail(e);
    out = value;
    switch (part.op) {
    case parameter_op::trim_prefix:
    case parameter_op::trim_prefix_longest: {
        const auto mode = part.op == parameter_op::trim_prefix ? scan_mode::shortest_prefix
                                                               : scan_mode::longest_prefix;
        if (const auto cut = scan_and_match(value, *pattern, mode))
            out = value.substr(*cut);
        return true;
    }
    case parameter_op::trim_suffix:
    case parameter_op::trim_suffix_longest: {
        const auto mode = part.op == parameter_op::trim_suffix ? scan_mode::shortest_suffix
                                                               : scan_mode::longest_suffix;
        if (const auto cut = scan_and_match(value, *pattern, mode))
            out = value.substr(0, *cut);
        return true;
    }
    default: {
        const auto replacement = operand_text(e, part.operands[1]);
        if (!replacement)
            return false;
        out = replace_matches(value, *pattern, *replacement, part.op == parameter_op::replace_all);
        return true;
    }
    }
}

// "$@" and unquoted $@ and $*: one field for each parameter.
void add_each_parameter(expander& e, bool quoted) {
    const auto& parameters = vesh->positional;
    if (parameters.empty()) {
        if (quoted)
            e.empty_at = true;
        return;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0 && (e.current.started || e.current.quoted_empty || quoted))
            close_field(e);
        add_result(e, parameters[i], quoted);
    }
}

// The value of a parameter; "$*", and $* where nothing is split (an
// assignment), are joined by IFS.
inline std::optional<std::string> parameter_value(const expander& e, const word_part& part) {
    std::optional<std::string> value = special_parameter(part.text);
    if (part.text == "*" && (part.quoted || !e.split) && value) {
        const char separator = e.ifs.empty() ? '\0' : e.ifs[0];
        std::string joined;
        for (std::size_t i = 0; i < vesh->positional.size(); ++i) {
            if (i > 0 && separator)
                joined += separator;
            joined += vesh->positional[i];
        }
        value = joined;
    }
    return value;
}

// ${name=word} of an absent parameter.
bool assign_default(expander& e, const word_part& part) {
    const std::string& name = part.text;
    if (is_special_name(name)) {
        report_error("$%s: cannot assign in this way", name.c_str());
        return fail(e);
    }
    const auto text = operand_text(e, part.operands[0]);
    if (!text || !set_shell_variable(name, *text))
        return fail(e);
    add_result(e, *text, part.quoted);
    return true;
}

// ${name?word} of an absent parameter.
bool report_absent(expander& e, const word_part& part) {
    const auto text = operand_text(e, part.operands[0]);
    if (!text)
        return false;
    report_error("%s: %s", part.text.c_str(),
                 text->empty() ? "parameter null or not set" : text->c_str());
    return fail(e);
}

// The forms that give the value when it is present, and otherwise their own.
bool add_value_or(expander& e, const word_part& part) {
    switch (part.op) {
    case parameter_op::use_default: return add_operand_in_place(e, part);
    case parameter_op::assign: return assign_default(e, part);
    default: return report_absent(e, part);
    }
}

// ${name:offset:length}, the trims and the replacements.
inline bool add_edited_value(expander& e, const word_part& part,
                             const std::optional<std::string>& value) {
    std::string out;
    if (part.op == parameter_op::substring) {
        if (!substring(e, part, value.value_or(""), out))
            return false;
    } else if (!trim_or_replace(e, part, value.value_or(""), out)) {
        return false;
    }
    if (value || !out.empty())
        add_result(e, out, part.quoted);
    return true;
}

bool add_parameter(expander& e, const word_part& part) {
    const std::string& name = part.text;
    if (part.op == parameter_op::plain && (name == "@" || (name == "*" && !part.quoted)) &&
        e.split) {
        add_each_parameter(e, part.quoted);
        return true;
    }
    const std::optional<std::string> value = parameter_value(e, part);
    const bool is_null = !value || value->empty();
    const bool absent = part.colon ? is_null : !value.has_value();
    switch (part.op) {
    case parameter_op::plain:
        if (value)
            add_result(e, *value, part.quoted);
        return true;
    case parameter_op::length:
        add_result(e, std::to_string(value ? utf8_length(*value) : 0), part.quoted);
        return true;
    case parameter_op::use_other: return absent || add_operand_in_place(e, part);
    case parameter_op::use_default:
    case parameter_op::assign:
    case parameter_op::error_unset:
        if (absent)
            return add_value_or(e, part);
        add_result(e, *value, part.quoted);
        return true;
    default: return add_edited_value(e, part, value);
    }
}

bool add_command_output(expander& e, const word_part& part) {
    auto output = run_command_substitution(*part.commands);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    add_result(e, output, part.quoted);
    return true;
}

bool add_arithmetic(expander& e, const word_part& part) {
    const auto text = operand_text(e, part.operands[0]);
    if (!text)
        return false;
    const auto result = evaluate_shell_arithmetic(*text);
    if (!result)
        return fail(e);
    add_result(e, std::to_string(*result), part.quoted);
    return true;
}

bool is_quoted_at(const word_part& part) {
    return part.kind == word_part::PARAMETER && part.op == parameter_op::plain && part.text == "@";
}

bool add_parts(expander& e, const vesh_word& word) {
    for (const auto& part : word.parts) {
        if (part.quoted && !is_quoted_at(part) &&
            !(part.kind == word_part::LITERAL && part.text.empty()))
            e.quoted_beside_at = true;
        bool ok = true;
        switch (part.kind) {
        case word_part::LITERAL:
            if (part.quoted)
                add_quoted(e, part.text);
            else if (e.split_literals)
                add_split(e, part.text);
            else
                add_literal(e, part.text);
            break;
        case word_part::PARAMETER: ok = add_parameter(e, part); break;
        case word_part::COMMAND: ok = add_command_output(e, part); break;
        case word_part::ARITHMETIC: ok = add_arithmetic(e, part); break;
        }
        if (!ok || e.failed)
            return fail(e);
    }
    return true;
}

expander new_expander(bool split) {
    expander e;
    e.split = split;
    e.ifs = get_shell_variable("IFS").value_or(" \t\n");
    return e;
}

// Whether glob could match anything but the text itself: a '[' without a
// later ']' (such as the command "[") is an ordinary character, so the
// directory need not be read.
bool has_unescaped_glob(const std::string& pattern) {
    bool open_bracket = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\')
            ++i;
        else if (pattern[i] == '*' || pattern[i] == '?' || (open_bracket && pattern[i] == ']'))
            return true;
        else if (pattern[i] == '[')
            open_bracket = true;
    }
    return false;
}

void glob_into(const std::string& pattern, std::vector<std::string>& fields) {
    if (!has_unescaped_glob(pattern)) {
        fields.push_back(unquote_glob_pattern(pattern));
        return;
    }
    glob_t found{};
    const int result = glob(pattern.c_str(), 0, nullptr, &found);
    if (result == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            fields.emplace_back(found.gl_pathv[i]);
    } else if (result == GLOB_NOMATCH)
        fields.push_back(unquote_glob_pattern(pattern));
    else if (result == GLOB_NOSPACE)
        fatal_error_text("out of memory");
    else
        fatal_error("glob error %d on '%s'", result, pattern.c_str());
    globfree(&found);
}

// The index of the brace closing the group that opens at start, or npos;
// comma tells whether the group has a comma of its own level.
std::size_t matching_brace(const std::string& text, std::size_t start, bool& comma) {
    int depth = 0;
    comma = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}') {
            if (--depth == 0)
                return i;
        } else if (text[i] == ',' && depth == 1)
            comma = true;
    }
    return std::string::npos;
}

} // namespace

std::vector<std::string> expand_braces(const std::string& pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] != '{')
            continue;
        bool comma = false;
        const std::size_t close = matching_brace(pattern, i, comma);
        if (close == std::string::npos)
            break;
        if (!comma)
            continue;
        std::vector<std::string> results;
        const std::string prefix = pattern.substr(0, i);
        const std::string suffix = pattern.substr(close + 1);
        std::size_t begin = i + 1;
        int depth = 0;
        for (std::size_t j = i + 1; j <= close; ++j) {
            const char c = pattern[j];
            if (c == '\\') {
                ++j;
                continue;
            }
            if (c == '{')
                ++depth;
            else if (c == '}' && depth > 0)
                --depth;
            else if ((c == ',' && depth == 0) || j == close) {
                for (auto& each : expand_braces(prefix + pattern.substr(begin, j - begin) + suffix))
                    results.push_back(std::move(each));
                begin = j + 1;
            }
        }
        return results;
    }
    return {pattern};
}

bool expand_words(const std::vector<vesh_word>& words, std::vector<std::string>& fields,
                  bool split) {
    for (const auto& word : words) {
        expander e = new_expander(split);
        if (!add_parts(e, word))
            return command_expansion_failed();
        if (e.current.started || !split ||
            (e.current.quoted_empty && (!e.empty_at || e.quoted_beside_at)))
            close_field(e);
        for (auto& each : e.fields) {
            if (split && each.glob) {
                for (const auto& alternative : expand_braces(each.pattern))
                    glob_into(alternative, fields);
            } else
                fields.push_back(std::move(each.value));
        }
    }
    return true;
}

std::optional<std::string> expand_text(const vesh_word& word) {
    expander e = new_expander(false);
    if (!add_parts(e, word)) {
        command_expansion_failed();
        return std::nullopt;
    }
    return std::move(e.current.value);
}

std::optional<std::string> expand_pattern(const vesh_word& word) {
    expander e = new_expander(false);
    if (!add_parts(e, word)) {
        command_expansion_failed();
        return std::nullopt;
    }
    return std::move(e.current.pattern);
}

std::optional<std::size_t> scan_and_match(std::string_view text, const std::string& pattern,
                                          scan_mode mode) {
    std::string piece;
    const std::size_t size = text.size();
    const auto prefix_matches = [&](std::size_t cut) {
        piece.assign(text.substr(0, cut));
        return fnmatch(pattern.c_str(), piece.c_str(), 0) == 0;
    };
    const auto suffix_matches = [&](std::size_t cut) {
        piece.assign(text.substr(cut));
        return fnmatch(pattern.c_str(), piece.c_str(), 0) == 0;
    };
    const bool ends_in_star = pattern.size() >= 1 && pattern.back() == '*' &&
                              !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\');
    switch (mode) {
    case scan_mode::shortest_prefix:
        for (std::size_t cut = 0; cut <= size; ++cut)
            if (prefix_matches(cut))
                return cut;
        break;
    case scan_mode::longest_prefix:
        if (ends_in_star)
            return prefix_matches(size) ? std::optional<std::size_t>(size) : std::nullopt;
        for (std::size_t cut = size + 1; cut-- > 0;)
            if (prefix_matches(cut))
                return cut;
        break;
    case scan_mode::shortest_suffix:
        for (std::size_t cut = size + 1; cut-- > 0;)
            if (suffix_matches(cut))
                return cut;
        break;
    case scan_mode::longest_suffix:
        if (!pattern.empty() && pattern[0] == '*')
            return suffix_matches(0) ? std::optional<std::size_t>(0) : std::nullopt;
        for (std::size_t cut = 0; cut <= size; ++cut)
            if (suffix_matches(cut))
                return cut;
        break;
    }
    return std::nullopt;
}

std::string quote_for_reading(std::string_view text) {
    if (text.empty())
        return "''";
    bool special = false;
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./=:,+@%", c)))
            special = true;
    if (!special)
        return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}
