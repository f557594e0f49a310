// Fixed-string and regular-expression matching with a literal prefilter.

#include "lib/text/pattern_matcher.h"

#include <cstring>
#include <utility>

#include "lib/text/regex_compile.h"

namespace {

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
unsigned char fold_byte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Only text is folded during the comparison, so the second argument must already be in lower case,
// and both must have length readable bytes.
bool equal_folded(const char* text, const char* folded, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (fold_byte(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(folded[i]))
            return false;
    }
    return true;
}

// Where the first byte of a case-folded literal next occurs in either case.
const char* find_folded_byte(const char* from, const char* end, unsigned char folded) {
    const auto lower = static_cast<const char*>(std::memchr(from, folded, end - from));
    const unsigned char upper = folded >= 'a' && folded <= 'z' ? folded - ('a' - 'A') : folded;
    if (upper == folded)
        return lower;
    // The upper-case search stops at the lower-case hit, so anything it finds is the earlier of
    // the two and the bytes beyond are not scanned twice.
    const auto limit = lower ? lower : end;
    const auto other = static_cast<const char*>(std::memchr(from, upper, limit - from));
    return other ? other : lower;
}

// Looks for the first byte in either case, then compares the rest. folded must not be empty, since
// its first byte is read and its size reduced by one; find_literal handles the empty literal
// before calling. A miss is reported as text.size().
std::size_t find_folded(std::string_view text, std::size_t from, const std::string& folded) {
    const char* const end = text.data() + text.size();
    const char* at = text.data() + from;
    while (static_cast<std::size_t>(end - at) >= folded.size()) {
        // The end is pulled in so that only positions with room for the whole literal are tried,
        // which also keeps equal_folded inside the text.
        at = find_folded_byte(at, end - folded.size() + 1, static_cast<unsigned char>(folded[0]));
        if (!at)
            break;
        if (equal_folded(at + 1, folded.data() + 1, folded.size() - 1))
            return at - text.data();
        ++at;
    }
    return text.size();
}

std::string folded_copy(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
    return folded;
}

// The length of a bracket expression that starts at pattern[at] ('['), or 0
// when it is not closed.
std::size_t bracket_length(std::string_view pattern, std::size_t at) {
    std::size_t i = at + 1;
    if (i < pattern.size() && pattern[i] == '^')
        ++i;
    // A "]" directly after "[" or "[^" is a member of the set, not its end, so "[]a]" is one
    // expression of length 4.
    if (i < pattern.size() && pattern[i] == ']')
        ++i;
    while (i < pattern.size() && pattern[i] != ']') {
        // Classes such as "[:alpha:]" contain a "]" of their own and are skipped whole;
        // "[[:alpha:]]" therefore has length 11 instead of ending at the first "]".
        if (pattern[i] == '[' && i + 1 < pattern.size() &&
            (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
            const char close[] = {pattern[i + 1], ']', '\0'};
            const std::size_t stop = pattern.find(close, i + 2);
            if (stop == std::string_view::npos)
                return 0;
            i = stop + 2;
            continue;
        }
        ++i;
    }
    return i < pattern.size() ? i - at + 1 : 0;
}

// Escaped characters that stand for themselves in either syntax.
bool is_escaped_literal(char c) {
    // strchr also finds the terminating NUL, so a NUL, which stands for a pattern ending in a
    // backslash, has to be excluded first.
    return c != '\0' && std::strchr(".[]*+?{}()|^$\\/", c);
}

// Collects runs of literal bytes outside groups and keeps the longest; on a tie the earlier one
// stays. Bytes inside groups are left out because a group may be optional or hold alternatives.
struct literal_scan {
    std::string best;
    std::string run;
    int depth = 0;

    void end_run() {
        if (run.size() > best.size())
            best = run;
        run.clear();
    }
    // A quantifier makes the byte before it optional.
    void quantify() {
        // For "abc*d" the run "abc" loses its "c" and "ab" is kept as a candidate before "d"
        // starts a new run. After a group the run is already empty, so there is nothing to remove.
        if (!run.empty())
            run.pop_back();
        end_run();
    }
    void add(char c) {
        if (depth == 0)
            run += c;
    }
};

// Whether a regular expression is its own text: no byte of it has a special
// meaning in its syntax.
bool is_plain_regex(std::string_view pattern, bool extended) {
    if (pattern.empty())
        return false;
    // The basic syntax has fewer special bytes: "a+b" is plain text there but not in the extended
    // syntax.
    const char* special = extended ? "\\.[*^$+?{}()|" : "\\.[*^$";
    return pattern.find_first_of(special) == std::string_view::npos;
}

} // namespace

// Scans the pattern once and returns the longest literal it collected, or an empty string when
// there is none. An empty result is the cautious answer: it turns the prefilter off and leaves the
// decision to regexec.
std::string required_regex_literal(std::string_view pattern, bool extended) {
    literal_scan scan;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
            ++i;
            // With alternatives no single run has to appear in a match, so the whole scan is given
            // up.
            if (!extended && next == '|')
                return {};
            if (!extended && (next == '(' || next == ')')) {
                scan.end_run();
                scan.depth += next == '(' ? 1 : -1;
            } else if (!extended && (next == '{' || next == '+' || next == '?')) {
                scan.quantify();
                if (next == '{') {
                    const std::size_t stop = pattern.find("\\}", i);
                    // Leaves i on the last byte of the closing mark, which the loop's increment
                    // then passes; without a closing mark the scan ends here.
                    i = stop == std::string_view::npos ? pattern.size() : stop + 1;
                }
            } else if (is_escaped_literal(next)) {
                scan.add(next);
            } else {
                scan.end_run();
            }
            continue;
        }
        if (c == '[') {
            const std::size_t length = bracket_length(pattern, i);
            if (length == 0)
                return {};
            scan.end_run();
            // The loop adds the last step, so i stops on the closing bracket.
            i += length - 1;
            continue;
        }
        // "+" is treated like "*" although it requires one occurrence; this can only shorten the
        // literal.
        if (c == '*' || (extended && (c == '+' || c == '?' || c == '{'))) {
            scan.quantify();
            if (c == '{') {
                const std::size_t stop = pattern.find('}', i);
                i = stop == std::string_view::npos ? pattern.size() : stop;
            }
            continue;
        }
        if (extended && c == '|' && scan.depth == 0)
            return {};
        if (extended && (c == '(' || c == ')')) {
            scan.end_run();
            scan.depth += c == '(' ? 1 : -1;
            continue;
        }
        if (c == '.' || c == '^' || c == '$') {
            scan.end_run();
            continue;
        }
        if (scan.depth != 0)
            continue;
        // A byte followed by a quantifier is not required.
        scan.add(c);
    }
    scan.end_run();
    return scan.best;
}

pattern_matcher::pattern_matcher(std::string_view pattern, unsigned flags)
    : pattern_(pattern), flags_(flags) {
    if (flags & PATTERN_FIXED) {
        literal_ = pattern_;
    } else {
        literal_ = required_regex_literal(pattern, flags & PATTERN_EXTENDED);
        // Decided before the folding below: an ignore-case "Foo" would no longer equal its literal
        // "foo" and would lose the plain path.
        plain_ = is_plain_regex(pattern, flags & PATTERN_EXTENDED) && literal_ == pattern;
        int regex_flags = 0;
        if (flags & PATTERN_EXTENDED)
            regex_flags |= REG_EXTENDED;
        if (flags & PATTERN_IGNORE_CASE)
            regex_flags |= REG_ICASE;
        if (flags & PATTERN_NO_OFFSETS)
            regex_flags |= REG_NOSUB;
        compile_regex_or_die(regex_, pattern_.c_str(), regex_flags);
        // Set only after compilation, as it tells the destructor that regex_ holds something to
        // free.
        compiled_ = true;
    }
    // find_folded compares against a folded literal, while pattern_ keeps its case.
    if (flags & PATTERN_IGNORE_CASE)
        literal_ = folded_copy(literal_);
}

pattern_matcher::~pattern_matcher() {
    if (compiled_)
        regfree(&regex_);
}

pattern_matcher::pattern_matcher(pattern_matcher&& other) noexcept
    : pattern_(std::move(other.pattern_)), literal_(std::move(other.literal_)),
      flags_(other.flags_), compiled_(other.compiled_), plain_(other.plain_), regex_(other.regex_) {
    // regex_ was copied member for member, so both objects now refer to the same compiled storage.
    // Clearing the flag leaves a single owner; otherwise it would be freed twice.
    other.compiled_ = false;
}

// Returns the first position at or after from, or text.size() when the literal does not occur. An
// empty literal is found at from itself, even at the end of the text, so callers must test for it
// before reading text.size() as a miss.
std::size_t pattern_matcher::find_literal(std::string_view text, std::size_t from) const {
    if (from >= text.size())
        return literal_.empty() ? from : text.size();
    if (literal_.empty())
        return from;
    if (flags_ & PATTERN_IGNORE_CASE)
        return find_folded(text, from, literal_);
    const void* found =
        literal_.size() == 1
            ? std::memchr(text.data() + from, literal_[0], text.size() - from)
            : memmem(text.data() + from, text.size() - from, literal_.data(), literal_.size());
    return found ? static_cast<const char*>(found) - text.data() : text.size();
}

// The result is only a place where the required literal occurs, not proof of a match; for a
// pattern without such a literal it is simply from.
std::size_t pattern_matcher::find_candidate(std::string_view text, std::size_t from) const {
    return find_literal(text, from);
}

std::optional<match_span> pattern_matcher::match(std::string_view text, unsigned flags) const {
    if (flags_ & PATTERN_FIXED) {
        const std::size_t at = find_literal(text, 0);
        // Position text.size() normally means a miss, but an empty pattern does match there, for
        // example in an empty text.
        if (at >= text.size() && !(literal_.empty() && at == text.size()))
            return std::nullopt;
        return match_span{at, at + literal_.size()};
    }
    // A text that lacks the required literal cannot match, which spares the costlier regexec call.
    if (!literal_.empty() && find_literal(text, 0) == text.size())
        return std::nullopt;
    regmatch_t found{};
    found.rm_so = 0;
    found.rm_eo = static_cast<regoff_t>(text.size());
    // With REG_STARTEND regexec takes the range from found, so the view needs no NUL at its end
    // and may contain NUL bytes.
    int exec_flags = REG_STARTEND;
    if (flags & MATCH_NOT_LINE_START)
        exec_flags |= REG_NOTBOL;
    // An empty view may have no storage; regexec still reads from it.
    const char* data = text.data() ? text.data() : "";
    if (regexec(&regex_, data, 1, &found, exec_flags) != 0)
        return std::nullopt;
    // REG_NOSUB reports no positions, so the span only says that there was a match.
    if (flags_ & PATTERN_NO_OFFSETS)
        return match_span{0, 0};
    return match_span{static_cast<std::size_t>(found.rm_so), static_cast<std::size_t>(found.rm_eo)};
}

// Element 0 carries the range in and the whole match out, so groups must have at least one
// element.
bool pattern_matcher::match_groups(std::string_view text, std::size_t from,
                                   std::span<regmatch_t> groups, unsigned flags) const {
    if ((flags_ & PATTERN_FIXED) || plain_) {
        const std::size_t at = find_literal(text, from);
        if (at >= text.size() && !(literal_.empty() && at == text.size()))
            return false;
        groups[0].rm_so = static_cast<regoff_t>(at);
        groups[0].rm_eo = static_cast<regoff_t>(at + literal_.size());
        // Literal text has no subexpressions, so the remaining slots get -1, the mark regexec uses
        // for unused groups.
        for (std::size_t i = 1; i < groups.size(); ++i)
            groups[i].rm_so = groups[i].rm_eo = -1;
        return true;
    }
    if (!literal_.empty() && find_literal(text, from) == text.size())
        return false;
    // The search starts through an offset, not a moved pointer, so the positions reported count
    // from the start of text.
    groups[0].rm_so = static_cast<regoff_t>(from);
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    int exec_flags = REG_STARTEND;
    if (flags & MATCH_NOT_LINE_START)
        exec_flags |= REG_NOTBOL;
    const char* data = text.data() ? text.data() : "";
    return regexec(&regex_, data, groups.size(), groups.data(), exec_flags) == 0;
}

std::optional<match_span> pattern_matcher::match_from(std::string_view text, std::size_t from,
                                                      regmatch_t* groups, std::size_t count) const {
    if (from > text.size())
        return std::nullopt;
    regmatch_t whole[1];
    // Without slots from the caller a local one is used, so match_groups has an element 0 to work
    // with.
    const std::span<regmatch_t> slots =
        groups && count ? std::span<regmatch_t>(groups, count) : std::span<regmatch_t>(whole);
    if (!match_groups(text, from, slots))
        return std::nullopt;
    return match_span{static_cast<std::size_t>(slots[0].rm_so),
                      static_cast<std::size_t>(slots[0].rm_eo)};
}
