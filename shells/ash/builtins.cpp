// The builtin table and the builtins for control, variables, files,
// directories, aliases and utilities.

#include "shells/ash/builtins.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>
#include <vector>

#include "lib/files/permissions.h"
#include "lib/terminal/line_editor.h"
#include "shells/ash/aliases.h"
#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/input.h"
#include "shells/ash/jobs.h"
#include "shells/ash/redirect.h"
#include "shells/ash/variables.h"
#include "shells/common/arithmetic.h"
#include "shells/common/read_builtin.h"

// The commands that also serve as builtins, run in the shell's process.
int echo_entry(int argc, char** argv);
int printf_entry(int argc, char** argv);
int test_entry(int argc, char** argv);
int kill_entry(int argc, char** argv);

namespace ash {

line_editor_context* shell_line_editor();

int echo_builtin(int argc, char** argv);
int printf_builtin(int argc, char** argv);
int test_builtin(int argc, char** argv);
int kill_builtin(int argc, char** argv);

namespace {

constexpr builtin_row builtin_table[] = {
    {".", BUILTIN_SPECIAL | BUILTIN_REGULAR, dot_builtin},
    {":", BUILTIN_SPECIAL | BUILTIN_REGULAR, true_builtin},
    {"[", BUILTIN_REGULAR, test_builtin},
    {"[[", BUILTIN_REGULAR, test_builtin},
    {"alias", BUILTIN_REGULAR | BUILTIN_ASSIGN, alias_builtin},
    {"bg", BUILTIN_REGULAR, fg_builtin},
    {"break", BUILTIN_SPECIAL | BUILTIN_REGULAR, break_builtin},
    {"cd", BUILTIN_REGULAR, cd_builtin},
    {"chdir", 0, cd_builtin},
    {"command", BUILTIN_REGULAR, command_builtin},
    {"continue", BUILTIN_SPECIAL | BUILTIN_REGULAR, break_builtin},
    {"echo", BUILTIN_REGULAR, echo_builtin},
    {"eval", BUILTIN_SPECIAL | BUILTIN_REGULAR, nullptr},
    {"exec", BUILTIN_SPECIAL | BUILTIN_REGULAR, exec_builtin},
    {"exit", BUILTIN_SPECIAL | BUILTIN_REGULAR, exit_builtin},
    {"export", BUILTIN_SPECIAL | BUILTIN_REGULAR | BUILTIN_ASSIGN, export_builtin},
    {"false", BUILTIN_REGULAR, false_builtin},
    {"fg", BUILTIN_REGULAR, fg_builtin},
    {"getopts", BUILTIN_REGULAR, getopts_builtin},
    {"hash", BUILTIN_REGULAR, hash_builtin},
    {"help", 0, help_builtin},
    {"history", 0, history_builtin},
    {"jobs", BUILTIN_REGULAR, jobs_builtin},
    {"kill", BUILTIN_REGULAR, kill_builtin},
    {"let", 0, let_builtin},
    {"local", BUILTIN_SPECIAL | BUILTIN_REGULAR | BUILTIN_ASSIGN, local_builtin},
    {"printf", BUILTIN_REGULAR, printf_builtin},
    {"pwd", BUILTIN_REGULAR, pwd_builtin},
    {"read", BUILTIN_REGULAR, read_builtin},
    {"readonly", BUILTIN_SPECIAL | BUILTIN_REGULAR | BUILTIN_ASSIGN, export_builtin},
    {"return", BUILTIN_SPECIAL | BUILTIN_REGULAR, return_builtin},
    {"set", BUILTIN_SPECIAL | BUILTIN_REGULAR, set_builtin},
    {"shift", BUILTIN_SPECIAL | BUILTIN_REGULAR, shift_builtin},
    {"source", BUILTIN_SPECIAL | BUILTIN_REGULAR, dot_builtin},
    {"test", BUILTIN_REGULAR, test_builtin},
    {"times", BUILTIN_SPECIAL | BUILTIN_REGULAR, times_builtin},
    {"trap", BUILTIN_SPECIAL | BUILTIN_REGULAR, trap_builtin},
    {"true", BUILTIN_REGULAR, true_builtin},
    {"type", BUILTIN_REGULAR, type_builtin},
    {"ulimit", BUILTIN_REGULAR, ulimit_shell_builtin},
    {"umask", BUILTIN_REGULAR, umask_builtin},
    {"unalias", BUILTIN_REGULAR, unalias_builtin},
    {"unset", BUILTIN_SPECIAL | BUILTIN_REGULAR, unset_builtin},
    {"wait", BUILTIN_REGULAR, wait_builtin},
};

constexpr int HELP_LINE_WIDTH = 60;
constexpr mode_t MODE_MASK = 0777;
constexpr unsigned MS_PER_SECOND = 1000;
constexpr unsigned SECONDS_PER_MINUTE = 60;

// The logical directory (the value of PWD, empty when unknown) and the
// physical one from getcwd.
struct directory_state {
    std::string current;
    std::string physical;
};
constinit directory_state* directories = nullptr;

directory_state& dirs() {
    if (!directories)
        directories = new directory_state;
    return *directories;
}

[[noreturn]] void illegal_number(const char* text) {
    raise_error("Illegal number: %s", text);
}

bool digits_only(const char* s) {
    return *s && std::strspn(s, "0123456789") == std::strlen(s);
}

int number_argument(const char* text) {
    if (!digits_only(text) || std::strlen(text) > 9)
        illegal_number(text);
    return std::atoi(text);
}

} // namespace

const builtin_row* find_builtin(const char* name) {
    const auto* end = std::end(builtin_table);
    const auto* it = std::lower_bound(
        std::begin(builtin_table), end, name,
        [](const builtin_row& row, const char* n) { return std::strcmp(row.name, n) < 0; });
    if (it != end && std::strcmp(it->name, name) == 0)
        return it;
    return nullptr;
}

bool is_special_builtin_name(const char* name) {
    const builtin_row* row = find_builtin(name);
    return row && (row->kind & BUILTIN_SPECIAL);
}

const char* builtin_name_at(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= std::size(builtin_table))
        return nullptr;
    return builtin_table[index].name;
}

int next_builtin_option(char** argv, int* index, const char* spec, const char** argument) {
    static int offset = 0;
    char* arg = argv[*index];
    if (offset == 0) {
        if (!arg || arg[0] != '-' || !arg[1])
            return 0;
        if (std::strcmp(arg, "--") == 0) {
            ++*index;
            return 0;
        }
        offset = 1;
    }
    const char c = arg[offset++];
    const char* found = std::strchr(spec, c);
    if (!found || c == ':') {
        offset = 0;
        raise_error("illegal option -%c", c);
    }
    if (found[1] == ':') {
        if (arg[offset]) {
            *argument = arg + offset;
        } else if (argv[*index + 1]) {
            *argument = argv[++*index];
        } else {
            offset = 0;
            raise_error("no arg for -%c option", c);
        }
        offset = 0;
        ++*index;
        return c;
    }
    if (!arg[offset]) {
        offset = 0;
        ++*index;
    }
    return c;
}

// --- control ---

int true_builtin(int, char**) {
    return 0;
}
int false_builtin(int, char**) {
    return 1;
}

int break_builtin(int argc, char** argv) {
    int n = argc > 1 ? number_argument(argv[1]) : 1;
    if (n < 1)
        illegal_number(argv[1]);
    if (n > ev.loop_depth)
        n = ev.loop_depth;
    if (n > 0) {
        ev.skip = argv[0][0] == 'c' ? SKIP_CONTINUE : SKIP_BREAK;
        ev.skip_count = n;
    }
    return 0;
}

int return_builtin(int argc, char** argv) {
    if (argc > 1) {
        ev.skip = SKIP_FUNCTION;
        return number_argument(argv[1]);
    }
    ev.skip = SKIP_FUNCTION_DEFAULT;
    return g.exit_status;
}

int exit_builtin(int argc, char** argv) {
    if (stopped_jobs_warning_due())
        return 0;
    if (argc > 1)
        g.exit_status = number_argument(argv[1]) & 0xff;
    else if (g.saved_exit_status >= 0)
        g.exit_status = g.saved_exit_status; // inside a trap action: the status before it
    raise_exception(EXCEPTION_EXIT);
}

int exec_builtin(int argc, char** argv) {
    int index = 1;
    const char* name = nullptr;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "a:", &argument)) != 0;)
        if (c == 'a')
            name = argument;
    if (index >= argc)
        return 0;
    g.options[OPT_INTERACTIVE] = false;
    g.options[OPT_MONITOR] = false;
    apply_option_change();
    std::vector<std::string> args(argv + index, argv + argc);
    const std::string program = args[0];
    if (name)
        args[0] = name;
    command_entry entry = find_command(program.c_str(), 0, lookup_variable("PATH"));
    execute_program(entry.kind == COMMAND_PROGRAM ? entry.path.c_str() : program.c_str(), args,
                    nullptr);
}

namespace {

// A file for ".": a name with a slash as it is, else the first regular file
// of that name along PATH (an entry marked %f too, without the mark).
std::string find_dot_file(const char* name) {
    if (std::strchr(name, '/'))
        return name;
    const char* p = lookup_variable("PATH");
    for (const char* entry = p ? p : "";;) {
        const char* colon = std::strchr(entry, ':');
        std::string dir(entry, colon ? colon : entry + std::strlen(entry));
        const std::size_t percent = dir.find('%');
        if (percent == std::string::npos || dir[percent + 1] == 'f') {
            if (percent != std::string::npos)
                dir.erase(percent);
            std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return candidate;
        }
        if (!colon)
            break;
        entry = colon + 1;
    }
    raise_error("%s: not found", name);
}

// What "." changes while its file runs, put back however the file ends.
struct dot_restore {
    std::size_t input_depth;
    const char* command_name;
    bool replaced;
    std::vector<std::string> positionals;
    ~dot_restore() {
        --ev.dot_depth;
        g.command_name = command_name;
        pop_input_sources_to(input_depth);
        if (replaced)
            ash::positionals().values = std::move(positionals);
    }
};

} // namespace

int dot_builtin(int argc, char** argv) {
    int index = 1;
    if (index < argc && std::strcmp(argv[index], "--") == 0)
        ++index;
    if (index >= argc)
        return 2;
    const std::string path = find_dot_file(argv[index]);
    const bool replace = argc > index + 1;
    dot_restore restore{input_depth(), g.command_name, replace, {}};
    if (replace) {
        restore.positionals = positionals().values;
        positionals().values.assign(argv + index + 1, argv + argc);
    }
    ++ev.dot_depth;
    push_input_file(path.c_str(), INPUT_PUSH);
    g.command_name = path.c_str();
    return run_commands(false);
}

int command_builtin(int argc, char** argv) {
    int index = 1;
    bool verbose = false, describe = false;
    const char* path = lookup_variable("PATH");
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "pvV", &argument)) != 0;) {
        if (c == 'p')
            path = "/bin:/usr/bin";
        else if (c == 'v')
            describe = true, verbose = false;
        else if (c == 'V')
            describe = true, verbose = true;
    }
    if (index >= argc)
        return 0;
    if (describe)
        return describe_command(argv[index], path, verbose);
    // A plain "command NAME" reaches here only when the evaluator did not run
    // NAME itself (an option it does not know): run it now, functions skipped.
    std::vector<std::string> args(argv + index, argv + argc);
    command_entry entry = find_command(args[0].c_str(), LOOKUP_REPORT | LOOKUP_NO_FUNCTIONS, path);
    if (entry.kind == COMMAND_UNKNOWN)
        return 127;
    if (entry.kind == COMMAND_BUILTIN && entry.builtin->run) {
        std::vector<char*> v;
        for (std::string& a : args)
            v.push_back(a.data());
        v.push_back(nullptr);
        return entry.builtin->run(static_cast<int>(args.size()), v.data());
    }
    return evaluate_string(argv[index], 0);
}

int type_builtin(int argc, char** argv) {
    int i = 1;
    bool verbose = true;
    if (i < argc && argv[i][0] == '-') {
        verbose = false;
        ++i;
    }
    int status = 0;
    for (; i < argc; ++i)
        status |= describe_command(argv[i], lookup_variable("PATH"), verbose);
    return status;
}

int hash_builtin(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-r") == 0) {
        forget_programs();
        return 0;
    }
    if (argc == 1) {
        print_remembered_programs();
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (!forget_program(argv[i]))
            status = 1;
    return status;
}

// --- variables and options ---

bool set_option_by_name(const char* name, bool on) {
    for (int i = 0; i < OPTION_COUNT; ++i)
        if (option_table[i].name && std::strcmp(option_table[i].name, name) == 0) {
            g.options[i] = on;
            return true;
        }
    return false;
}

namespace {

void list_options(bool minus) {
    for (int i = 0; i < OPTION_COUNT; ++i) {
        if (!option_table[i].name)
            continue;
        if (minus)
            std::printf("%-16s%s\n", option_table[i].name, g.options[i] ? "on" : "off");
        else
            std::printf("set %co %s\n", g.options[i] ? '-' : '+', option_table[i].name);
    }
}

} // namespace

int set_builtin(int argc, char** argv) {
    if (argc == 1) {
        show_variables("", 0, VAR_UNSET);
        return 0;
    }
    int status = 0;
    int i = 1;
    bool replace = false;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if ((arg[0] != '-' && arg[0] != '+') || !arg[1]) {
            // A lone "-" ends the options; only "--" with nothing after it
            // clears the parameters.
            if (arg[0] == '-' && !arg[1]) {
                g.options[OPT_XTRACE] = g.options[OPT_VERBOSE] = false;
                ++i;
            }
            break;
        }
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            replace = true;
            break;
        }
        const bool on = arg[0] == '-';
        for (const char* p = arg + 1; *p; ++p) {
            if (*p == 'o') {
                if (i + 1 >= argc) {
                    list_options(on);
                    continue;
                }
                const char* name = argv[++i];
                if (!set_option_by_name(name, on)) {
                    print_error("illegal option %co %s", arg[0], name);
                    status = 1;
                }
                continue;
            }
            int found = -1;
            for (int k = 0; k < OPTION_COUNT; ++k)
                if (option_table[k].letter == *p && option_table[k].name)
                    found = k;
            if (found < 0)
                raise_error("illegal option %c%c", arg[0], *p);
            g.options[found] = on;
        }
    }
    apply_option_change();
    if (i < argc || replace)
        set_positionals(std::vector<std::string>(argv + i, argv + argc));
    return status;
}

int export_builtin(int argc, char** argv) {
    const bool readonly = argv[0][0] == 'r';
    const unsigned flag = readonly ? VAR_READONLY : VAR_EXPORT;
    int index = 1;
    bool remove = false;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "np", &argument)) != 0;)
        if (c == 'n' && !readonly)
            remove = true;
    if (index >= argc) {
        show_variables(readonly ? "readonly" : "export", flag, 0);
        return 0;
    }
    for (; index < argc; ++index) {
        const char* arg = argv[index];
        const char* eq = std::strchr(arg, '=');
        if (eq && !remove) {
            set_variable_text(arg, flag);
            continue;
        }
        const std::string name = eq ? std::string(arg, eq) : std::string(arg);
        if (remove)
            remove_variable_flags(name, flag);
        else
            add_variable_flags(name, flag);
    }
    return 0;
}

int local_builtin(int argc, char** argv) {
    if (ev.function_depth == 0 || !in_local_frame())
        raise_error("not in a function");
    for (int i = 1; i < argc; ++i)
        make_local(argv[i], 0);
    return 0;
}

int unset_builtin(int argc, char** argv) {
    int index = 1;
    bool functions = false;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "vf", &argument)) != 0;)
        functions = c == 'f';
    for (; index < argc; ++index) {
        if (functions)
            remove_function(argv[index]);
        else
            unset_variable(argv[index]);
    }
    return 0;
}

int shift_builtin(int argc, char** argv) {
    const int n = argc > 1 ? number_argument(argv[1]) : 1;
    auto& p = positionals();
    if (static_cast<std::size_t>(n) > p.values.size())
        return 1;
    p.values.erase(p.values.begin(), p.values.begin() + n);
    p.optind = 1;
    p.optoff = -1;
    return 0;
}

// --- directories ---

void init_directory(const char* pwd) {
    if (pwd) {
        dirs().current = pwd;
    } else {
        char* cwd = getcwd(nullptr, 0);
        dirs().current = cwd ? cwd : "";
        std::free(cwd);
    }
    if (!dirs().current.empty())
        set_variable("PWD", dirs().current.c_str(), VAR_EXPORT);
}

namespace {

std::string normalized(const std::string& path) {
    std::string prefix = "/";
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() < 3 || path[2] != '/'))
        prefix = "//";
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    return out;
}

// The operand of cd: HOME (or ".") without one, OLDPWD for "-", which is
// printed afterwards.
std::string cd_operand(int argc, char** argv, int index, bool& print) {
    if (index >= argc) {
        const char* home = lookup_variable("HOME");
        return home && *home ? home : ".";
    }
    if (std::strcmp(argv[index], "-") == 0) {
        const char* old = lookup_variable("OLDPWD");
        print = true;
        return old ? old : "";
    }
    return argv[index];
}

// A relative name that does not start with "." or ".." is looked for along
// CDPATH; one found through a non-empty entry is printed afterwards.
void search_cdpath(std::string& target, bool& print) {
    const bool relative_search = target[0] != '/' && target != "." && target != ".." &&
                                 target.rfind("./", 0) != 0 && target.rfind("../", 0) != 0;
    const char* cdpath = lookup_variable("CDPATH");
    if (!relative_search || !cdpath)
        return;
    for (const char* p = cdpath;;) {
        const char* colon = std::strchr(p, ':');
        const std::string dir(p, colon ? colon : p + std::strlen(p));
        const std::string candidate = dir.empty() ? target : dir + "/" + target;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!dir.empty())
                print = true;
            target = candidate;
            return;
        }
        if (!colon)
            return;
        p = colon + 1;
    }
}

// Changes to the directory, logically (by the name, ".." taken off the
// current one) unless physical or the current name is unknown, and records
// the new current directory in PWD and the old one in OLDPWD.
void enter_directory(const std::string& target, const std::string& requested, bool physical) {
    std::string logical;
    if (!physical && (target[0] == '/' || !dirs().current.empty()))
        logical = normalized(target[0] == '/' ? target : dirs().current + "/" + target);
    else
        physical = true;
    if (chdir(physical ? target.c_str() : logical.c_str()) != 0)
        raise_error("can't cd to %s: %s", requested.c_str(), std::strerror(errno));
    const std::string old = dirs().current;
    if (physical) {
        char* cwd = getcwd(nullptr, 0);
        dirs().current = cwd ? cwd : "";
        std::free(cwd);
    } else {
        dirs().current = logical;
    }
    dirs().physical.clear();
    set_variable("OLDPWD", old.c_str(), VAR_EXPORT);
    set_variable("PWD", dirs().current.c_str(), VAR_EXPORT);
    directory_changed();
}

} // namespace

int cd_builtin(int argc, char** argv) {
    int index = 1;
    bool physical = false;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "LP", &argument)) != 0;)
        physical = c == 'P';
    bool print = false;
    std::string target = cd_operand(argc, argv, index, print);
    const std::string requested = target;
    search_cdpath(target, print);
    enter_directory(target, requested, physical);
    if (print)
        std::printf("%s\n", dirs().current.c_str());
    return 0;
}

int pwd_builtin(int argc, char** argv) {
    int index = 1;
    bool physical = false;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "LP", &argument)) != 0;)
        physical = c == 'P';
    (void)argc;
    if (physical || dirs().current.empty()) {
        char* cwd = getcwd(nullptr, 0);
        dirs().physical = cwd ? cwd : "";
        std::free(cwd);
        std::printf("%s\n", dirs().physical.c_str());
        return 0;
    }
    std::printf("%s\n", dirs().current.c_str());
    return 0;
}

// --- aliases ---

namespace {

void print_alias(const alias_record& a) {
    std::string line = a.name + "=";
    append_single_quoted(line, a.value);
    line += '\n';
    std::fputs(line.c_str(), stdout);
}

} // namespace

int alias_builtin(int argc, char** argv) {
    if (argc == 1) {
        for_each_alias(print_alias);
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq) {
            set_alias(std::string_view(argv[i], static_cast<std::size_t>(eq - argv[i])), eq + 1);
            continue;
        }
        alias_record* a = find_alias(argv[i]);
        if (a)
            print_alias(*a);
        else {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s not found\n", "alias", argv[i]);
            status = 1;
        }
    }
    return status;
}

int unalias_builtin(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-a") == 0) {
        remove_all_aliases();
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (!remove_alias(argv[i])) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s not found\n", "unalias", argv[i]);
            status = 1;
        }
    return status;
}

// --- getopts, read, let ---

namespace {

// One call of getopts: the arguments it scans and where it writes.
struct getopts_call {
    positional_parameters& p;
    const std::vector<std::string>& args;
    const char* spec;
    const char* var;
    bool silent;
};

const std::string* getopts_argument(const getopts_call& call) {
    return static_cast<std::size_t>(call.p.optind) <= call.args.size()
               ? &call.args[static_cast<std::size_t>(call.p.optind) - 1]
               : nullptr;
}

void set_getopts_index(const getopts_call& call) {
    set_variable("OPTIND", std::to_string(call.p.optind).c_str(), VAR_NO_HOOK);
}

void set_getopts_result(const getopts_call& call, char c) {
    const char letter[2] = {c, 0};
    set_variable(call.var, letter);
}

// Moves to the next argument when the current group of letters is used up;
// returns NULL, with the end reported, when no option group follows.
const std::string* next_option_group(getopts_call& call) {
    positional_parameters& p = call.p;
    const std::string* arg = getopts_argument(call);
    if (p.optoff >= 0 && arg && p.optoff < static_cast<int>(arg->size()))
        return arg;
    if (p.optoff >= 0 && arg) {
        ++p.optind;
        arg = getopts_argument(call);
    }
    p.optoff = -1;
    if (!arg || (*arg)[0] != '-' || arg->size() == 1 || *arg == "--") {
        if (arg && *arg == "--")
            ++p.optind;
        unset_variable("OPTARG");
        set_variable(call.var, "?");
        set_getopts_index(call);
        return nullptr;
    }
    p.optoff = 1;
    return arg;
}

void finish_group_if_done(getopts_call& call, const std::string& arg) {
    if (call.p.optoff >= static_cast<int>(arg.size())) {
        ++call.p.optind;
        call.p.optoff = -1;
    }
}

// OPTARG holds the letter when silent; otherwise the message is printed.
void report_option_fault(const getopts_call& call, char c, const char* message, char result) {
    if (call.silent) {
        const char letter[2] = {c, 0};
        set_variable("OPTARG", letter);
        set_getopts_result(call, result);
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, message, c);
    unset_variable("OPTARG");
    set_getopts_result(call, '?');
}

void take_unknown_option(getopts_call& call, char c, const std::string& arg) {
    report_option_fault(call, c, "Illegal option -%c\n", '?');
    finish_group_if_done(call, arg);
    set_getopts_index(call);
}

// The rest of the group, or the next argument, is the option's argument.
// Returns false, after reporting it, when there is none.
bool take_option_argument(getopts_call& call, char c, const std::string& arg) {
    positional_parameters& p = call.p;
    std::string value;
    if (p.optoff < static_cast<int>(arg.size())) {
        value = arg.substr(static_cast<std::size_t>(p.optoff));
        ++p.optind;
    } else if (static_cast<std::size_t>(p.optind) < call.args.size()) {
        value = call.args[static_cast<std::size_t>(p.optind)];
        p.optind += 2;
    } else {
        ++p.optind;
        p.optoff = -1;
        report_option_fault(call, c, "No arg for -%c option\n", ':');
        set_getopts_index(call);
        return false;
    }
    p.optoff = -1;
    set_variable("OPTARG", value.c_str());
    return true;
}

} // namespace

int getopts_builtin(int argc, char** argv) {
    if (argc < 3)
        raise_error("usage: getopts optstring var [arg]");
    const char* spec = argv[1];
    std::vector<std::string> owned;
    if (argc > 3)
        owned.assign(argv + 3, argv + argc);
    positional_parameters& p = positionals();
    const std::vector<std::string>& args = argc > 3 ? owned : p.values;
    if (p.optind < 1 || static_cast<std::size_t>(p.optind) > args.size() + 1) {
        p.optind = 1;
        p.optoff = -1;
    }
    const char* opterr = lookup_variable("OPTERR");
    getopts_call call{p, args, spec, argv[2],
                      spec[0] == ':' || (opterr && std::strcmp(opterr, "0") == 0)};
    const std::string* arg = next_option_group(call);
    if (!arg)
        return 1;
    const char c = (*arg)[static_cast<std::size_t>(p.optoff++)];
    const char* found = c == ':' ? nullptr : std::strchr(spec + (spec[0] == ':'), c);
    if (!found) {
        take_unknown_option(call, c, *arg);
        return 0;
    }
    if (found[1] == ':') {
        if (!take_option_argument(call, c, *arg))
            return 0;
    } else {
        set_variable("OPTARG", "");
        finish_group_if_done(call, *arg);
    }
    set_getopts_result(call, c);
    set_getopts_index(call);
    return 0;
}

namespace {

void assign_for_read(void*, const char* name, const char* value) {
    set_variable(name, value);
}
bool read_interrupted() {
    return g.pending_interrupt || g.pending_signals;
}
const char* lookup_for_let(void*, const char* name) {
    return lookup_variable(name);
}
void assign_for_let(void*, const char* name, const char* value) {
    set_variable(name, value);
}

} // namespace

int read_builtin(int argc, char** argv) {
    read_request r = {};
    r.assign = assign_for_read;
    r.interrupted = read_interrupted;
    int index = 1;
    const char* argument;
    for (int c; (c = next_builtin_option(argv, &index, "p:u:rt:n:sd:", &argument)) != 0;) {
        switch (c) {
        case 'p': r.prompt = argument; break;
        case 'u': r.fd = argument; break;
        case 'r': r.flags |= READ_RAW; break;
        case 't': r.timeout = argument; break;
        case 'n': r.count = argument; break;
        case 's': r.flags |= READ_SILENT; break;
        case 'd': r.delimiter = argument; break;
        }
    }
    (void)argc;
    r.names = argv + index;
    r.separators = lookup_variable("IFS");
    std::string separators = r.separators ? r.separators : " \t\n";
    r.separators = separators.c_str();
    const read_result result = shell_read(r);
    if (result.error)
        raise_error("%s", result.error);
    check_interrupt();
    return result.status;
}

int let_builtin(int argc, char** argv) {
    if (argc < 2)
        raise_error("expression expected");
    std::int64_t value = 0;
    for (int i = 1; i < argc; ++i) {
        arith_context context{nullptr, lookup_for_let, assign_for_let, nullptr, nullptr};
        value = evaluate_arithmetic(context, argv[i]);
        if (context.error)
            raise_error("%s", context.error);
    }
    return value == 0 ? 1 : 0;
}

// --- utilities ---

int umask_builtin(int argc, char** argv) {
    int index = 1;
    bool symbolic = false;
    if (index < argc && std::strcmp(argv[index], "-S") == 0) {
        symbolic = true;
        ++index;
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (index >= argc) {
        if (!symbolic) {
            std::printf("%04o\n", static_cast<unsigned>(mask));
            return 0;
        }
        std::string out;
        const char* classes = "ugo";
        for (int k = 0; k < 3; ++k) {
            if (k)
                out += ',';
            out += classes[k];
            out += '=';
            const unsigned allowed = (~mask >> (6 - 3 * k)) & 7;
            if (allowed & 4)
                out += 'r';
            if (allowed & 2)
                out += 'w';
            if (allowed & 1)
                out += 'x';
        }
        std::printf("%s\n", out.c_str());
        return 0;
    }
    const char* text = argv[index];
    long result;
    if (text[0] >= '0' && text[0] <= '9') {
        result = parse_mode_text(text, mask);
    } else {
        result = parse_mode_text(text, ~mask & MODE_MASK, false);
        if (result >= 0)
            result = ~result & MODE_MASK;
    }
    if (result < 0 || result >= 512)
        raise_error("illegal mode: %s", text);
    umask(static_cast<mode_t>(result));
    return 0;
}

int times_builtin(int, char**) {
    struct tms t;
    times(&t);
    const long ticks = sysconf(_SC_CLK_TCK);
    auto show = [&](clock_t value, char end) {
        const unsigned long ms =
            static_cast<unsigned long>(value) * MS_PER_SECOND / static_cast<unsigned long>(ticks);
        const unsigned long seconds = ms / MS_PER_SECOND;
        std::printf("%lum%lu.%03lus%c", seconds / SECONDS_PER_MINUTE, seconds % SECONDS_PER_MINUTE,
                    ms % MS_PER_SECOND, end);
    };
    show(t.tms_utime, ' ');
    show(t.tms_stime, '\n');
    show(t.tms_cutime, ' ');
    show(t.tms_cstime, '\n');
    return 0;
}

int help_builtin(int, char**) {
    std::string out = "Built-in commands:\n------------------\n";
    std::size_t column = 0;
    for (const builtin_row& row : builtin_table) {
        out += column == 0 ? '\t' : ' ';
        column += 1 + std::strlen(row.name);
        out += row.name;
        if (column > HELP_LINE_WIDTH) {
            out += '\n';
            column = 0;
        }
    }
    out += '\n';
    std::fputs(out.c_str(), stdout);
    return 0;
}

int history_builtin(int, char**) {
    print_line_editor_history(shell_line_editor());
    return 0;
}

int ulimit_shell_builtin(int, char** argv) {
    return ulimit_builtin(argv);
}

// --- commands run as builtins ---

namespace {

// A command's fatal exit (a usage error) ends the builtin, not the shell.
[[noreturn]] void end_command_in_shell() {
    g.exit_status = fatal_exit_code ? fatal_exit_code : 1;
    raise_exception(EXCEPTION_ERROR);
}

int run_command_entry(builtin_routine entry, int argc, char** argv) {
    std::fflush(stdout); // echo writes straight to descriptor 1
    struct hook_scope {
        void (*saved)() = fatal_exit_hook;
        std::uint8_t saved_code = fatal_exit_code;
        ~hook_scope() {
            fatal_exit_hook = saved;
            fatal_exit_code = saved_code;
        }
    } scope;
    fatal_exit_hook = end_command_in_shell;
    fatal_exit_code = 1;
    return entry(argc, argv);
}

} // namespace

int echo_builtin(int argc, char** argv) {
    return run_command_entry(echo_entry, argc, argv);
}
int printf_builtin(int argc, char** argv) {
    return run_command_entry(printf_entry, argc, argv);
}
int test_builtin(int argc, char** argv) {
    return run_command_entry(test_entry, argc, argv);
}

int kill_builtin(int argc, char** argv) {
    std::vector<std::string> args = job_arguments_for_kill(argc, argv);
    std::vector<char*> v;
    for (std::string& a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return run_command_entry(kill_entry, argc, v.data());
}

} // namespace ash
