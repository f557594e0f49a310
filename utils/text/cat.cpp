// cat: copy files to standard output.

#include <cstdlib>
#include <span>

#include "core/command.h"
#include "lib/io.h"
#include "lib/options.h"

KORVANE_COMMAND("cat", cat_entry, bin, drop,
                "[-nbvteA] [FILE]...\n"
                "\n"
                "Print FILEs to standard output\n"
                "\n"
                "\t-n\tNumber output lines\n"
                "\t-b\tNumber nonempty lines\n"
                "\t-v\tShow nonprinting characters as ^x or M-x\n"
                "\t-t\t...and tabs as ^I\n"
                "\t-e\t...and end lines with $\n"
                "\t-A\tSame as -vte");

namespace {

enum : unsigned {
    OPT_SHOW_ENDS = 1 << 0,
    OPT_SHOW_TABS = 1 << 1,
    OPT_SHOW_NONPRINTING = 1 << 2,
    OPT_SHOW_ALL = 1 << 3,
    OPT_NUMBER = 1 << 4,
    OPT_NUMBER_NONBLANK = 1 << 5,
    OPT_UNBUFFERED = 1 << 6,
};

} // namespace

int cat_entry(int argc, char** argv) {
    parse_options(argv, "^etvAnbu\0Aetv");
    const std::span<char* const> files(argv + optind, argc - optind);
    return copy_files_to_stdout(files);
}
