// One pattern, a fixed string or a POSIX regular expression, matched against
// lines or blocks of text. It serves the search and editing commands: before
// the regular-expression engine runs, it looks for a literal that every match
// must contain, so that text without it is passed over at memory-search speed.
//
//     pattern_matcher matcher(pattern, PATTERN_EXTENDED);
//     std::size_t at = matcher.find_candidate(block, 0);   // skip what cannot match
//     if (auto where = matcher.match(line))
//         use(line.substr(where->start, where->end - where->start));
#pragma once

#include <cstddef>
#include <optional>
#include <regex.h>
#include <span>
#include <string>
#include <string_view>

// Flags of pattern_matcher.
enum : unsigned {
    PATTERN_FIXED = 1 << 0,    // the text is a fixed string
    PATTERN_EXTENDED = 1 << 1, // extended regular expression syntax
    PATTERN_IGNORE_CASE = 1 << 2,
    PATTERN_NO_OFFSETS = 1 << 3, // callers need no match offsets
};

// Flags of pattern_matcher::match.
enum : unsigned {
    MATCH_NOT_LINE_START = 1 << 0, // the text does not begin a line
};

struct match_span {
    std::size_t start;
    std::size_t end;
};

class pattern_matcher {
  public:
    // Compiles pattern; a bad regular expression is fatal
    // "bad regex 'PATTERN': TEXT".
    pattern_matcher(std::string_view pattern, unsigned flags);
    ~pattern_matcher();
    pattern_matcher(pattern_matcher&& other) noexcept;
    pattern_matcher& operator=(pattern_matcher&&) = delete;
    pattern_matcher(const pattern_matcher&) = delete;

    // The leftmost match in text (which may hold NUL bytes), its offsets
    // relative to text; none when there is no match.
    std::optional<match_span> match(std::string_view text, unsigned flags = 0) const;
    // match_groups with the whole match as the result: when groups is
    // given, groups[0..count) receive the offsets of the match and its
    // subexpressions; none when there is no match.
    std::optional<match_span> match_from(std::string_view text, std::size_t from,
                                         regmatch_t* groups = nullptr, std::size_t count = 0) const;

    // The leftmost match in text that starts at `from` or later: the whole
    // match in groups[0], the subexpressions in the entries after it (rm_so
    // -1 when unset), offsets relative to text. The bytes before `from` stay
    // the context of anchors, so a search can go on after a match without
    // taking its end for the start of a line. groups holds at least one
    // entry; a matcher made with PATTERN_NO_OFFSETS fills none but the first.
    bool match_groups(std::string_view text, std::size_t from, std::span<regmatch_t> groups,
                      unsigned flags = 0) const;

    // The offset, from `from` on, of the first occurrence in text of the
    // literal that every match holds; no match can lie wholly before it.
    // text.size() when there is none; `from` itself when the pattern holds no
    // such literal.
    std::size_t find_candidate(std::string_view text, std::size_t from) const;

    // The literal every match must contain (empty when none is known).
    const std::string& required_literal() const { return literal_; }
    const std::string& text() const { return pattern_; }

  private:
    std::size_t find_literal(std::string_view text, std::size_t from) const;

    std::string pattern_;
    std::string literal_;
    unsigned flags_;
    bool compiled_ = false;
    // The regular expression has no special character: its matches are
    // those of its text, found without the engine.
    bool plain_ = false;
    regex_t regex_{};
};

// The longest run of literal bytes at the top level of a regular expression
// that every match must contain; empty when none can be proved.
std::string required_regex_literal(std::string_view pattern, bool extended);
