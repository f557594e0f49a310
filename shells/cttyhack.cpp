// cttyhack: run a program with the terminal that the console really is as
// its standard input, output and error and its controlling terminal.

#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("cttyhack", cttyhack_entry, bin, drop,
                "[PROG ARGS]\n"
                "\n"
                "Give PROG a controlling tty if possible.\n"
                "Example for /etc/inittab:\n"
                "\t::respawn:/bin/cttyhack /bin/sh\n"
                "Without PROG, print the console's terminal name");

namespace {

constexpr const char* CONSOLE_LIST = "/sys/class/tty/console/active";

// The device of the active console: the last name of the console list, the
// active virtual terminal, or the serial line of standard input.
std::string console_device() {
    if (auto list = read_file_alloc(CONSOLE_LIST); list && !list->empty()) {
        while (!list->empty() && (list->back() == '\n' || list->back() == ' '))
            list->pop_back();
        const std::size_t blank = list->find_last_of(' ');
        const std::string last = blank == std::string::npos ? *list : list->substr(blank + 1);
        if (!last.empty())
            return "/dev/" + last;
    }
    vt_stat state{};
    if (ioctl(STDIN_FILENO, VT_GETSTATE, &state) == 0)
        return "/dev/tty" + std::to_string(state.v_active);
    serial_struct serial{};
    if (ioctl(STDIN_FILENO, TIOCGSERIAL, &serial) == 0)
        return "/dev/ttyS" + std::to_string(serial.line);
    return {};
}

} // namespace

int cttyhack_entry(int argc, char** argv) {
    std::string name = "/dev/tty";
    int fd = open(name.c_str(), O_RDWR);
    const bool has_terminal = fd >= 0;
    if (!has_terminal)
        name = console_device();
    if (argc < 2) {
        if (fd > STDERR_FILENO)
            close(fd);
        if (name.empty())
            return EXIT_FAILURE;
        std::printf("%s\n", name.c_str());
        return EXIT_SUCCESS;
    }
    if (!has_terminal && !name.empty()) {
        fd = open(name.c_str(), O_RDWR);
        if (fd < 0)
            report_errno("can't open '%s'", name.c_str());
    }
    if (fd >= 0) {
        for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
            if (fd != target)
                dup2(fd, target);
        for (int extra = STDERR_FILENO + 1; extra <= fd; ++extra)
            close(extra);
        ioctl(STDIN_FILENO, TIOCSCTTY, 1);
    }
    exec_argv_or_die(argv + 1);
}
