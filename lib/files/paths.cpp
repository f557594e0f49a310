// Path routines.

#include "lib/files/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/base/messages.h"

namespace {

constexpr std::size_t LINK_BUFFER_STEP = 80;
constexpr int SYMLINK_HOPS = 21;
constexpr long ARGUMENT_SPACE_CAP = 0x4000000;
constexpr std::size_t FIRST_CWD_BUFFER = 256;

// The directory part of path for resolve_path_allow_missing: "/" for a name
// right under the root.
std::string directory_part(const std::string& path, std::size_t slash) {
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

const char* base_name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* base_name_or_root(const char* path) {
    return std::strcmp(path, "/") == 0 ? path : base_name_of(path);
}

const char* base_name_trimmed(char* path) {
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
    return base_name_or_root(path);
}

std::string join_path_alloc(const char* directory, const char* name) {
    std::string joined = directory ? directory : "";
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    while (*name == '/')
        ++name;
    return joined += name;
}

std::optional<std::string> join_path_unless_dot_entry(const char* directory, const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return std::nullopt;
    return join_path_alloc(directory, name);
}

std::optional<std::string> read_link_alloc(const char* path) {
    std::string target;
    for (std::size_t size = LINK_BUFFER_STEP;; size += LINK_BUFFER_STEP) {
        target.resize(size);
        const ssize_t length = readlink(path, target.data(), size);
        if (length < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < size) {
            target.resize(length);
            return target;
        }
    }
}

std::optional<std::string> read_link_or_warn(const char* path) {
    auto target = read_link_alloc(path);
    if (!target)
        report_error("%s: cannot read link: %s", path,
                     errno == EINVAL ? "not a symlink" : std::strerror(errno));
    return target;
}

std::optional<std::string> follow_symlink_chain(const char* path) {
    std::string reached = path;
    for (int hops = SYMLINK_HOPS; hops > 0; --hops) {
        auto target = read_link_alloc(reached.c_str());
        if (!target)
            return errno == EINVAL || errno == ENOENT ? std::optional(reached) : std::nullopt;
        if ((*target)[0] == '/') {
            reached = *target;
            continue;
        }
        while (reached.size() > 1 && reached.back() == '/')
            reached.pop_back();
        const std::size_t slash = reached.rfind('/');
        reached = slash == std::string::npos ? *target : reached.substr(0, slash + 1) + *target;
    }
    errno = ELOOP;
    return std::nullopt;
}

std::optional<std::string> real_path_alloc(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

std::optional<std::string> resolve_path_allow_missing(const char* path) {
    if (auto resolved = real_path_alloc(path))
        return resolved;
    if (errno != ENOENT)
        return std::nullopt;
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    if (slash != std::string::npos) {
        auto directory = real_path_alloc(directory_part(whole, slash).c_str());
        if (!directory)
            return std::nullopt;
        return join_path_alloc(directory->c_str(), whole.c_str() + slash + 1);
    }
    // A dangling link in the working directory resolves through its target.
    auto target = read_link_alloc(path);
    if (!target)
        return std::nullopt;
    if ((*target)[0] == '/')
        return resolve_path_allow_missing(target->c_str());
    auto cwd = current_directory_alloc();
    if (!cwd)
        return std::nullopt;
    return join_path_alloc(cwd->c_str(), target->c_str());
}

std::optional<std::string> current_directory_alloc() {
    std::string buffer(FIRST_CWD_BUFFER, '\0');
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

char* normalize_path_in_place(char* path) {
    char* out = path;
    const char* in = path;
    while (*in) {
        while (*in == '/')
            ++in;
        const char* end = in;
        while (*end && *end != '/')
            ++end;
        const std::size_t length = end - in;
        if (length == 0 || (length == 1 && in[0] == '.')) {
            // nothing to keep
        } else if (length == 2 && in[0] == '.' && in[1] == '.') {
            while (out > path && *--out != '/') {
            }
        } else {
            *out++ = '/';
            std::memmove(out, in, length);
            out += length;
        }
        in = end;
    }
    if (out == path)
        *out++ = '/';
    *out = '\0';
    return out;
}

std::optional<std::string> normalized_absolute_path_alloc(const char* path) {
    std::string absolute;
    if (path[0] == '/') {
        absolute = path;
    } else {
        auto cwd = current_directory_alloc();
        if (!cwd)
            return std::nullopt;
        absolute = join_path_alloc(cwd->c_str(), path);
    }
    absolute.resize(normalize_path_in_place(absolute.data()) - absolute.data());
    return absolute;
}

const char* single_argument_or_usage(char** argv) {
    if (argv[0] && std::strcmp(argv[0], "--") == 0)
        ++argv;
    if (!argv[0] || argv[1])
        show_usage_and_exit();
    return argv[0];
}

long argument_space_limit() {
    const long limit = sysconf(_SC_ARG_MAX);
    return limit < 0 || limit > ARGUMENT_SPACE_CAP ? ARGUMENT_SPACE_CAP : limit;
}

bool name_stays_below(std::string_view name) {
    if (name.starts_with('/'))
        return false;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        if (name.substr(at, slash - at) == "..")
            return false;
        at = slash + 1;
    }
    return true;
}
