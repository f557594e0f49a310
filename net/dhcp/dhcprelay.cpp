// dhcprelay: carries DHCP requests from client interfaces to a server and
// the server's replies back to the client that asked.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/time/date_time.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"

KORVANE_COMMAND("dhcprelay", dhcprelay_entry, usr_sbin, drop,
                "CLIENT_IFACE[,CLIENT_IFACE2]... SERVER_IFACE [SERVER_IP]\n"
                "\n"
                "Relay DHCP requests between clients and server\n"
                "(SERVER_IP defaults to 255.255.255.255)");

namespace {

constexpr unsigned WAIT_SECONDS = 15;
constexpr std::uint64_t TRANSACTION_LIFETIME = 120;
constexpr std::uint32_t BROADCAST_ADDRESS = 0xffffffff;

struct relay_transaction {
    std::uint64_t timestamp;
    std::size_t client_index;
    std::uint32_t xid;
    sockaddr_in client_address;
};

// Index 0 is the server's side, the client interfaces follow.
struct relay_state {
    std::vector<std::string> interfaces;
    std::vector<unique_fd> sockets;
    std::uint32_t server_side_address = 0;
    sockaddr_in server{};
    // The newest first.
    std::list<relay_transaction> transactions;
};

std::vector<std::string> split_interfaces(const char* text) {
    std::vector<std::string> names;
    std::string current;
    for (const char* c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!current.empty())
                names.push_back(current);
            current.clear();
            if (!*c)
                break;
        } else {
            current += *c;
        }
    }
    return names;
}

// The message type of a message with a proper op, or 0.
std::uint8_t message_type(const dhcp_message& message, std::size_t length) {
    if (message.op != BOOT_REQUEST && message.op != BOOT_REPLY)
        return 0;
    const auto value = find_dhcp_option(message, length, DHCP_MESSAGE_TYPE);
    return value.empty() ? 0 : value[0];
}

void send_checked(int fd, const dhcp_message& message, std::size_t length, const sockaddr_in& to) {
    errno = 0;
    const ssize_t sent =
        sendto(fd, &message, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != ssize_t(length))
        report_errno_text("sendto");
}

void pass_reply_to_client(relay_state& state) {
    dhcp_message message;
    const ssize_t length = receive_dhcp_kernel(message, state.sockets[0].get());
    if (length <= 0)
        return;
    const std::uint32_t xid = message.xid;
    const auto found = std::find_if(state.transactions.begin(), state.transactions.end(),
                                    [&](const auto& t) { return t.xid == xid; });
    if (found == state.transactions.end())
        return;
    const std::uint8_t type = message_type(message, std::size_t(length));
    if (type != DHCPOFFER && type != DHCPACK && type != DHCPNAK)
        return;
    sockaddr_in to = found->client_address;
    if (to.sin_addr.s_addr == htonl(INADDR_ANY))
        to.sin_addr.s_addr = htonl(BROADCAST_ADDRESS);
    errno = 0;
    const ssize_t sent =
        sendto(state.sockets[found->client_index].get(), &message, std::size_t(length), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != length) {
        report_errno_text("sendto");
        return;
    }
    state.transactions.remove_if([&](const auto& t) { return t.xid == xid; });
}

void pass_request_to_server(relay_state& state, std::size_t index) {
    dhcp_message message{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t length = recvfrom(state.sockets[index].get(), &message, sizeof message, 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length <= 0)
        return;
    std::uint32_t own = 0;
    if (query_interface(state.interfaces[index].c_str(), nullptr, &own, nullptr) != 0)
        own = state.server_side_address;
    message.giaddr = own;
    const std::uint8_t type = message_type(message, std::size_t(length));
    if (type != DHCPDISCOVER && type != DHCPREQUEST && type != DHCPDECLINE && type != DHCPRELEASE &&
        type != DHCPINFORM)
        return;
    state.transactions.push_front({monotonic_seconds(), index, message.xid, from});
    send_checked(state.sockets[0].get(), message, std::size_t(length), state.server);
}

void forget_old_transactions(relay_state& state) {
    const std::uint64_t now = monotonic_seconds();
    state.transactions.remove_if(
        [&](const auto& t) { return now - t.timestamp > TRANSACTION_LIFETIME; });
}

[[noreturn]] void relay(relay_state& state) {
    while (true) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        for (const unique_fd& fd : state.sockets) {
            FD_SET(fd.get(), &readable);
            highest = std::max(highest, fd.get());
        }
        timeval timeout{WAIT_SECONDS, 0};
        const int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
        if (ready > 0) {
            if (FD_ISSET(state.sockets[0].get(), &readable))
                pass_reply_to_client(state);
            for (std::size_t i = 1; i < state.sockets.size(); ++i) {
                if (FD_ISSET(state.sockets[i].get(), &readable))
                    pass_request_to_server(state, i);
            }
        }
        forget_old_transactions(state);
    }
}

} // namespace

int dhcprelay_entry(int, char** argv) {
    parse_options(argv, "^\0-2:?3");
    argv += optind;
    relay_state state;
    state.interfaces.push_back(argv[1]);
    for (std::string& name : split_interfaces(argv[0]))
        state.interfaces.push_back(std::move(name));
    state.server.sin_family = AF_INET;
    state.server.sin_port = htons(DHCP_SERVER_PORT);
    state.server.sin_addr.s_addr = htonl(BROADCAST_ADDRESS);
    if (argv[2] && inet_aton(argv[2], &state.server.sin_addr) == 0)
        fatal_error_text("bad server IP");
    for (const std::string& name : state.interfaces) {
        unique_fd fd = open_dhcp_listen_socket(DHCP_SERVER_PORT, name.c_str());
        // select cannot watch descriptors from FD_SETSIZE up.
        if (fd.get() >= FD_SETSIZE)
            fatal_error_text("too many interfaces");
        state.sockets.push_back(std::move(fd));
    }
    if (query_interface(state.interfaces[0].c_str(), nullptr, &state.server_side_address,
                        nullptr) != 0)
        return EXIT_FAILURE;
    relay(state);
}
