// varelc6: obtains and keeps an IPv6 address, a delegated prefix or only
// the configuration by DHCPv6, and hands every change to a script.

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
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
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"
#include "net/dhcp/client_core.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"
#include "net/dhcp/dns_name_list.h"

KORVANE_COMMAND("varelc6", varelc6_entry, usr_bin, drop,
                "[-fbqRvnold] [-i IFACE] [-r IPV6|no] [-s PROG] [-p PIDFILE]\n"
                "\t[-x OPT:VAL]... [-O OPT]... [-T SEC] [-t N] [-A SEC] [-S]\n"
                "\n"
                "Obtain and keep an IPv6 address or prefix by DHCPv6, and run PROG at\n"
                "every change\n"
                "\n"
                "\t-i IFACE\tInterface to use (default eth0)\n"
                "\t-s PROG\tScript to run (default /usr/share/varelc/default.script)\n"
                "\t-p FILE\tWrite the process id to FILE\n"
                "\t-t N\tSend up to N solicit (or request) packets in a series (0: without end,\n"
                "\t\tdefault 3)\n"
                "\t-T SEC\tWait SEC seconds for each answer (default 3)\n"
                "\t-A SEC\tWait SEC seconds after a failed series (default 20)\n"
                "\t-f\tStay in the foreground\n"
                "\t-b\tGo to the background when a series fails\n"
                "\t-n\tExit with status 1 when no lease is obtained\n"
                "\t-q\tExit once a lease is obtained\n"
                "\t-R\tRelease the lease when exiting\n"
                "\t-S\tLog to syslog too\n"
                "\t-r IPV6\tAsk for this address ('no': ask for no address)\n"
                "\t-d\tAsk for a delegated prefix\n"
                "\t-l\tAsk only for the configuration (stateless)\n"
                "\t-o\tDo not ask for the options asked for by default (dns, search)\n"
                "\t-O OPT\tAsk for option OPT (a name or a number)\n"
                "\t-x OPT:VAL\tSend option OPT with every message\n"
                "\t-v\tMore log output\n"
                "Signals: USR1 renews the lease, USR2 releases it, TERM ends the client");

namespace {

constexpr const char* OPTIONS = "^i:np:qRr:s:T:+t:+SA:+O:*ox:*fldbv\0vv";
enum : std::uint32_t {
    OPT_NOW = option_bit(OPTIONS, 'n'),
    OPT_QUIT = option_bit(OPTIONS, 'q'),
    OPT_RELEASE = option_bit(OPTIONS, 'R'),
    OPT_SYSLOG = option_bit(OPTIONS, 'S'),
    OPT_NO_DEFAULT_OPTIONS = option_bit(OPTIONS, 'o'),
    OPT_FOREGROUND = option_bit(OPTIONS, 'f'),
    OPT_STATELESS = option_bit(OPTIONS, 'l'),
    OPT_PREFIX = option_bit(OPTIONS, 'd'),
    OPT_BACKGROUND = option_bit(OPTIONS, 'b'),
};

constexpr long_option LONG_OPTIONS[] = {
    {"interface", required_argument, 'i'},
    {"now", no_argument, 'n'},
    {"pidfile", required_argument, 'p'},
    {"quit", no_argument, 'q'},
    {"release", no_argument, 'R'},
    {"request", required_argument, 'r'},
    {"requestprefix", no_argument, 'd'},
    {"script", required_argument, 's'},
    {"timeout", required_argument, 'T'},
    {"retries", required_argument, 't'},
    {"tryagain", required_argument, 'A'},
    {"syslog", no_argument, 'S'},
    {"request-option", required_argument, 'O'},
    {"no-default-options", no_argument, 'o'},
    {"foreground", no_argument, 'f'},
    {"stateless", no_argument, 'l'},
    {"background", no_argument, 'b'},
};

constexpr std::uint8_t F = OPT_FLAG_REQUEST;
constexpr std::uint8_t L = OPT_FLAG_LIST;

constinit const dhcp_option_row DHCPV6_OPTION_TABLE[] = {
    {OPT_6RD | F | L, 23}, {OPT_DNS_NAMES | F | L, 24},
    {OPT_DNS_NAMES, 39},   {OPT_TEXT, 41},
    {OPT_TEXT, 42},        {OPT_TEXT, 59},
    {OPT_TEXT, 60},        {OPT_TEXT, 209},
    {OPT_TEXT, 210},       {0, 0},
};
constinit const char dhcpv6_option_names[] = "dns\0"
                                             "search\0"
                                             "fqdn\0"
                                             "tz\0"
                                             "timezone\0"
                                             "bootfile_url\0"
                                             "bootfile_param\0"
                                             "pxeconffile\0"
                                             "pxepathprefix\0";

// Message types.
enum : std::uint8_t {
    D6_SOLICIT = 1,
    D6_ADVERTISE = 2,
    D6_REQUEST = 3,
    D6_REPLY = 7,
    D6_RELEASE = 8,
    D6_INFORMATION_REQUEST = 11,
};

// Option codes.
enum : std::uint16_t {
    D6_CLIENT_ID = 1,
    D6_SERVER_ID = 2,
    D6_IA_NA = 3,
    D6_IA_ADDRESS = 5,
    D6_OPTION_REQUEST = 6,
    D6_ELAPSED_TIME = 8,
    D6_STATUS_CODE = 13,
    D6_DNS_SERVERS = 23,
    D6_DOMAIN_LIST = 24,
    D6_IA_PD = 25,
    D6_IA_PREFIX = 26,
    D6_CLIENT_FQDN = 39,
    D6_TZ = 41,
    D6_TZ_NAME = 42,
};

constexpr std::uint16_t CLIENT_PORT6 = 546;
constexpr std::uint16_t SERVER_PORT6 = 547;
constexpr std::uint8_t ALL_SERVERS[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
constexpr std::uint8_t ALL_SERVERS_HARDWARE[HARDWARE_ADDRESS_SIZE] = {0x33, 0x33, 0, 0x01, 0, 0x02};
constexpr std::size_t MESSAGE_MAX = 608;
constexpr std::size_t OPTION_HEADER = 4;
constexpr std::size_t IA_HEADER = 12;
constexpr std::size_t IA_ADDRESS_SIZE = 24;
constexpr std::size_t IA_PREFIX_SIZE = 25;
constexpr std::size_t IA_NA_MIN = IA_HEADER + OPTION_HEADER + IA_ADDRESS_SIZE;
constexpr std::size_t IA_PD_MIN = IA_HEADER + OPTION_HEADER + IA_PREFIX_SIZE;
constexpr unsigned PREFIX_LENGTH_MAX = 128;
constexpr std::uint16_t DUID_LINK_LAYER = 3;
constexpr std::uint16_t DUID_ETHERNET = 1;
constexpr std::uint32_t STATELESS_WAIT = 86400;
constexpr std::uint32_t SHORT_LEASE = 121;
constexpr long long SHORT_LEASE_WAIT = 61;
constexpr std::uint32_t XID_MASK = 0xffffff00;
constexpr std::uint8_t IPV6_HOP_LIMIT = 1;
constexpr std::uint32_t IPV6_VERSION_WORD = 0x60000000;
constexpr std::uint8_t IPV6_VERSION = 6;

struct ipv6_header {
    be32 version_class_flow;
    be16 payload_length;
    std::uint8_t next_header;
    std::uint8_t hop_limit;
    std::uint8_t source[16];
    std::uint8_t destination[16];
};
static_assert(sizeof(ipv6_header) == 40);

constexpr std::size_t RAW_FRAME_MAX = sizeof(ipv6_header) + sizeof(udp_header) + MESSAGE_MAX;

using ipv6_address = std::array<std::uint8_t, 16>;

struct dhcp6_client final : dhcp_client_core {
    std::uint32_t options = 0;
    int ifindex = 0;
    std::uint8_t mac[HARDWARE_ADDRESS_SIZE] = {};
    ipv6_address link_local{};
    std::vector<std::uint8_t> client_id;
    std::optional<ipv6_address> asked_address;
    bool want_address = true;

    // Copies of the server's options, sent back to it.
    std::vector<std::uint8_t> server_id_option;
    std::vector<std::uint8_t> ia_na_option;
    std::vector<std::uint8_t> ia_pd_option;
    // Where the last reply read from the packet socket came from.
    ipv6_address server_ipv6{};
    std::optional<ipv6_address> leased_address;

    bool requery_interface() override;
    void run_plain_script(const char* command) override;
    void send_discover() override;
    void send_select() override;
    ssize_t send_renew(bool to_server) override;
    void send_release() override;
    unique_fd open_listen_socket(listen_mode wanted) override;
    int receive_reply() override;
};

// A received message: the type, the transaction id and the options.
struct dhcp6_message {
    std::vector<std::uint8_t> bytes;

    std::uint8_t type() const { return bytes[0]; }
    std::uint32_t xid() const { return load_be32(bytes.data()) << 8; }
    std::span<const std::uint8_t> options() const { return std::span(bytes).subspan(4); }
};

// The value of the first option with the code among options; none when
// absent or when the options run past their bytes.
std::optional<std::span<const std::uint8_t>> find_option6(std::span<const std::uint8_t> options,
                                                          std::uint16_t code) {
    byte_reader reader(options);
    while (reader.has(OPTION_HEADER)) {
        const std::uint16_t found = reader.be16();
        const std::uint16_t length = reader.be16();
        const auto value = reader.bytes(length);
        if (!reader.ok())
            return std::nullopt;
        if (found == code)
            return value;
    }
    return std::nullopt;
}

// The whole option (header and value) of a value found by find_option6.
std::vector<std::uint8_t> whole_option(std::span<const std::uint8_t> value) {
    return std::vector<std::uint8_t>(value.data() - OPTION_HEADER, value.data() + value.size());
}

// ---- Messages. --------------------------------------------------------------

void put_option(byte_writer& out, std::uint16_t code, std::span<const std::uint8_t> value) {
    out.be16(code);
    out.be16(static_cast<std::uint16_t>(value.size()));
    out.bytes(value);
}

byte_writer start_message(dhcp6_client& client, std::uint8_t type, std::uint32_t xid) {
    byte_writer out(MESSAGE_MAX);
    out.be32((xid & XID_MASK) >> 8 | static_cast<std::uint32_t>(type) << 24);
    out.be16(D6_ELAPSED_TIME);
    out.be16(2);
    out.be16(seconds_of_exchange(client));
    out.bytes(client.client_id);
    return out;
}

void finish_message(const dhcp6_client& client, byte_writer& out) {
    byte_writer codes;
    for (unsigned code = 1; code < 256; ++code) {
        if (client.requested_options[code])
            codes.be16(static_cast<std::uint16_t>(code));
    }
    if (codes.size())
        put_option(out, D6_OPTION_REQUEST, codes.data());
    const std::uint8_t no_name[] = {0, 0};
    put_option(out, D6_CLIENT_FQDN, no_name);
    for (const dhcp_option_item& item : client.client_options)
        out.bytes(item.data);
}

std::vector<std::uint8_t> new_ia(std::uint16_t code, const std::optional<ipv6_address>& address) {
    byte_writer ia;
    ia.be16(code);
    const auto length = ia.begin_length(2, std::endian::big);
    ia.be32(static_cast<std::uint32_t>(random()));
    ia.zeros(8);
    if (address) {
        ia.be16(D6_IA_ADDRESS);
        ia.be16(IA_ADDRESS_SIZE);
        ia.bytes(*address);
        ia.zeros(8);
    }
    ia.end_length(length);
    return ia.take();
}

// ---- Sending. ---------------------------------------------------------------

std::vector<std::uint8_t> ipv6_udp_packet(const ipv6_address& source,
                                          std::span<const std::uint8_t> message) {
    ipv6_header ip{};
    ip.version_class_flow = IPV6_VERSION_WORD;
    ip.payload_length = static_cast<std::uint16_t>(sizeof(udp_header) + message.size());
    ip.next_header = IP_PROTOCOL_UDP;
    ip.hop_limit = IPV6_HOP_LIMIT;
    std::memcpy(ip.source, source.data(), 16);
    std::memcpy(ip.destination, ALL_SERVERS, 16);
    udp_header udp{};
    udp.source_port = CLIENT_PORT6;
    udp.destination_port = SERVER_PORT6;
    udp.length = ip.payload_length.get();

    byte_writer pseudo;
    pseudo.bytes(std::span(ip.source, 16));
    pseudo.bytes(std::span(ip.destination, 16));
    pseudo.be32(udp.length.get());
    pseudo.be32(IP_PROTOCOL_UDP);
    pseudo.record(udp);
    pseudo.bytes(message);
    const std::uint16_t sum = udp_checksum_to_send(pseudo.data().data(), pseudo.size());
    std::memcpy(udp.checksum, &sum, sizeof sum);

    byte_writer packet;
    packet.record(ip);
    packet.record(udp);
    packet.bytes(message);
    return packet.take();
}

ssize_t send_multicast(const dhcp6_client& client, std::span<const std::uint8_t> message) {
    const unique_fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6)));
    if (!fd) {
        report_errno("socket(%s)", "PACKET");
        return -1;
    }
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IPV6);
    link.sll_ifindex = client.ifindex;
    link.sll_halen = HARDWARE_ADDRESS_SIZE;
    std::memcpy(link.sll_addr, ALL_SERVERS_HARDWARE, HARDWARE_ADDRESS_SIZE);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
        report_errno("bind(%s)", "PACKET");
        return -1;
    }
    const auto packet = ipv6_udp_packet(client.link_local, message);
    const ssize_t sent = sendto(fd.get(), packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&link), sizeof link);
    if (sent < 0)
        report_errno("sendto");
    return sent;
}

sockaddr_in6 ipv6_socket_address(const ipv6_address& address, std::uint16_t port, int scope) {
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    std::memcpy(&out.sin6_addr, address.data(), 16);
    out.sin6_scope_id = static_cast<std::uint32_t>(scope);
    return out;
}

// To the server from the leased address, or from the link-local one when
// no address is leased (a prefix only).
ssize_t send_unicast(const dhcp6_client& client, std::span<const std::uint8_t> message) {
    const unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        report_errno("socket(%s)", "UDP");
        return -1;
    }
    enable_address_reuse(fd.get());
    const ipv6_address& source = client.leased_address ? *client.leased_address : client.link_local;
    const sockaddr_in6 local =
        ipv6_socket_address(source, CLIENT_PORT6, client.leased_address ? 0 : client.ifindex);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        report_errno("bind(%s)", "UDP");
        return -1;
    }
    const sockaddr_in6 remote =
        ipv6_socket_address(client.server_ipv6, SERVER_PORT6, client.ifindex);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        report_errno("connect");
        return -1;
    }
    const ssize_t written = write(fd.get(), message.data(), message.size());
    if (written < 0)
        report_errno("write");
    return written;
}

ssize_t send_information_request(dhcp6_client& client) {
    byte_writer out = start_message(client, D6_INFORMATION_REQUEST, client.xid);
    finish_message(client, out);
    report_error("sending %s", "info request");
    return send_multicast(client, out.data());
}

ssize_t send_solicit(dhcp6_client& client) {
    byte_writer out = start_message(client, D6_SOLICIT, client.xid);
    if (client.want_address) {
        client.ia_na_option = new_ia(D6_IA_NA, client.asked_address);
        out.bytes(client.ia_na_option);
    }
    if (client.options & OPT_PREFIX) {
        client.ia_pd_option = new_ia(D6_IA_PD, std::nullopt);
        out.bytes(client.ia_pd_option);
    }
    finish_message(client, out);
    report_info("sending %s", "discover");
    return send_multicast(client, out.data());
}

// REQUEST, for a select and for a renewal; multicast unless unicast is set.
ssize_t send_request(dhcp6_client& client, const char* what, bool unicast) {
    byte_writer out = start_message(client, D6_REQUEST, client.xid);
    out.bytes(client.server_id_option);
    out.bytes(client.ia_na_option);
    out.bytes(client.ia_pd_option);
    finish_message(client, out);
    report_info("sending %s", what);
    return unicast ? send_unicast(client, out.data()) : send_multicast(client, out.data());
}

void dhcp6_client::send_discover() {
    if (options & OPT_STATELESS)
        send_information_request(*this);
    else
        send_solicit(*this);
}

void dhcp6_client::send_select() {
    send_request(*this, "select", false);
}

ssize_t dhcp6_client::send_renew(bool to_server) {
    if (options & OPT_STATELESS)
        return send_information_request(*this);
    return send_request(*this, "renew", to_server);
}

void dhcp6_client::send_release() {
    report_info("unicasting a release");
    byte_writer out = start_message(*this, D6_RELEASE, static_cast<std::uint32_t>(random()));
    out.bytes(server_id_option);
    out.bytes(ia_na_option);
    out.bytes(ia_pd_option);
    report_info("sending %s", "release");
    send_unicast(*this, out.data());
}

// ---- The script's environment. ----------------------------------------------

std::string groups(std::span<const std::uint8_t> bytes) {
    return format_ipv6_groups(bytes.first<16>());
}

std::string vetted_names(std::span<const std::uint8_t> data, const char* prefix) {
    return prefix + vetted_name_list(data);
}

void add_address_variables(std::vector<std::string>& out, std::span<const std::uint8_t> value) {
    if (value.size() < IA_ADDRESS_SIZE)
        return;
    byte_reader reader(value);
    const auto address = reader.bytes(16);
    reader.be32();
    out.push_back("ipv6=" + groups(address));
    out.push_back("lease=" + std::to_string(reader.be32()));
}

void add_prefix_variables(std::vector<std::string>& out, std::span<const std::uint8_t> value) {
    byte_reader reader(value);
    reader.be32();
    const std::uint32_t valid = reader.be32();
    const std::uint8_t length = reader.u8();
    const auto prefix = reader.bytes(16);
    if (!reader.ok() || length > PREFIX_LENGTH_MAX)
        return;
    out.push_back("ipv6prefix_lease=" + std::to_string(valid));
    out.push_back("ipv6prefix=" + groups(prefix) + "/" + std::to_string(length));
}

std::string dns_servers(std::span<const std::uint8_t> value) {
    std::string out = "dns=";
    for (std::size_t at = 0; at + 16 <= value.size(); at += 16)
        out += (at ? " " : "") + groups(value.subspan(at, 16));
    return out;
}

std::string fqdn_variable(std::span<const std::uint8_t> value) {
    constexpr std::uint8_t FLAGS_LIMIT = 8;
    if (value[0] < FLAGS_LIMIT)
        return vetted_names(value.subspan(1), "fqdn=");
    const std::string text(value.begin(), value.end());
    return std::string("fqdn=") + (is_safe_host_name(text) ? text : "bad");
}

const char* table_name(std::uint16_t code) {
    const char* name = dhcpv6_option_names;
    for (const dhcp_option_row* row = DHCPV6_OPTION_TABLE; row->code;
         ++row, name += std::strlen(name) + 1) {
        if (row->code == code)
            return name;
    }
    return nullptr;
}

void add_option_variables(std::vector<std::string>& out, std::span<const std::uint8_t> options);

void add_one_option(std::vector<std::string>& out, std::uint16_t code,
                    std::span<const std::uint8_t> value) {
    const std::string text(value.begin(), value.end());
    switch (code) {
    case D6_IA_NA:
    case D6_IA_PD:
        if (value.size() >= IA_HEADER)
            add_option_variables(out, value.subspan(IA_HEADER));
        break;
    case D6_IA_ADDRESS: add_address_variables(out, value); break;
    case D6_IA_PREFIX: add_prefix_variables(out, value); break;
    case D6_DNS_SERVERS:
        if (value.size() % 16 == 0)
            out.push_back(dns_servers(value));
        break;
    case D6_DOMAIN_LIST: out.push_back(vetted_names(value, "search=")); break;
    case D6_CLIENT_FQDN:
        if (!value.empty())
            out.push_back(fqdn_variable(value));
        break;
    case D6_TZ: out.push_back("tz=" + text); break;
    case D6_TZ_NAME: out.push_back("tz_name=" + text); break;
    case 59:
    case 60:
    case 209:
    case 210:
        if (const char* name = table_name(code))
            out.push_back(std::string(name) + "=" + text);
        else
            report_error("can't find option name for 0x%x, skipping", code);
        break;
    }
}

void add_option_variables(std::vector<std::string>& out, std::span<const std::uint8_t> options) {
    byte_reader reader(options);
    while (reader.has(OPTION_HEADER)) {
        const std::uint16_t code = reader.be16();
        const std::uint16_t length = reader.be16();
        const auto value = reader.bytes(length);
        if (!reader.ok()) {
            report_error("option data exceeds option length");
            return;
        }
        add_one_option(out, code, value);
    }
}

// The milliseconds the script took.
unsigned long run_script(const dhcp6_client& client, const char* command,
                         const dhcp6_message* message = nullptr) {
    std::vector<std::string> variables{std::string("interface=") + client.interface};
    if (message)
        add_option_variables(variables, message->options());
    return run_client_script(client.script, command, variables);
}

void dhcp6_client::run_plain_script(const char* command) {
    run_script(*this, command);
}

// ---- Listening. -------------------------------------------------------------

unique_fd dhcp6_client::open_listen_socket(listen_mode wanted) {
    if (wanted == listen_mode::KERNEL) {
        if (dhcp_verbosity >= 1)
            report_info("opening listen socket on *:%d %s", CLIENT_PORT6, interface);
        unique_fd fd = socket_or_die(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        enable_address_reuse(fd.get());
        if (bind_socket_to_interface(fd.get(), interface) != 0)
            fatal_exit();
        const sockaddr_in6 any = ipv6_socket_address({}, CLIENT_PORT6, 0);
        bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
        return fd;
    }
    if (dhcp_verbosity >= 2)
        report_info("opening raw socket on ifindex %d", ifindex);
    unique_fd fd = socket_or_die(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IPV6);
    link.sll_ifindex = ifindex;
    bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link);
    if (dhcp_verbosity >= 1)
        report_info("created raw socket");
    return fd;
}

int ignored(const char* why) {
    if (dhcp_verbosity >= 1)
        report_info("%s", why);
    return -2;
}

int receive_kernel(dhcp6_client& client, dhcp6_message& message) {
    message.bytes.resize(MESSAGE_MAX);
    const ssize_t length = read(client.listen.get(), message.bytes.data(), MESSAGE_MAX);
    if (length < 0) {
        if (dhcp_verbosity >= 1)
            report_errno("packet read error, ignoring");
        return -1;
    }
    if (length <= 3) {
        report_info("packet with bad magic, ignoring");
        return -2;
    }
    message.bytes.resize(static_cast<std::size_t>(length));
    return 0;
}

int receive_raw(dhcp6_client& client, dhcp6_message& message) {
    std::uint8_t frame[RAW_FRAME_MAX];
    ssize_t length;
    do
        length = read(client.listen.get(), frame, sizeof frame);
    while (length < 0 && errno == EINTR);
    if (length < 0) {
        if (dhcp_verbosity >= 1)
            report_errno("packet read error, ignoring");
        return -1;
    }
    byte_reader reader(std::span(frame, static_cast<std::size_t>(length)));
    const auto ip = reader.record<ipv6_header>();
    const auto udp = reader.record<udp_header>();
    if (!ip || !udp || static_cast<std::size_t>(length) < sizeof *ip + sizeof *udp)
        return ignored("packet is too short, ignoring");
    const std::size_t payload = ip->payload_length.get();
    if (payload + sizeof *ip > static_cast<std::size_t>(length))
        return ignored("oversized packet, ignoring");
    if (ip->next_header != IP_PROTOCOL_UDP || ip->version_class_flow.get() >> 28 != IPV6_VERSION ||
        udp->destination_port.get() != CLIENT_PORT6 || payload < sizeof *udp ||
        udp->length.get() != payload)
        return ignored("unrelated/bogus packet, ignoring");
    const std::size_t size = payload - sizeof *udp;
    if (size <= 3)
        return ignored("packet with bad magic, ignoring");
    std::memcpy(client.server_ipv6.data(), ip->source, 16);
    const auto body = reader.bytes(size);
    message.bytes.assign(body.begin(), body.end());
    return 0;
}

// ---- The interface. ---------------------------------------------------------

// For an interface that the address list gives no link-layer entry: the
// index from the kernel and, when the hardware address is unknown, a random
// one that is neither a group address nor locally administered.
bool index_without_link_entry(dhcp6_client& client) {
    const unique_fd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ifreq request{};
    std::strncpy(request.ifr_name, client.interface, sizeof request.ifr_name - 1);
    if (!fd || ioctl(fd.get(), SIOCGIFINDEX, &request) != 0)
        return false;
    client.ifindex = request.ifr_ifindex;
    static constexpr std::uint8_t NONE[HARDWARE_ADDRESS_SIZE] = {};
    if (std::memcmp(client.mac, NONE, sizeof NONE) == 0) {
        for (std::uint8_t& byte : client.mac)
            byte = static_cast<std::uint8_t>(random());
        client.mac[0] &= 0xfc;
    }
    return true;
}

// The index, hardware address and link-local address of the interface;
// false when it cannot be had (the interface is gone).
bool query_interface6(dhcp6_client& client) {
    ifaddrs* list;
    if (getifaddrs(&list) != 0)
        return false;
    bool have_link = false;
    bool have_local = false;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || std::strcmp(entry->ifa_name, client.interface) != 0)
            continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            sockaddr_ll link;
            std::memcpy(&link, entry->ifa_addr, sizeof link);
            client.ifindex = link.sll_ifindex;
            std::memcpy(client.mac, link.sll_addr, HARDWARE_ADDRESS_SIZE);
            have_link = true;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6;
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            const std::uint8_t* bytes = in6.sin6_addr.s6_addr;
            if (bytes[0] == 0xfe && bytes[1] == 0x80) {
                std::memcpy(client.link_local.data(), bytes, 16);
                have_local = true;
            }
        }
    }
    freeifaddrs(list);
    if (!have_link)
        have_link = index_without_link_entry(client);
    if (dhcp_verbosity >= 2 && have_link) {
        const std::uint8_t* m = client.mac;
        report_info("ifindex %d", client.ifindex);
        report_info("MAC %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    if (dhcp_verbosity >= 2 && have_local)
        report_info("IPv6 %s", format_ipv6_groups(client.link_local).c_str());
    if (!have_link)
        report_error("can't get %s", "MAC");
    if (!have_local)
        report_error("can't get %s", "link-local IPv6 address");
    return have_link && have_local;
}

void refresh_client_id(dhcp6_client& client) {
    byte_writer id;
    id.be16(D6_CLIENT_ID);
    id.be16(10);
    id.be16(DUID_LINK_LAYER);
    id.be16(DUID_ETHERNET);
    id.bytes(std::span(client.mac, HARDWARE_ADDRESS_SIZE));
    client.client_id = id.take();
}

bool dhcp6_client::requery_interface() {
    if (!query_interface6(*this))
        return false;
    refresh_client_id(*this);
    return true;
}

// ---- Replies. ---------------------------------------------------------------

void accept_nak(dhcp6_client& client, const dhcp6_message& message, std::uint16_t status) {
    report_info("received DHCP NAK (%u)", status);
    run_script(client, "nak", &message);
    if (client.state != client_state::REQUESTING)
        run_script(client, "deconfig");
    client.asked_address.reset();
    pause_after_refusal(client);
}

// The IA option of the code with the address or prefix option inside it,
// each at least as long as it must be; none, after saying why, otherwise.
std::optional<std::span<const std::uint8_t>> lease_part(const dhcp6_message& message,
                                                        std::uint16_t ia_code, const char* ia_name,
                                                        std::size_t ia_min, std::uint16_t code,
                                                        const char* name, std::size_t min) {
    const auto ia = find_option6(message.options(), ia_code);
    if (!ia) {
        report_info("no %s option, ignoring packet", ia_name);
        return std::nullopt;
    }
    if (ia->size() < ia_min) {
        report_info("%s option is too short:%d bytes", ia_name, static_cast<int>(ia->size()));
        return std::nullopt;
    }
    const auto inner = find_option6(ia->subspan(IA_HEADER), code);
    if (!inner) {
        report_info("no %s option, ignoring packet", name);
        return std::nullopt;
    }
    if (inner->size() < min) {
        report_info("%s option is too short:%d bytes", name, static_cast<int>(inner->size()));
        return std::nullopt;
    }
    return inner;
}

std::uint32_t smaller_lifetime(std::uint32_t lease, std::uint32_t lifetime) {
    return lease == 0 || (lifetime != 0 && lifetime < lease) ? lifetime : lease;
}

int accept_reply(dhcp6_client& client, const dhcp6_message& message) {
    std::uint32_t lease = 0;
    std::optional<ipv6_address> leased;
    std::vector<std::uint8_t> ia_na;
    std::vector<std::uint8_t> ia_pd;
    if (client.want_address && !(client.options & OPT_STATELESS)) {
        const auto address = lease_part(message, D6_IA_NA, "IA_NA", IA_NA_MIN, D6_IA_ADDRESS,
                                        "IAADDR", IA_ADDRESS_SIZE);
        if (!address)
            return CLIENT_GOES_ON;
        // The address, the preferred and then the valid lifetime.
        lease = byte_reader(*address).at(16 + 4).be32();
        report_info("%s obtained, lease time %u", "IPv6", lease);
        leased.emplace();
        std::memcpy(leased->data(), address->data(), 16);
        ia_na = whole_option(*find_option6(message.options(), D6_IA_NA));
    }
    if ((client.options & OPT_PREFIX) && !(client.options & OPT_STATELESS)) {
        const auto prefix = lease_part(message, D6_IA_PD, "IA_PD", IA_PD_MIN, D6_IA_PREFIX,
                                       "IAPREFIX", IA_PREFIX_SIZE);
        if (!prefix)
            return CLIENT_GOES_ON;
        // The preferred and then the valid lifetime.
        const std::uint32_t lifetime = byte_reader(*prefix).at(4).be32();
        report_info("%s obtained, lease time %u", "prefix", lifetime);
        lease = smaller_lifetime(lease, lifetime);
        ia_pd = whole_option(*find_option6(message.options(), D6_IA_PD));
    }
    if (!ia_na.empty())
        client.ia_na_option = std::move(ia_na);
    if (!ia_pd.empty())
        client.ia_pd_option = std::move(ia_pd);
    client.leased_address = leased;

    const long long timeout = client.options & OPT_STATELESS ? STATELESS_WAIT
                              : lease <= SHORT_LEASE         ? SHORT_LEASE_WAIT
                                                             : lease / 2;
    const char* command = client.state == client_state::REQUESTING ? "bound" : "renew";
    return enter_bound(client, timeout, run_script(client, command, &message));
}

int handle_reply(dhcp6_client& client, const dhcp6_message& message) {
    const bool selecting = client.state == client_state::SELECTING;
    const bool awaiting =
        client.state == client_state::REQUESTING || client.state == client_state::RENEWING ||
        client.state == client_state::REBINDING || client.state == client_state::RENEW_REQUESTED;
    const std::uint8_t type = message.type();
    if (!(selecting && (type == D6_ADVERTISE || type == D6_REPLY)) &&
        !(awaiting && type == D6_REPLY))
        return CLIENT_GOES_ON;
    if (message.xid() != (client.xid & XID_MASK)) {
        if (dhcp_verbosity >= 1)
            report_info("xid %x (our is %x), ignoring packet", message.xid(),
                        client.xid & XID_MASK);
        return CLIENT_GOES_ON;
    }
    if (const auto status = find_option6(message.options(), D6_STATUS_CODE);
        status && status->size() >= 2 && load_be16(status->data()) != 0) {
        accept_nak(client, message, load_be16(status->data()));
        return CLIENT_GOES_ON;
    }
    const auto server_id = find_option6(message.options(), D6_SERVER_ID);
    if (!server_id) {
        report_info("no server ID, ignoring packet");
        return CLIENT_GOES_ON;
    }
    client.server_id_option = whole_option(*server_id);
    if (type == D6_ADVERTISE) {
        client.state = client_state::REQUESTING;
        client.timeout = 0;
        client.packet_num = 0;
        client.already_waited_ms = 0;
        return CLIENT_GOES_ON;
    }
    return accept_reply(client, message);
}

int dhcp6_client::receive_reply() {
    dhcp6_message message;
    const int result =
        mode == listen_mode::KERNEL ? receive_kernel(*this, message) : receive_raw(*this, message);
    if (result == -1)
        reopen_after_read_error(*this);
    if (result < 0)
        return CLIENT_GOES_ON;
    if (dhcp_verbosity >= 1)
        report_info("received %s", "a packet");
    if (dhcp_verbosity >= 2)
        report_info(" xid %x", message.xid());
    return handle_reply(*this, message);
}

// ---- Start-up. --------------------------------------------------------------

struct varelc6_arguments : client_arguments {
    const char* requested = nullptr;
};

void apply_arguments(dhcp6_client& client, const varelc6_arguments& given) {
    apply_client_arguments(client, given, DHCPV6_OPTION_TABLE, dhcpv6_option_names, true,
                           client.options & OPT_NO_DEFAULT_OPTIONS);
    client.flags = static_cast<std::uint8_t>(
        (client.options & OPT_NOW ? CLIENT_EXIT_WITHOUT_LEASE : 0) |
        (client.options & OPT_QUIT ? CLIENT_QUIT_WITH_LEASE : 0) |
        (client.options & OPT_RELEASE ? CLIENT_RELEASE_AT_EXIT : 0) |
        (client.options & OPT_FOREGROUND ? CLIENT_FOREGROUND : 0) |
        (client.options & OPT_BACKGROUND ? CLIENT_BACKGROUND_ON_FAILURE : 0));
    // REQUEST goes on as long as SOLICIT would.
    client.select_tries = client.retries;
    if (given.requested && std::strcmp(given.requested, "no") == 0) {
        client.want_address = false;
    } else if (given.requested) {
        client.asked_address.emplace();
        if (inet_pton(AF_INET6, given.requested, client.asked_address->data()) != 1)
            fatal_error("bad IPv6 address '%s'", given.requested);
    }
    if (client.options & OPT_STATELESS)
        client.want_address = false;
}

} // namespace

int varelc6_entry(int, char** argv) {
    dhcp6_client client;
    varelc6_arguments given;
    srandom(static_cast<unsigned>(monotonic_microseconds()));
    open_signal_pipe();
    client.options = parse_options_long(
        argv, OPTIONS, LONG_OPTIONS, &client.interface, &client.pidfile, &given.requested,
        &client.script, &given.retry_seconds, &given.retries, &given.try_again_seconds,
        &given.asked, &given.settings, &given.verbosity);
    apply_arguments(client, given);
    if (!client.requery_interface())
        return EXIT_FAILURE;
    announce_client_start(client, client.options & OPT_SYSLOG);
    return run_dhcp_client(client);
}
