// A time server (RFC 868) for one client, for the tests of rdate: listens on
// 127.0.0.1 port 37, then goes to the background, so that a client started
// after it finds it listening. With a command after the mode, the foreground
// part becomes that command, run as user and group 65534 (the port needs
// root, the client is to have none of its rights).
//
//     time_server MODE [COMMAND ARG...]
//     MODE: now (the present time), HEX (these four bytes), short (two bytes
//     only), silent (nothing, the connection held open)

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(37);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("time_server");
        return 1;
    }
    if (fork() != 0) {
        if (argc == 2)
            return 0;
        close(listener);
        constexpr unsigned NOBODY = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            std::perror("time_server");
            return 1;
        }
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        return 127;
    }
    const int client = accept(listener, nullptr, nullptr);
    const std::string_view mode = argv[1];
    std::uint32_t value = 0;
    if (mode == "now")
        value = static_cast<std::uint32_t>(std::time(nullptr)) + 2208988800u;
    else
        value = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
    const std::uint32_t wire = htonl(value);
    if (mode == "silent")
        pause();
    (void)!write(client, &wire, mode == "short" ? 2 : sizeof wire);
    close(client);
    return 0;
}
