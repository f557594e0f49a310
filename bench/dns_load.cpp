// Sends a number of A queries for one name to a DNS server on the loopback,
// keeping a window of them outstanding, and prints how many were answered:
//   dns_load PORT COUNT NAME
// It first waits (up to ten seconds) until the server answers at all; when
// no answer comes for a while, the queries outstanding are counted lost.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int WINDOW = 32;
constexpr int LOST_AFTER_MS = 200;
constexpr int START_ATTEMPTS = 1000;
constexpr int START_WAIT_MS = 10;

std::string query_for(const char* name, std::uint16_t id) {
    std::string query = {
        static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label = name; *label;) {
        const char* dot = std::strchr(label, '.');
        const std::size_t length = dot ? static_cast<std::size_t>(dot - label) : std::strlen(label);
        query += static_cast<char>(length);
        query.append(label, length);
        label += length + (dot ? 1 : 0);
    }
    query += std::string("\0\0\1\0\1", 5);
    return query;
}

bool answered(int fd, int wait_ms) {
    pollfd waiting{fd, POLLIN, 0};
    char reply[512];
    return poll(&waiting, 1, wait_ms) > 0 && recv(fd, reply, sizeof reply, 0) > 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: dns_load PORT COUNT NAME\n", stderr);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        std::perror("dns_load");
        return 2;
    }
    const long count = std::atol(argv[2]);
    const std::string probe = query_for(argv[3], 0);
    int attempt = 0;
    for (; attempt < START_ATTEMPTS; ++attempt) {
        send(fd, probe.data(), probe.size(), 0);
        if (answered(fd, START_WAIT_MS))
            break;
    }
    if (attempt == START_ATTEMPTS) {
        std::fputs("dns_load: the server does not answer\n", stderr);
        return 1;
    }
    long sent = 0;
    long replies = 0;
    long lost = 0;
    int outstanding = 0;
    while (replies + lost < count) {
        while (outstanding < WINDOW && sent < count) {
            const std::string query = query_for(argv[3], static_cast<std::uint16_t>(sent + 1));
            send(fd, query.data(), query.size(), 0);
            ++sent;
            ++outstanding;
        }
        if (answered(fd, LOST_AFTER_MS)) {
            ++replies;
            --outstanding;
        } else {
            // Nothing came for a while: the queries waiting are lost.
            lost += outstanding;
            outstanding = 0;
        }
    }
    std::printf("answered %ld of %ld\n", replies, count);
    return 0;
}
