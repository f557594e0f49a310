// Comma-separated file-system type lists.

#include "lib/fstype_list.h"

#include <string_view>

bool fstype_list_matches(const char* type, const char* list) {
    if (!list)
        return true;
    std::string_view rest(list);
    const bool negated = rest.starts_with("no");
    if (negated)
        rest.remove_prefix(2);
    bool found = false;
    while (!found) {
        const std::size_t comma = rest.find(',');
        found = rest.substr(0, comma) == type;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return found != negated;
}
