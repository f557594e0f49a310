// dpkg-deb: list or extract the contents of one Debian package file.

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "archive/archive_reader.h"
#include "archive/deb_package.h"
#include "archive/member_filters.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"

KORVANE_COMMAND("dpkg-deb", dpkg_deb_entry, usr_bin, drop,
                "[-cefxX] FILE [DIR]\n"
                "\n"
                "Perform actions on Debian packages (.deb)\n"
                "\n"
                "\t-c\tList the contents of the file system archive\n"
                "\t-f\tPrint the control file\n"
                "\t-e\tExtract the control files into DIR (default: ./DEBIAN)\n"
                "\t-x\tExtract the file system archive into DIR\n"
                "\t-X\tThe same, listing the names extracted");

namespace {

constexpr const char* DPKG_DEB_OPTIONS = "^cefXx\0-1:?2:c--efXx:e--cfXx:f--ceXx:X--cefx:x--cefX";

enum : unsigned {
    OPT_CONTENTS = option_bit(DPKG_DEB_OPTIONS, 'c'),
    OPT_CONTROL = option_bit(DPKG_DEB_OPTIONS, 'e'),
    OPT_FIELDS = option_bit(DPKG_DEB_OPTIONS, 'f'),
    OPT_EXTRACT_VERBOSE = option_bit(DPKG_DEB_OPTIONS, 'X'),
    OPT_EXTRACT = option_bit(DPKG_DEB_OPTIONS, 'x'),
};

constexpr mode_t DIRECTORY_MODE = 0777;
constexpr char DEFAULT_CONTROL_DIRECTORY[] = "./DEBIAN";

} // namespace

int dpkg_deb_entry(int, char** argv) {
    const unsigned options = parse_options(argv, DPKG_DEB_OPTIONS);
    char** operands = argv + optind;
    const char* package = operands[0];
    const char* directory = operands[1];
    if (options == 0 || (directory && (options & (OPT_CONTENTS | OPT_FIELDS))) ||
        (!directory && (options & (OPT_EXTRACT | OPT_EXTRACT_VERBOSE))))
        show_usage_and_exit();

    auto inner = archive_reader_new();
    deb_part part = deb_part::DATA;
    if (options & OPT_CONTENTS) {
        inner->header_action = list_member_verbose;
    } else if (options & OPT_FIELDS) {
        part = deb_part::CONTROL;
        inner->accept.add("./control");
        inner->filter = accept_listed_members;
        inner->data_action = copy_member_to_stdout;
    } else {
        inner->data_action = extract_member_to_disk;
        // A data archive need not list the directories its files are in.
        inner->flags = CREATE_LEADING_DIRS;
        if (options & OPT_CONTROL) {
            part = deb_part::CONTROL;
            if (!directory)
                directory = DEFAULT_CONTROL_DIRECTORY;
        }
        if (options & OPT_EXTRACT_VERBOSE)
            inner->header_action = list_member_name;
    }

    // The package is opened before the change of directory: its name is
    // relative to where we started.
    const unique_fd file = open_path_or_die(package, O_RDONLY);
    if (directory) {
        (void)!mkdir(directory, DIRECTORY_MODE);
        chdir_or_die(directory);
    }
    read_deb_part(file.get(), package, part, *inner);
    const bool links_made = create_deferred_links(*inner);
    return links_made && !inner->member_failed ? EXIT_SUCCESS : EXIT_FAILURE;
}
