// The product command: the program run under its own name. It prints the
// help screen, lists the applets, shows an embedded script, installs links
// for every applet, or runs the applet its first argument names.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/applet_tables.h"
#include "core/dispatch.h"
#include "core/usage.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"

namespace {

constexpr const char* LIST_OPTION = "--list";
constexpr const char* SHOW_OPTION = "--show";
constexpr const char* INSTALL_OPTION = "--install";
constexpr const char* SYMLINK_OPTION = "-s";
constexpr const char* HELP_OPTION = "--help";
constexpr const char* OWN_EXECUTABLE = "/proc/self/exe";

constexpr const char* HELP_TEXT =
    "\n"
    "Usage: korvane [function [arguments]...]\n"
    "   or: korvane --list[-full]\n"
    "   or: korvane --show SCRIPT\n"
    "   or: korvane --install [-s] [DIR]\n"
    "   or: function [arguments]...\n"
    "\n"
    "\tKorvane holds the commands of a small Linux system in one file.\n"
    "\tRun one as korvane NAME, or through a link that bears its name.\n"
    "\n"
    "Currently defined functions:\n";

// The column a line of names starts at once its tab is written.
constexpr unsigned NAME_LINE_INDENT = 6;
// A name takes its own length and the ", " before the next.
constexpr unsigned NAME_SEPARATOR_WIDTH = 2;

[[noreturn]] void print_help_screen() {
    const unsigned width = terminal_width_of(STDERR_FILENO);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::fputs(KORVANE_BANNER, stdout);
    std::fputs(" multi-call binary.\n", stdout);
    std::fputs(HELP_TEXT, stdout);
    const char* name = applet_name_table;
    unsigned column = 0;
    for (int applet = 0; applet < APPLET_COUNT; ++applet) {
        const unsigned length = std::strlen(name);
        if (static_cast<long>(width) - 1 - (length + NAME_SEPARATOR_WIDTH) <=
            static_cast<long>(column)) {
            std::fputs(",\n\t", stdout);
            column = NAME_LINE_INDENT;
        } else if (column == 0) {
            std::fputc('\t', stdout);
            column = NAME_LINE_INDENT;
        } else {
            std::fputs(", ", stdout);
        }
        column += length + NAME_SEPARATOR_WIDTH;
        std::fputs(name, stdout);
        name += length + 1;
    }
    std::fputc('\n', stdout);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}

[[noreturn]] void list_applets(bool with_directories) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    const char* name = applet_name_table;
    for (int applet = 0; applet < APPLET_COUNT; ++applet) {
        if (with_directories)
            std::fputs(install_dir_of(applet) + 1, stdout);
        std::puts(name);
        name += std::strlen(name) + 1;
    }
    exit_after_flushing_stdout(EXIT_SUCCESS);
}

[[noreturn]] void show_script(const char* name) {
    if (!name)
        fatal_error("%s requires an argument", SHOW_OPTION);
    const int script = find_script_index(name);
    if (script < 0)
        fatal_error("script '%s' not found", name);
    const std::optional<std::string> text = script_text_by_index(script);
    if (!text)
        fatal_exit();
    std::fwrite(text->data(), 1, text->size(), stdout);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}

std::string own_executable_path(const char* argv0) {
    if (std::optional<std::string> path = read_link_alloc(OWN_EXECUTABLE))
        return *path;
    if (argv0[0] != '/')
        fatal_error("'%s' is not an absolute path", argv0);
    return argv0;
}

// Links every applet name to the program: in dir when given, else in each
// applet's own install directory. A name that exists already is left alone;
// other failures are reported and the rest still linked, and make the exit
// status 1. The links are made with the real ids, so a set-uid copy lends
// no privilege to it.
[[noreturn]] void install_links(char** argv) {
    setgid_or_die(getgid());
    setuid_or_die(getuid());
    const std::string target = own_executable_path(argv[0]);
    char** rest = argv + 2;
    const bool symbolic = *rest && std::strcmp(*rest, SYMLINK_OPTION) == 0;
    if (symbolic)
        ++rest;
    const char* directory = *rest;
    bool all_linked = true;
    const char* name = applet_name_table;
    for (int applet = 0; applet < APPLET_COUNT; ++applet) {
        const std::string path =
            join_path_alloc(directory ? directory : install_dir_of(applet), name);
        const int made =
            symbolic ? symlink(target.c_str(), path.c_str()) : link(target.c_str(), path.c_str());
        if (made != 0 && errno != EEXIST) {
            report_errno_text(path.c_str());
            all_linked = false;
        }
        name += std::strlen(name) + 1;
    }
    fatal_exit_code = all_linked ? EXIT_SUCCESS : EXIT_FAILURE;
    fatal_exit();
}

// Runs the applet named by argv[0], a path reduced to its last component.
[[noreturn]] void run_named_applet(char** argv) {
    const char* name = base_name_of(argv[0]);
    current_applet_name = name;
    run_applet_by_name(name, argv);
}

} // namespace

void run_product_command(const char*, char** argv) {
    const char* first = argv[1];
    if (!first || (std::strcmp(first, HELP_OPTION) == 0 && !argv[2]))
        print_help_screen();
    if (std::strcmp(first, SHOW_OPTION) == 0)
        show_script(argv[2]);
    if (std::strncmp(first, LIST_OPTION, std::strlen(LIST_OPTION)) == 0)
        list_applets(std::strlen(first) > std::strlen(LIST_OPTION));
    if (std::strcmp(first, INSTALL_OPTION) == 0)
        install_links(argv);
    if (std::strcmp(first, HELP_OPTION) == 0) {
        argv[0] = argv[2];
        argv[2] = nullptr;
        run_named_applet(argv);
    }
    run_named_applet(argv + 1);
}
