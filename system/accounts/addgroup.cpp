// addgroup: create a group, or add a user to one.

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
#include "system/accounts/account_files.h"

KORVANE_COMMAND("addgroup", addgroup_entry, usr_sbin, drop,
                "[-g GID] [-S] [USER] GROUP\n"
                "\n"
                "Add a group or add a user to a group\n"
                "\n"
                "\t-g, --gid GID\tGroup id\n"
                "\t-S, --system\tCreate a system group");

int addgroup_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {{"gid", required_argument, 'g'},
                                                   {"system", no_argument, 'S'}};
    static constexpr const char* ADDGROUP_OPTIONS = "^g:S\0-1:?2";
    enum : unsigned { SYSTEM = option_bit(ADDGROUP_OPTIONS, 'S') };
    const char* gid_text = nullptr;
    const unsigned options = parse_options_long(argv, ADDGROUP_OPTIONS, LONG_OPTIONS, &gid_text);
    require_root();
    char** operands = argv + optind;
    if (operands[1]) {
        if (gid_text)
            show_usage_and_exit();
        return add_user_to_group(operands[0], operands[1]);
    }
    return create_group(operands[0], options & SYSTEM, gid_text);
}
