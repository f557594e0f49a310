// makedevs: build directories, device nodes and FIFOs under a root from a
// table.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/make_directory.h"
#include "lib/text/config_tokenizer.h"

KORVANE_COMMAND("makedevs", makedevs_entry, sbin, drop,
                "[-d device_table] rootdir\n"
                "\n"
                "Create a range of special files as specified in a device table.\n"
                "Device table entries take the form of:\n"
                "<name> <type> <mode> <uid> <gid> <major> <minor> <start> <inc> <count>\n"
                "Where name is the file name, type can be one of:\n"
                "\tf\tRegular file\n"
                "\td\tDirectory\n"
                "\tc\tCharacter device\n"
                "\tb\tBlock device\n"
                "\tp\tFifo (named pipe)\n"
                "uid is the user id for the target file, gid is the group id for the\n"
                "target file. The rest of the entries (major, minor, etc) apply to\n"
                "device special files. A '-' may be used for blank entries.\n"
                "A relative device table is read from the current directory; the\n"
                "default, -, is standard input.");

namespace {

constexpr const char* MAKEDEVS_OPTIONS = "^d:\0=1";
constexpr unsigned NUMBER_LIMIT = 255;
constexpr mode_t DEFAULT_MODE = 0755;
constexpr std::uint32_t LINE_FLAGS = CONFIG_NORMAL | config_token_counts(1, 1);

struct table_line {
    std::string name;
    char type = 0;
    unsigned mode = DEFAULT_MODE;
    char user[41] = "";
    char group[41] = "";
    unsigned major = 0, minor = 0, start = 0, increment = 0, count = 0;
};

std::uint32_t uid_by_name(const char* name) {
    return uid_of_user_name_or_die(name);
}
std::uint32_t gid_by_name(const char* name) {
    return gid_of_group_name_or_die(name);
}

// An owner field that is missing or "-", the table's mark for a blank entry,
// means the caller.
bool given(const char* field) {
    return field[0] && !(field[0] == '-' && !field[1]);
}

// The owner and the mode of one object made or named by line `number`.
bool set_owner_and_mode(int number, const char* path, uid_t uid, gid_t gid, mode_t mode) {
    if (chown(path, uid, gid) != 0) {
        report_errno("line %d: can't chown %s", number, path);
        return false;
    }
    if (chmod(path, mode) != 0) {
        report_errno("line %d: can't chmod %s", number, path);
        return false;
    }
    return true;
}

bool make_node(int number, const char* path, mode_t type, const table_line& line, unsigned minor,
               uid_t uid, gid_t gid) {
    if (mknod(path, line.mode | type, makedev(line.major, minor)) != 0 && errno != EEXIST) {
        report_errno("line %d: can't create node %s", number, path);
        return false;
    }
    return set_owner_and_mode(number, path, uid, gid, line.mode);
}

bool make_nodes(int number, mode_t type, const table_line& line, uid_t uid, gid_t gid) {
    if (line.count < 2)
        return make_node(number, line.name.c_str(), type, line, line.minor, uid, gid);
    bool made = true;
    for (unsigned i = 0; i < line.count; ++i) {
        const std::string path = line.name + std::to_string(line.start + i);
        made &=
            make_node(number, path.c_str(), type, line, line.minor + i * line.increment, uid, gid);
    }
    return made;
}

bool apply_line(int number, const char* text) {
    table_line line;
    int name_length = 0;
    const int converted = std::sscanf(text, "%*s%n %c %o %40s %40s %u %u %u %u %u", &name_length,
                                      &line.type, &line.mode, line.user, line.group, &line.major,
                                      &line.minor, &line.start, &line.increment, &line.count);
    if (converted < 1 || line.major > NUMBER_LIMIT || line.minor > NUMBER_LIMIT ||
        line.start > NUMBER_LIMIT || line.increment > NUMBER_LIMIT || line.count > NUMBER_LIMIT) {
        report_error("invalid line %d: '%s'", number, text);
        return false;
    }
    line.name.assign(text, static_cast<std::size_t>(name_length));
    if (line.name[0] == '/')
        line.name.erase(0, 1);
    const uid_t uid = given(line.user) ? id_from_number_or_name(line.user, uid_by_name) : getuid();
    const gid_t gid =
        given(line.group) ? id_from_number_or_name(line.group, gid_by_name) : getgid();
    const char* path = line.name.c_str();
    switch (line.type) {
    case 'd':
        return make_directory_tree(path, -1, MAKE_DIRECTORY_PARENTS) == 0 &&
               set_owner_and_mode(number, path, uid, gid, line.mode);
    case 'f': {
        struct stat status;
        if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
            report_error("line %d: regular file '%s' does not exist", number, path);
            return false;
        }
        return set_owner_and_mode(number, path, uid, gid, line.mode);
    }
    case 'p': return make_nodes(number, S_IFIFO, line, uid, gid);
    case 'c': return make_nodes(number, S_IFCHR, line, uid, gid);
    case 'b': return make_nodes(number, S_IFBLK, line, uid, gid);
    default: report_error("line %d: unsupported file type %c", number, line.type); return false;
    }
}

} // namespace

int makedevs_entry(int, char** argv) {
    const char* table = "-";
    parse_options(argv, MAKEDEVS_OPTIONS, &table);
    const char* root = argv[optind];
    // The table is opened before the change of directory, so that a relative
    // name means what it meant where the command was typed.
    const std::unique_ptr<config_tokenizer> lines = config_tokenizer_open(table);
    if (!lines)
        return EXIT_FAILURE;
    chdir_or_die(root);
    umask(0);
    std::printf("rootdir=%s\ntable=", root);
    if (table[0] == '-' && !table[1])
        std::puts("<stdin>");
    else
        std::printf("'%s'\n", table);

    bool all_made = true;
    char* text[1];
    while (config_tokenizer_read(lines.get(), text, LINE_FLAGS, "# \t") > 0)
        all_made &= apply_line(lines->line_number, text[0]);
    return all_made ? EXIT_SUCCESS : EXIT_FAILURE;
}
