// vesh: the second command shell. Its entry sets up the variables, options
// and input, then runs the shell on an executor stack of its own so that
// deep recursion reaches the recursion guard rather than the end of the
// process stack.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/applet_state.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "shells/vesh/builtins.h"
#include "shells/vesh/execute.h"
#include "shells/vesh/input.h"
#include "shells/vesh/shell_state.h"

#ifdef KORVANE_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

KORVANE_COMMAND("vesh", vesh_entry, bin, drop,
                "[-einsxl] [-c TEXT [NAME [ARG]...] | SCRIPT [ARG]...]\n"
                "\n"
                "Run shell commands from TEXT, a SCRIPT or standard input\n"
                "\n"
                "\t-c TEXT\tRun TEXT; NAME becomes $0\n"
                "\t-e\tExit when a command fails\n"
                "\t-n\tRead commands without running them\n"
                "\t-x\tPrint commands as they run\n"
                "\t-i\tAccepted; interactivity follows the terminal\n"
                "\t-l\tLogin shell: run /etc/profile first\n"
                "\t-s\tRead standard input; the operands are the arguments");

extern char** environ;

namespace {

constexpr const char* VERSION_TEXT = "1.32.0";
constexpr const char* HISTORY_NAME = ".vesh_history";
constexpr int TERMINAL_FD_FLOOR = 254;
constexpr int SCRIPT_FD_FLOOR = 10;
constexpr std::uint32_t EDITOR_FLAGS = 7;
#ifdef KORVANE_SANITIZED
constexpr std::size_t EXECUTOR_STACK_SIZE = std::size_t{16} << 30;
#else
constexpr std::size_t EXECUTOR_STACK_SIZE =
    sizeof(void*) >= 8 ? std::size_t{4} << 30 : std::size_t{512} << 20;
#endif

struct start_options {
    const char* command_text = nullptr;
    char** operands = nullptr;
    char* program_name = nullptr;
};

constinit start_options start{};
constinit ucontext_t executor_context{};

void import_environment() {
    unsetenv("VESH_VERSION");
    set_shell_variable("VESH_VERSION", VERSION_TEXT, VARIABLE_EXPORT | VARIABLE_READONLY);
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals)
            continue;
        const std::string_view name(*entry, static_cast<std::size_t>(equals - *entry));
        if (!is_valid_name(name))
            vesh->foreign_environment.emplace_back(*entry);
        else
            set_shell_variable(name, equals + 1, VARIABLE_EXPORT);
    }
    if (auto cwd = current_directory_alloc()) {
        vesh->cwd = *cwd;
        set_shell_variable("PWD", vesh->cwd);
    }
    if (!find_shell_variable("HOSTNAME")) {
        utsname names{};
        uname(&names);
        set_shell_variable("HOSTNAME", names.nodename);
    }
    set_shell_variable("IFS", " \t\n");
    set_shell_variable("OPTIND", "1");
    if (!find_shell_variable("PATH"))
        set_shell_variable("PATH", DEFAULT_PATH);
}

void remember_ignored_signals() {
    for (int signal_number = 1; signal_number < SIGNAL_SLOTS; ++signal_number) {
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            vesh->ignored_at_start |= signal_bit(signal_number);
    }
}

// Parses "+c:exinsl"; returns the first operand.
char** parse_start_options(char** argv) {
    char** arg = argv + 1;
    for (; *arg && ((*arg)[0] == '-' || (*arg)[0] == '+') && (*arg)[1]; ++arg) {
        if (std::strcmp(*arg, "--") == 0) {
            ++arg;
            break;
        }
        const bool on = (*arg)[0] == '-';
        char** current = arg;
        for (const char* letter = *current + 1; *letter; ++letter) {
            switch (*letter) {
            case 'c':
                vesh->flag_c = on;
                if (!arg[1])
                    show_usage_and_exit();
                start.command_text = *++arg;
                break;
            case 'e': vesh->errexit = on; break;
            case 'x': vesh->xtrace = on; break;
            case 'n': vesh->noexec = on; break;
            case 'i': break;
            case 's': vesh->flag_s = on; break;
            case 'l': vesh->login = on; break;
            default: show_usage_and_exit();
            }
        }
    }
    return arg;
}

void set_parameters(char** operands) {
    if (!*operands)
        return;
    vesh->arg0 = operands[0];
    vesh->positional.assign(
        operands + 1, operands + [&] {
            int count = 0;
            while (operands[1 + count])
                ++count;
            return count;
        }() + 1);
}

void remember_ids() {
    vesh->pid = getpid();
    vesh->parent_pid = getppid();
}

void run_profile() {
    const int fd = open("/etc/profile", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        run_file_as_source(fd);
}

void take_terminal_foreground() {
    const pid_t foreground = tcgetpgrp(vesh->terminal_fd);
    if (foreground <= 0)
        return;
    vesh->saved_foreground = foreground;
    vesh->job_control = true;
    for (;;) {
        const pid_t group = getpgrp();
        if (tcgetpgrp(vesh->terminal_fd) == group)
            break;
        kill(-group, SIGTTIN);
    }
    install_shell_signals();
    setpgid(0, 0);
    tcsetpgrp(vesh->terminal_fd, getpid());
}

void start_editor() {
    vesh->editor = new_line_editor_context(EDITOR_FLAGS);
    vesh->editor->name_enumerator = builtin_name;
    static std::string history_file;
    if (auto file = get_shell_variable("HISTFILE"))
        history_file = *file;
    else if (auto home = get_shell_variable("HOME"))
        history_file = join_path_alloc(home->c_str(), HISTORY_NAME);
    if (!history_file.empty())
        vesh->editor->history_file = history_file.c_str();
    const auto size = get_shell_variable("HISTFILESIZE");
    vesh->editor->history_limit = history_limit_from_text(size ? size->c_str() : nullptr);
    if (!find_shell_variable("PS1"))
        set_shell_variable("PS1", "\\w \\$ ");
    if (!find_shell_variable("PS2"))
        set_shell_variable("PS2", "> ");
}

// Standard input and output are terminals: the shell is interactive.
void become_interactive() {
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, TERMINAL_FD_FLOOR);
    if (fd < 0) {
        fd = dup(STDIN_FILENO);
        if (fd < 0)
            return;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    vesh->terminal_fd = fd;
    vesh->own_descriptors.push_back(&vesh->terminal_fd);
    vesh->interactive = true;
    vesh->interactive_letter = true;
    take_terminal_foreground();
    install_shell_signals();
    start_editor();
}

void run_standard_input() {
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        become_interactive();
    if (vesh->interactive) {
        input_source source = terminal_source();
        run_source(source);
        vesh_exit(vesh->last_status);
    }
    input_source source = file_source(STDIN_FILENO);
    run_source(source);
    vesh_exit(vesh->last_status);
}

void run_script(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fatal_exit_code = STATUS_NOT_FOUND;
        fatal_errno("%s", name);
    }
    if (fd < SCRIPT_FD_FLOOR) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, SCRIPT_FD_FLOOR);
        if (moved >= 0) {
            close(fd);
            fd = moved;
        }
    }
    input_source source = file_source(fd);
    vesh->own_descriptors.push_back(&source.fd);
    run_source(source);
    vesh_exit(vesh->last_status);
}

// Everything after the options, on the executor stack.
void run_shell() {
#ifdef KORVANE_SANITIZED
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    if (vesh->xtrace)
        vesh->xtrace_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, SCRIPT_FD_FLOOR);
    if (vesh->flag_c) {
        remember_ids();
        if (start.operands[0])
            set_parameters(start.operands);
        install_shell_signals();
        input_source source = string_source(start.command_text);
        run_source(source);
        vesh_exit(vesh->last_status);
    }
    const bool from_stdin = vesh->flag_s || !start.operands[0];
    if (!from_stdin)
        set_parameters(start.operands);
    else if (start.operands[0])
        vesh->positional.assign(
            start.operands, start.operands + [&] {
                int count = 0;
                while (start.operands[count])
                    ++count;
                return count;
            }());
    remember_ids();
    if (vesh->login)
        run_profile();
    if (from_stdin) {
        install_shell_signals();
        run_standard_input();
    }
    install_shell_signals();
    run_script(start.operands[0]);
}

void run_on_executor_stack() {
    void* stack = mmap(nullptr, EXECUTOR_STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        run_shell();
        return;
    }
    getcontext(&executor_context);
    executor_context.uc_stack.ss_sp = stack;
    executor_context.uc_stack.ss_size = EXECUTOR_STACK_SIZE;
    executor_context.uc_link = nullptr;
    makecontext(&executor_context, run_shell, 0);
#ifdef KORVANE_SANITIZED
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack, EXECUTOR_STACK_SIZE);
#endif
    // run_shell ends the process, so the switch is one way.
    setcontext(&executor_context);
}

} // namespace

int vesh_entry(int, char** argv) {
    auto* state = new vesh_state;
    vesh = state;
    applet_state_block = state;
    fatal_exit_hook = vesh_fatal_hook;
    vesh->own_descriptors.push_back(&vesh->xtrace_fd);
    remember_ignored_signals();
    import_environment();
    vesh->arg0 = argv[0];
    start.program_name = argv[0];
    if (argv[0][0] == '-')
        vesh->login = true;
    start.operands = parse_start_options(argv);
    run_on_executor_stack();
    vesh_exit(vesh->last_status);
}
