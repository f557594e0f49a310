// The product command: the program run under its own name.

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/applet_tables.h"
#include "core/dispatch.h"
#include "lib/messages.h"
#include "lib/paths.h"

namespace {

constexpr const char* LIST_OPTION = "--list";

[[noreturn]] void list_applets(bool with_directories) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    const char* name = applet_name_table;
    for (int applet = 0; applet < APPLET_COUNT; ++applet) {
        if (with_directories)
            std::fputs(install_dir_of(applet) + 1, stdout);
        std::puts(name);
        name += std::strlen(name) + 1;
    }
    fatal_exit_code = std::fflush(stdout) == 0 ? 0 : 1;
    fatal_exit();
}

} // namespace

void run_product_command(const char*, char** argv) {
    if (!argv[1])
        fatal_exit();
    if (std::strncmp(argv[1], LIST_OPTION, std::strlen(LIST_OPTION)) == 0)
        list_applets(std::strlen(argv[1]) > std::strlen(LIST_OPTION));
    const char* name = base_name_of(argv[1]);
    current_applet_name = name;
    run_applet_by_name(name, argv + 1);
}
