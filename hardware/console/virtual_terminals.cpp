// The virtual terminal tools: chvt, deallocvt and fgconsole switch, free and
// name terminals, openvt runs a program on a new one, and setconsole and
// setlogcons direct console output and kernel messages.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/vt.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/spawn.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("chvt", chvt_entry, usr_bin, drop,
                "N\n"
                "\n"
                "Change the foreground virtual terminal to /dev/ttyN");

KORVANE_COMMAND("deallocvt", deallocvt_entry, usr_bin, drop,
                "[N]\n"
                "\n"
                "Deallocate virtual terminal(s)");

KORVANE_COMMAND("fgconsole", fgconsole_entry, usr_bin, drop,
                "\n"
                "\n"
                "Get active console");

KORVANE_COMMAND("openvt", openvt_entry, usr_bin, drop,
                "[-c N] [-sw] [PROG ARGS]\n"
                "\n"
                "Start PROG on a new virtual terminal\n"
                "\t-c N\tUse specified VT\n"
                "\t-s\tSwitch to the VT\n"
                "\t-w\tWait for PROG to exit");

KORVANE_COMMAND("setconsole", setconsole_entry, sbin, drop,
                "[-r] [DEVICE]\n"
                "\n"
                "Make writes to /dev/console appear on DEVICE (default: /dev/tty)\n"
                "\t-r\tReset output to /dev/console");

KORVANE_COMMAND("setlogcons", setlogcons_entry, usr_sbin, drop,
                "[N]\n"
                "\n"
                "Pin kernel output to VT console N (default 0: the current one)");

namespace {

constexpr std::uint32_t LAST_VIRTUAL_TERMINAL = 63;
// The TIOCLINUX subcode that sends kernel messages to a console.
constexpr char TIOCLINUX_SET_KERNEL_MESSAGES = 11;

void* ioctl_number(unsigned long value) {
    return reinterpret_cast<void*>(value);
}

std::uint32_t terminal_number(const char* text, std::uint32_t first) {
    return text_to_u32_or_die(text, first, LAST_VIRTUAL_TERMINAL);
}

// A standard descriptor on a virtual terminal, else the console itself
// opened for the query; -1 when none answers.
int find_terminal_for_query() {
    vt_stat state;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (ioctl(fd, VT_GETSTATE, &state) == 0)
            return fd;
    }
    const int fd = open("/dev/console", O_RDONLY | O_NONBLOCK);
    if (fd >= 0 && ioctl(fd, VT_GETSTATE, &state) == 0)
        return fd;
    return -1;
}

int first_free_terminal() {
    const int fd = find_terminal_for_query();
    if (fd < 0)
        fatal_error_text("can't find open VT");
    int number = -1;
    errno = 0;
    if (ioctl(fd, VT_OPENQRY, &number) != 0 || number <= 0)
        fatal_errno_text("can't find open VT");
    return number;
}

// Switches back and frees the terminal. The program's end has hung up its
// terminal, and the driver frees only one that nobody holds open: the
// standard descriptors leave it, and the console opened for the switch, which
// may be the terminal itself as the foreground one, is closed before the
// console is opened again to free it.
void return_from_terminal(int number, int previous) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        close(fd);
    ensure_standard_fds_open();
    int console = open_console_or_die();
    activate_vt_and_wait(console, previous);
    if (console > STDERR_FILENO)
        close(console);
    console = open_console_or_die();
    // The driver lets go of a hung-up terminal a little after its last
    // close, and until then calls it busy.
    constexpr int RELEASE_TRIES = 200;
    constexpr useconds_t RELEASE_PAUSE_US = 10'000;
    for (int tries = 1;
         ioctl(console, VT_DISALLOCATE, ioctl_number(static_cast<unsigned>(number))) != 0;
         ++tries) {
        if (errno != EBUSY || tries == RELEASE_TRIES)
            fatal_errno_text("VT_DISALLOCATE");
        usleep(RELEASE_PAUSE_US);
    }
}

} // namespace

int chvt_entry(int, char** argv) {
    parse_options(argv, "^\0=1");
    const auto number = static_cast<int>(terminal_number(argv[optind], 1));
    activate_vt_and_wait(open_console_or_die(), number);
    return EXIT_SUCCESS;
}

int deallocvt_entry(int, char** argv) {
    parse_options(argv, "^\0?1");
    const std::uint32_t number = argv[optind] ? terminal_number(argv[optind], 1) : 0;
    const int console = open_console_or_die();
    ioctl_or_die_named(console, VT_DISALLOCATE, ioctl_number(number), "VT_DISALLOCATE");
    return EXIT_SUCCESS;
}

int fgconsole_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    vt_stat state;
    ioctl_or_die_named(open_console_or_die(), VT_GETSTATE, &state, "VT_GETSTATE");
    std::printf("%d\n", state.v_active);
    return EXIT_SUCCESS;
}

int setconsole_entry(int, char** argv) {
    constexpr const char* OPTIONS = "^r\0?1";
    enum : std::uint32_t { OPT_RESET = option_bit(OPTIONS, 'r') };
    const std::uint32_t bits = parse_options(argv, OPTIONS);
    const char* device = argv[optind];
    if (!device)
        device = bits & OPT_RESET ? "/dev/console" : "/dev/tty";
    const unique_fd fd = open_path_or_die(device, O_WRONLY);
    ioctl_or_die_named(fd.get(), TIOCCONS, nullptr, "TIOCCONS");
    return EXIT_SUCCESS;
}

int setlogcons_entry(int, char** argv) {
    parse_options(argv, "^\0?1");
    const std::uint32_t number = argv[optind] ? terminal_number(argv[optind], 0) : 0;
    char device[sizeof "/dev/tty" + 3];
    std::snprintf(device, sizeof device, "/dev/tty%u", number);
    const unique_fd fd = open_path_or_die(device, O_RDONLY);
    char request[2] = {TIOCLINUX_SET_KERNEL_MESSAGES, static_cast<char>(number)};
    ioctl_or_die_named(fd.get(), TIOCLINUX, request, "TIOCLINUX");
    return EXIT_SUCCESS;
}

int openvt_entry(int, char** argv) {
    constexpr const char* OPTIONS = "+c:wslfv";
    enum : std::uint32_t {
        OPT_TERMINAL = option_bit(OPTIONS, 'c'),
        OPT_WAIT = option_bit(OPTIONS, 'w'),
        OPT_SWITCH = option_bit(OPTIONS, 's'),
    };
    const char* wanted = nullptr;
    const std::uint32_t bits = parse_options(argv, OPTIONS, &wanted);
    const int number =
        bits & OPT_TERMINAL ? static_cast<int>(terminal_number(wanted, 1)) : first_free_terminal();
    char device[sizeof "/dev/tty" + 3];
    std::snprintf(device, sizeof device, "/dev/tty%d", number);

    become_daemon(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS | DAEMON_DEVNULL_STDIO);
    close(STDIN_FILENO);
    open_path_or_die(device, O_RDWR).release();
    vt_stat state;
    ioctl_or_die_named(STDIN_FILENO, VT_GETSTATE, &state, "VT_GETSTATE");
    if (bits & OPT_SWITCH)
        activate_vt_and_wait(STDIN_FILENO, number);

    std::string shell;
    char* shell_argv[2] = {};
    char** command = argv + optind;
    if (!*command) {
        shell = user_login_shell();
        shell_argv[0] = shell.data();
        command = shell_argv;
    }
    dup2_or_die(STDIN_FILENO, STDOUT_FILENO);
    dup2_or_die(STDIN_FILENO, STDERR_FILENO);
    const pid_t child = vfork();
    if (child < 0)
        fatal_errno_text("vfork");
    if (child == 0) {
        setsid();
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        exec_argv_or_die(command);
    }
    if (!(bits & OPT_WAIT))
        return EXIT_SUCCESS;
    int status;
    waitpid_retry(child, &status, 0);
    if (bits & OPT_SWITCH)
        return_from_terminal(number, state.v_active);
    return EXIT_SUCCESS;
}
