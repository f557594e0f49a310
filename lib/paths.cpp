// Path routines.

#include "lib/paths.h"

#include <cstring>

const char* base_name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* base_name_or_root(const char* path) {
    if (path[0] == '/' && path[1] == '\0')
        return path;
    return base_name_of(path);
}

std::string join_path_alloc(const char* directory, const char* name) {
    std::string joined = directory ? directory : "";
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    while (*name == '/')
        ++name;
    joined += name;
    return joined;
}
