// mktemp: create a file or directory with a unique name from a template.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("mktemp", mktemp_entry, bin, drop,
                "[-dqtu] [-p DIR] [TEMPLATE]\n"
                "\n"
                "Create a temporary file with name based on TEMPLATE and print its name.\n"
                "TEMPLATE must end with XXXXXX (e.g. [/dir/]nameXXXXXX).\n"
                "Without TEMPLATE, -t tmp.XXXXXX is assumed.\n"
                "\n"
                "\t-d\tMake directory, not file\n"
                "\t-q\tFail silently on errors\n"
                "\t-t\tPrepend base directory name to TEMPLATE\n"
                "\t-p DIR\tUse DIR as a base directory (implies -t)\n"
                "\t-u\tDo not create anything; print a name\n"
                "\n"
                "Base directory is: -p DIR, else $TMPDIR, else /tmp");

namespace {

constexpr const char* MKTEMP_OPTIONS = "^dqtp:u\0?1";

enum : unsigned {
    OPT_DIRECTORY = option_bit(MKTEMP_OPTIONS, 'd'),
    OPT_QUIET = option_bit(MKTEMP_OPTIONS, 'q'),
    OPT_IN_TEMP_DIRECTORY = option_bit(MKTEMP_OPTIONS, 't'),
    OPT_PARENT = option_bit(MKTEMP_OPTIONS, 'p'),
    OPT_NAME_ONLY = option_bit(MKTEMP_OPTIONS, 'u'),
};

constexpr char DEFAULT_TEMPLATE[] = "tmp.XXXXXX";
constexpr char DEFAULT_TEMP_DIRECTORY[] = "/tmp";
constexpr std::size_t UNIQUE_LETTERS = 6;
constexpr int NAME_ATTEMPTS = 100;
constexpr char NAME_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool has_unique_part(const std::string& name) {
    return name.size() >= UNIQUE_LETTERS &&
           name.compare(name.size() - UNIQUE_LETTERS, UNIQUE_LETTERS, "XXXXXX") == 0;
}

// Fills the template's last six letters with a name that nothing has yet;
// nothing is created. False with errno set when none was found.
bool choose_unused_name(std::string& name) {
    if (!has_unique_part(name)) {
        errno = EINVAL;
        return false;
    }
    const std::size_t start = name.size() - UNIQUE_LETTERS;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        unsigned char noise[UNIQUE_LETTERS];
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return false;
        for (std::size_t i = 0; i < UNIQUE_LETTERS; ++i)
            name[start + i] = NAME_ALPHABET[noise[i] % (sizeof NAME_ALPHABET - 1)];
        struct stat status;
        if (lstat(name.c_str(), &status) != 0 && errno == ENOENT)
            return true;
    }
    errno = EEXIST;
    return false;
}

bool create_from_template(unsigned options, std::string& name) {
    if (options & OPT_NAME_ONLY)
        return choose_unused_name(name);
    if (options & OPT_DIRECTORY)
        return mkdtemp(name.data()) != nullptr;
    const int fd = mkstemp(name.data());
    // The descriptor stays open until the command ends.
    return fd >= 0;
}

} // namespace

int mktemp_entry(int, char** argv) {
    const char* directory = std::getenv("TMPDIR");
    if (!directory || !*directory)
        directory = DEFAULT_TEMP_DIRECTORY;
    const char* parent = nullptr;
    unsigned options = parse_options(argv, MKTEMP_OPTIONS, &parent);
    if (options & OPT_PARENT)
        directory = parent;
    const char* template_text = argv[optind];
    if (!template_text) {
        template_text = DEFAULT_TEMPLATE;
        options |= OPT_IN_TEMP_DIRECTORY;
    }
    std::string name = options & (OPT_IN_TEMP_DIRECTORY | OPT_PARENT)
                           ? join_path_alloc(directory, template_text)
                           : std::string(template_text);
    if (!create_from_template(options, name)) {
        if (options & OPT_QUIET)
            return EXIT_FAILURE;
        fatal_errno_only();
    }
    std::printf("%s\n", name.c_str());
    return EXIT_SUCCESS;
}
