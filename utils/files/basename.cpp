// basename, dirname: the last component of a path, and what comes before it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"

KORVANE_COMMAND("basename", basename_entry, usr_bin, drop,
                "FILE [SUFFIX]\n"
                "\n"
                "Strip directory path and SUFFIX from FILE");

KORVANE_COMMAND("dirname", dirname_entry, usr_bin, drop,
                "FILENAME\n"
                "\n"
                "Strip non-directory suffix from FILENAME");

int basename_entry(int, char** argv) {
    char** operand = argv + 1;
    if (*operand && std::strcmp(*operand, "--") == 0)
        ++operand;
    if (!operand[0] || (operand[1] && operand[2]))
        show_usage_and_exit();

    std::string name = base_name_trimmed(operand[0]);
    if (const char* suffix = operand[1]) {
        const std::size_t length = std::strlen(suffix);
        if (length < name.size() && name.compare(name.size() - length, length, suffix) == 0)
            name.resize(name.size() - length);
    }
    name += '\n';
    if (write_all(STDOUT_FILENO, name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
        report_errno_text("standard output");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

int dirname_entry(int, char** argv) {
    std::puts(dirname(const_cast<char*>(single_argument_or_usage(argv + 1))));
    return EXIT_SUCCESS;
}
