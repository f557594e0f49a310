// add-shell and remove-shell: keep the list of login shells in /etc/shells.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/account_update.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/copy_path.h"
#include "lib/files/paths.h"
#include "lib/files/remove_path.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("add-shell", add_shell_entry, usr_sbin, drop,
                "SHELL...\n"
                "\n"
                "Add SHELLs to /etc/shells");

KORVANE_COMMAND("remove-shell", remove_shell_entry, usr_sbin, drop,
                "SHELL...\n"
                "\n"
                "Remove SHELLs from /etc/shells");

namespace {

// add-shell, and remove-shell with remove.
int edit_shells(char** argv, bool remove) {
    parse_options(argv, "^\0-1");
    char** operands = argv + optind;
    const auto resolved = follow_symlink_chain("/etc/shells");
    const std::string path = resolved ? *resolved : "/etc/shells";
    FILE* in = std::fopen(path.c_str(), "re");
    mode_t mode = 0666;
    struct stat status;
    if (in && fstat(fileno(in), &status) == 0)
        mode = status.st_mode & 07777;
    const std::string temporary = path + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "we");
    if (!out || fchmod(fileno(out), mode) != 0)
        fatal_errno("can't create '%s'", temporary.c_str());
    std::vector<bool> present;
    for (char** operand = operands; *operand; ++operand)
        present.push_back(false);
    if (in) {
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, in)) >= 0) {
            if (length > 0 && line[length - 1] == '\n')
                line[--length] = '\0';
            bool listed = false;
            for (std::size_t i = 0; operands[i]; ++i) {
                if (std::strcmp(line, operands[i]) == 0) {
                    listed = true;
                    present[i] = true;
                }
            }
            if (!(remove && listed))
                std::fprintf(out, "%s\n", line);
        }
        std::free(line);
        std::fclose(in);
    }
    if (!remove) {
        for (std::size_t i = 0; operands[i]; ++i) {
            if (present[i])
                continue;
            std::fprintf(out, "%s\n", operands[i]);
            // A shell named twice is listed once.
            for (std::size_t later = i; operands[later]; ++later)
                present[later] = present[later] || std::strcmp(operands[later], operands[i]) == 0;
        }
    }
    if (std::fclose(out) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        fatal_errno("%s: write error", temporary.c_str());
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        fatal_errno("can't move '%s' to '%s'", temporary.c_str(), path.c_str());
    return 0;
}

} // namespace

int add_shell_entry(int, char** argv) {
    return edit_shells(argv, false);
}

int remove_shell_entry(int, char** argv) {
    return edit_shells(argv, true);
}
