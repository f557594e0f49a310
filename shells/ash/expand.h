// Word expansion: tilde, parameters, command substitution, arithmetic,
// field splitting, pathname expansion and quote removal.
#pragma once

#include <string>
#include <vector>

#include "shells/ash/parser.h"

namespace ash {

enum : unsigned {
    EXP_FULL = 1 << 0,    // field splitting and pathname expansion
    EXP_TILDE = 1 << 1,   // tilde at the word start
    EXP_ASSIGN = 1 << 2,  // tilde after "=" and ":" too
    EXP_PATTERN = 1 << 3, // the result is a pattern: quoted characters stay literal
    EXP_NO_SPLIT_FIELDS = 0,
};

// Appends the fields of a word (split and globbed with EXP_FULL).
void expand_word_fields(const word* w, unsigned flags, std::vector<std::string>& out);
// The word as one string, quoting removed (a pattern with EXP_PATTERN).
std::string expand_word_string(const word* w, unsigned flags);

// The status of the last command substitution run while expanding.
extern int substitution_status;

// Whether text matches the pattern (as fnmatch with no flags).
bool pattern_matches(const std::string& pattern, const std::string& text);

} // namespace ash
