// pwd: print the working directory.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("pwd", pwd_entry, bin, drop,
                "[-LP]\n"
                "\n"
                "Print the full filename of the current working directory\n"
                "\n"
                "\t-L\tThe path in PWD when it names this directory\n"
                "\t-P\tThe path with no symbolic links (the default)");

namespace {

constexpr const char* PWD_OPTIONS = "LP";

enum : unsigned { OPT_LOGICAL = option_bit(PWD_OPTIONS, 'L') };

// Whether an absolute path has a "." or ".." component.
bool has_dot_component(const char* path) {
    for (const char* component = path; (component = std::strchr(component, '/'));) {
        ++component;
        const std::size_t length = std::strcspn(component, "/");
        if ((length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return true;
    }
    return false;
}

// PWD when it is an absolute path without "." or ".." components that names
// the working directory itself.
const char* logical_pwd_if_valid() {
    const char* pwd = std::getenv("PWD");
    if (!pwd || pwd[0] != '/' || has_dot_component(pwd))
        return nullptr;
    struct stat named, here;
    if (stat(pwd, &named) != 0 || stat(".", &here) != 0)
        return nullptr;
    return named.st_dev == here.st_dev && named.st_ino == here.st_ino ? pwd : nullptr;
}

} // namespace

int pwd_entry(int, char** argv) {
    const unsigned options = parse_options(argv, PWD_OPTIONS);
    if (options & OPT_LOGICAL) {
        if (const char* pwd = logical_pwd_if_valid()) {
            std::puts(pwd);
            return EXIT_SUCCESS;
        }
    }
    const std::optional<std::string> directory = current_directory_alloc();
    if (!directory)
        return EXIT_FAILURE;
    std::puts(directory->c_str());
    return EXIT_SUCCESS;
}
