// A small NBD server for nbd-client's tests in the guest: it exports one
// file to one client over the loopback and serves reads, writes and the
// disconnect, then ends.
//
//     nbd_server PORT FILE [oldstyle|readonly]
//
// It returns once it listens (the serving goes on in a child), so that a
// script may connect at once. Every request is logged to standard error as
// "read OFFSET LENGTH", "write OFFSET LENGTH" or "disconnect", and the
// export name that a newstyle client asked for as "export NAME".

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t REQUEST_MAGIC = 0x25609513;
constexpr std::uint32_t REPLY_MAGIC = 0x67446698;
constexpr std::uint16_t FLAG_HAS_FLAGS = 1 << 0;
constexpr std::uint16_t FLAG_READ_ONLY = 1 << 1;
constexpr std::uint16_t SERVER_FIXED_NEWSTYLE = 1 << 0;
constexpr std::uint32_t OPTION_EXPORT_NAME = 1;
constexpr std::uint16_t COMMAND_READ = 0;
constexpr std::uint16_t COMMAND_WRITE = 1;
constexpr std::uint16_t COMMAND_DISCONNECT = 2;
constexpr std::uint32_t ERROR_PERMISSION = 1;
constexpr std::uint32_t ERROR_INVALID = 22;
constexpr std::size_t LARGEST_REQUEST = 32 << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "nbd_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

std::uint64_t get_be(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | in[i];
    return value;
}

// False when the client has gone.
bool read_exactly(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length) {
        const ssize_t got = read(fd, at, length);
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_exactly(int fd, const void* data, std::size_t length) {
    const auto* at = static_cast<const char*>(data);
    while (length) {
        const ssize_t put = write(fd, at, length);
        if (put <= 0)
            fail("write");
        at += put;
        length -= static_cast<std::size_t>(put);
    }
}

void send_old_style_greeting(int client, std::uint64_t size) {
    std::string greeting = "NBDMAGIC";
    put_be(greeting, 0x00420281861253, 8);
    put_be(greeting, size, 8);
    put_be(greeting, FLAG_HAS_FLAGS, 4);
    greeting.append(124, '\0');
    write_exactly(client, greeting.data(), greeting.size());
}

// The fixed-newstyle greeting and the export-name option; false when the
// client asked for anything else.
bool negotiate_newstyle(int client, std::uint64_t size, std::uint16_t flags) {
    std::string greeting = "NBDMAGICIHAVEOPT";
    put_be(greeting, SERVER_FIXED_NEWSTYLE, 2);
    write_exactly(client, greeting.data(), greeting.size());
    unsigned char head[4 + 8 + 4 + 4];
    if (!read_exactly(client, head, sizeof head) || std::memcmp(head + 4, "IHAVEOPT", 8) != 0 ||
        get_be(head + 12, 4) != OPTION_EXPORT_NAME)
        return false;
    const std::uint64_t name_length = get_be(head + 16, 4);
    if (name_length > 4096)
        return false;
    std::string name(name_length, '\0');
    if (!read_exactly(client, name.data(), name.size()))
        return false;
    std::fprintf(stderr, "export %s\n", name.c_str());
    std::string reply;
    put_be(reply, size, 8);
    put_be(reply, flags, 2);
    reply.append(124, '\0');
    write_exactly(client, reply.data(), reply.size());
    return true;
}

void send_reply(int client, std::uint32_t error, const unsigned char* handle,
                const std::vector<char>* data) {
    std::string reply;
    put_be(reply, REPLY_MAGIC, 4);
    put_be(reply, error, 4);
    reply.append(reinterpret_cast<const char*>(handle), 8);
    if (data && !error)
        reply.append(data->data(), data->size());
    write_exactly(client, reply.data(), reply.size());
}

// Serves requests until the client disconnects; the exit status says how.
int serve(int client, int file, std::uint64_t size, bool read_only) {
    std::vector<char> data;
    for (;;) {
        unsigned char request[28];
        if (!read_exactly(client, request, sizeof request)) {
            std::fprintf(stderr, "client gone\n");
            return 2;
        }
        if (get_be(request, 4) != REQUEST_MAGIC) {
            std::fprintf(stderr, "bad request magic\n");
            return 3;
        }
        const std::uint16_t command = static_cast<std::uint16_t>(get_be(request + 6, 2));
        const unsigned char* handle = request + 8;
        const std::uint64_t offset = get_be(request + 16, 8);
        const std::uint64_t length = get_be(request + 24, 4);
        if (command == COMMAND_DISCONNECT) {
            std::fprintf(stderr, "disconnect\n");
            return 0;
        }
        const bool in_range =
            length <= LARGEST_REQUEST && offset <= size && length <= size - offset;
        if (command == COMMAND_READ) {
            std::fprintf(stderr, "read %llu %llu\n", static_cast<unsigned long long>(offset),
                         static_cast<unsigned long long>(length));
            data.resize(in_range ? length : 0);
            const bool ok =
                in_range && pread(file, data.data(), length, static_cast<off_t>(offset)) ==
                                static_cast<ssize_t>(length);
            send_reply(client, ok ? 0 : ERROR_INVALID, handle, &data);
        } else if (command == COMMAND_WRITE) {
            std::fprintf(stderr, "write %llu %llu\n", static_cast<unsigned long long>(offset),
                         static_cast<unsigned long long>(length));
            if (length > LARGEST_REQUEST)
                return 3;
            data.resize(length);
            if (!read_exactly(client, data.data(), length))
                return 2;
            std::uint32_t error = read_only ? ERROR_PERMISSION : in_range ? 0 : ERROR_INVALID;
            if (!error && pwrite(file, data.data(), length, static_cast<off_t>(offset)) !=
                              static_cast<ssize_t>(length))
                error = ERROR_INVALID;
            send_reply(client, error, handle, nullptr);
        } else {
            send_reply(client, ERROR_INVALID, handle, nullptr);
        }
    }
}

int listen_on(const char* port_text) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        fail("listen");
    return listener;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: nbd_server PORT FILE [oldstyle|readonly]\n");
        return 1;
    }
    const std::string mode = argc > 3 ? argv[3] : "";
    const bool read_only = mode == "readonly";
    const int file = open(argv[2], read_only ? O_RDONLY : O_RDWR);
    struct stat info;
    if (file < 0 || fstat(file, &info) != 0)
        fail(argv[2]);
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    const int listener = listen_on(argv[1]);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child > 0)
        return 0;
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0)
        fail("accept");
    close(listener);
    if (mode == "oldstyle")
        send_old_style_greeting(client, size);
    else if (!negotiate_newstyle(client, size, FLAG_HAS_FLAGS | (read_only ? FLAG_READ_ONLY : 0))) {
        std::fprintf(stderr, "bad negotiation\n");
        return 3;
    }
    const int status = serve(client, file, size, read_only);
    close(client);
    return status;
}
