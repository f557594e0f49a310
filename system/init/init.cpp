// init and linuxrc: the first process. Runs the actions of /etc/inittab in
// their order, restarts what it supervises, reaps every orphan, re-reads the
// table on SIGHUP and brings the system down on the signals that halt,
// poweroff and reboot send.
//
// The signals init acts on stay blocked from start to end and are taken one
// at a time with sigtimedwait in the main loop. The one real handler, for
// SIGTSTP (which process 1 would otherwise never see), only notes the
// request; the pause itself runs in the main loop.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/reboot.h>
#include <linux/vt.h>
#include <list>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/login_records.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("init", init_entry, sbin, drop,
                "[-q] [RUNLEVEL]\n"
                "\n"
                "Init is the first process: it runs the entries of /etc/inittab,\n"
                "restarts the respawning ones and halts, powers off or reboots on request\n"
                "\n"
                "\t-q\t\tRe-read /etc/inittab (send HUP to process 1)\n"
                "\tRUNLEVEL\tExported as RUNLEVEL; single, -s or 1 start only a shell\n"
                "\t\t\ton the console");

KORVANE_COMMAND("linuxrc", linuxrc_entry, root, drop,
                "[-q] [RUNLEVEL]\n"
                "\n"
                "Init for an initial RAM disk: it runs the entries of /etc/inittab,\n"
                "restarts the respawning ones and halts, powers off or reboots on request;\n"
                "it need not be process 1\n"
                "\n"
                "\t-q\t\tRe-read /etc/inittab (send HUP to process 1)\n"
                "\tRUNLEVEL\tExported as RUNLEVEL; single, -s or 1 start only a shell\n"
                "\t\t\ton the console");

namespace {

constexpr const char* INITTAB_PATH = "/etc/inittab";
constexpr const char* SHELL_PATH = "/bin/sh";
constexpr const char* LOGIN_SHELL_NAME = "-/bin/sh";
// A command holding any of these runs through the shell.
constexpr const char* SHELL_CHARACTERS = "~`!$^&*()=|\\{}[];\"'<>?";
constexpr const char* ASK_FIRST_PROMPT = "\nPlease press Enter to activate this console. ";
constexpr std::size_t TERMINAL_MAX = 31;
// The text of one message, without the carriage return and newline around it
// on standard error.
constexpr std::size_t MESSAGE_MAX = 125;
constexpr int EXIT_NO_TERMINAL = 1;
constexpr int EXIT_EXEC_FAILED = 255;
constexpr unsigned SUPERVISION_PAUSE_SECONDS = 1;

enum : std::uint8_t {
    ACTION_SYSINIT = 0x01,
    ACTION_WAIT = 0x02,
    ACTION_ONCE = 0x04,
    ACTION_RESPAWN = 0x08,
    ACTION_ASKFIRST = 0x10,
    ACTION_CTRLALTDEL = 0x20,
    ACTION_SHUTDOWN = 0x40,
    ACTION_RESTART = 0x80,
    RUN_AND_WAIT = ACTION_SYSINIT | ACTION_WAIT | ACTION_CTRLALTDEL | ACTION_SHUTDOWN,
    RUN_ONCE = RUN_AND_WAIT | ACTION_ONCE,
    SUPERVISED = ACTION_RESPAWN | ACTION_ASKFIRST,
};

// In bit order: the word at index n names action bit 1 << n.
constexpr const char* ACTION_WORDS[] = {"sysinit",  "wait",       "once",     "respawn",
                                        "askfirst", "ctrlaltdel", "shutdown", "restart"};

enum : unsigned {
    TO_SYSLOG = 1 << 0,
    TO_STDERR = 1 << 1,
    TO_BOTH = TO_SYSLOG | TO_STDERR,
};

struct inittab_entry {
    // The running child's pid; 0 when none runs.
    pid_t pid = 0;
    // One action bit; 0 after a reload for an entry no longer in the file.
    std::uint8_t action = 0;
    // The device the command runs on; empty for init's own console.
    std::string terminal;
    std::string command;
};

struct init_state {
    // In file order.
    std::list<inittab_entry> entries;
    // The signals init acts on, blocked for its whole run.
    sigset_t signals{};
    // The applet's name, kept apart from argv[0], which is overwritten.
    std::string name;
};

// What the fatal-exit hook needs: process 1 must not simply end.
init_state* hook_state = nullptr;
volatile std::sig_atomic_t stop_requested = 0;

void note_stop_request(int) {
    stop_requested = 1;
}

// Formats one message for syslog, standard error or both; "%m" stands for
// the current system error text.
void init_message(unsigned destination, const char* format, ...) KORVANE_PRINTF(2, 3);
void init_message(unsigned destination, const char* format, ...) {
    const int saved_errno = errno;
    char text[MESSAGE_MAX + 3];
    text[0] = '\r';
    va_list args;
    va_start(args, format);
    errno = saved_errno;
    int length = std::vsnprintf(text + 1, MESSAGE_MAX + 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) > MESSAGE_MAX)
        length = MESSAGE_MAX;
    if (destination & TO_SYSLOG) {
        openlog(current_applet_name, 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", text + 1);
        closelog();
    }
    if (destination & TO_STDERR) {
        text[length + 1] = '\n';
        write_all(STDERR_FILENO, text, static_cast<std::size_t>(length) + 2);
    }
    errno = saved_errno;
}

// The modes every terminal of init and its children starts with. A
// descriptor that is no terminal is left alone.
void set_console_modes() {
    termios modes{};
    if (tcgetattr(STDIN_FILENO, &modes) != 0)
        return;
    modes.c_cc[VINTR] = 0x03;  // ^C
    modes.c_cc[VQUIT] = 0x1c;  // ^backslash
    modes.c_cc[VERASE] = 0x7f; // DEL
    modes.c_cc[VKILL] = 0x15;  // ^U
    modes.c_cc[VEOF] = 0x04;   // ^D
    modes.c_cc[VSTART] = 0x11; // ^Q
    modes.c_cc[VSTOP] = 0x13;  // ^S
    modes.c_cc[VSUSP] = 0x1a;  // ^Z
    modes.c_iflag = ICRNL | IXON | IXOFF;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
    modes.c_cflag |= CREAD | HUPCL | CLOCAL;
    modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    set_stdin_termios(modes);
}

void reset_child_signals() {
    signal(SIGSTOP, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    set_all_signals_mask(SIG_UNBLOCK);
}

// Makes the entry's terminal standard input, output and error; an empty one
// keeps init's console. False, after the report, when it cannot be opened.
bool open_entry_terminal(const std::string& terminal) {
    if (!terminal.empty()) {
        close(STDIN_FILENO);
        // Not waiting for a carrier here: the program on the line decides.
        const int fd = open(terminal.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            init_message(TO_BOTH, "can't open %s", terminal.c_str());
            return false;
        }
        if (fd != STDIN_FILENO)
            relocate_fd(fd, STDIN_FILENO);
        clear_nonblocking(STDIN_FILENO);
        dup2(STDIN_FILENO, STDOUT_FILENO);
        dup2(STDIN_FILENO, STDERR_FILENO);
    }
    set_console_modes();
    return true;
}

std::vector<std::string> split_command_words(const std::string& command) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = command.find_first_not_of(" \t", at)) != std::string::npos) {
        const std::size_t end = command.find_first_of(" \t", at);
        words.push_back(command.substr(at, end - at));
        at = end;
    }
    return words;
}

// Replaces the process by the command: through "/bin/sh -c 'exec COMMAND'"
// when it holds a character the shell must see, else split at blanks. A
// leading '-' makes a login program whose controlling terminal is standard
// input. Returns only after reporting a failed exec.
void exec_inittab_command(const std::string& command) {
    const bool login = command.starts_with('-');
    const char* text = command.c_str() + (login ? 1 : 0);
    std::vector<std::string> words;
    std::string program;
    if (std::strpbrk(text, SHELL_CHARACTERS)) {
        program = SHELL_PATH;
        words = {login ? LOGIN_SHELL_NAME : SHELL_PATH, "-c", std::string("exec ") + text};
    } else {
        words = split_command_words(command);
        if (words.empty())
            return;
        program = words[0].substr(login ? 1 : 0);
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    if (login)
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    execvp(program.c_str(), argv.data());
    init_message(TO_BOTH, "can't run '%s': %m", program.c_str());
}

void wait_for_enter() {
    write_all(STDOUT_FILENO, ASK_FIRST_PROMPT, std::strlen(ASK_FIRST_PROMPT));
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

// Starts the entry's command in a child of its own session; returns the
// child's pid, or the negative result of a failed fork after reporting it.
pid_t start_inittab_entry(const inittab_entry& entry) {
    const pid_t pid = fork();
    if (pid < 0) {
        init_message(TO_BOTH, "can't fork");
        return pid;
    }
    if (pid > 0)
        return pid;
    reset_child_signals();
    setsid();
    if (!open_entry_terminal(entry.terminal))
        _exit(EXIT_NO_TERMINAL);
    if (entry.action == ACTION_ASKFIRST)
        wait_for_enter();
    init_message(TO_SYSLOG, "starting pid %u, tty '%s': '%s'", static_cast<unsigned>(getpid()),
                 entry.terminal.c_str(), entry.command.c_str());
    exec_inittab_command(entry.command);
    _exit(EXIT_EXEC_FAILED);
}

// Marks a reaped child dead in the login records and detaches it from its
// entry, which is returned (null when none ran it).
inittab_entry* forget_child(init_state& state, pid_t pid) {
    if (pid <= 0)
        return nullptr;
    mark_login_record_dead(pid);
    for (inittab_entry& entry : state.entries) {
        if (entry.pid == pid) {
            entry.pid = 0;
            return &entry;
        }
    }
    return nullptr;
}

void wait_for_entry(init_state& state, pid_t started) {
    for (;;) {
        const pid_t reaped = wait(nullptr);
        forget_child(state, reaped);
        if (reaped == started || kill(started, 0) != 0)
            return;
    }
}

void run_inittab_actions(init_state& state, std::uint8_t mask) {
    for (inittab_entry& entry : state.entries) {
        if (!(entry.action & mask))
            continue;
        if (entry.action & RUN_ONCE) {
            const pid_t pid = start_inittab_entry(entry);
            if (pid > 0 && (entry.action & RUN_AND_WAIT))
                wait_for_entry(state, pid);
        } else if (entry.pid == 0) {
            const pid_t pid = start_inittab_entry(entry);
            entry.pid = pid > 0 ? pid : 0;
        }
    }
}

// Moves an entry of the same command and terminal to the end with the new
// action and its child kept, or appends a new one.
void add_inittab_entry(init_state& state, std::uint8_t action, const char* command,
                       const std::string& terminal) {
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        if (it->command == command && it->terminal == terminal) {
            state.entries.splice(state.entries.end(), state.entries, it);
            state.entries.back().action = action;
            return;
        }
    }
    state.entries.push_back(inittab_entry{0, action, terminal, command});
}

void add_built_in_table(init_state& state) {
    add_inittab_entry(state, ACTION_SYSINIT, "/etc/init.d/rcS", "");
    add_inittab_entry(state, ACTION_ASKFIRST, LOGIN_SHELL_NAME, "");
    for (const char* terminal : {"/dev/tty2", "/dev/tty3", "/dev/tty4"})
        add_inittab_entry(state, ACTION_ASKFIRST, LOGIN_SHELL_NAME, terminal);
    add_inittab_entry(state, ACTION_CTRLALTDEL, "reboot", "");
    add_inittab_entry(state, ACTION_SHUTDOWN, "umount -a -r", "");
    add_inittab_entry(state, ACTION_SHUTDOWN, "swapoff -a", "");
    add_inittab_entry(state, ACTION_RESTART, "init", "");
}

std::uint8_t action_of_word(std::string_view word) {
    for (std::size_t bit = 0; bit < std::size(ACTION_WORDS); ++bit) {
        if (word == ACTION_WORDS[bit])
            return static_cast<std::uint8_t>(1u << bit);
    }
    return 0;
}

// "tty2" and "/dev/tty2" both name "/dev/tty2".
std::string device_path_of(const char* name) {
    if (!*name)
        return {};
    std::string path = std::string("/dev/") + strip_dev_prefix(name);
    if (path.size() > TERMINAL_MAX)
        path.resize(TERMINAL_MAX);
    return path;
}

void parse_inittab(init_state& state) {
    auto tokenizer = config_tokenizer_open_with(INITTAB_PATH, open_stream_read);
    if (!tokenizer) {
        add_built_in_table(state);
        return;
    }
    enum { TERMINAL, RUN_LEVELS, ACTION, COMMAND, TOKEN_COUNT };
    char* tokens[TOKEN_COUNT];
    constexpr std::uint32_t flags =
        config_token_counts(0, TOKEN_COUNT) | CONFIG_REST_IN_LAST_TOKEN | CONFIG_COMMENT_ANYWHERE;
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "#:") > 0) {
        const std::uint8_t action = tokens[ACTION] ? action_of_word(tokens[ACTION]) : 0;
        if (!tokens[COMMAND] || !action || !tokens[COMMAND][0]) {
            init_message(TO_BOTH, "Bad inittab entry at line %d", tokenizer->line_number);
            continue;
        }
        add_inittab_entry(state, action, tokens[COMMAND], device_path_of(tokens[TERMINAL]));
    }
}

void reload_inittab(init_state& state) {
    init_message(TO_SYSLOG, "reloading /etc/inittab");
    for (inittab_entry& entry : state.entries)
        entry.action = 0;
    parse_inittab(state);
    // An entry gone from the file keeps its place while its child runs; it
    // is never restarted and goes at a later reload.
    state.entries.remove_if([](const inittab_entry& entry) {
        return (entry.action == 0 || entry.action == ACTION_SYSINIT) && entry.pid == 0;
    });
}

void kill_all_processes(init_state& state) {
    run_inittab_actions(state, ACTION_SHUTDOWN);
    init_message(TO_BOTH, "The system is going down NOW!");
    kill(-1, SIGTERM);
    init_message(TO_STDERR, "Sent SIG%s to all processes", "TERM");
    sync();
    sleep(1);
    kill(-1, SIGKILL);
    init_message(TO_STDERR, "Sent SIG%s to all processes", "KILL");
    sync();
}

// The kernel's reboot must come from a child: process 1 itself may not
// return from it into nothing.
[[noreturn]] void reboot_in_child(unsigned command) {
    sleep(1);
    const pid_t pid = fork();
    if (pid == 0) {
        reboot(static_cast<int>(command));
        _exit(EXIT_SUCCESS);
    }
    if (pid > 0) {
        waitpid_retry(pid, nullptr, 0);
        sleep(1);
    }
    _exit(EXIT_SUCCESS);
}

struct shutdown_kind {
    int signal_number;
    const char* word;
    unsigned command;
};

constexpr shutdown_kind SHUTDOWN_KINDS[] = {
    {SIGUSR1, "halt", LINUX_REBOOT_CMD_HALT},
    {SIGPWR, "halt", LINUX_REBOOT_CMD_HALT},
    {SIGUSR2, "poweroff", LINUX_REBOOT_CMD_POWER_OFF},
    {SIGTERM, "reboot", LINUX_REBOOT_CMD_RESTART},
};

[[noreturn]] void bring_system_down(init_state& state, const shutdown_kind& kind) {
    reset_child_signals();
    kill_all_processes(state);
    init_message(TO_STDERR, "Requesting system %s", kind.word);
    reboot_in_child(kind.command);
}

// SIGQUIT: the first restart entry replaces init; when it cannot, halt.
void restart_init(init_state& state) {
    const inittab_entry* restart = nullptr;
    for (const inittab_entry& entry : state.entries) {
        if (entry.action == ACTION_RESTART) {
            restart = &entry;
            break;
        }
    }
    if (!restart)
        return;
    reset_child_signals();
    kill_all_processes(state);
    reboot(static_cast<int>(LINUX_REBOOT_CMD_CAD_ON));
    if (open_entry_terminal(restart->terminal))
        exec_inittab_command(restart->command);
    init_message(TO_STDERR, "Requesting system %s", SHUTDOWN_KINDS[0].word);
    reboot_in_child(SHUTDOWN_KINDS[0].command);
}

// SIGTSTP: nothing is started or restarted until SIGCONT; children are
// still reaped.
void pause_supervision(init_state& state) {
    stop_requested = 0;
    last_signal_received = 0;
    install_restarting_handler(SIGCONT, remember_last_signal);
    while (last_signal_received != SIGCONT) {
        const pid_t pid = reap_child_nohang(nullptr);
        if (pid > 0)
            forget_child(state, pid);
        else
            sleep(1);
    }
    signal(SIGCONT, SIG_DFL);
}

// Takes one pending signal of the set and acts on it; waits for one when
// wait is set, else only looks.
void check_delayed_signals(init_state& state, bool wait) {
    if (stop_requested)
        pause_supervision(state);
    const timespec no_time{};
    const int signal_number = sigtimedwait(&state.signals, nullptr, wait ? nullptr : &no_time);
    if (stop_requested)
        pause_supervision(state);
    if (signal_number <= 0)
        return;
    switch (signal_number) {
    case SIGHUP: reload_inittab(state); return;
    case SIGINT: run_inittab_actions(state, ACTION_CTRLALTDEL); return;
    case SIGQUIT: restart_init(state); return;
    default: break;
    }
    for (const shutdown_kind& kind : SHUTDOWN_KINDS) {
        if (kind.signal_number == signal_number)
            bring_system_down(state, kind);
    }
}

void reap_children(init_state& state) {
    pid_t pid;
    while ((pid = reap_child_nohang(nullptr)) > 0) {
        if (const inittab_entry* entry = forget_child(state, pid)) {
            init_message(TO_SYSLOG, "process '%s' (pid %u) exited. Scheduling for restart.",
                         entry->command.c_str(), static_cast<unsigned>(pid));
        }
    }
}

// A fatal error must not end process 1 (the kernel would panic): it goes on
// reaping children and still obeys the signals that bring the system down.
void keep_process_one_alive() {
    if (!hook_state || getpid() != 1)
        return;
    init_state& state = *hook_state;
    init_message(TO_BOTH, "init failed; waiting for halt, poweroff or reboot");
    for (;;) {
        const int signal_number = sigwaitinfo(&state.signals, nullptr);
        for (const shutdown_kind& kind : SHUTDOWN_KINDS) {
            if (kind.signal_number == signal_number)
                bring_system_down(state, kind);
        }
        reap_children(state);
    }
}

void open_console() {
    const char* console = std::getenv("CONSOLE");
    if (!console)
        console = std::getenv("console");
    if (!console) {
        ensure_standard_fds_open();
        return;
    }
    const int fd = open(console, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    // Opened without waiting for a carrier, but the programs on it read
    // and write it as an ordinary, blocking terminal.
    clear_nonblocking(fd);
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fd != standard)
            dup2(fd, standard);
    }
    if (fd > STDERR_FILENO)
        close(fd);
}

void choose_terminal_type() {
    const char* term = std::getenv("TERM");
    int free_terminal = 0;
    const bool virtual_terminal = ioctl(STDIN_FILENO, VT_OPENQRY, &free_terminal) == 0;
    if (!virtual_terminal) {
        if (!term || std::strcmp(term, "linux") == 0)
            setenv_or_die("TERM", "vt102");
    } else if (!term) {
        setenv_or_die("TERM", "linux");
    }
}

bool is_single_user_level(const char* level) {
    return std::strcmp(level, "single") == 0 || std::strcmp(level, "-s") == 0 ||
           std::strcmp(level, "1") == 0;
}

// Process listings show "init" whatever the kernel started.
void rename_to_init(char** argv) {
    const std::size_t room = std::strlen(argv[0]);
    std::memset(argv[0], 0, room);
    std::memcpy(argv[0], "init", std::min<std::size_t>(room, 4));
    for (char** arg = argv + 1; *arg; ++arg)
        std::memset(*arg, 0, std::strlen(*arg));
}

void start_up(init_state& state, char** argv) {
    // Ctrl-Alt-Del now sends SIGINT to process 1 instead of rebooting.
    reboot(LINUX_REBOOT_CMD_CAD_OFF);
    hook_state = &state;
    fatal_exit_hook = keep_process_one_alive;
    open_console();
    choose_terminal_type();
    set_console_modes();
    chdir_or_die("/");
    setsid();

    setenv_or_die("HOME", "/");
    setenv_or_die("PATH", "/sbin:/usr/sbin:/bin:/usr/bin");
    setenv_or_die("SHELL", SHELL_PATH);
    setenv_or_die("USER", "root");
    const char* level = argv[1];
    if (level)
        setenv_or_die("RUNLEVEL", level);
    if (level && is_single_user_level(level))
        add_inittab_entry(state, ACTION_RESPAWN, LOGIN_SHELL_NAME, "");
    else
        parse_inittab(state);
    rename_to_init(argv);

    struct sigaction stop {};
    stop.sa_handler = note_stop_request;
    stop.sa_flags = SA_RESTART;
    sigfillset(&stop.sa_mask);
    sigdelset(&stop.sa_mask, SIGCONT);
    install_sigaction(SIGTSTP, stop);
}

int run_init(char** argv, bool as_linuxrc) {
    init_state state;
    for (int signal_number : {SIGINT, SIGQUIT, SIGPWR, SIGUSR1, SIGTERM, SIGUSR2, SIGHUP, SIGCHLD})
        sigaddset(&state.signals, signal_number);
    sigprocmask(SIG_BLOCK, &state.signals, nullptr);

    if (argv[1] && std::strcmp(argv[1], "-q") == 0)
        return kill(1, SIGHUP);
    if (getpid() != 1 && !as_linuxrc)
        fatal_error_text("must be run as PID 1");
    state.name = current_applet_name;
    current_applet_name = state.name.c_str();
    start_up(state, argv);

    run_inittab_actions(state, ACTION_SYSINIT);
    check_delayed_signals(state, false);
    run_inittab_actions(state, ACTION_WAIT);
    check_delayed_signals(state, false);
    run_inittab_actions(state, ACTION_ONCE);
    for (;;) {
        run_inittab_actions(state, SUPERVISED);
        check_delayed_signals(state, true);
        reap_children(state);
        // A respawning command that fails at once restarts once a second.
        sleep(SUPERVISION_PAUSE_SECONDS);
    }
}

} // namespace

int init_entry(int, char** argv) {
    return run_init(argv, false);
}

int linuxrc_entry(int, char** argv) {
    return run_init(argv, true);
}
