// Runs a command on a new pseudo-terminal of the devpts mounted on /dev/pts
// and relays it to the caller's terminal on standard input and output, which
// is put into raw mode meanwhile: a test types at the command as at a line
// of the machine inside the sandbox.
//
//     pty_relay COMMAND ARG...
//
// When an argument holds "{tty}", that stands for the new terminal's path and
// the command opens it itself (as getty does); otherwise the command starts
// as the session leader of the terminal, which is its standard input, output
// and error. Exits with the command's status (128 + the signal that killed
// it) once it has ended and its output is relayed.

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
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pty_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

bool copy_some(int from, int to) {
    char buffer[4096];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    for (ssize_t done = 0; done < got;) {
        const ssize_t put = write(to, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno != EINTR)
            return false;
        done += put > 0 ? put : 0;
    }
    return true;
}

[[noreturn]] void run_command(char** argv, const char* tty, bool opens_itself) {
    std::vector<std::string> words;
    for (char** arg = argv; *arg; ++arg) {
        std::string word = *arg;
        const std::size_t at = word.find("{tty}");
        if (at != std::string::npos)
            word.replace(at, 5, tty);
        words.push_back(word);
    }
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    if (!opens_itself) {
        if (setsid() < 0)
            fail("setsid");
        const int fd = open(tty, O_RDWR);
        if (fd < 0)
            fail(tty);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    execvp(args[0], args.data());
    fail(args[0]);
}

} // namespace

int main(int, char** argv) {
    if (!argv[1]) {
        std::fputs("usage: pty_relay COMMAND ARG...\n", stderr);
        return 2;
    }
    const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        fail("/dev/pts/ptmx");
    const std::string tty = ptsname(master);
    // Held open, so the master reads as open before the command opens it.
    const int held = open(tty.c_str(), O_RDWR | O_NOCTTY);
    if (held < 0)
        fail(tty.c_str());
    winsize size{};
    if (ioctl(0, TIOCGWINSZ, &size) == 0)
        ioctl(master, TIOCSWINSZ, &size);
    bool opens_itself = false;
    for (char** arg = argv + 1; *arg; ++arg)
        opens_itself |= std::strstr(*arg, "{tty}") != nullptr;

    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        close(master);
        close(held);
        run_command(argv + 1, tty.c_str(), opens_itself);
    }
    termios saved{};
    const bool raw = tcgetattr(0, &saved) == 0;
    if (raw) {
        termios modes = saved;
        cfmakeraw(&modes);
        tcsetattr(0, TCSANOW, &modes);
    }
    int status = 0;
    bool input_open = true;
    for (;;) {
        pollfd ready[2] = {{master, POLLIN, 0},
                           {0, static_cast<short>(input_open ? POLLIN : 0), 0}};
        poll(ready, 2, 50);
        if (ready[0].revents & POLLIN)
            copy_some(master, 1);
        if (input_open && (ready[1].revents & (POLLIN | POLLHUP)))
            input_open = copy_some(0, master);
        if (waitpid(child, &status, WNOHANG) == child)
            break;
    }
    pollfd rest{master, POLLIN, 0};
    while (poll(&rest, 1, 0) > 0 && (rest.revents & POLLIN) && copy_some(master, 1)) {
    }
    if (raw)
        tcsetattr(0, TCSANOW, &saved);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
