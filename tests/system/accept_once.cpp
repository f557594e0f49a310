// Serves one TCP connection on the loopback with a program, the way a
// super-server would: for the tests of network daemons that speak on their
// standard input and output.
//
//     accept_once [-u] PORT PROGRAM ARG...
//
// Once listening it creates the file "/tmp/accept_once.ready", then accepts
// one connection, makes it the program's descriptors 0 and 1 and becomes the
// program. With -u it binds a UDP port instead and, once the first datagram
// waits there, hands the socket itself over, as a super-server does for a
// datagram service.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const bool datagram = argc > 1 && std::strcmp(argv[1], "-u") == 0;
    if (datagram)
        ++argv, --argc;
    if (argc < 3) {
        std::fputs("usage: accept_once [-u] PORT PROGRAM ARG...\n", stderr);
        return 2;
    }
    const int listener = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!datagram && listen(listener, 1) != 0)) {
        std::perror("accept_once: listen");
        return 2;
    }
    close(open("/tmp/accept_once.ready", O_WRONLY | O_CREAT, 0644));
    if (datagram) {
        pollfd waiting = {listener, POLLIN, 0};
        poll(&waiting, 1, -1);
        dup2(listener, 0);
        close(listener);
        execvp(argv[2], argv + 2);
        std::perror("accept_once: exec");
        return 127;
    }
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) {
        std::perror("accept_once: accept");
        return 2;
    }
    close(listener);
    dup2(connection, 0);
    dup2(connection, 1);
    close(connection);
    execvp(argv[2], argv + 2);
    std::perror("accept_once: exec");
    return 127;
}
