// The POSIX shell's entry: options, start-up files, the command loop, the
// prompts and the end of the shell. Also the entry of the embedded scripts.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "core/usage.h"
#include "lib/base/messages.h"
#include "lib/terminal/line_editor.h"
#include "shells/ash/arena.h"
#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/expand.h"
#include "shells/ash/input.h"
#include "shells/ash/jobs.h"
#include "shells/ash/parser.h"
#include "shells/ash/redirect.h"
#include "shells/ash/variables.h"

extern char** environ;

KORVANE_COMMAND("ash", ash_entry, bin, drop,
                "[-/+OPTIONS] [-/+o OPT]... [-c 'SCRIPT' [ARG0 ARGS] | FILE ARGS | -s ARGS]\n"
                "\n"
                "Unix shell interpreter\n"
                "\n"
                "\t-c SCRIPT\tRun the commands of SCRIPT ($0 and the arguments follow)\n"
                "\t-s\t\tRead commands from standard input\n"
                "\t-i\t\tInteractive\n"
                "\t-l\t\tLogin shell: read /etc/profile and $HOME/.profile\n"
                "\t-n\t\tRead commands without running them\n"
                "\t-e -x -u -f -C -a -v -b -m -I\tThe options of set\n"
                "\t-o OPT\t\tSet an option by name (set -o lists them)");
KORVANE_COMMAND("sh", ash_entry, bin, drop,
                "[-/+OPTIONS] [-/+o OPT]... [-c 'SCRIPT' [ARG0 ARGS] | FILE ARGS | -s ARGS]\n"
                "\n"
                "Unix shell interpreter\n"
                "\n"
                "\t-c SCRIPT\tRun the commands of SCRIPT ($0 and the arguments follow)\n"
                "\t-s\t\tRead commands from standard input\n"
                "\t-i\t\tInteractive\n"
                "\t-l\t\tLogin shell: read /etc/profile and $HOME/.profile\n"
                "\t-n\t\tRead commands without running them\n"
                "\t-e -x -u -f -C -a -v -b -m -I\tThe options of set\n"
                "\t-o OPT\t\tSet an option by name (set -o lists them)");
KORVANE_COMMAND("mim", mim_entry, usr_sbin, drop,
                "[-f FILE] [TARGET [ARGUMENTS]...]\n"
                "\n"
                "Run the commands of TARGET in FILE (Mimfile by default)\n"
                "\n"
                "\t-f FILE\tRead the targets from FILE");
KORVANE_COMMAND("nologin", mim_entry, usr_sbin, drop,
                "\n"
                "\n"
                "Politely refuse a login");

namespace ash {

line_editor_context* shell_line_editor();

namespace {

constexpr int MAX_EOF_COUNT = 50;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_CANNOT_OPEN = 127;

struct main_state {
    arena memory;
    int eof_count = 0;
    bool exiting = false;
    std::string mail_paths; // the MAILPATH or MAIL text of the last check
    std::vector<std::pair<time_t, off_t>> mail_state;
};

constinit main_state* ms = nullptr;

void reset_evaluation(const shell_exception& e) {
    (void)e;
    ev.skip = 0;
    ev.skip_count = 0;
    ev.loop_depth = 0;
    close_redirection_frames_to(0);
}

// Before a prompt: "you have mail" when a mailbox changed since the last
// check (a change of the mail variables only starts a new comparison).
void check_mail() {
    const char* value = lookup_variable("MAILPATH");
    if (!value)
        value = lookup_variable("MAIL");
    const std::string paths = value ? value : "";
    std::vector<std::pair<time_t, off_t>> now;
    for (std::size_t start = 0; !paths.empty() && start <= paths.size();) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        std::string file = paths.substr(start, end - start);
        file = file.substr(0, file.find('%'));
        struct stat st;
        if (!file.empty() && stat(file.c_str(), &st) == 0)
            now.emplace_back(st.st_mtime, st.st_size);
        else
            now.emplace_back(0, 0);
        start = end + 1;
    }
    if (paths == ms->mail_paths && now != ms->mail_state)
        std::fputs("you have mail\n", stderr);
    ms->mail_paths = paths;
    ms->mail_state = std::move(now);
}

} // namespace

arena& parse_memory() {
    return ms->memory;
}

void apply_option_change() {
    g.options[OPT_VI] = false;
    set_signal(SIGINT);
    set_signal(SIGQUIT);
    set_signal(SIGTERM);
    if (interactive())
        enable_line_editor();
    if (g.subshell_level == 0)
        set_job_control(g.options[OPT_MONITOR]);
}

std::string expand_prompt_string(const char* text) {
    arena& memory = parse_memory();
    const arena::mark mark = memory.get_mark();
    const std::size_t depth = input_depth();
    const int saved_status = g.exit_status;
    std::string result;
    push_input_string(text);
    try {
        word* w = parse_prompt_word(memory);
        pop_input_sources_to(depth);
        result = expand_word_string(w, 0);
    } catch (shell_exception& e) {
        pop_input_sources_to(depth);
        memory.release(mark);
        g.exit_status = saved_status;
        if (e.type != EXCEPTION_ERROR)
            throw;
        return text;
    }
    memory.release(mark);
    g.exit_status = saved_status;
    return result;
}

std::string prompt_text(prompt_kind kind) {
    if (kind == PROMPT_NONE)
        return std::string();
    const char* value = lookup_variable(kind == PROMPT_PRIMARY ? "PS1" : "PS2");
    return value ? expand_prompt_string(value) : std::string();
}

int run_commands(bool top) {
    arena& memory = parse_memory();
    int status = 0;
    for (;;) {
        check_interrupt();
        const arena::mark mark = memory.get_mark();
        if (top)
            show_changed_jobs();
        if (top && interactive())
            check_mail();
        node* n = parse_next_command(memory, top && interactive());
        if (n == PARSE_EOF) {
            memory.release(mark);
            if (!top)
                break;
            if (input_had_read_error()) {
                g.exit_status = STATUS_USAGE;
                status = STATUS_USAGE;
                break;
            }
            // Reading goes on: the end of input seen is forgotten, so the
            // terminal is asked again.
            if (interactive() && ++ms->eof_count < MAX_EOF_COUNT) {
                if (stopped_jobs_warning_due()) {
                    discard_input_line();
                    continue;
                }
                if (g.options[OPT_IGNOREEOF]) {
                    std::fputs("\nUse \"exit\" to leave shell.\n", stderr);
                    discard_input_line();
                    continue;
                }
            }
            if (interactive())
                std::fputs("\n", stderr);
            break;
        }
        if (!g.options[OPT_NOEXEC] || interactive()) {
            halve_stopped_warning();
            ms->eof_count = 0;
            if (n)
                status = evaluate_tree(n, 0);
        }
        memory.release(mark);
        if (ev.skip) {
            ev.skip &= ~(SKIP_FUNCTION | SKIP_FUNCTION_DEFAULT);
            break;
        }
    }
    return status;
}

void end_child() {
    exit_shell();
}

void exit_shell() {
    if (!ms->exiting) {
        ms->exiting = true;
        const char* action = trap_action(0);
        if (action) {
            const std::string copy = action;
            clear_trap(0);
            ev.skip = 0;
            close_redirection_frames_to(0);
            const int status = g.exit_status;
            // An "exit" without a number in the action keeps this status.
            g.saved_exit_status = status;
            bool exited = false;
            try {
                evaluate_string(copy, 0);
            } catch (shell_exception& e) {
                exited = e.type == EXCEPTION_EXIT;
            } catch (...) {
            }
            // The trap's own commands do not change the status; its exit does.
            if (!exited)
                g.exit_status = status;
            ev.skip = SKIP_FUNCTION_DEFAULT;
        }
    }
    set_job_control(false);
    flush_all();
    _exit(g.exit_status & 0xff);
}

namespace {

void read_startup_file(const char* name) {
    const std::string path = expand_prompt_string(name);
    const std::size_t depth = input_depth();
    if (push_input_file(path.c_str(), INPUT_PUSH | INPUT_MISSING_OK) < 0)
        return;
    try {
        run_commands(false);
    } catch (...) {
        pop_input_sources_to(depth);
        throw;
    }
    pop_input_sources_to(depth);
}

struct start_options {
    bool command = false;
    bool login = false;
    int interactive = -1; // -1 undecided
    int monitor = -1;
    int stdin_mode = -1;
};

[[noreturn]] void usage_exit(const char* format, char sign, char letter, const char* name) {
    if (name)
        print_error(format, sign, name);
    else
        print_error(format, sign, letter);
    g.exit_status = STATUS_USAGE;
    flush_all();
    _exit(STATUS_USAGE);
}

// Parses the shell's options; returns the index of the first operand.
int parse_start_options(int argc, char** argv, start_options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" ends the options as "--" does.
        if (std::strcmp(arg, "--") == 0 || std::strcmp(arg, "-") == 0) {
            ++i;
            break;
        }
        if ((arg[0] != '-' && arg[0] != '+') || !arg[1])
            break;
        if (arg[0] == '-' && arg[1] == '-') {
            if (std::strcmp(arg, "--login") == 0)
                o.login = true;
            continue;
        }
        const bool on = arg[0] == '-';
        for (const char* p = arg + 1; *p; ++p) {
            switch (*p) {
            case 'c': o.command = on; continue;
            case 'l': o.login = on; continue;
            case 'i': o.interactive = on; continue;
            case 's': o.stdin_mode = on; continue;
            case 'm': o.monitor = on; continue;
            case 'o': {
                if (i + 1 >= argc) {
                    continue;
                }
                const char* name = argv[++i];
                if (std::strcmp(name, "monitor") == 0) {
                    o.monitor = on;
                    continue;
                }
                bool found = false;
                for (int k = 0; k < OPTION_COUNT; ++k)
                    if (option_table[k].name && std::strcmp(option_table[k].name, name) == 0) {
                        g.options[k] = on;
                        found = true;
                    }
                if (!found)
                    usage_exit("illegal option %co %s", arg[0], 0, name);
                continue;
            }
            default: {
                bool found = false;
                for (int k = 0; k < OPTION_COUNT; ++k)
                    if (option_table[k].letter == *p) {
                        g.options[k] = on;
                        found = true;
                    }
                if (!found)
                    usage_exit("illegal option %c%c", arg[0], *p, nullptr);
            }
            }
        }
    }
    return i;
}

// Makes the script named on the command line the shell's input, or ends the
// shell when it cannot be opened.
void open_script(const char* script) {
    if (push_input_file(script, INPUT_PUSH | INPUT_MISSING_OK) < 0) {
        const int error = errno;
        print_error("can't open '%s': %s", script, std::strerror(error));
        _exit(STATUS_CANNOT_OPEN);
    }
    g.shell_name = script;
    g.command_name = script;
}

// -n with -c: the text is only parsed, and the status is 0, or 2 for a
// syntax error.
[[noreturn]] void check_syntax_and_exit(const std::string& text) {
    push_input_string(text);
    for (;;) {
        const arena::mark mark = ms->memory.get_mark();
        node* n = parse_next_command(ms->memory, false);
        ms->memory.release(mark);
        if (n == PARSE_EOF)
            break;
    }
    g.exit_status = 0;
    exit_shell();
}

// The history file and its size for the line editor, and a default SIGHUP,
// before an interactive shell reads its first command.
void prepare_interactive_loop() {
    const char* home = lookup_variable("HOME");
    if (!lookup_variable("HISTFILE") && home)
        set_variable("HISTFILE", (std::string(home) + "/.ash_history").c_str());
    if (line_editor_context* editor = shell_line_editor()) {
        static std::string history_file;
        const char* file = lookup_variable("HISTFILE");
        history_file = file ? file : "";
        editor->history_file = file ? history_file.c_str() : nullptr;
        editor->history_limit = history_limit_from_text(lookup_variable("HISTFILESIZE"));
    }
    if (!trap_is_set(SIGHUP))
        std::signal(SIGHUP, SIG_DFL);
}

// What the command line asked for, gathered before the shell starts.
struct start_settings {
    start_options o;
    std::optional<std::string> command_text; // -c, or an embedded script
    std::vector<std::string> params;
    const char* script = nullptr; // the script file to read
    bool stdin_mode = false;
};

// The steps of start-up in order; an exception in one resumes at the next.
enum stage : int {
    STAGE_OPTIONS,
    STAGE_PROFILE,
    STAGE_HOME_PROFILE,
    STAGE_ENV,
    STAGE_COMMAND,
    STAGE_LOOP
};

void init_shell(char* stack_base, const char* name) {
    init_stack_guard(stack_base);
    ms = new main_state;
    g.saved_exit_status = -1;
    g.rootpid = static_cast<int>(getpid());
    g.shell_name = name;
    init_signals();
    init_variables(environ);
}

// The options, -c text, script and parameters; an embedded script (argc
// below 0) gives its text by index. false when there is nothing to run.
bool read_start_arguments(int argc, char** argv, start_settings& s) {
    int operand = 1;
    if (argc < 0) {
        s.command_text = script_text_by_index(~argc);
        if (!s.command_text)
            return false;
        s.o.command = true;
        for (int i = 1; argv[i]; ++i)
            s.params.emplace_back(argv[i]);
    } else {
        operand = parse_start_options(argc, argv, s.o);
        if (s.o.command) {
            if (operand >= argc)
                usage_exit("%c%s requires an argument", '-', 0, "c");
            s.command_text = argv[operand++];
            if (operand < argc)
                g.shell_name = argv[operand++];
        }
    }
    if (argv[0] && argv[0][0] == '-')
        s.o.login = true;
    s.stdin_mode = s.o.stdin_mode == 1 || (!s.o.command && (argc < 0 || operand >= argc));
    if (argc >= 0 && !s.o.command && !s.stdin_mode)
        s.script = argv[operand++];
    for (int i = operand; i < argc; ++i)
        s.params.emplace_back(argv[i]);
    return true;
}

// Interactive when reading a terminal unless told; job control follows.
void choose_modes(start_settings& s) {
    g.options[OPT_STDIN] = s.stdin_mode;
    g.options[OPT_COMMAND] = s.o.command;
    if (s.o.interactive < 0)
        s.o.interactive = s.stdin_mode && isatty(0) && isatty(1);
    g.options[OPT_INTERACTIVE] = s.o.interactive == 1;
    g.options[OPT_MONITOR] = s.o.monitor < 0 ? g.options[OPT_INTERACTIVE] : s.o.monitor == 1;
}

void open_input(const start_settings& s) {
    if (s.script)
        open_script(s.script);
    else
        push_input_fd(0);
}

// The -c text (only parsed under -n); without -s the shell ends after it.
void run_command_text(const start_settings& s) {
    if (!s.command_text)
        return;
    if (g.options[OPT_NOEXEC] && !interactive())
        check_syntax_and_exit(*s.command_text);
    evaluate_string(*s.command_text, s.stdin_mode ? 0 : EVAL_EXIT);
    if (!s.stdin_mode)
        exit_shell();
}

// Runs the start-up stages from next on, then the command loop, and ends
// the shell; next always names the stage after the one running.
[[noreturn]] void run_stages(const start_settings& s, int& next) {
    if (next == STAGE_OPTIONS) {
        next = STAGE_PROFILE;
        apply_option_change();
    }
    if (next == STAGE_PROFILE) {
        next = STAGE_HOME_PROFILE;
        if (s.o.login)
            read_startup_file("/etc/profile");
    }
    if (next == STAGE_HOME_PROFILE) {
        next = STAGE_ENV;
        if (s.o.login && lookup_variable("HOME"))
            read_startup_file("$HOME/.profile");
    }
    if (next == STAGE_ENV) {
        next = STAGE_COMMAND;
        const char* env = lookup_variable("ENV");
        if (interactive() && env && *env)
            read_startup_file(env);
    }
    if (next == STAGE_COMMAND) {
        next = STAGE_LOOP;
        run_command_text(s);
    }
    if (interactive())
        prepare_interactive_loop();
    run_commands(true);
    exit_shell();
}

// The top level's catch: the shell ends unless it is interactive and past
// its first stages, which go back to the prompt.
void resume_after_exception(const shell_exception& e, int next, std::size_t base_depth) {
    reset_evaluation(e);
    if (e.type == EXCEPTION_END || e.type == EXCEPTION_EXIT || !interactive() ||
        g.subshell_level > 0 || next <= STAGE_PROFILE)
        exit_shell();
    pop_input_sources_to(base_depth);
    close_local_frames_to(0);
    discard_input_line();
    if (e.type == EXCEPTION_INTERRUPT)
        std::fputs("\n", stderr);
    g.suppress_interrupts = 0;
}

} // namespace

} // namespace ash

int ash_entry(int argc, char** argv) {
    using namespace ash;
    char stack_base = 0;
    init_shell(&stack_base, argv[0]);
    start_settings settings;
    if (!read_start_arguments(argc, argv, settings))
        return 0;
    choose_modes(settings);
    open_input(settings);
    set_positionals(std::move(settings.params));
    const std::size_t base_depth = input_depth();
    int next = STAGE_OPTIONS;
    for (;;) {
        try {
            run_stages(settings, next);
        } catch (shell_exception& e) {
            resume_after_exception(e, next, base_depth);
        }
    }
}

int mim_entry(int argc, char** argv) {
    (void)argc;
    const int script = find_script_index(current_applet_name);
    if (script < 0)
        return 0;
    return ash_entry(~script, argv);
}
