// Glob patterns as both shells hand them to the matcher.
#pragma once

#include <string>

// The text that a pattern without metacharacters stands for: each backslash
// quotes the character after it, and a final backslash stands for itself.
std::string unquote_glob_pattern(const std::string& pattern);
