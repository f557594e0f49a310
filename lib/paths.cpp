// Path routines.

#include "lib/paths.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "lib/messages.h"

namespace {

constexpr std::size_t FIRST_DIRECTORY_BUFFER = 256;

} // namespace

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

std::optional<std::string> current_directory_alloc() {
    std::string buffer(FIRST_DIRECTORY_BUFFER, '\0');
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) {
            report_errno_text("getcwd");
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}
