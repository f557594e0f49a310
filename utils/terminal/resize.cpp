// resize: learn the terminal's size from where the cursor can go, and tell
// the kernel.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/options.h"

KORVANE_COMMAND("resize", resize_entry, usr_bin, drop,
                "\n"
                "\n"
                "Resize the screen");

namespace {

termios saved_settings;

// Only a restore and an exit: both are safe in a handler.
void restore_and_exit(int) {
    tcsetattr(STDERR_FILENO, TCSANOW, &saved_settings);
    _exit(EXIT_FAILURE);
}

} // namespace

int resize_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    tcgetattr(STDERR_FILENO, &saved_settings);
    termios settings = saved_settings;
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    struct sigaction action {};
    action.sa_handler = restore_and_exit;
    for (const int number : {SIGINT, SIGQUIT, SIGALRM, SIGTERM})
        sigaction(number, &action, nullptr);
    tcsetattr(STDERR_FILENO, TCSANOW, &settings);

    // Save the cursor, reset the scroll region, go far to the bottom right
    // and ask where the cursor is.
    constexpr char ASK[] = "\0337\033[r\033[999;999H\033[6n";
    write_all(STDERR_FILENO, ASK, sizeof ASK - 1);
    constexpr unsigned ANSWER_SECONDS = 3;
    alarm(ANSWER_SECONDS);
    winsize size{};
    const bool answered = std::scanf("\033[%hu;%huR", &size.ws_row, &size.ws_col) == 2;
    alarm(0);
    constexpr char RESTORE_CURSOR[] = "\0338";
    write_all(STDERR_FILENO, RESTORE_CURSOR, sizeof RESTORE_CURSOR - 1);
    // An answer that is no cursor position gives no size to set.
    if (!answered) {
        tcsetattr(STDERR_FILENO, TCSANOW, &saved_settings);
        return EXIT_FAILURE;
    }
    const int status = ioctl(STDERR_FILENO, TIOCSWINSZ, &size);
    tcsetattr(STDERR_FILENO, TCSANOW, &saved_settings);
    std::printf("COLUMNS=%d;LINES=%d;export COLUMNS LINES;\n", size.ws_col, size.ws_row);
    return status & 0xff;
}
