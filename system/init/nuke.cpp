// nuke: remove files and directory trees, whatever they hold.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/directory_walk.h"
#include "lib/files/remove_path.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nuke", nuke_entry, bin, drop,
                "DIR...\n"
                "\n"
                "Remove DIRs");

int nuke_entry(int, char** argv) {
    int status = 0;
    for (char** operand = argv + 1; *operand; ++operand) {
        if (remove_path(*operand, REMOVE_RECURSIVE | REMOVE_FORCE) != 0)
            status = 1;
    }
    return status;
}
