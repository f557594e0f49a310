// Runs a command on a new pseudo-terminal of the devpts mounted on /dev/pts, as the terminal's
// session leader with the terminal as its standard input; standard output and error stay as they
// were. What the command writes to the terminal is appended to FILE with -o (else read and
// dropped); -m MODE sets the terminal's permission bits first.
//
//     pty_driver [-m OCTAL] [-o FILE] COMMAND ARG...
//
// Exits with the command's status (128 + the signal that killed it).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "pty_driver: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

// Copies what the master has to the log; false once the master has no writer.
bool drain(int master, int log, int timeout) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, timeout) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    if (log >= 0 && write(log, buffer, static_cast<std::size_t>(got)) != got)
        fail("write");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char* log_path = nullptr;
    long mode = -1;
    int option;
    while ((option = getopt(argc, argv, "+m:o:")) != -1) {
        if (option == 'm')
            mode = std::strtol(optarg, nullptr, 8);
        else if (option == 'o')
            log_path = optarg;
        else
            return 125;
    }
    if (optind >= argc)
        return 125;
    const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        fail("/dev/pts/ptmx");
    const char* slave_name = ptsname(master);
    if (mode >= 0 && chmod(slave_name, static_cast<mode_t>(mode)) != 0)
        fail("chmod");
    const int log = log_path ? open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
    if (log_path && log < 0)
        fail(log_path);

    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        setsid();
        const int slave = open(slave_name, O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) != 0)
            fail(slave_name);
        close(slave);
        close(master);
        execvp(argv[optind], argv + optind);
        fail(argv[optind]);
    }
    int status;
    while (waitpid(child, &status, WNOHANG) == 0)
        drain(master, log, 50);
    while (drain(master, log, 0)) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0)
            break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
