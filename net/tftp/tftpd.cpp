// tftpd: serves the one TFTP request that a super-server hands it on
// standard input.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/net/socket_address.h"
#include "lib/wire/byte_reader.h"
#include "net/tftp/tftp_transfer.h"

// Reads one datagram from the socket on standard input, checks it as a TFTP read or write request
// and answers it from a new socket. parse_request turns the bytes into a tftp_request and leaves
// any refusal in the tftp_transfer_setup, which the later steps share and tftp_transfer finally
// takes. A refused request still gets its socket and still goes to tftp_transfer, but no file is
// opened for it. The order in tftpd_entry matters: the account is looked up before the root
// changes, and the user changes before the file is opened.
KORVANE_COMMAND("tftpd", tftpd_entry, usr_sbin, drop,
                "[-crl] [-u USER] [DIR]\n"
                "\n"
                "Serve the TFTP request on standard input, as inetd or udpsvd hand it\n"
                "\n"
                "\t-r\tRefuse write requests\n"
                "\t-c\tAllow a write request to create the file\n"
                "\t-u USER\tServe the request as USER\n"
                "\t-l\tLog to syslog\n"
                "\tDIR\tChange the root directory to DIR (without it, names are taken as given)");

namespace {

constexpr const char* OPTIONS = "rcu:l";
enum : std::uint32_t {
    OPT_READ_ONLY = option_bit(OPTIONS, 'r'),
    OPT_CREATE = option_bit(OPTIONS, 'c'),
    OPT_SYSLOG = option_bit(OPTIONS, 'l'),
};

// The largest request: the opcode and the 512-byte block a request may
// fill.
constexpr std::size_t REQUEST_MAX = 516;
// The request's block size, before it is held to what a datagram carries.
constexpr unsigned REQUESTED_BLOCK_SIZE_LIMIT = 65564;

// The account of -u with its groups, taken before the root changes.
struct serving_user {
    account_copy account;
    std::vector<gid_t> groups;
};

struct tftp_request {
    std::uint16_t opcode = 0;
    std::string file_name;
    bool want_tsize = false;
    bool has_options = false;
    unsigned block_size = TFTP_DEFAULT_BLOCK_SIZE;
};

void set_error(tftp_transfer_setup& setup, std::uint16_t code, const char* text) {
    // The first error stands. tftpd_entry relies on this when it adds its read-only refusal after
    // parsing, which must not replace a fault already found there.
    if (setup.pending_error)
        return;
    setup.pending_error = code;
    setup.pending_text = text ? text : "";
}

void read_request_options(tftp_request& request, std::span<const std::uint8_t> options,
                          tftp_transfer_setup& setup) {
    if (const auto size = find_tftp_option("blksize", options)) {
        const int value = check_blksize(*size, REQUESTED_BLOCK_SIZE_LIMIT);
        // A refused block size ends the option reading, so a tsize in the same request is not
        // looked at.
        if (value < 0) {
            set_error(setup, TFTP_ERROR_BAD_OPTION, nullptr);
            return;
        }
        // Larger blocks than a datagram carries are offered at the largest.
        request.block_size = std::min(static_cast<unsigned>(value), TFTP_MAX_BLOCK_SIZE);
    }
    // Only a read request sets want_tsize; a tsize sent with a write request is passed over.
    if (request.opcode == TFTP_RRQ && find_tftp_option("tsize", options))
        request.want_tsize = true;
    // A blksize equal to the default does not count as an option, because the block size is then
    // no different from that of a request without one.
    request.has_options = request.block_size != TFTP_DEFAULT_BLOCK_SIZE || request.want_tsize;
}

// The name, mode and options of a request; a fault is left as the pending
// error.
tftp_request parse_request(std::span<const std::uint8_t> datagram, tftp_transfer_setup& setup) {
    tftp_request request;
    byte_reader packet(datagram);
    request.opcode = packet.be16();
    if (datagram.size() < TFTP_HEADER_SIZE || datagram.size() > REQUEST_MAX ||
        (request.opcode != TFTP_RRQ && request.opcode != TFTP_WRQ)) {
        set_error(setup, TFTP_ERROR_UNDEFINED, "malformed packet");
        return request;
    }
    const auto rest = packet.bytes(packet.remaining());
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::size_t name_end = text.find('\0');
    request.file_name = text.substr(0, name_end);
    // Refuses a path component that begins with a dot, wherever it stands: "../x" and ".rc" by the
    // first test, "a/../b" by the second. A name such as "a.txt" passes.
    if (request.file_name.starts_with('.') || request.file_name.find("/.") != std::string::npos) {
        set_error(setup, TFTP_ERROR_UNDEFINED, "dot in file name");
        return request;
    }
    // For "f", NUL, "octet", NUL, name_end is 1 and mode_end is 7, so the mode is the five bytes
    // from 2 and the options start at 8. Without a NUL after the name or the mode, mode_end is
    // npos and the request is refused before any offset is computed from it.
    const std::size_t mode_end =
        name_end == std::string_view::npos ? name_end : text.find('\0', name_end + 1);
    if (mode_end == std::string_view::npos ||
        strcasecmp(std::string(text.substr(name_end + 1, mode_end - name_end - 1)).c_str(),
                   "octet") != 0) {
        set_error(setup, TFTP_ERROR_UNDEFINED, "mode is not 'octet'");
        return request;
    }
    read_request_options(request, rest.subspan(mode_end + 1), setup);
    return request;
}

std::string printable_name(const std::string& name) {
    std::string shown = name;
    for (char& c : shown) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
        // below the space and turn into question marks.
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    }
    return shown;
}

// Opens the file of the request, as the serving user; a write request
// creates it only with -c, and then remembers that it did.
void open_requested_file(tftp_transfer_setup& setup, const tftp_request& request, bool may_create) {
    const char* name = request.file_name.c_str();
    if (request.opcode == TFTP_RRQ) {
        setup.file = unique_fd(open(name, O_RDONLY | O_CLOEXEC));
    } else {
        // O_EXCL makes success mean that this call made the file, which is what created_file
        // records. If the name exists, EEXIST leads to the second open, which truncates the old
        // file and leaves created_file unset. Any other failure is final.
        if (may_create) {
            setup.file = unique_fd(open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            setup.created_file = bool(setup.file);
        }
        if (!setup.file && (!may_create || errno == EEXIST))
            setup.file = unique_fd(open(name, O_WRONLY | O_TRUNC | O_CLOEXEC));
    }
    if (!setup.file) {
        report_errno("can't open '%s'", printable_name(request.file_name).c_str());
        set_error(setup, TFTP_ERROR_NOT_FOUND, "can't open file");
        return;
    }
    struct stat info;
    if (fstat(setup.file.get(), &info) == 0)
        setup.file_size = static_cast<std::uint64_t>(info.st_size);
}

unique_fd connected_socket(const socket_address_record& local, const socket_address_record& peer) {
    socket_address_record bound = local;
    // Port 0 lets the kernel pick a free port, so the transfer has a port of its own while the
    // address stays the local one given. Connecting then limits what the socket receives to
    // datagrams from this peer.
    set_socket_address_port(bound.get(), 0);
    unique_fd socket = socket_or_die(peer.family(), SOCK_DGRAM, 0);
    enable_address_reuse(socket.get());
    bind_or_die(socket.get(), bound.get(), bound.length);
    connect_or_die(socket.get(), peer.get(), peer.length);
    return socket;
}

std::optional<serving_user> find_serving_user(const char* name) {
    if (!name)
        return std::nullopt;
    serving_user user{account_copy::of(*get_user_by_name_or_die(name)), {}};
    user.groups = collect_user_groups(user.account.name.c_str(), user.account.gid);
    return user;
}

void become_serving_user(serving_user& user) {
    become_user_with_groups_or_die(user.account.record(), user.groups);
}

} // namespace

int tftpd_entry(int, char** argv) {
    const char* user_name = nullptr;
    const unsigned options = parse_options(argv, OPTIONS, &user_name);
    argv += optind;
    int type = 0;
    socklen_t type_length = sizeof type;
    socket_address_record local;
    socklen_t local_length = sizeof local.address;
    // Standard input must be a datagram socket. Started from a terminal, or with a stream socket,
    // the command shows its usage instead.
    if (getsockname(STDIN_FILENO, local.get(), &local_length) != 0 ||
        getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
        type != SOCK_DGRAM)
        show_usage_and_exit();
    enable_packet_info(STDIN_FILENO);
    if (options & OPT_SYSLOG) {
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }
    std::optional<serving_user> user = find_serving_user(user_name);
    if (argv[0])
        chroot_or_die(argv[0]);

    // One byte more than the limit, so that an oversized datagram arrives as 517 bytes and
    // parse_request refuses it, where an exact buffer would cut it to a length that passes.
    std::uint8_t datagram[REQUEST_MAX + 1];
    socket_address_record peer;
    const ssize_t got = receive_with_local_address(STDIN_FILENO, datagram, sizeof datagram, 0,
                                                   peer.get(), local.get(), sizeof peer.address);
    if (got < 0)
        fatal_errno_text("recvfrom");
    peer.length = peer.family() == AF_INET6 ? IPV6_ADDRESS_SIZE : IPV4_ADDRESS_SIZE;

    tftp_transfer_setup setup;
    const tftp_request request =
        parse_request(std::span(datagram, static_cast<std::size_t>(got)), setup);
    if (request.opcode == TFTP_WRQ && (options & OPT_READ_ONLY))
        set_error(setup, TFTP_ERROR_UNDEFINED, "write error");
    // A malformed opcode also counts as sending here, but it comes with a pending error, so no
    // file is opened for it.
    setup.direction = request.opcode == TFTP_WRQ ? TFTP_RECEIVES : TFTP_SENDS;
    setup.options_asked = request.has_options;
    setup.want_tsize = request.want_tsize;
    setup.block_size = request.block_size;
    setup.peer = peer;
    // The pointer is into request, which lives until tftpd_entry returns and so outlasts the
    // transfer.
    setup.local_name = request.file_name.c_str();
    close(STDIN_FILENO);

    local.length = local_length;
    setup.socket = connected_socket(local, peer);
    // The user changes only after chroot and bind have been done with the starting privileges, and
    // before the open, so that file permissions are checked against the -u account.
    if (!setup.pending_error) {
        if (user)
            become_serving_user(*user);
        open_requested_file(setup, request, options & OPT_CREATE);
    }
    return tftp_transfer(setup);
}
