// Word expansion of the second shell: parameters and their operators,
// command substitution, arithmetic, field splitting, brace expansion,
// globbing and quote removal; and the pattern matcher of trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shells/vesh/parser.h"

// Argument words into fields; with split false (assignment-like arguments)
// each word gives one field. False after a reported error.
bool expand_words(const std::vector<vesh_word>& words, std::vector<std::string>& fields,
                  bool split = true);

// One word without splitting or globbing: assignments, redirection targets,
// case subjects, here-document bodies.
std::optional<std::string> expand_text(const vesh_word& word);

// One word as an fnmatch pattern: glob characters of quoted parts escaped.
std::optional<std::string> expand_pattern(const vesh_word& word);

// Where trimming cuts. The mode names which piece is tested and which way
// the cut moves.
enum class scan_mode : unsigned char {
    shortest_prefix = 5,
    longest_prefix = 6,
    longest_suffix = 9,
    shortest_suffix = 10,
};
// The first cut point, in the mode's order, whose piece matches pattern.
std::optional<std::size_t> scan_and_match(std::string_view text, const std::string& pattern,
                                          scan_mode mode);

// Brace alternatives of a pattern (backslash escapes honoured); a group
// without a comma stays as written.
std::vector<std::string> expand_braces(const std::string& pattern);

// Quotes a word for xtrace and listings when it holds special characters.
std::string quote_for_reading(std::string_view text);
