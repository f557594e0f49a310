// Serves one TCP connection on the loopback with a program, the way a
// super-server would: for the tests of network daemons that speak on their
// standard input and output.
//
//     accept_once [-u] PORT PROGRAM ARG...
//     accept_once -f FILE [-u] PROGRAM ARG...
//     accept_once -s FILE PORT
//     accept_once -d FILE PORT
//     accept_once -D FILE PORT
//     accept_once -q FILE PORT
//
// Once listening it creates the file "/tmp/accept_once.ready", then accepts
// one connection, makes it the program's descriptors 0 and 1 and becomes the
// program. With -u it binds a UDP port instead and, once the first datagram
// waits there, hands the socket itself over, as a super-server does for a
// datagram service.
//
// With -f it plays the client itself, on a loopback connection of its own:
// a child sends FILE (with -u as one datagram) and then reads and drops the
// answers until the program hangs up, or for a few seconds. This feeds a
// daemon's protocol reader from a file, for the fuzzer. With -s it plays a
// server the same way: the one client that connects to PORT is sent FILE,
// and then its side of the connection is shut, as a server that is done.
// With -d it answers each datagram that comes to the UDP PORT with the next
// one of FILE (each a 16-bit big-endian length and that many bytes), and
// with an error packet of the trivial file transfer protocol once they are
// spent, so that a client is never left waiting. -D does the same, but each
// answer begins with the first two bytes of the datagram it answers, the id
// that a DNS client matches. With -q it is the client of the UDP PORT: it
// sends the datagrams of FILE, one after another, each after the answer to
// the one before or a short wait.

#include <algorithm>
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

namespace {

constexpr int CLIENT_PATIENCE_MS = 3000;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int bound_socket(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("accept_once: bind");
        std::exit(2);
    }
    return fd;
}

sockaddr_in name_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

[[noreturn]] void drain_answers(int fd) {
    char buffer[65536];
    pollfd waiting = {fd, POLLIN, 0};
    while (poll(&waiting, 1, CLIENT_PATIENCE_MS) > 0 && read(fd, buffer, sizeof buffer) > 0) {
    }
    std::_Exit(0);
}

char content[1 << 20];

ssize_t read_content(const char* path) {
    const int input = open(path, O_RDONLY);
    const ssize_t length = input < 0 ? -1 : read(input, content, sizeof content);
    if (length < 0) {
        std::perror("accept_once: read");
        std::exit(2);
    }
    close(input);
    return length;
}

void write_content(int fd, ssize_t length) {
    for (ssize_t done = 0; done < length;) {
        const ssize_t wrote = write(fd, content + done, static_cast<std::size_t>(length - done));
        if (wrote <= 0)
            break;
        done += wrote;
    }
    shutdown(fd, SHUT_WR);
}

// Plays the client from a file; returns the server's end of the connection.
int feed_from_file(const char* path, bool datagram) {
    const ssize_t length = read_content(path);
    int client = -1;
    int server = -1;
    const int type = datagram ? SOCK_DGRAM : SOCK_STREAM;
    if (datagram) {
        server = bound_socket(type);
        client = bound_socket(type);
        sockaddr_in target = name_of(server);
        connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
        send(client, content, static_cast<std::size_t>(length), 0);
    } else {
        const int listener = bound_socket(type);
        listen(listener, 1);
        sockaddr_in target = name_of(listener);
        client = socket(AF_INET, type, 0);
        connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    if (fork() == 0) {
        close(server);
        if (!datagram) {
            for (ssize_t done = 0; done < length;) {
                const ssize_t wrote =
                    write(client, content + done, static_cast<std::size_t>(length - done));
                if (wrote <= 0)
                    break;
                done += wrote;
            }
            shutdown(client, SHUT_WR);
        }
        drain_answers(client);
    }
    close(client);
    return server;
}

// Serves a file to the one client of the port.
int serve_file(const char* path, const char* port) {
    const ssize_t length = read_content(path);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(static_cast<std::uint16_t>(std::atoi(port)));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("accept_once: listen");
        return 2;
    }
    close(open("/tmp/accept_once.ready", O_WRONLY | O_CREAT, 0644));
    const int connection = accept(listener, nullptr, nullptr);
    close(listener);
    write_content(connection, length);
    drain_answers(connection);
}

constexpr int ANSWER_PATIENCE_MS = 300;
constexpr std::size_t ID_SIZE = 2;

// The next datagram of the content at `at`: its bytes and size; false once
// they are spent.
bool next_datagram(ssize_t length, ssize_t& at, const char*& packet, std::size_t& size) {
    if (at + 2 > length)
        return false;
    const std::size_t wanted =
        static_cast<unsigned char>(content[at]) << 8 | static_cast<unsigned char>(content[at + 1]);
    size = std::min(wanted, static_cast<std::size_t>(length - at - 2));
    packet = content + at + 2;
    at += 2 + static_cast<ssize_t>(size);
    return true;
}

// Sends the length-prefixed datagrams of a file to the port.
int send_datagrams(const char* path, const char* port) {
    const ssize_t length = read_content(path);
    const int fd = bound_socket(SOCK_DGRAM);
    sockaddr_in target = loopback(static_cast<std::uint16_t>(std::atoi(port)));
    connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ssize_t at = 0;
    const char* packet = nullptr;
    std::size_t size = 0;
    while (next_datagram(length, at, packet, size)) {
        send(fd, packet, size, 0);
        char buffer[65536];
        pollfd waiting = {fd, POLLIN, 0};
        if (poll(&waiting, 1, ANSWER_PATIENCE_MS) > 0)
            recv(fd, buffer, sizeof buffer, 0);
    }
    return 0;
}

// Answers datagrams from a file of length-prefixed datagrams.
int answer_datagrams(const char* path, const char* port, bool copy_id) {
    const ssize_t length = read_content(path);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(static_cast<std::uint16_t>(std::atoi(port)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("accept_once: bind");
        return 2;
    }
    close(open("/tmp/accept_once.ready", O_WRONLY | O_CREAT, 0644));
    static const char spent[] = "\0\5\0\0spent";
    ssize_t at = 0;
    bool done = false;
    while (!done) {
        pollfd waiting = {fd, POLLIN, 0};
        if (poll(&waiting, 1, CLIENT_PATIENCE_MS) <= 0)
            return 0;
        char buffer[65536];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
        if (received < 0)
            return 0;
        const char* packet = spent;
        std::size_t size = sizeof spent;
        done = !next_datagram(length, at, packet, size);
        char answer[65536];
        std::memcpy(answer, packet, size);
        if (copy_id && size >= ID_SIZE && received >= static_cast<ssize_t>(ID_SIZE))
            std::memcpy(answer, buffer, ID_SIZE);
        sendto(fd, answer, size, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "-d") == 0)
        return answer_datagrams(argv[2], argv[3], false);
    if (argc == 4 && std::strcmp(argv[1], "-D") == 0)
        return answer_datagrams(argv[2], argv[3], true);
    if (argc == 4 && std::strcmp(argv[1], "-q") == 0)
        return send_datagrams(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "-s") == 0)
        return serve_file(argv[2], argv[3]);
    if (argc > 3 && std::strcmp(argv[1], "-f") == 0) {
        const char* path = argv[2];
        argv += 2;
        argc -= 2;
        const bool datagram = std::strcmp(argv[1], "-u") == 0;
        if (datagram)
            ++argv;
        const int server = feed_from_file(path, datagram);
        dup2(server, 0);
        if (!datagram)
            dup2(server, 1);
        close(server);
        execvp(argv[1], argv + 1);
        std::perror("accept_once: exec");
        return 127;
    }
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
