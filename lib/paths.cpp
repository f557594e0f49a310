// Path routines.

#include "lib/paths.h"

#include <cstring>

const char* base_name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
