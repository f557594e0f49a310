// readahead: read files into the page cache.

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

KORVANE_COMMAND("readahead", readahead_entry, usr_sbin, drop,
                "[FILE]...\n"
                "\n"
                "Preload FILEs to RAM");

int readahead_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    int status = EXIT_SUCCESS;
    for (char** path = argv + 1; *path; ++path) {
        unique_fd fd = open_path_or_warn(*path, O_RDONLY | O_CLOEXEC);
        if (!fd) {
            status = EXIT_FAILURE;
            continue;
        }
        const off_t length = lseek_or_die(fd.get(), 0, SEEK_END);
        lseek_or_die(fd.get(), 0, SEEK_SET);
        if (readahead(fd.get(), 0, static_cast<std::size_t>(length)) != 0)
            status = EXIT_FAILURE;
    }
    return status;
}
