// nbd-client: connect a network block device to an export of an NBD
// server and keep it served, or disconnect a device.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/spawn.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"

KORVANE_COMMAND("nbd-client", nbd_client_entry, usr_sbin, drop,
                "{ [-N EXPORT] [--persist] [--block-size N] [--timeout SEC] HOST [PORT] DEVICE"
                " | -d DEVICE }\n"
                "\n"
                "Connect DEVICE to an export of an NBD server (PORT 10809 by default) and\n"
                "serve it in the background, or disconnect DEVICE\n"
                "\n"
                "\t-N EXPORT, --name EXPORT\tExport to ask for (default: the empty name)\n"
                "\t--block-size N\tBlock size of the device (default 4096)\n"
                "\t--timeout SEC\tKernel time-out for requests of the device\n"
                "\t--persist\tConnect again when the connection ends\n"
                "\t-d\tDisconnect DEVICE");

namespace {

enum : std::uint8_t { LONG_BLOCK_SIZE = 128, LONG_TIMEOUT, LONG_PERSIST };
constexpr const char* OPTIONS = "dN:";
constexpr long_option LONG_OPTIONS[] = {
    {"block-size", required_argument, LONG_BLOCK_SIZE},
    {"timeout", required_argument, LONG_TIMEOUT},
    {"name", required_argument, 'N'},
    {"persist", no_argument, LONG_PERSIST},
};
enum : std::uint32_t {
    OPT_DISCONNECT = option_bit(OPTIONS, 'd'),
    OPT_TIMEOUT = option_bit(OPTIONS, LONG_OPTIONS, LONG_TIMEOUT),
    OPT_PERSIST = option_bit(OPTIONS, LONG_OPTIONS, LONG_PERSIST),
};

constexpr const char* DEFAULT_PORT = "10809";
constexpr unsigned long DEFAULT_BLOCK_SIZE = 4096;
constexpr std::uint8_t OLD_STYLE_MAGIC[8] = {0x00, 0x00, 0x42, 0x02, 0x81, 0x86, 0x12, 0x53};
constexpr std::uint32_t OPTION_EXPORT_NAME = 1;
constexpr std::uint16_t FLAG_READ_ONLY = 1 << 1;
constexpr std::size_t OLD_STYLE_REST = 136;
constexpr std::size_t NEWSTYLE_EXPORT_REPLY = 134;

struct nbd_settings {
    const char* host = nullptr;
    const char* port = DEFAULT_PORT;
    const char* device = nullptr;
    const char* name = "";
    unsigned long block_size = DEFAULT_BLOCK_SIZE;
    unsigned long timeout = 0;
    unsigned options = 0;
};

unsigned long number_or_die(const char* text) {
    char* end;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-')
        fatal_error("invalid number '%s'", text);
    return value;
}

// Reads exactly length bytes; a short read means the server broke off.
void read_exactly(int fd, void* buffer, std::size_t length) {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (length) {
        const ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fatal_error_text("login failed");
        at += got;
        length -= static_cast<std::size_t>(got);
    }
}

void write_exactly(int fd, const void* buffer, std::size_t length) {
    if (write_all(fd, buffer, length) != static_cast<ssize_t>(length))
        fatal_errno_text("write");
}

void set_size(int device, const nbd_settings& settings, std::uint64_t size) {
    ioctl(device, NBD_SET_BLKSIZE, settings.block_size);
    ioctl(device, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>(size / settings.block_size));
}

// The fixed-newstyle negotiation after the two magics: the export by name.
void negotiate_newstyle(int socket_fd, int device, const nbd_settings& settings) {
    std::uint8_t server_flags[2];
    read_exactly(socket_fd, server_flags, sizeof server_flags);
    const std::string_view name = settings.name;
    byte_writer request;
    request.be32(0); // the client's flags
    request.bytes("IHAVEOPT");
    request.be32(OPTION_EXPORT_NAME);
    request.be32(static_cast<std::uint32_t>(name.size()));
    request.bytes(name);
    write_exactly(socket_fd, request.data().data(), request.size());
    std::uint8_t reply[NEWSTYLE_EXPORT_REPLY];
    read_exactly(socket_fd, reply, sizeof reply);
    byte_reader fields(reply);
    const std::uint64_t size = fields.be64();
    const std::uint16_t flags = fields.be16();
    set_size(device, settings, size);
    ioctl(device, NBD_CLEAR_SOCK);
    ioctl(device, NBD_SET_FLAGS, static_cast<unsigned long>(flags));
    int read_only = flags & FLAG_READ_ONLY ? 1 : 0;
    if (ioctl(device, BLKROSET, &read_only) != 0)
        fatal_errno_text("BLKROSET");
}

// The old-style greeting after the two magics: the size, flags and
// reserved bytes.
void negotiate_old_style(int socket_fd, int device, const nbd_settings& settings) {
    std::uint8_t rest[OLD_STYLE_REST];
    read_exactly(socket_fd, rest, sizeof rest);
    byte_reader fields(rest);
    set_size(device, settings, fields.be64());
}

// Opens the device once its kernel side is served, so that its partitions
// are read, then ends. It ends as well when the serving process has gone
// first: then the other end of the pipe server_alive is closed.
[[noreturn]] void read_partitions(const char* device, int server_alive) {
    const char* slash = std::strrchr(device, '/');
    const std::string pid_path =
        format_alloc_or_die("/sys/block/%.32s/pid", slash ? slash + 1 : device);
    for (;;) {
        const int probe = open(pid_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe >= 0) {
            close(probe);
            break;
        }
        pollfd watch{server_alive, POLLIN, 0};
        if (poll(&watch, 1, 1000) > 0)
            _exit(EXIT_SUCCESS);
    }
    close(open(device, O_RDONLY | O_CLOEXEC));
    _exit(EXIT_SUCCESS);
}

// Starts the child that reads the partitions; it waits for the device to
// be served while the descriptor returned is open, and no longer.
unique_fd start_partition_reader(const char* device) {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        fatal_errno_text("pipe");
    const pid_t child = fork();
    if (child < 0)
        fatal_errno_text("fork");
    if (child == 0) {
        close(alive[1]);
        read_partitions(device, alive[0]);
    }
    close(alive[0]);
    return unique_fd(alive[1]);
}

// The greeting's two magics choose the negotiation; anything else is a
// failed login.
void negotiate(int socket_fd, int device, const nbd_settings& settings) {
    std::uint8_t greeting[16];
    read_exactly(socket_fd, greeting, sizeof greeting);
    byte_reader magics(greeting);
    const std::span<const std::uint8_t> first = magics.bytes(8);
    const std::span<const std::uint8_t> second = magics.bytes(8);
    const auto is = [](std::span<const std::uint8_t> magic, const void* expected) {
        return std::memcmp(magic.data(), expected, magic.size()) == 0;
    };
    if (!is(first, "NBDMAGIC"))
        fatal_error_text("login failed");
    if (is(second, OLD_STYLE_MAGIC))
        negotiate_old_style(socket_fd, device, settings);
    else if (is(second, "IHAVEOPT"))
        negotiate_newstyle(socket_fd, device, settings);
    else
        fatal_error_text("login failed");
}

std::uint16_t port_or_die(const char* text) {
    const unsigned long port = number_or_die(text);
    if (port > 65535)
        fatal_error("bad port '%s'", text);
    return static_cast<std::uint16_t>(port);
}

int serve(const nbd_settings& settings) {
    bool detached = false;
    for (;;) {
        const unique_fd device = open_path_or_die(settings.device, O_RDWR);
        const unique_fd connection(
            connect_stream_to_host_or_die(settings.host, port_or_die(settings.port)));
        const int socket_fd = connection.get();
        set_socket_option(socket_fd, IPPROTO_TCP, TCP_NODELAY, 1);
        negotiate(socket_fd, device.get(), settings);
        if ((settings.options & OPT_TIMEOUT) &&
            ioctl(device.get(), NBD_SET_TIMEOUT, settings.timeout) != 0)
            fatal_errno_text("NBD_SET_TIMEOUT");
        if (ioctl(device.get(), NBD_SET_SOCK, static_cast<unsigned long>(socket_fd)) != 0)
            fatal_errno_text("NBD_SET_SOCK");
        const unique_fd reader_waits = start_partition_reader(settings.device);
        if (!detached) {
            become_daemon(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIO);
            detached = true;
        }
        // Serves the device until the connection ends.
        if (ioctl(device.get(), NBD_DO_IT) == 0 || errno == EBADR) {
            ioctl(device.get(), NBD_CLEAR_QUE);
            ioctl(device.get(), NBD_CLEAR_SOCK);
            return EXIT_SUCCESS;
        }
        if (!(settings.options & OPT_PERSIST))
            return EXIT_SUCCESS;
    }
}

} // namespace

int nbd_client_entry(int, char** argv) {
    nbd_settings settings;
    const char* block_text = nullptr;
    const char* timeout_text = nullptr;
    settings.options =
        parse_options_long(argv, OPTIONS, LONG_OPTIONS, &settings.name, &block_text, &timeout_text);
    argv += optind;
    int operands = 0;
    while (argv[operands])
        ++operands;
    if (settings.options & OPT_DISCONNECT) {
        if (operands != 1)
            show_usage_and_exit();
        const unique_fd device = open_path_or_die(argv[0], O_RDWR);
        if (ioctl(device.get(), NBD_DISCONNECT) != 0)
            fatal_errno_text("NBD_DISCONNECT");
        ioctl(device.get(), NBD_CLEAR_SOCK);
        return EXIT_SUCCESS;
    }
    if (operands == 2) {
        settings.device = argv[1];
    } else if (operands == 3) {
        settings.port = argv[1];
        settings.device = argv[2];
    } else {
        show_usage_and_exit();
    }
    settings.host = argv[0];
    if (block_text) {
        settings.block_size = number_or_die(block_text);
        if (settings.block_size == 0)
            fatal_error("invalid number '%s'", block_text);
    }
    if (timeout_text)
        settings.timeout = number_or_die(timeout_text);
    return serve(settings);
}
