// Drives a pager on a pseudo-terminal of 24 rows and 200 columns, as a user
// would: waits for FIRST on its first screen, types "G", waits for LAST,
// types "q" and waits for the pager to end. Exits 0 when all of that
// happened within a minute, else 1.
//
//     pager_drive FIRST LAST PROGRAM [ARGUMENT...]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned short ROWS = 24;
constexpr unsigned short COLUMNS = 200;
constexpr int DEADLINE_MS = 60000;
constexpr std::size_t KEEP = 4096;

// Reads the pager's output until it holds text; false at its end or after
// the deadline. Only the tail of what was read is kept.
bool wait_for_text(int master, const char* text, std::string& seen) {
    char buffer[65536];
    for (;;) {
        if (seen.find(text) != std::string::npos) {
            seen.clear();
            return true;
        }
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, DEADLINE_MS) <= 0)
            return false;
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
        if (seen.size() > 2 * KEEP)
            seen.erase(0, seen.size() - KEEP);
    }
}

void drain(int master) {
    char buffer[65536];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, DEADLINE_MS) <= 0 || read(master, buffer, sizeof buffer) <= 0)
            return;
    }
}

[[noreturn]] void run_on_terminal(const char* slave_name, char** argv) {
    setsid();
    const int slave = open(slave_name, O_RDWR);
    if (slave < 0)
        _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd)
        dup2(slave, fd);
    if (slave > 2)
        close(slave);
    setenv("TERM", "xterm", 1);
    unsetenv("LESS");
    unsetenv("LESSOPEN");
    unsetenv("LESSCLOSE");
    execv(argv[0], argv);
    _exit(127);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: pager_drive FIRST LAST PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 1;
    const winsize size{ROWS, COLUMNS, 0, 0};
    ioctl(master, TIOCSWINSZ, &size);
    const std::string slave_name = ptsname(master);
    const pid_t child = fork();
    if (child == 0)
        run_on_terminal(slave_name.c_str(), argv + 3);
    std::string seen;
    bool ok = wait_for_text(master, argv[1], seen);
    ok = ok && write(master, "G", 1) == 1 && wait_for_text(master, argv[2], seen);
    ok = ok && write(master, "q", 1) == 1;
    if (ok)
        drain(master);
    else
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
