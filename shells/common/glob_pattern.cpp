// Glob patterns as both shells hand them to the matcher.
#include "shells/common/glob_pattern.h"

std::string unquote_glob_pattern(const std::string& pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size())
            ++i;
        out += pattern[i];
    }
    return out;
}
