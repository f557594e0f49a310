// The builtin commands of the second shell.

#include "shells/vesh/builtins.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/files/permissions.h"
#include "lib/process/signals.h"
#include "shells/common/read_builtin.h"
#include "shells/vesh/execute.h"
#include "shells/vesh/expand.h"
#include "shells/vesh/shell_state.h"

// The applets whose entries these builtins call in this process.
int echo_entry(int, char**);
int test_builtin_entry(int, char**);
int printf_entry(int, char**);
int kill_entry(int, char**);

namespace {

constexpr int STATUS_USAGE = 2;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr int MILLISECONDS = 1000;
constexpr mode_t MODE_LIMIT = 0777;
constexpr unsigned MAX_MODE = 512;
constexpr int EXIT_STATUS_BAD_NUMBER = 255;

// Drops a leading "--".
char** skip_double_dash(char** argv) {
    if (argv[0] && std::strcmp(argv[0], "--") == 0)
        return argv + 1;
    return argv;
}

std::optional<long> parse_count(const char* text) {
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || *end)
        return std::nullopt;
    return value;
}

// Runs another applet's entry; its messages carry its own name.
int call_applet(int (*entry)(int, char**), const char* name, int argc, char** argv) {
    const applet_name_scope scope(name);
    std::fflush(stdout);
    const int status = entry(argc, argv);
    std::fflush(stdout);
    return status;
}

int builtin_true(int, char**) {
    return 0;
}

int builtin_echo(int argc, char** argv) {
    return call_applet(echo_entry, "echo", argc, argv);
}
// Its messages carry the shell's name: "vesh: missing ]".
int builtin_test(int argc, char** argv) {
    std::fflush(stdout);
    const int status = test_builtin_entry(argc, argv);
    std::fflush(stdout);
    return status;
}
// printf names itself; under its own name it would take this for the
// applet and end the shell with the usage text when no format is given.
int builtin_printf(int argc, char** argv) {
    std::fflush(stdout);
    return printf_entry(argc, argv);
}

int builtin_pwd(int, char**) {
    std::printf("%s\n", vesh->cwd.c_str());
    return 0;
}

int builtin_source(int argc, char** argv) {
    if (argc < 2)
        return STATUS_USAGE;
    std::string path = argv[1];
    if (path.find('/') == std::string::npos) {
        path = find_in_path(argv[1]);
        if (path.empty()) {
            errno = ENOENT;
            report_errno("%s", argv[1]);
            return 1;
        }
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_errno("%s", argv[1]);
        return 1;
    }
    std::vector<std::string> saved;
    const bool with_arguments = argc > 2;
    if (with_arguments) {
        saved = std::move(vesh->positional);
        vesh->positional.assign(argv + 2, argv + argc);
    }
    const int status = run_file_as_source(fd);
    if (with_arguments)
        vesh->positional = std::move(saved);
    return status;
}

int loop_control(int argc, char** argv, int& counter) {
    if (vesh->loop_depth == 0) {
        report_error("%s: only meaningful in a loop", argv[0]);
        return 0;
    }
    long count = 1;
    if (argc > 1) {
        const auto parsed = parse_count(argv[1]);
        if (!parsed || *parsed < 1) {
            report_error("%s: bad arguments", argv[0]);
            return 1;
        }
        count = *parsed;
    }
    counter = static_cast<int>(std::min<long>(count, vesh->loop_depth));
    return 0;
}

int builtin_break(int argc, char** argv) {
    return loop_control(argc, argv, vesh->break_count);
}
int builtin_continue(int argc, char** argv) {
    return loop_control(argc, argv, vesh->continue_count);
}

int builtin_cd(int, char** argv) {
    argv = skip_double_dash(argv + 1);
    std::string directory = argv[0] ? argv[0] : get_shell_variable("HOME").value_or("/");
    if (directory.empty())
        directory = "/";
    if (chdir(directory.c_str()) < 0) {
        report_errno("cd: %s", directory.c_str());
        return 1;
    }
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer))
        vesh->cwd = buffer;
    set_shell_variable("PWD", vesh->cwd);
    return 0;
}

int builtin_eval(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i];
    }
    return run_text(text);
}

int builtin_exec(int argc, char** argv) {
    std::vector<std::string> fields(argv + 1, argv + argc);
    if (fields.empty())
        return 0;
    give_terminal_back();
    vesh->in_child = true;
    exec_external(fields);
}

int builtin_exit(int argc, char** argv) {
    argv = skip_double_dash(argv + 1);
    int status = vesh->last_status;
    if (argv[0]) {
        const auto parsed = parse_count(argv[0]);
        if (!parsed) {
            report_error("exit: Illegal number: %s", argv[0]);
            vesh_exit(EXIT_STATUS_BAD_NUMBER);
        }
        status = static_cast<int>(*parsed & 0xff);
    }
    (void)argc;
    vesh_exit(status);
}

std::vector<std::string> sorted_names() {
    std::vector<std::string> names;
    for (const auto& [name, variable] : vesh->variables)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

void print_quoted_value(const char* prefix, const std::string& name, const std::string& value) {
    std::string line = prefix;
    line += name;
    line += "='";
    for (const char c : value) {
        if (c == '\'')
            line += "'\"'\"'";
        else
            line += c;
    }
    line += "'\n";
    std::fputs(line.c_str(), stdout);
}

// NAME or NAME=VALUE: the name and the value when one is given.
bool split_assignment(const char* text, std::string& name, std::optional<std::string>& value) {
    const char* equals = std::strchr(text, '=');
    name.assign(text, equals ? static_cast<std::size_t>(equals - text) : std::strlen(text));
    if (equals)
        value = std::string(equals + 1);
    if (!is_valid_name(name)) {
        report_error("'%s': bad variable name", text);
        return false;
    }
    return true;
}

int builtin_export(int, char** argv) {
    ++argv;
    bool unexport = false;
    if (argv[0] && std::strcmp(argv[0], "-p") == 0)
        ++argv;
    if (argv[0] && std::strcmp(argv[0], "-n") == 0) {
        unexport = true;
        ++argv;
    }
    argv = skip_double_dash(argv);
    if (!argv[0]) {
        for (const auto& name : sorted_names()) {
            const shell_variable* variable = find_shell_variable(name);
            if (variable->exported)
                print_quoted_value("export ", name, variable->value);
        }
        return 0;
    }
    int status = 0;
    for (; *argv; ++argv) {
        std::string name;
        std::optional<std::string> value;
        if (!split_assignment(*argv, name, value)) {
            status = 1;
            continue;
        }
        bool ok;
        if (unexport)
            ok = value ? set_shell_variable(name, *value, VARIABLE_UNEXPORT)
                       : mark_shell_variable(name, VARIABLE_UNEXPORT);
        else
            ok = value ? set_shell_variable(name, *value, VARIABLE_EXPORT)
                       : mark_shell_variable(name, VARIABLE_EXPORT);
        if (!ok)
            status = 1;
    }
    return status;
}

int builtin_readonly(int, char** argv) {
    argv = skip_double_dash(argv + 1);
    if (!argv[0]) {
        for (const auto& name : sorted_names()) {
            const shell_variable* variable = find_shell_variable(name);
            if (variable->readonly)
                std::printf("readonly %s=%s\n", name.c_str(), variable->value.c_str());
        }
        return 0;
    }
    int status = 0;
    for (; *argv; ++argv) {
        std::string name;
        std::optional<std::string> value;
        if (!split_assignment(*argv, name, value)) {
            status = 1;
            continue;
        }
        const bool ok = value ? set_shell_variable(name, *value, VARIABLE_READONLY)
                              : mark_shell_variable(name, VARIABLE_READONLY);
        if (!ok)
            status = 1;
    }
    return status;
}

int builtin_local(int, char** argv) {
    if (vesh->function_level == 0) {
        report_error("%s: not in a function", argv[0]);
        return 1;
    }
    int status = 0;
    for (argv = skip_double_dash(argv + 1); *argv; ++argv) {
        std::string name;
        std::optional<std::string> value;
        if (!split_assignment(*argv, name, value)) {
            status = 1;
            continue;
        }
        bool already_local = false;
        for (const auto& saved : vesh->local_frames.back())
            already_local |= saved.name == name;
        if (!value && already_local)
            continue;
        if (!set_shell_variable(name, value.value_or(""), VARIABLE_LOCAL))
            status = 1;
    }
    return status;
}

int builtin_return(int argc, char** argv) {
    if (vesh->function_level == 0 && vesh->source_level == 0) {
        report_error("%s: not in a function or sourced script", argv[0]);
        return 1;
    }
    int status = vesh->last_status;
    if (argc > 1) {
        const auto parsed = parse_count(argv[1]);
        if (!parsed || *parsed < 0) {
            report_error("%s: bad arguments", argv[0]);
            return 1;
        }
        status = static_cast<int>(*parsed & 0xff);
    }
    vesh->returning = true;
    vesh->last_status = status;
    return status;
}

bool set_long_option(const char* name, bool on) {
    if (std::strcmp(name, "pipefail") == 0) {
        vesh->pipefail = on;
        return true;
    }
    if (std::strcmp(name, "errexit") == 0) {
        vesh->errexit = on;
        return true;
    }
    if (std::strcmp(name, "xtrace") == 0) {
        vesh->xtrace = on;
        return true;
    }
    if (std::strcmp(name, "noexec") == 0) {
        vesh->noexec = on;
        return true;
    }
    return false;
}

void start_xtrace() {
    if (vesh->xtrace_fd < 0)
        vesh->xtrace_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
}

int builtin_set(int argc, char** argv) {
    if (argc == 1) {
        for (const auto& name : sorted_names())
            std::printf("%s=%s\n", name.c_str(), find_shell_variable(name)->value.c_str());
        return 0;
    }
    int i = 1;
    bool replace = false;
    for (; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "--") == 0) {
            replace = true;
            ++i;
            break;
        }
        if ((word[0] != '-' && word[0] != '+') || !word[1])
            break;
        const bool on = word[0] == '-';
        for (const char* letter = word + 1; *letter; ++letter) {
            switch (*letter) {
            case 'e': vesh->errexit = on; break;
            case 'n': vesh->noexec = on; break;
            case 'x':
                vesh->xtrace = on;
                if (on)
                    start_xtrace();
                break;
            case 'o':
                if (i + 1 >= argc) {
                    std::printf("set %co %s\n", vesh->pipefail ? '-' : '+', "pipefail");
                    return 0;
                }
                if (!set_long_option(argv[++i], on)) {
                    report_error("set: %s: invalid option", argv[i]);
                    return 1;
                }
                break;
            default: report_error("set: %s: invalid option", word); return 1;
            }
        }
    }
    if (i < argc || replace)
        vesh->positional.assign(argv + i, argv + argc);
    return 0;
}

int builtin_shift(int argc, char** argv) {
    long count = 1;
    if (argc > 1) {
        const auto parsed = parse_count(argv[1]);
        if (!parsed || *parsed < 0) {
            report_error("Illegal number: %s", argv[1]);
            return 1;
        }
        count = *parsed;
    }
    if (static_cast<std::size_t>(count) > vesh->positional.size())
        return 1;
    vesh->positional.erase(vesh->positional.begin(), vesh->positional.begin() + count);
    return 0;
}

void print_time(clock_t ticks, long rate) {
    const unsigned long milliseconds =
        static_cast<unsigned long>(ticks) * MILLISECONDS / static_cast<unsigned long>(rate);
    const unsigned long seconds = milliseconds / MILLISECONDS;
    std::printf("%lum%lu.%03lus", seconds / SECONDS_PER_MINUTE, seconds % SECONDS_PER_MINUTE,
                milliseconds % MILLISECONDS);
}

int builtin_times(int, char**) {
    struct tms usage {};
    times(&usage);
    const long rate = sysconf(_SC_CLK_TCK);
    print_time(usage.tms_utime, rate);
    std::fputc(' ', stdout);
    print_time(usage.tms_stime, rate);
    std::fputc('\n', stdout);
    print_time(usage.tms_cutime, rate);
    std::fputc(' ', stdout);
    print_time(usage.tms_cstime, rate);
    std::fputc('\n', stdout);
    return 0;
}

void list_traps() {
    for (int signal_number = 0; signal_number < SIGNAL_SLOTS; ++signal_number) {
        const auto& trap = vesh->traps[signal_number];
        if (!trap)
            continue;
        std::string line = "trap -- " + quote_for_reading(*trap);
        if (trap->empty() || quote_for_reading(*trap)[0] != '\'')
            line = "trap -- '" + *trap + "'";
        std::printf("%s %s\n", line.c_str(),
                    signal_number == 0 ? "EXIT" : signal_name_of_number(signal_number));
    }
}

int trap_signal_number(const char* text) {
    if (std::strcmp(text, "EXIT") == 0 || std::strcmp(text, "0") == 0)
        return 0;
    const int number = signal_number_of_text(text);
    return number >= 1 && number < SIGNAL_SLOTS ? number : -1;
}

int set_traps(const char* action, char** signals) {
    int status = 0;
    for (; *signals; ++signals) {
        const int number = trap_signal_number(*signals);
        if (number < 0) {
            report_error("trap: %s: invalid signal specification", *signals);
            status = 1;
            continue;
        }
        if (number > 0 && (vesh->ignored_at_start & signal_bit(number)))
            continue;
        auto& trap = vesh->traps[number];
        if (!action || std::strcmp(action, "-") == 0)
            trap.reset();
        else
            trap = std::string(action);
        if (number > 0)
            set_trap_disposition(number);
    }
    return status;
}

int builtin_trap(int argc, char** argv) {
    if (argc == 1) {
        list_traps();
        return 0;
    }
    char** rest = skip_double_dash(argv + 1);
    if (!rest[0]) {
        list_traps();
        return 0;
    }
    if (std::isdigit(static_cast<unsigned char>(rest[0][0])))
        return set_traps(nullptr, rest);
    if (!rest[1]) {
        report_error_text("trap: invalid arguments");
        return 1;
    }
    return set_traps(rest[0], rest + 1);
}

int builtin_type(int, char** argv) {
    int status = 0;
    for (++argv; *argv; ++argv) {
        const std::string name = *argv;
        if (is_function(name))
            std::printf("%s is a function\n", *argv);
        else if (find_builtin(name))
            std::printf("%s is a shell builtin\n", *argv);
        else if (const std::string path = find_in_path(name); !path.empty())
            std::printf("%s is %s\n", *argv, path.c_str());
        else {
            report_error("type: %s: not found", *argv);
            status = 1;
        }
    }
    return status;
}

int builtin_umask(int, char** argv) {
    argv = skip_double_dash(argv + 1);
    // A symbolic mode without who letters stands for all classes here: the
    // mask of zero in force meanwhile limits nothing.
    const mode_t mask = umask(0);
    if (!argv[0]) {
        umask(mask);
        std::printf("%04o\n", static_cast<unsigned>(mask));
        return 0;
    }
    unsigned long result = MAX_MODE;
    if (std::isdigit(static_cast<unsigned char>(argv[0][0]))) {
        char* end = nullptr;
        result = std::strtoul(argv[0], &end, 8);
        if (*end)
            result = MAX_MODE;
    } else if (const long permissions = parse_mode_text(argv[0], ~mask & MODE_LIMIT);
               permissions >= 0)
        result = ~static_cast<unsigned long>(permissions) & MODE_LIMIT;
    if (result >= MAX_MODE) {
        umask(mask);
        report_error("%s: invalid mode '%s'", "umask", argv[0]);
        return 1;
    }
    umask(static_cast<mode_t>(result));
    return 0;
}

int builtin_unset(int, char** argv) {
    bool functions = false, variables = false;
    ++argv;
    for (; argv[0] && argv[0][0] == '-' && argv[0][1]; ++argv) {
        if (std::strcmp(argv[0], "--") == 0) {
            ++argv;
            break;
        }
        for (const char* letter = argv[0] + 1; *letter; ++letter) {
            if (*letter == 'f')
                functions = true;
            else if (*letter == 'v')
                variables = true;
            else {
                report_error("unset: -%c: invalid option", *letter);
                return STATUS_USAGE;
            }
        }
    }
    if (functions && variables) {
        report_error_text("unset: -v and -f are exclusive");
        return 1;
    }
    int status = 0;
    for (; *argv; ++argv) {
        if (functions)
            vesh->functions.erase(*argv);
        else if (!unset_shell_variable(*argv))
            status = 1;
    }
    return status;
}

int builtin_wait(int argc, char** argv) {
    if (argc == 1) {
        // A trapped signal ends the wait with 128 + its number.
        if (const int status = wait_builtin_for(0, nullptr, false); status != 0)
            return status;
        vesh->finished_statuses.clear();
        for (std::size_t i = vesh->jobs.size(); i-- > 0;)
            if (vesh->jobs[i].alive == 0)
                remove_job(vesh->jobs[i].number);
        return vesh->last_status = 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-n") == 0) {
            status = wait_builtin_for(0, nullptr, true);
            continue;
        }
        if (argument[0] == '%') {
            vesh_job* job = job_from_spec(argument, "wait");
            status = job ? wait_builtin_for(0, job, false) : STATUS_NOT_FOUND;
            continue;
        }
        const auto pid = parse_count(argument);
        if (!pid || *pid <= 0) {
            report_error("wait: '%s': not a pid or valid job spec", argument);
            status = STATUS_USAGE;
            continue;
        }
        bool known = vesh->finished_statuses.count(static_cast<pid_t>(*pid)) > 0;
        vesh_job* owner = nullptr;
        for (auto& job : vesh->jobs)
            for (const pid_t each : job.members)
                if (each == *pid)
                    owner = &job;
        if (!known && !owner) {
            report_error("wait: pid %ld is not a child of this shell", *pid);
            status = STATUS_NOT_FOUND;
            continue;
        }
        status = wait_builtin_for(static_cast<pid_t>(*pid), nullptr, false);
        for (std::size_t j = vesh->jobs.size(); j-- > 0;)
            if (vesh->jobs[j].alive == 0) {
                bool all_collected = true;
                for (const pid_t member : vesh->jobs[j].members)
                    all_collected &= vesh->finished_statuses.count(member) == 0;
                if (all_collected)
                    remove_job(vesh->jobs[j].number);
            }
    }
    return status;
}

int continue_job(char** argv, bool foreground) {
    vesh_job* job = job_from_spec(argv[1], argv[0]);
    if (!job)
        return 1;
    if (foreground && vesh->job_control)
        tcsetpgrp(vesh->terminal_fd, job->process_group);
    const bool signalled = job->process_group > 0 ? kill(-job->process_group, SIGCONT) == 0 : [&] {
        bool any = false;
        for (const pid_t pid : job->pids)
            any |= pid && kill(pid, SIGCONT) == 0;
        return any;
    }();
    if (!signalled) {
        report_errno_text("kill (SIGCONT)");
        if (errno == ESRCH)
            remove_job(job->number);
        return 1;
    }
    job->stopped = 0;
    if (!foreground)
        return 0;
    return wait_for_job(*job);
}

int builtin_fg(int, char** argv) {
    return continue_job(argv, true);
}
int builtin_bg(int, char** argv) {
    return continue_job(argv, false);
}

int builtin_jobs(int, char**) {
    reap_finished_jobs();
    for (const auto& job : vesh->jobs) {
        const char* state = job.alive == 0             ? "Done"
                            : job.stopped >= job.alive ? "Stopped"
                                                       : "Running";
        std::printf("[%u] %-22s %.40s\n", job.number, state, job.text.c_str());
    }
    for (std::size_t i = vesh->jobs.size(); i-- > 0;)
        if (vesh->jobs[i].alive == 0)
            remove_job(vesh->jobs[i].number);
    return 0;
}

int builtin_kill(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "-l") == 0)
        return call_applet(kill_entry, "kill", argc, argv);
    std::vector<std::string> arguments;
    bool dropped = false;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || argv[i][0] != '%') {
            arguments.emplace_back(argv[i]);
            continue;
        }
        vesh_job* job = job_from_spec(argv[i], "kill");
        if (!job) {
            dropped = true;
            continue;
        }
        std::string list;
        if (vesh->job_control)
            list = " -" + std::to_string(job->process_group);
        else
            for (const pid_t pid : job->pids)
                if (pid)
                    list += " " + std::to_string(pid);
        arguments.push_back(list);
    }
    if (dropped && arguments.size() <= 1)
        return 1;
    std::vector<char*> edited;
    for (auto& argument : arguments)
        edited.push_back(argument.data());
    edited.push_back(nullptr);
    const int status =
        call_applet(kill_entry, "kill", static_cast<int>(arguments.size()), edited.data());
    return dropped && status == 0 ? 1 : status;
}

int builtin_help(int, char**);

int builtin_history(int, char**) {
    print_line_editor_history(vesh->editor.get());
    return 0;
}

void finish_getopts(const char* variable, const char* letter, long index, unsigned offset) {
    set_shell_variable(variable, letter);
    set_shell_variable("OPTIND", std::to_string(index));
    vesh->getopts_offset = offset;
}

// One call of getopts: where it reads and how it reports.
struct getopts_call {
    const char* optstring;
    const char* variable;
    bool silent, quiet;
    std::vector<std::string> arguments;
    long index;
};

// At the start of a word: false, with the variables set for the end, when the
// options have ended (at an operand, or after "--").
bool options_go_on(const getopts_call& call) {
    const std::size_t at = static_cast<std::size_t>(call.index - 1);
    const std::vector<std::string>& arguments = call.arguments;
    if (at >= arguments.size() || arguments[at].size() < 2 || arguments[at][0] != '-') {
        unset_shell_variable("OPTARG");
        finish_getopts(call.variable, "?", call.index, 0);
        return false;
    }
    if (arguments[at] == "--") {
        unset_shell_variable("OPTARG");
        finish_getopts(call.variable, "?", call.index + 1, 0);
        return false;
    }
    return true;
}

void report_bad_option(const getopts_call& call, const char* text, const char* message,
                       const char* silent_letter, long next_index, unsigned next_offset) {
    if (!call.quiet)
        report_error(message, text[0]);
    if (call.silent)
        set_shell_variable("OPTARG", text);
    else
        unset_shell_variable("OPTARG");
    finish_getopts(call.variable, call.silent ? silent_letter : "?", next_index, next_offset);
}

// An option that takes an argument: the rest of its word, or the next word.
void take_option_argument(const getopts_call& call, const std::string& argument, unsigned offset,
                          const char* text) {
    const long index = call.index;
    if (offset < argument.size()) {
        set_shell_variable("OPTARG", argument.substr(offset));
        finish_getopts(call.variable, text, index + 1, 0);
    } else if (static_cast<std::size_t>(index) < call.arguments.size()) {
        set_shell_variable("OPTARG", call.arguments[static_cast<std::size_t>(index)]);
        finish_getopts(call.variable, text, index + 2, 0);
    } else {
        report_bad_option(call, text, "option requires an argument -- '%c'", ":", index + 1, 0);
    }
}

int builtin_getopts(int argc, char** argv) {
    if (argc < 3) {
        report_error_text("usage: getopts OPTSTRING VAR [ARGS]");
        return STATUS_USAGE;
    }
    getopts_call call{argv[1], argv[2], argv[1][0] == ':', false, {}, 1};
    call.quiet = call.silent || get_shell_variable("OPTERR").value_or("1") == "0";
    if (call.silent)
        ++call.optstring;
    call.arguments = argc > 3 ? std::vector<std::string>(argv + 3, argv + argc) : vesh->positional;
    call.index =
        std::max(parse_count(get_shell_variable("OPTIND").value_or("1").c_str()).value_or(1), 1L);
    unsigned offset = vesh->getopts_offset;
    if (offset == 0) {
        if (!options_go_on(call))
            return 1;
        offset = 1;
    }
    const std::string& argument = call.arguments[static_cast<std::size_t>(call.index - 1)];
    const char letter = argument[offset++];
    const bool last_in_word = offset >= argument.size();
    const long next_index = last_in_word ? call.index + 1 : call.index;
    const unsigned next_offset = last_in_word ? 0 : offset;
    const char* spec = letter != ':' ? std::strchr(call.optstring, letter) : nullptr;
    const char text[2] = {letter, 0};
    if (!spec) {
        report_bad_option(call, text, "invalid option -- '%c'", "?", next_index, next_offset);
    } else if (spec[1] != ':') {
        unset_shell_variable("OPTARG");
        finish_getopts(call.variable, text, next_index, next_offset);
    } else {
        take_option_argument(call, argument, offset, text);
    }
    return 0;
}

// data is a bool that a refused (read-only) assignment sets.
void assign_for_read(void* data, const char* name, const char* value) {
    if (!set_shell_variable(name, value))
        *static_cast<bool*>(data) = true;
}

// A signal with a trap ends the wait; the trap runs after the builtin.
bool read_interrupted() {
    if (!any_signal_pending)
        return false;
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number)
        if (pending_signals[signal_number] && vesh->traps[signal_number] &&
            !vesh->traps[signal_number]->empty())
            return true;
    return false;
}

int builtin_read(int argc, char** argv) {
    read_request request{};
    bool assignment_refused = false;
    request.assign = assign_for_read;
    request.data = &assignment_refused;
    request.interrupted = read_interrupted;
    optind = 0;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "+:srn:p:t:u:d:")) != -1;) {
        switch (c) {
        case 's': request.flags |= READ_SILENT; break;
        case 'r': request.flags |= READ_RAW; break;
        case 'n': request.count = optarg; break;
        case 'p': request.prompt = optarg; break;
        case 't': request.timeout = optarg; break;
        case 'u': request.fd = optarg; break;
        case 'd': request.delimiter = optarg; break;
        case ':':
            report_error("read: -%c: option requires an argument", optopt);
            return STATUS_USAGE;
        default: report_error("read: -%c: invalid option", optopt); return STATUS_USAGE;
        }
    }
    request.names = argv + optind;
    const auto separators = get_shell_variable("IFS");
    request.separators = separators ? separators->c_str() : nullptr;
    std::fflush(stdout);
    const read_result result = shell_read(request);
    if (result.error) {
        report_error_text(result.error);
        return 1;
    }
    return assignment_refused ? 1 : result.status;
}

int builtin_ulimit(int, char** argv) {
    std::fflush(stdout);
    return ulimit_builtin(argv);
}

constexpr builtin_entry SHELL_BUILTINS[] = {
    {".", builtin_source, "Run commands in file"},
    {":", builtin_true, nullptr},
    {"bg", builtin_bg, "Resume job in background"},
    {"break", builtin_break, "Exit loop"},
    {"cd", builtin_cd, "Change directory"},
    {"continue", builtin_continue, "Start new loop iteration"},
    {"eval", builtin_eval, "Construct and run shell command"},
    {"exec", builtin_exec, "Execute command, don't return to shell"},
    {"exit", builtin_exit, nullptr},
    {"export", builtin_export, "Set environment variables"},
    {"fg", builtin_fg, "Bring job to foreground"},
    {"getopts", builtin_getopts, nullptr},
    {"help", builtin_help, nullptr},
    {"history", builtin_history, "Show history"},
    {"jobs", builtin_jobs, "List jobs"},
    {"kill", builtin_kill, "Send signals to processes"},
    {"local", builtin_local, "Set local variables"},
    {"read", builtin_read, "Input into variable"},
    {"readonly", builtin_readonly, "Make variables read-only"},
    {"return", builtin_return, "Return from function"},
    {"set", builtin_set, "Set positional parameters"},
    {"shift", builtin_shift, "Shift positional parameters"},
    {"source", builtin_source, nullptr},
    {"times", builtin_times, nullptr},
    {"trap", builtin_trap, "Trap signals"},
    {"true", builtin_true, nullptr},
    {"type", builtin_type, "Show command type"},
    {"ulimit", builtin_ulimit, "Control resource limits"},
    {"umask", builtin_umask, "Set file creation mask"},
    {"unset", builtin_unset, "Unset variables"},
    {"wait", builtin_wait, "Wait for process to finish"},
};

constexpr builtin_entry APPLET_BUILTINS[] = {
    {"[", builtin_test, nullptr},    {"[[", builtin_test, nullptr},
    {"echo", builtin_echo, nullptr}, {"printf", builtin_printf, nullptr},
    {"pwd", builtin_pwd, nullptr},   {"test", builtin_test, nullptr},
};

constexpr int SHELL_BUILTIN_COUNT = sizeof SHELL_BUILTINS / sizeof SHELL_BUILTINS[0];
constexpr int APPLET_BUILTIN_COUNT = sizeof APPLET_BUILTINS / sizeof APPLET_BUILTINS[0];

int builtin_help(int, char**) {
    std::fputs("Built-in commands:\n------------------\n", stdout);
    for (const auto& builtin : SHELL_BUILTINS)
        if (builtin.help)
            std::printf("%-10s%s\n", builtin.name, builtin.help);
    return 0;
}

} // namespace

const builtin_entry* find_builtin(std::string_view name) {
    for (const auto& builtin : SHELL_BUILTINS)
        if (name == builtin.name)
            return &builtin;
    for (const auto& builtin : APPLET_BUILTINS)
        if (name == builtin.name)
            return &builtin;
    return nullptr;
}

const char* builtin_name(int index) {
    if (index < 0)
        return nullptr;
    if (index < SHELL_BUILTIN_COUNT)
        return SHELL_BUILTINS[index].name;
    index -= SHELL_BUILTIN_COUNT;
    return index < APPLET_BUILTIN_COUNT ? APPLET_BUILTINS[index].name : nullptr;
}

void run_command_word(std::vector<std::string>& fields) {
    std::size_t first = 0;
    while (first < fields.size() && fields[first] == "command")
        ++first;
    char query = 0;
    const char* search_path = nullptr;
    while (first < fields.size() && fields[first].size() > 1 && fields[first][0] == '-') {
        if (fields[first] == "--") {
            ++first;
            break;
        }
        for (const char letter : fields[first].substr(1)) {
            if (letter == 'v' || letter == 'V')
                query = letter;
            else if (letter == 'p')
                search_path = DEFAULT_PATH;
            else
                fatal_error("%s: %s: invalid option", "command", fields[first].c_str());
        }
        ++first;
    }
    std::vector<std::string> rest(fields.begin() + static_cast<long>(first), fields.end());
    if (rest.empty())
        vesh_exit(0);
    if (query) {
        const std::string& name = rest[0];
        const bool function = is_function(name);
        const bool builtin = find_builtin(name) != nullptr;
        const std::string path =
            function || builtin ? std::string() : find_in_path(name, search_path);
        if (!function && !builtin && path.empty())
            vesh_exit(1);
        if (query == 'v')
            std::printf("%s\n", path.empty() ? name.c_str() : path.c_str());
        else
            std::printf("%s is %s\n", name.c_str(),
                        function  ? "a function"
                        : builtin ? "a shell builtin"
                                  : path.c_str());
        vesh_exit(0);
    }
    if (const builtin_entry* builtin = find_builtin(rest[0])) {
        auto argv = std::vector<char*>();
        for (auto& each : rest)
            argv.push_back(each.data());
        argv.push_back(nullptr);
        const int status = builtin->routine(static_cast<int>(rest.size()), argv.data());
        vesh_exit(status);
    }
    exec_external(rest, search_path);
}
