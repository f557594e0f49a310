// awk built-in functions, printf formatting and the substitution engine of
// sub, gsub and gensub.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>

#include "editors/awk/interpreter.h"

namespace {

// Runs awk's built-in functions and does the formatting behind printf and sprintf. awk_builtin
// picks a helper by the id kept in the call node; the helper evaluates its own argument nodes and
// either returns a number, which awk_builtin stores, or writes a string to the result cell itself.
// Argument text comes as a view tied to a holder cell, so helpers that go on to evaluate other
// operands mostly copy it first. Substitution runs in a fixed order: the replacement and target
// are settled, the regex is fetched last, and the new text is stored only if something was
// replaced.
constexpr std::size_t MAX_GROUPS = 10;
// First buffer size run_strftime tries. It doubles after each failure, so the sizes run 240, 480
// and so on to 61440, the last one within the limit.
constexpr std::size_t STRFTIME_ROOM = 240;
constexpr std::size_t STRFTIME_LIMIT = 64 * 1024;
constexpr int EXIT_SIGNAL_BASE = 256;
constexpr double RANDOM_RANGE = 2147483648.0; // random() is below this
constexpr const char DEFAULT_TIME_FORMAT[] = "%a %b %d %H:%M:%S %Z %Y";
constexpr int FIRST_YEAR = 1900;

// A value clamped into the range of std::int64_t (NaN as 0).
std::int64_t clamp_to_integer(double number) {
    // NaN fails both range tests below, and casting it to an integer is undefined, so it is caught
    // first.
    if (std::isnan(number))
        return 0;
    // 9.2e18 lies just under 2^63, about 9.223e18, so whatever passes both tests fits the cast.
    if (number >= 9.2e18)
        return INT64_MAX;
    if (number <= -9.2e18)
        return INT64_MIN;
    return static_cast<std::int64_t>(number);
}

std::string_view argument_text(awk_state& state, awk_node* node, awk_variable& holder) {
    awk_evaluate(state, node, holder);
    return awk_text(state, holder);
}

// The width and precision of a conversion's spec, for %c and %s.
struct text_layout {
    bool left = false;
    std::size_t width = 0;
    std::size_t precision = SIZE_MAX;
};

// Reads a spec that starts with '%': "%-10.3s" gives left, width 10 and precision 3. Flags other
// than '-' are passed over, so they have no effect on text.
text_layout parse_layout(std::string_view spec) {
    text_layout layout;
    std::size_t i = 1;
    while (i < spec.size() && std::strchr("-+ #0", spec[i])) {
        if (spec[i] == '-')
            layout.left = true;
        ++i;
    }
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9')
        layout.width = layout.width * 10 + (spec[i++] - '0');
    if (i < spec.size() && spec[i] == '.') {
        // A dot with no digits after it means precision 0, as in C, so "%.s" prints only padding.
        layout.precision = 0;
        ++i;
        while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9')
            layout.precision = layout.precision * 10 + (spec[i++] - '0');
    }
    return layout;
}

// Cuts before padding, so the width applies to the shortened text: "abc" with width 5 and
// precision 2 becomes three spaces and "ab". Sizes are in bytes.
void append_laid_out(std::string& out, std::string_view text, const text_layout& layout) {
    if (text.size() > layout.precision)
        text = text.substr(0, layout.precision);
    // Compared before subtracting, since the unsigned difference would wrap to a huge pad when the
    // text is wider than the field.
    const std::size_t pad = layout.width > text.size() ? layout.width - text.size() : 0;
    if (!layout.left)
        out.append(pad, ' ');
    out += text;
    if (layout.left)
        out.append(pad, ' ');
}

// A replacement text cut into literal runs and references to the match (0)
// or its groups (1-9).
struct replacement_piece {
    std::string literal;
    // -1 marks a piece with no reference; parse_replacement leaves it so on the last piece only.
    int group = -1;
};

// Parses the text once, however many matches are replaced. "a&b" becomes "a" followed by group 0,
// then "b" with no group. Digits can be references only with group_references, which gensub sets.
std::vector<replacement_piece> parse_replacement(std::string_view text, bool group_references) {
    std::vector<replacement_piece> pieces(1);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = 0;
        while (i + run < text.size() && text[i + run] == '\\')
            ++run;
        const std::size_t at = i + run;
        const char c = at < text.size() ? text[at] : '\0';
        const bool reference =
            at < text.size() && (c == '&' || (group_references && c >= '0' && c <= '9'));
        // Backslashes in front of an ordinary character, or at the end of the text, are kept as
        // written, with no halving.
        if (!reference) {
            pieces.back().literal.append(text.substr(i, run));
            if (at < text.size())
                pieces.back().literal += c;
            i = at + 1;
            continue;
        }
        // "&" stands for the match unless escaped; a digit for a group only
        // when escaped ("\\1"). Each escaped backslash is one backslash.
        pieces.back().literal.append(run / 2, '\\');
        // Pairs have just been written as single backslashes; an odd one left over escapes the
        // character. Three backslashes and "&" give one backslash and a plain "&".
        const bool escaped = run % 2;
        // One test covers both kinds: "&" is literal when escaped, a digit is literal when not
        // escaped.
        if (escaped == (c == '&')) {
            pieces.back().literal += c;
        } else {
            pieces.back().group = c == '&' ? 0 : c - '0';
            pieces.emplace_back();
        }
        i = at + 1;
    }
    return pieces;
}

// Replaces the selected match (0: every match) of regex in text; returns
// the number of matches examined, and whether a replacement was made.
std::size_t awk_substitute(const pattern_matcher& regex, std::string_view replacement,
                           std::size_t selected, std::string_view text, bool group_references,
                           std::string& out, bool& replaced) {
    const std::vector<replacement_piece> pieces = parse_replacement(replacement, group_references);
    regmatch_t groups[MAX_GROUPS];
    std::size_t position = 0;
    std::size_t count = 0;
    replaced = false;
    out.clear();
    while (position <= text.size()) {
        const auto found = regex.match_from(text, position, groups, MAX_GROUPS);
        if (!found)
            break;
        ++count;
        out.append(text.substr(position, found->start - position));
        if (selected == 0 || count == selected) {
            replaced = true;
            for (const auto& piece : pieces) {
                out += piece.literal;
                // A group that took no part in the match has offset -1 and adds nothing.
                if (piece.group >= 0 && groups[piece.group].rm_so >= 0)
                    out.append(text.substr(groups[piece.group].rm_so,
                                           groups[piece.group].rm_eo - groups[piece.group].rm_so));
            }
        } else {
            out.append(text.substr(found->start, found->end - found->start));
        }
        position = found->end;
        // An empty match doesn't move the position, so one character is copied and passed by hand;
        // otherwise the same match would be found forever.
        if (found->end == found->start) {
            if (found->start >= text.size()) {
                position = text.size() + 1;
                break;
            }
            out += text[found->start];
            position = found->start + 1;
        }
        if (selected != 0 && count == selected)
            break;
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    if (position < text.size())
        out.append(text.substr(position));
    return count;
}

// Where sub and gsub store: resolved once, before the regex operand is
// evaluated, and found again by name or number when the result is stored, so
// that nothing evaluated in between can leave it dangling.
struct substitution_target {
    awk_node* node = nullptr;
    double field = 0;
    std::string key;
    // Set for array elements only, which is how target_text and store_target tell them from plain
    // variables.
    awk_array* array = nullptr;
};

// Evaluates a field number or subscripts a single time though the target is read and later
// written, so sub(/a/, "b", x[i++]) raises i once.
substitution_target resolve_target(awk_state& state, awk_node* node) {
    substitution_target target;
    target.node = node;
    if (!node)
        return target;
    switch (node->kind) {
    case node_kind::field: target.field = awk_eval_number(state, node->a); break;
    case node_kind::global_element:
    case node_kind::local_element:
        awk_subscript_key(state, node->list, target.key);
        target.array = &awk_array_of(state, node);
        break;
    default: break;
    }
    return target;
}

std::string target_text(awk_state& state, const substitution_target& target) {
    if (!target.node)
        return awk_text(state, awk_record(state));
    if (target.node->kind == node_kind::field)
        return awk_text(state, awk_field(state, target.field, false));
    if (target.array)
        return awk_text(state, target.array->get(target.key));
    return awk_text(state, *awk_lvalue(state, target.node).cell);
}

void store_target(awk_state& state, const substitution_target& target, const std::string& text) {
    if (!target.node) {
        awk_set_record(state, text);
    } else if (target.node->kind == node_kind::field) {
        awk_variable& cell = awk_field(state, target.field, true);
        // Field 0 is the record's own cell, so comparing addresses tells whether the whole record
        // or a single field was written; each needs its own follow-up.
        const bool record = &cell == &state.record;
        awk_set_string(cell, text);
        if (record)
            awk_set_record(state, text);
        else
            awk_field_stored(state);
    } else if (target.array) {
        awk_set_string(target.array->get(target.key), text);
    } else {
        const awk_target where = awk_lvalue(state, target.node);
        awk_set_string(*where.cell, text);
        awk_store_done(state, where);
    }
}

// Arguments are the regex, the replacement, for gensub the choice of match, and an optional
// target. sub and gsub change the target and give the count; gensub leaves it alone and gives the
// new text.
void run_substitute(awk_state& state, awk_node* n, builtin_id id, awk_variable& result) {
    const auto& args = n->list;
    awk_variable replacement_cell, how_cell;
    std::string replacement(argument_text(state, args[1], replacement_cell));
    std::size_t selected = id == builtin_id::sub ? 1 : 0;
    awk_node* target_node = nullptr;
    if (id == builtin_id::gensub) {
        awk_evaluate(state, args[2], how_cell);
        const std::string& how = awk_text(state, how_cell);
        const double number = awk_to_number(how_cell);
        // Text starting with "g" or "G", empty text and numbers not above zero select all matches,
        // and so does 0.5, which truncates to 0; "2" selects the second match alone.
        selected = how.empty() || how[0] == 'g' || how[0] == 'G' || !(number > 0)
                       ? 0
                       : static_cast<std::size_t>(clamp_to_integer(number));
    }
    if (args.size() > 3 || (id != builtin_id::gensub && args.size() > 2))
        target_node = args[id == builtin_id::gensub ? 3 : 2];
    std::string source;
    substitution_target target;
    if (id == builtin_id::gensub) {
        if (target_node)
            awk_eval_text(state, target_node, source);
        else
            source = awk_text(state, awk_record(state));
    } else {
        target = resolve_target(state, target_node);
    }
    if (id != builtin_id::gensub)
        source = target_text(state, target);
    // Nothing may run between taking a dynamic regex and using it: another
    // regex could push it out of the cache.
    const pattern_matcher& regex = awk_as_regex(state, args[0]);
    std::string out;
    bool replaced;
    const std::size_t count = awk_substitute(regex, replacement, selected, source,
                                             id == builtin_id::gensub, out, replaced);
    if (id == builtin_id::gensub) {
        // If there are fewer matches than the selected number, the source comes back unchanged.
        awk_set_string(result, replaced ? out : source);
        return;
    }
    // Skipping the store when nothing was replaced keeps a number from turning into a string and
    // leaves the record and its fields undisturbed.
    if (replaced)
        store_target(state, target, out);
    awk_set_number(result, static_cast<double>(count));
}

// The array a name stands for, when it already is one.
const awk_array* existing_array(const awk_variable& cell) {
    // Only looks and doesn't create an array, unlike awk_array_of, so length(x) leaves an unused x
    // free to become a scalar.
    if (cell.array)
        return cell.array;
    return cell.link ? existing_array(*cell.link) : nullptr;
}

double run_length(awk_state& state, awk_node* n) {
    if (n->list.empty())
        return static_cast<double>(awk_text(state, awk_record(state)).size());
    awk_node* arg = n->list[0];
    if (arg->kind == node_kind::global || arg->kind == node_kind::local) {
        // Arrays are looked for before anything is converted to text, and their length is the
        // count of elements.
        const awk_variable& cell = arg->kind == node_kind::global ? awk_global(state, arg->index)
                                                                  : state.frame[arg->index];
        if (const awk_array* array = existing_array(cell))
            return static_cast<double>(array->size());
    }
    if (awk_variable* cell = awk_peek_cell(state, arg))
        return static_cast<double>(awk_text(state, *cell).size());
    awk_variable value;
    return static_cast<double>(argument_text(state, arg, value).size());
}

double run_split(awk_state& state, awk_node* n) {
    const auto& args = n->list;
    awk_variable holder;
    // Held apart from the array, since split(a[1], a) takes its text from the array it overwrites.
    // The pieces are views into this copy, so it must live until they are stored.
    const std::string text(argument_text(state, args[0], holder));
    std::vector<std::string_view> pieces;
    // A regex literal is taken by its text; evaluating the node would instead match it against $0
    // and give 0 or 1.
    if (args.size() > 2 && args[2]->kind == node_kind::regex) {
        awk_splitter splitter;
        splitter.kind = awk_splitter::regex;
        splitter.text = args[2]->regex->text;
        awk_split(state, text, splitter, pieces);
    } else if (args.size() > 2) {
        awk_variable separator;
        awk_splitter splitter;
        awk_make_splitter(argument_text(state, args[2], separator), splitter);
        awk_split(state, text, splitter, pieces);
    } else {
        awk_split(state, text, state.field_splitter, pieces);
    }
    awk_array& array = awk_array_of(state, args[1]);
    array.clear();
    awk_variable index;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Keys are numbers counted from 1 and turned to text, so the first piece is stored under
        // "1".
        awk_set_number(index, static_cast<double>(i + 1));
        awk_set_user_string(array.get(awk_text(state, index)), pieces[i]);
    }
    return static_cast<double>(pieces.size());
}

// Writes the string to result itself; the returned 0 is not used. substr("hello", 2, 3) gives
// start 1, with 4 bytes left, and so "ell".
double run_substr(awk_state& state, awk_node* n, awk_variable& result) {
    awk_variable holder;
    const std::string text(argument_text(state, n->list[0], holder));
    const double length = static_cast<double>(text.size());
    double start = std::trunc(awk_eval_number(state, n->list[1]) - 1);
    if (!(start > 0))
        start = 0;
    // A start past the end is pulled back to the length, which gives an empty result;
    // string_view::substr throws on a larger offset.
    if (start > length)
        start = length;
    double count = length - start;
    if (n->list.size() > 2) {
        const double wanted = std::trunc(awk_eval_number(state, n->list[2]));
        // A NaN, zero or negative count gives empty text, and a large one stops at the end of the
        // string.
        count = wanted > 0 ? std::min(wanted, count) : 0;
    }
    awk_set_string(result, std::string_view(text).substr(static_cast<std::size_t>(start),
                                                         static_cast<std::size_t>(count)));
    return 0;
}

// Gives the byte position counted from 1, or 0 when the needle is absent or empty. Two holders are
// needed because both views are in use together.
double run_index(awk_state& state, awk_node* n) {
    awk_variable a, b;
    const std::string_view haystack = argument_text(state, n->list[0], a);
    const std::string_view needle = argument_text(state, n->list[1], b);
    if (needle.empty() || needle.size() > haystack.size())
        return 0;
    if (!state.ignore_case) {
        const std::size_t at = haystack.find(needle);
        return at == std::string_view::npos ? 0 : static_cast<double>(at + 1);
    }
    for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
        if (strncasecmp(haystack.data() + at, needle.data(), needle.size()) == 0)
            return static_cast<double>(at + 1);
    }
    return 0;
}

// For "foobar" and /o+/ the match covers offsets 1 to 3, so RSTART is 2 and RLENGTH 2; without a
// match they are 0 and -1.
double run_match(awk_state& state, awk_node* n) {
    awk_variable subject;
    const std::string text(argument_text(state, n->list[0], subject));
    const auto found = awk_as_regex(state, n->list[1]).match(text);
    const double start = found ? static_cast<double>(found->start + 1) : 0;
    const double length = found ? static_cast<double>(found->end - found->start) : -1;
    awk_set_number(awk_global(state, VAR_RSTART), start);
    awk_set_number(awk_global(state, VAR_RLENGTH), length);
    return start;
}

double run_system(awk_state& state, awk_node* n) {
    awk_variable holder;
    const std::string command(argument_text(state, n->list[0], holder));
    // Writes out pending output first, so that it comes before whatever the command prints. With
    // an empty command this is all that happens.
    awk_flush_all(state);
    if (command.empty())
        return 0;
    const int status = std::system(command.c_str());
    if (status == -1)
        return -1;
    // Death by a signal is kept apart from exit codes by the added base: signal 9 gives 265.
    if (WIFSIGNALED(status))
        return EXIT_SIGNAL_BASE + WTERMSIG(status);
    return WEXITSTATUS(status);
}

double run_fflush(awk_state& state, awk_node* n) {
    if (n->list.empty())
        return std::fflush(stdout) == 0 ? 0 : -1;
    awk_variable holder;
    const std::string name(argument_text(state, n->list[0], holder));
    // A name that is empty, isn't an open output stream or fails to flush goes on to the flush of
    // everything below.
    if (!name.empty() && awk_flush_stream(state, name) == 0)
        return 0;
    int result = std::fflush(stdout) == 0 ? 0 : -1;
    for (auto& [key, stream] : state.streams) {
        if (stream->output && std::fflush(stream->file) != 0)
            result = -1;
    }
    return result;
}

void run_strftime(awk_state& state, awk_node* n, awk_variable& result) {
    std::string format = DEFAULT_TIME_FORMAT;
    awk_variable holder;
    if (!n->list.empty())
        format = argument_text(state, n->list[0], holder);
    const std::time_t when =
        n->list.size() > 1
            ? static_cast<std::time_t>(clamp_to_integer(awk_eval_number(state, n->list[1])))
            : std::time(nullptr);
    std::tm local{};
    localtime_r(&when, &local);
    std::string out;
    // strftime returns 0 both when the buffer is too small and when the result is empty, so it is
    // tried with more room until the limit.
    for (std::size_t room = STRFTIME_ROOM; room <= STRFTIME_LIMIT; room *= 2) {
        out.resize(room);
        const std::size_t length = std::strftime(out.data(), room, format.c_str(), &local);
        if (length > 0 || format.empty()) {
            out.resize(length);
            break;
        }
        out.clear();
    }
    awk_set_string(result, out);
}

double awk_mktime_text(awk_state& state, awk_node* n) {
    awk_variable holder;
    const std::string text(argument_text(state, n->list[0], holder));
    // The seventh value is the daylight saving flag; -1, its default, lets mktime work it out.
    long long values[7] = {0, 0, 0, 0, 0, 0, -1};
    int count = 0;
    const char* at = text.c_str();
    while (count < 7) {
        while (*at == ' ' || *at == '\t' || *at == '\n')
            ++at;
        const bool may_be_negative = count == 6;
        if (!(*at >= '0' && *at <= '9') && !(may_be_negative && (*at == '-' || *at == '+')))
            break;
        char* end;
        // strtoll reports overflow through errno but doesn't clear it, so an old error would be
        // taken for a new one.
        errno = 0;
        values[count] = std::strtoll(at, &end, 10);
        if (errno != 0 || end == at)
            break;
        at = end;
        ++count;
    }
    // Six numbers are required. The limits on the year keep the narrowing to int below in range.
    if (count < 6 || values[1] == 0 || values[0] < FIRST_YEAR || values[0] > INT_MAX)
        return -1;
    std::tm local{};
    local.tm_year = static_cast<int>(values[0] - FIRST_YEAR);
    // Months count from 0 in std::tm. Oversized values are cut to INT_MAX and the rest left to
    // mktime, which carries them over: month 13 becomes January of the next year.
    local.tm_mon = static_cast<int>(std::min<long long>(values[1], INT_MAX) - 1);
    local.tm_mday = static_cast<int>(std::min<long long>(values[2], INT_MAX));
    local.tm_hour = static_cast<int>(std::min<long long>(values[3], INT_MAX));
    local.tm_min = static_cast<int>(std::min<long long>(values[4], INT_MAX));
    local.tm_sec = static_cast<int>(std::min<long long>(values[5], INT_MAX));
    local.tm_isdst = static_cast<int>(std::clamp<long long>(values[6], -1, 1));
    return static_cast<double>(std::mktime(&local));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multibyte UTF-8 characters
// pass through untouched.
void change_case(awk_state& state, awk_node* n, bool upper, awk_variable& result) {
    awk_variable holder;
    std::string text(argument_text(state, n->list[0], holder));
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    awk_set_string(result, text);
}

double bit_operation(awk_state& state, awk_node* n, builtin_id id) {
    // Unsigned, so that the complement and right shift work on plain bits with no sign. Results
    // above 2^53 may be rounded on the way back: the complement of 0 gives 18446744073709551616.
    const auto a = static_cast<std::uint64_t>(awk_to_integer(awk_eval_number(state, n->list[0])));
    if (id == builtin_id::compl_bits)
        return static_cast<double>(~a);
    const auto b = static_cast<std::uint64_t>(awk_to_integer(awk_eval_number(state, n->list[1])));
    switch (id) {
    case builtin_id::and_bits: return static_cast<double>(a & b);
    case builtin_id::or_bits: return static_cast<double>(a | b);
    case builtin_id::xor_bits: return static_cast<double>(a ^ b);
    // Shifting by 64 or more is undefined in C++, so the count is taken modulo 64: a shift by 65
    // moves by 1.
    case builtin_id::lshift: return static_cast<double>(a << (b % 64));
    default: return static_cast<double>(a >> (b % 64));
    }
}

// A missing argument counts as 0, so exp with none gives 1.
double number_argument(awk_state& state, awk_node* n) {
    return n->list.empty() ? 0 : awk_eval_number(state, n->list[0]);
}

double run_srand(awk_state& state, awk_node* n) {
    // Saved before it is replaced, because srand returns the seed that was in force until now.
    const double previous = state.seed;
    state.seed = n->list.empty() ? static_cast<double>(std::time(nullptr))
                                 : std::trunc(awk_eval_number(state, n->list[0]));
    srandom(static_cast<unsigned>(clamp_to_integer(state.seed)));
    return previous;
}

} // namespace

// Appends the finished text to out for both printf and sprintf. arguments[0] is the format; the
// rest are evaluated one by one as conversions ask for them, so surplus ones aren't evaluated.
void awk_printf(awk_state& state, const std::vector<awk_node*>& arguments, std::string& out) {
    awk_variable format_cell;
    const std::string format(argument_text(state, arguments[0], format_cell));
    std::size_t next_argument = 1;
    std::string spec;
    awk_variable value;
    for (std::size_t i = 0; i < format.size();) {
        const char c = format[i];
        if (c != '%') {
            const std::size_t stop = format.find('%', i);
            const std::size_t end = stop == std::string::npos ? format.size() : stop;
            out.append(format, i, end - i);
            i = end;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        char letter = 0;
        bool star = false;
        const std::size_t after = parse_conversion(format, i, spec, letter, &star);
        if (star)
            awk_syntax_error(state, "%*x formats are not supported");
        if (after == 0)
            awk_syntax_error(state, "Invalid format specifier");
        if (next_argument < arguments.size()) {
            awk_evaluate(state, arguments[next_argument++], value);
        } else {
            // The cell still holds the previous argument, so it is emptied by hand; a conversion
            // without an argument then prints as empty text or 0.
            value.text.clear();
            value.number = 0;
            value.flags = 0;
        }
        if (letter == 'c') {
            std::string one;
            // A number, or input that reads as one, is a character code.
            const bool numeric = (value.flags & CELL_NUMBER) ||
                                 ((value.flags & CELL_USER_INPUT) && awk_is_numeric(value));
            // Only the low eight bits count: both 65 and 321 print "A".
            if (numeric)
                one += static_cast<char>(awk_to_integer(value.number) & 0xff);
            else if (!awk_text(state, value).empty())
                one += value.text[0];
            text_layout layout = parse_layout(spec);
            // Precision doesn't apply to %c, so "%.0c" still prints its character.
            layout.precision = SIZE_MAX;
            append_laid_out(out, one, layout);
        } else if (letter == 's') {
            append_laid_out(out, awk_text(state, value), parse_layout(spec));
        } else {
            append_formatted_number(out, spec, letter, awk_to_number(value));
        }
        i = after;
    }
}

// Cases that set number reach the shared store at the end, while those that write text to result
// return at once so that it isn't overwritten.
void awk_builtin(awk_state& state, awk_node* n, awk_variable& result) {
    const auto id = static_cast<builtin_id>(n->index);
    double number = 0;
    switch (id) {
    case builtin_id::length: number = run_length(state, n); break;
    case builtin_id::int_part: number = std::trunc(number_argument(state, n)); break;
    case builtin_id::sqrt: number = std::sqrt(number_argument(state, n)); break;
    case builtin_id::exp: number = std::exp(number_argument(state, n)); break;
    case builtin_id::log: number = std::log(number_argument(state, n)); break;
    case builtin_id::sin: number = std::sin(number_argument(state, n)); break;
    case builtin_id::cos: number = std::cos(number_argument(state, n)); break;
    case builtin_id::atan2: {
        // Evaluated in a statement of its own because C++ doesn't fix the order in which the
        // arguments of one call are evaluated.
        const double y = awk_eval_number(state, n->list[0]);
        number = std::atan2(y, awk_eval_number(state, n->list[1]));
        break;
    }
    // random() stops one short of 2^31, so the quotient is at least 0 and below 1.
    case builtin_id::rand: number = static_cast<double>(random()) / RANDOM_RANGE; break;
    case builtin_id::srand: number = run_srand(state, n); break;
    case builtin_id::systime: number = static_cast<double>(std::time(nullptr)); break;
    case builtin_id::system: number = run_system(state, n); break;
    case builtin_id::fflush: number = run_fflush(state, n); break;
    case builtin_id::close: {
        awk_variable holder;
        const std::string name(argument_text(state, n->list[0], holder));
        number = awk_close_stream(state, name);
        break;
    }
    case builtin_id::index: number = run_index(state, n); break;
    case builtin_id::match: number = run_match(state, n); break;
    case builtin_id::split: number = run_split(state, n); break;
    case builtin_id::substr: run_substr(state, n, result); return;
    case builtin_id::sprintf: {
        std::string out;
        awk_printf(state, n->list, out);
        awk_set_string(result, out);
        return;
    }
    case builtin_id::tolower:
    case builtin_id::toupper: change_case(state, n, id == builtin_id::toupper, result); return;
    case builtin_id::sub:
    case builtin_id::gsub:
    case builtin_id::gensub: run_substitute(state, n, id, result); return;
    case builtin_id::strftime: run_strftime(state, n, result); return;
    case builtin_id::mktime: number = awk_mktime_text(state, n); break;
    case builtin_id::and_bits:
    case builtin_id::or_bits:
    case builtin_id::xor_bits:
    case builtin_id::lshift:
    case builtin_id::rshift:
    case builtin_id::compl_bits: number = bit_operation(state, n, id); break;
    }
    awk_set_number(result, number);
}
