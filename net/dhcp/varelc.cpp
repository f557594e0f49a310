// varelc: obtains and keeps an IPv4 lease for one interface, and hands every
// change to a script that configures the interface.

#include <arpa/inet.h>
#include <bitset>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "net/dhcp/client_core.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"
#include "net/dhcp/dns_name_list.h"

KORVANE_COMMAND("varelc", varelc_entry, sbin, drop,
                "[-fbqRvnBC] [-a[MSEC]] [-i IFACE] [-r IP] [-s PROG] [-p PIDFILE]\n"
                "\t[-V VENDOR] [-F NAME] [-x OPT:VAL]... [-O OPT]...\n"
                "\t[-T SEC] [-t N] [-A SEC] [-S]\n"
                "\n"
                "Obtain and keep an IPv4 lease by DHCP, and run PROG at every change\n"
                "\n"
                "\t-i IFACE\tInterface to use (default eth0)\n"
                "\t-s PROG\tScript to run (default /usr/share/varelc/default.script)\n"
                "\t-p FILE\tWrite the process id to FILE\n"
                "\t-B\tAsk for broadcast replies\n"
                "\t-t N\tSend up to N discover packets in a series (0: without end, default 3)\n"
                "\t-T SEC\tWait SEC seconds for each answer (default 3)\n"
                "\t-A SEC\tWait SEC seconds after a failed series (default 20)\n"
                "\t-f\tStay in the foreground\n"
                "\t-b\tGo to the background when a series fails\n"
                "\t-n\tExit with status 1 when no lease is obtained\n"
                "\t-q\tExit once a lease is obtained\n"
                "\t-R\tRelease the lease when exiting\n"
                "\t-a[MSEC]\tProbe the offered address by ARP first (default 2000 ms)\n"
                "\t-S\tLog to syslog too\n"
                "\t-r IP\tAsk for this address\n"
                "\t-o\tDo not ask for the options asked for by default\n"
                "\t-O OPT\tAsk for option OPT (a name or a number)\n"
                "\t-x OPT:VAL\tSend option OPT with every message ('-x hostname:box',\n"
                "\t\t'-x 0x3d:0100beefc0ffee' for a binary value)\n"
                "\t-F NAME\tAsk the server to update DNS for NAME\n"
                "\t-V VENDOR\tVendor class identifier (default 'varel 1.32.0'; '' sends none)\n"
                "\t-C\tSend no client identifier\n"
                "\t-H,-h NAME\tSend NAME as host name (deprecated: use -x hostname:NAME)\n"
                "\t-v\tMore log output\n"
                "Signals: USR1 renews the lease, USR2 releases it, TERM ends the client");

namespace {

constexpr const char* OPTIONS = "^CV:H:h:F:i:np:qRr:s:T:+t:+SA:+O:*ox:*fBba::v\0vv";
enum : std::uint32_t {
    OPT_NO_CLIENT_ID = option_bit(OPTIONS, 'C'),
    OPT_NOW = option_bit(OPTIONS, 'n'),
    OPT_QUIT = option_bit(OPTIONS, 'q'),
    OPT_RELEASE = option_bit(OPTIONS, 'R'),
    OPT_SYSLOG = option_bit(OPTIONS, 'S'),
    OPT_NO_DEFAULT_OPTIONS = option_bit(OPTIONS, 'o'),
    OPT_FOREGROUND = option_bit(OPTIONS, 'f'),
    OPT_BROADCAST = option_bit(OPTIONS, 'B'),
    OPT_BACKGROUND = option_bit(OPTIONS, 'b'),
    OPT_ARPING = option_bit(OPTIONS, 'a'),
};

constexpr long_option LONG_OPTIONS[] = {
    {"clientid-none", no_argument, 'C'},
    {"vendorclass", required_argument, 'V'},
    {"hostname", required_argument, 'H'},
    {"fqdn", required_argument, 'F'},
    {"interface", required_argument, 'i'},
    {"now", no_argument, 'n'},
    {"pidfile", required_argument, 'p'},
    {"quit", no_argument, 'q'},
    {"release", no_argument, 'R'},
    {"request", required_argument, 'r'},
    {"script", required_argument, 's'},
    {"timeout", required_argument, 'T'},
    {"retries", required_argument, 't'},
    {"tryagain", required_argument, 'A'},
    {"syslog", no_argument, 'S'},
    {"request-option", required_argument, 'O'},
    {"no-default-options", no_argument, 'o'},
    {"foreground", no_argument, 'f'},
    {"broadcast", no_argument, 'B'},
    {"background", no_argument, 'b'},
    {"arping", optional_argument, 'a'},
};

constexpr const char* DEFAULT_VENDOR = "varel 1.32.0";
constexpr unsigned DEFAULT_ARP_MS = 2000;
constexpr std::uint16_t MAX_MESSAGE_SIZE = 576;
constexpr std::uint8_t CLIENT_ID_ETHERNET = 1;
constexpr std::uint8_t FQDN_FLAG_SERVER_UPDATES = 1;
constexpr std::uint32_t DEFAULT_LEASE = 3600;
constexpr std::uint32_t SHORTEST_LEASE = 122;
constexpr std::size_t OPTION_CODES = 256;
// The IP and UDP headers and a whole message.
constexpr std::size_t RAW_FRAME_MAX =
    sizeof(ipv4_header) + sizeof(udp_header) + sizeof(dhcp_message);
constexpr std::uint8_t BROADCAST_HARDWARE[HARDWARE_ADDRESS_SIZE] = {0xff, 0xff, 0xff,
                                                                    0xff, 0xff, 0xff};
constexpr std::uint32_t BROADCAST_ADDRESS = 0xffffffff;

struct dhcp_client final : dhcp_client_core {
    std::uint32_t options = 0;
    int ifindex = 0;
    std::uint8_t mac[HARDWARE_ADDRESS_SIZE] = {};
    std::vector<std::uint8_t> client_id;
    std::vector<std::uint8_t> vendor_class;
    std::vector<std::uint8_t> host_name;
    std::vector<std::uint8_t> fqdn;
    unsigned arp_ms = DEFAULT_ARP_MS;
    // Network order is left behind here: host order, 0 for none.
    std::uint32_t server_address = 0;
    std::uint32_t requested_address = 0;

    bool requery_interface() override;
    void run_plain_script(const char* command) override;
    void send_discover() override;
    void send_select() override;
    ssize_t send_renew(bool to_server) override;
    void send_release() override;
    unique_fd open_listen_socket(listen_mode wanted) override;
    int receive_reply() override;
};

std::string dotted(std::uint32_t address) {
    in_addr in{htonl(address)};
    return inet_ntoa(in);
}

std::vector<std::uint8_t> prepared_option(std::uint8_t code, std::string_view value) {
    std::vector<std::uint8_t> option{code, static_cast<std::uint8_t>(value.size())};
    option.insert(option.end(), value.begin(), value.end());
    return option;
}

// ---- Messages. --------------------------------------------------------------

void init_client_message(dhcp_client& client, dhcp_message& message, std::uint8_t type) {
    init_dhcp_header(message, type);
    message.xid = static_cast<std::uint32_t>(random());
    message.secs = seconds_of_exchange(client);
    std::memcpy(message.chaddr, client.mac, sizeof client.mac);
    if (!client.client_id.empty())
        add_dhcp_option(message, client.client_id);
}

void add_client_options(const dhcp_client& client, dhcp_message& message) {
    add_simple_dhcp_option(message, DHCP_MAX_SIZE, MAX_MESSAGE_SIZE);
    std::vector<std::uint8_t> request{DHCP_PARAM_REQUEST, 0};
    for (unsigned code = 1; code < DHCP_END; ++code) {
        if (client.requested_options[code])
            request.push_back(static_cast<std::uint8_t>(code));
    }
    request[1] = static_cast<std::uint8_t>(request.size() - 2);
    if (request.size() > 2)
        add_dhcp_option(message, request);
    for (const auto* option : {&client.vendor_class, &client.host_name, &client.fqdn}) {
        if (!option->empty())
            add_dhcp_option(message, *option);
    }
    if ((client.options & OPT_BROADCAST) && message.ciaddr.get() == 0)
        message.flags = DHCP_FLAG_BROADCAST;
    for (const dhcp_option_item& item : client.client_options)
        add_dhcp_option(message, item.data);
}

ssize_t broadcast_raw(const dhcp_client& client, const dhcp_message& message) {
    return send_dhcp_raw(message, INADDR_ANY, DHCP_CLIENT_PORT, BROADCAST_ADDRESS, DHCP_SERVER_PORT,
                         BROADCAST_HARDWARE, client.ifindex);
}

void dhcp_client::send_discover() {
    dhcp_message message;
    init_client_message(*this, message, DHCPDISCOVER);
    message.xid = xid;
    if (requested_address)
        add_simple_dhcp_option(message, DHCP_REQUESTED_IP, requested_address);
    add_client_options(*this, message);
    report_info("sending %s", "discover");
    broadcast_raw(*this, message);
}

void dhcp_client::send_select() {
    dhcp_message message;
    init_client_message(*this, message, DHCPREQUEST);
    message.xid = xid;
    add_simple_dhcp_option(message, DHCP_REQUESTED_IP, requested_address);
    add_simple_dhcp_option(message, DHCP_SERVER_ID, server_address);
    add_client_options(*this, message);
    report_info("sending select for %s", dotted(requested_address).c_str());
    broadcast_raw(*this, message);
}

ssize_t dhcp_client::send_renew(bool to_server) {
    const std::uint32_t server = to_server ? server_address : 0;
    dhcp_message message;
    init_client_message(*this, message, DHCPREQUEST);
    message.xid = xid;
    message.ciaddr = requested_address;
    add_client_options(*this, message);
    report_info("sending renew to %s", dotted(server).c_str());
    if (server)
        return send_dhcp_udp(message, requested_address, DHCP_CLIENT_PORT, server,
                             DHCP_SERVER_PORT);
    return broadcast_raw(*this, message);
}

ssize_t send_decline(dhcp_client& client, std::uint32_t server, std::uint32_t declined) {
    dhcp_message message;
    init_client_message(client, message, DHCPDECLINE);
    add_simple_dhcp_option(message, DHCP_REQUESTED_IP, declined);
    add_simple_dhcp_option(message, DHCP_SERVER_ID, server);
    report_info("sending %s", "decline");
    return broadcast_raw(client, message);
}

void dhcp_client::send_release() {
    report_info("unicasting a release of %s to %s", dotted(requested_address).c_str(),
                dotted(server_address).c_str());
    dhcp_message message;
    init_client_message(*this, message, DHCPRELEASE);
    message.ciaddr = requested_address;
    add_simple_dhcp_option(message, DHCP_SERVER_ID, server_address);
    report_info("sending %s", "release");
    if (server_address)
        send_dhcp_udp(message, requested_address, DHCP_CLIENT_PORT, server_address,
                      DHCP_SERVER_PORT);
    else
        broadcast_raw(*this, message);
}

// ---- The script's environment. ----------------------------------------------

std::string host_name_or_bad(std::span<const std::uint8_t> value, std::string text) {
    if (is_safe_host_name(text))
        return text;
    std::string bad = "bad";
    if (value.size() < 4)
        bad.resize(value.empty() ? 0 : value.size() - 1);
    return bad;
}

void append_name_list(std::string& out, std::span<const std::uint8_t> data) {
    out += vetted_name_list(data);
}

void append_static_routes(std::string& out, std::span<const std::uint8_t> value) {
    byte_reader routes(value);
    bool first = true;
    while (routes.remaining() > 4) {
        const std::uint8_t bits = routes.u8();
        if (bits > 32)
            break;
        std::uint8_t destination[4] = {};
        const auto significant = routes.bytes((bits + 7u) / 8);
        std::memcpy(destination, significant.data(), significant.size());
        if (!routes.has(4))
            break;
        const std::uint32_t router = routes.be32();
        out += first ? "" : " ";
        out += dotted(load_be32(destination)) + "/" + std::to_string(bits) + " " + dotted(router);
        first = false;
    }
}

void append_6rd(std::string& out, std::span<const std::uint8_t> value) {
    constexpr std::size_t SIXRD_MIN = 22;
    byte_reader reader(value);
    const std::uint8_t mask_length = reader.u8();
    const std::uint8_t prefix_length = reader.u8();
    if (value.size() < SIXRD_MIN || mask_length > 32 || prefix_length + 32 - mask_length > 128)
        return;
    const auto prefix = reader.bytes(16);
    out += std::to_string(mask_length) + " " + std::to_string(prefix_length) + " " +
           format_ipv6_groups(prefix.first<16>());
    while (reader.has(4))
        out += " " + dotted(reader.be32());
}

void append_sip_servers(std::string& out, std::span<const std::uint8_t> value) {
    constexpr std::uint8_t SIP_AS_NAMES = 0;
    constexpr std::uint8_t SIP_AS_ADDRESSES = 1;
    if (value.empty())
        return;
    if (value[0] == SIP_AS_NAMES) {
        append_name_list(out, value.subspan(1));
    } else if (value[0] == SIP_AS_ADDRESSES) {
        byte_reader reader(value.subspan(1));
        for (bool first = true; reader.has(4); first = false)
            out += (first ? "" : " ") + dotted(reader.be32());
    }
}

void append_elements(std::string& out, std::uint8_t type, std::span<const std::uint8_t> value) {
    const std::size_t width = DHCP_OPTION_ELEMENT_LENGTH[type];
    byte_reader reader(value);
    for (bool first = true; reader.has(width); first = false) {
        if (!first)
            out += ' ';
        switch (type) {
        case OPT_IPV4: out += dotted(reader.be32()); break;
        case OPT_IPV4_PAIR:
            out += dotted(reader.be32());
            out += '/';
            out += dotted(reader.be32());
            break;
        case OPT_UINT8: out += std::to_string(reader.u8()); break;
        case OPT_UINT16: out += std::to_string(reader.be16()); break;
        case OPT_UINT32: out += std::to_string(reader.be32()); break;
        case OPT_INT32: out += std::to_string(static_cast<std::int32_t>(reader.be32())); break;
        }
    }
}

// "NAME=VALUE" of one option in the printed form of its type.
std::string option_variable(const char* name, std::uint8_t type,
                            std::span<const std::uint8_t> value) {
    std::string out = std::string(name) + "=";
    const std::string text(value.begin(), value.end());
    switch (type) {
    case OPT_TEXT: out += text; break;
    case OPT_HOST_NAME: out += host_name_or_bad(value, text); break;
    case OPT_STATIC_ROUTES: append_static_routes(out, value); break;
    case OPT_6RD: append_6rd(out, value); break;
    case OPT_DNS_NAMES: append_name_list(out, value); break;
    case OPT_SIP_SERVERS: append_sip_servers(out, value); break;
    default: append_elements(out, type, value); break;
    }
    return out;
}

std::string fixed_text(const std::uint8_t* field, std::size_t size) {
    const void* end = std::memchr(field, 0, size);
    return std::string(reinterpret_cast<const char*>(field),
                       end ? static_cast<const std::uint8_t*>(end) - field : size);
}

void add_header_variables(std::vector<std::string>& variables, const dhcp_message& message,
                          std::uint8_t overload) {
    variables.push_back("ip=" + dotted(message.yiaddr));
    if (message.siaddr.get())
        variables.push_back("siaddr=" + dotted(message.siaddr));
    if (message.giaddr.get())
        variables.push_back("giaddr=" + dotted(message.giaddr));
    if (message.file[0] && !(overload & OVERLOAD_FILE))
        variables.push_back("boot_file=" + fixed_text(message.file, sizeof message.file));
    if (message.sname[0] && !(overload & OVERLOAD_SNAME))
        variables.push_back("sname=" + fixed_text(message.sname, sizeof message.sname));
}

std::vector<std::string> lease_variables(const dhcp_client& client, const dhcp_message* message,
                                         std::size_t length) {
    std::vector<std::string> variables{std::string("interface=") + client.interface};
    if (!message)
        return variables;
    const dhcp_option_values values = collect_dhcp_options(*message, length);
    const auto overload = values[DHCP_OPTION_OVERLOAD];
    add_header_variables(variables, *message, overload.empty() ? 0 : overload[0]);
    std::bitset<OPTION_CODES> named;
    const char* name = dhcp_option_names;
    for (const dhcp_option_row* row = DHCP_OPTION_TABLE; *name;
         ++row, name += std::strlen(name) + 1) {
        named[row->code] = true;
        const auto value = values[row->code];
        if (value.empty())
            continue;
        variables.push_back(option_variable(name, row->flags & OPT_TYPE_MASK, value));
        if (row->code == DHCP_SUBNET && value.size() == 4) {
            const std::uint32_t mask = load_be32(value.data());
            const unsigned bits = mask ? 32 - static_cast<unsigned>(__builtin_ctz(mask)) : 0;
            variables.push_back("mask=" + std::to_string(bits));
        }
    }
    for (unsigned code = 1; code < DHCP_END; ++code) {
        if (named[code] || values[code].empty())
            continue;
        std::string hex(2 * values[code].size(), '\0');
        bytes_to_hex_lower(hex.data(), values[code].data(), values[code].size());
        variables.push_back("opt" + std::to_string(code) + "=" + hex);
    }
    return variables;
}

void dhcp_client::run_plain_script(const char* command) {
    run_client_script(script, command, lease_variables(*this, nullptr, 0));
}

// ---- Listening. -------------------------------------------------------------

unique_fd dhcp_client::open_listen_socket(listen_mode wanted) {
    if (wanted == listen_mode::KERNEL)
        return open_dhcp_listen_socket(DHCP_CLIENT_PORT, interface);
    if (dhcp_verbosity >= 2)
        report_info("opening raw socket on ifindex %d", ifindex);
    unique_fd fd = socket_or_die(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = ifindex;
    bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link);
    if (set_socket_option(fd.get(), SOL_PACKET, PACKET_AUXDATA, 1) != 0 && errno != ENOPROTOOPT &&
        dhcp_verbosity >= 1)
        report_info("can't set PACKET_AUXDATA on raw socket");
    if (dhcp_verbosity >= 1)
        report_info("created raw socket");
    return fd;
}

ssize_t ignored(const char* why) {
    if (dhcp_verbosity >= 1)
        report_info("%s", why);
    return -2;
}

bool checksum_not_ready(msghdr& header) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control;
         control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == SOL_PACKET && control->cmsg_type == PACKET_AUXDATA &&
            control->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(control), sizeof aux);
            return aux.tp_status & TP_STATUS_CSUMNOTREADY;
        }
    }
    return false;
}

// The UDP checksum over the pseudo-header: the IP header with only the
// protocol, the addresses and the UDP length in its length field.
bool udp_checksum_good(std::span<std::uint8_t> packet, const ipv4_header& ip,
                       const udp_header& udp) {
    std::uint16_t received;
    std::memcpy(&received, udp.checksum, sizeof received);
    if (received == 0)
        return true;
    ipv4_header pseudo{};
    pseudo.protocol = ip.protocol;
    pseudo.source = ip.source.get();
    pseudo.destination = ip.destination.get();
    pseudo.total_length = udp.length.get();
    udp_header zeroed = udp;
    std::memset(zeroed.checksum, 0, sizeof zeroed.checksum);
    std::memcpy(packet.data(), &pseudo, sizeof pseudo);
    std::memcpy(packet.data() + sizeof pseudo, &zeroed, sizeof zeroed);
    return internet_checksum(packet.data(), packet.size()) == received;
}

ssize_t receive_raw(dhcp_client& client, dhcp_message& message) {
    std::uint8_t frame[RAW_FRAME_MAX];
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec vector{frame, sizeof frame};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t length;
    do
        length = recvmsg(client.listen.get(), &header, 0);
    while (length < 0 && errno == EINTR);
    if (length < 0) {
        if (dhcp_verbosity >= 1)
            report_errno("packet read error, ignoring");
        return -1;
    }
    byte_reader reader(std::span(frame, static_cast<std::size_t>(length)));
    const auto ip = reader.record<ipv4_header>();
    const auto udp = reader.record<udp_header>();
    if (!ip || !udp)
        return ignored("packet is too short, ignoring");
    const std::size_t total = ip->total_length.get();
    if (total > static_cast<std::size_t>(length))
        return ignored("oversized packet, ignoring");
    if (ip->protocol != IP_PROTOCOL_UDP || ip->version_and_length != IPV4_VERSION_AND_LENGTH ||
        udp->destination_port.get() != DHCP_CLIENT_PORT || udp->length.get() < sizeof *udp ||
        udp->length.get() + sizeof(ipv4_header) != total)
        return ignored("unrelated/bogus packet, ignoring");
    ipv4_header check = *ip;
    std::memset(check.checksum, 0, sizeof check.checksum);
    std::uint16_t header_sum;
    std::memcpy(&header_sum, ip->checksum, sizeof header_sum);
    if (internet_checksum(&check, sizeof check) != header_sum)
        return ignored("bad IP header checksum, ignoring");
    if (!checksum_not_ready(header) && !udp_checksum_good(std::span(frame, total), *ip, *udp))
        return ignored("packet with bad UDP checksum received, ignoring");

    const std::size_t size = total - sizeof(ipv4_header) - sizeof(udp_header);
    message = {};
    std::memcpy(&message, frame + sizeof(ipv4_header) + sizeof(udp_header), size);
    if (size < DHCP_HEADER_SIZE || message.cookie.get() != DHCP_MAGIC_COOKIE) {
        report_info("packet with bad magic, ignoring");
        return -2;
    }
    if (dhcp_verbosity >= 1)
        report_info("received %s", "a packet");
    log_dhcp_message(message);
    return static_cast<ssize_t>(size);
}

// ---- The interface. ---------------------------------------------------------

bool dhcp_client::requery_interface() {
    if (query_interface(interface, &ifindex, nullptr, mac) != 0)
        return false;
    if (client_id.size() == 3 + HARDWARE_ADDRESS_SIZE)
        std::memcpy(client_id.data() + 3, mac, HARDWARE_ADDRESS_SIZE);
    return true;
}

// ---- Replies. ---------------------------------------------------------------

void decline_offer(dhcp_client& client, const dhcp_message& ack) {
    report_info("offered address is in use (got ARP reply), declining");
    send_decline(client, client.server_address, ack.yiaddr);
    if (client.state != client_state::REQUESTING)
        client.run_plain_script("deconfig");
    client.requested_address = 0;
    restart_selecting(client);
    client.timeout = client.try_again_seconds;
}

int accept_ack(dhcp_client& client, const dhcp_message& ack, std::size_t length) {
    std::uint32_t lease = DEFAULT_LEASE;
    if (const auto given = find_dhcp_option32(ack, length, DHCP_LEASE_TIME))
        lease = *given;
    else
        report_info("no lease time with ACK, using 1 hour lease");
    lease = std::max(lease, SHORTEST_LEASE);
    if ((client.options & OPT_ARPING) && arp_probe(ack.yiaddr, nullptr, INADDR_ANY, client.mac,
                                                   client.interface, client.arp_ms) == 0) {
        decline_offer(client, ack);
        return CLIENT_GOES_ON;
    }
    report_info("lease of %s obtained, lease time %u", dotted(ack.yiaddr).c_str(), lease);
    client.requested_address = ack.yiaddr;
    const char* command = client.state == client_state::REQUESTING ? "bound" : "renew";
    const unsigned long script_ms =
        run_client_script(client.script, command, lease_variables(client, &ack, length));
    return enter_bound(client, lease / 2, script_ms);
}

void accept_nak(dhcp_client& client, const dhcp_message& nak, std::size_t length) {
    if (client.server_address) {
        const auto server = find_dhcp_option32(nak, length, DHCP_SERVER_ID);
        if (server != client.server_address) {
            if (dhcp_verbosity >= 1)
                report_info("received DHCP NAK with wrong server ID%s", ", ignoring packet");
            return;
        }
    }
    report_info("received %s", "DHCP NAK");
    run_client_script(client.script, "nak", lease_variables(client, &nak, length));
    if (client.state != client_state::REQUESTING)
        client.run_plain_script("deconfig");
    client.requested_address = 0;
    pause_after_refusal(client);
}

int handle_reply(dhcp_client& client, const dhcp_message& message, std::size_t length) {
    if (message.xid.get() != client.xid) {
        if (dhcp_verbosity >= 1)
            report_info("xid %x (our is %x), ignoring packet", message.xid.get(), client.xid);
        return CLIENT_GOES_ON;
    }
    if (message.hlen != HARDWARE_ADDRESS_SIZE ||
        std::memcmp(message.chaddr, client.mac, HARDWARE_ADDRESS_SIZE) != 0) {
        if (dhcp_verbosity >= 1)
            report_info("chaddr does not match%s", ", ignoring packet");
        return CLIENT_GOES_ON;
    }
    const auto type = find_dhcp_option(message, length, DHCP_MESSAGE_TYPE);
    if (type.empty()) {
        report_info("no message type option%s", ", ignoring packet");
        return CLIENT_GOES_ON;
    }
    if (client.state == client_state::SELECTING && type[0] == DHCPOFFER) {
        if (const auto server = find_dhcp_option32(message, length, DHCP_SERVER_ID)) {
            client.server_address = *server;
        } else {
            report_info("no server ID, using 0.0.0.0");
            client.server_address = 0;
        }
        client.state = client_state::REQUESTING;
        client.requested_address = message.yiaddr;
        client.timeout = 0;
        client.packet_num = 0;
        client.already_waited_ms = 0;
        return CLIENT_GOES_ON;
    }
    const bool awaiting_answer = client.state == client_state::REQUESTING || holds_lease(client);
    if (awaiting_answer && type[0] == DHCPACK)
        return accept_ack(client, message, length);
    if (awaiting_answer && type[0] == DHCPNAK)
        accept_nak(client, message, length);
    return CLIENT_GOES_ON;
}

int dhcp_client::receive_reply() {
    dhcp_message message;
    const ssize_t length = mode == listen_mode::KERNEL ? receive_dhcp_kernel(message, listen.get())
                                                       : receive_raw(*this, message);
    if (length == -1)
        reopen_after_read_error(*this);
    if (length < 0)
        return CLIENT_GOES_ON;
    return handle_reply(*this, message, static_cast<std::size_t>(length));
}

// ---- Start-up. --------------------------------------------------------------

std::uint8_t lease_course_flags(std::uint32_t options) {
    std::uint8_t flags = 0;
    flags |= options & OPT_NOW ? CLIENT_EXIT_WITHOUT_LEASE : 0;
    flags |= options & OPT_QUIT ? CLIENT_QUIT_WITH_LEASE : 0;
    flags |= options & OPT_RELEASE ? CLIENT_RELEASE_AT_EXIT : 0;
    flags |= options & OPT_FOREGROUND ? CLIENT_FOREGROUND : 0;
    flags |= options & OPT_BACKGROUND ? CLIENT_BACKGROUND_ON_FAILURE : 0;
    return flags;
}

struct varelc_arguments : client_arguments {
    const char* vendor = DEFAULT_VENDOR;
    const char* host_name = nullptr;
    const char* host_name_short = nullptr;
    const char* fqdn = nullptr;
    const char* requested = nullptr;
    const char* arp_ms = nullptr;
};

void apply_arguments(dhcp_client& client, const varelc_arguments& given) {
    apply_client_arguments(client, given, DHCP_OPTION_TABLE, dhcp_option_names, false,
                           client.options & OPT_NO_DEFAULT_OPTIONS);
    client.flags = lease_course_flags(client.options);
    if (const char* name = given.host_name ? given.host_name : given.host_name_short) {
        report_error("option -h NAME is deprecated, use -x hostname:NAME");
        client.host_name = prepared_option(DHCP_HOST_NAME, std::string_view(name).substr(0, 254));
    }
    if (given.fqdn) {
        std::string value{static_cast<char>(FQDN_FLAG_SERVER_UPDATES), 0, 0};
        value += std::string_view(given.fqdn).substr(0, 251);
        client.fqdn = prepared_option(DHCP_FQDN, value);
    }
    if (given.requested) {
        in_addr address;
        if (inet_aton(given.requested, &address) == 0)
            fatal_error("bad IP address '%s'", given.requested);
        client.requested_address = ntohl(address.s_addr);
    }
    if ((client.options & OPT_ARPING) && given.arp_ms)
        client.arp_ms = text_to_u32_or_die(given.arp_ms);
    if (given.vendor[0])
        client.vendor_class =
            prepared_option(DHCP_VENDOR, std::string_view(given.vendor).substr(0, 254));
}

void make_client_id(dhcp_client& client) {
    if ((client.options & OPT_NO_CLIENT_ID) ||
        find_option_in_list(client.client_options, DHCP_CLIENT_ID, false))
        return;
    client.client_id = {DHCP_CLIENT_ID, 1 + HARDWARE_ADDRESS_SIZE, CLIENT_ID_ETHERNET};
    client.client_id.insert(client.client_id.end(), client.mac, client.mac + sizeof client.mac);
}

} // namespace

int varelc_entry(int, char** argv) {
    dhcp_client client;
    varelc_arguments given;
    open_signal_pipe();
    client.options = parse_options_long(
        argv, OPTIONS, LONG_OPTIONS, &given.vendor, &given.host_name, &given.host_name_short,
        &given.fqdn, &client.interface, &client.pidfile, &given.requested, &client.script,
        &given.retry_seconds, &given.retries, &given.try_again_seconds, &given.asked,
        &given.settings, &given.arp_ms, &given.verbosity);
    apply_arguments(client, given);
    if (query_interface(client.interface, &client.ifindex, nullptr, client.mac) != 0)
        return EXIT_FAILURE;
    make_client_id(client);
    announce_client_start(client, client.options & OPT_SYSLOG);
    srandom(static_cast<unsigned>(monotonic_microseconds()));
    return run_dhcp_client(client);
}
