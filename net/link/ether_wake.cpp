// ether-wake: sends a Wake-on-LAN magic packet to a machine.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/wire/byte_writer.h"
#include "net/dhcp/dhcp_io.h"

KORVANE_COMMAND("ether-wake", ether_wake_entry, usr_sbin, drop,
                "[-b] [-i IFACE] [-p aa:bb:cc:dd[:ee:ff]/a.b.c.d] MAC\n"
                "\n"
                "Send a magic packet to wake up sleeping machines.\n"
                "MAC must be a station address (00:11:22:33:44:55) or\n"
                "a hostname with a known 'ethers' entry.\n"
                "\n"
                "\t-b\t\tBroadcast the packet\n"
                "\t-i IFACE\tInterface to use (default eth0)\n"
                "\t-p PASSWORD\tAppend four or six byte PASSWORD to the packet");

namespace {

constexpr const char* OPTIONS = "^bi:p:\0=1";
enum : std::uint32_t {
    OPT_BROADCAST = option_bit(OPTIONS, 'b'),
    OPT_PASSWORD = option_bit(OPTIONS, 'p'),
};

constexpr std::uint16_t WAKE_ON_LAN_TYPE = 0x0842;
constexpr int SYNC_BYTES = 6;
constexpr int TARGET_REPEATS = 16;
constexpr int SHORTEST_PASSWORD = 4;
constexpr int LONGEST_PASSWORD = 6;

struct wake_password {
    std::uint8_t bytes[LONGEST_PASSWORD] = {};
    int length = 0;
};

ether_addr resolve_mac(const char* text) {
    ether_addr mac{};
    if (ether_aton_r(text, &mac))
        return mac;
    if (ether_hostton(text, &mac) == 0)
        return mac;
    show_usage_and_exit();
}

// Six hexadecimal bytes (at least four given) or four decimal ones.
wake_password parse_password(const char* text) {
    wake_password password;
    unsigned values[LONGEST_PASSWORD] = {};
    int count = std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &values[0], &values[1], &values[2],
                            &values[3], &values[4], &values[5]);
    if (count < SHORTEST_PASSWORD) {
        unsigned a, b, c, d;
        count = std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) == SHORTEST_PASSWORD && a < 256 &&
                        b < 256 && c < 256 && d < 256
                    ? SHORTEST_PASSWORD
                    : 0;
        values[0] = a, values[1] = b, values[2] = c, values[3] = d;
    }
    if (count < SHORTEST_PASSWORD) {
        report_error_text("can't read Wake-On-LAN pass");
        return password;
    }
    for (int i = 0; i < count; ++i)
        password.bytes[i] = static_cast<std::uint8_t>(values[i]);
    password.length = count;
    return password;
}

} // namespace

int ether_wake_entry(int, char** argv) {
    const char* interface = "eth0";
    const char* password_text = nullptr;
    const std::uint32_t options = parse_options(argv, OPTIONS, &interface, &password_text);
    const unique_fd fd = socket_or_die(AF_PACKET, SOCK_RAW, 0);
    const ether_addr target = resolve_mac(argv[optind]);
    const wake_password password =
        (options & OPT_PASSWORD) ? parse_password(password_text) : wake_password{};

    interface_name_fits_or_die(interface);
    ifreq request{};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0)
        fatal_errno("SIOCGIFHWADDR on %s failed", interface);
    ethernet_header header{};
    if (options & OPT_BROADCAST) {
        std::memset(header.destination, 0xff, sizeof header.destination);
        if (set_socket_option(fd.get(), SOL_SOCKET, SO_BROADCAST, 1) != 0)
            report_errno_text("SO_BROADCAST");
    } else {
        std::memcpy(header.destination, target.ether_addr_octet, sizeof header.destination);
    }
    std::memcpy(header.source, request.ifr_hwaddr.sa_data, sizeof header.source);
    header.type = WAKE_ON_LAN_TYPE;

    byte_writer frame;
    frame.record(header);
    for (int i = 0; i < SYNC_BYTES; ++i)
        frame.u8(0xff);
    for (int i = 0; i < TARGET_REPEATS; ++i)
        frame.bytes(std::span<const std::uint8_t>(target.ether_addr_octet, ETH_ALEN));
    frame.bytes(std::span<const std::uint8_t>(password.bytes, std::size_t(password.length)));

    ioctl_or_die_named(fd.get(), SIOCGIFINDEX, &request, "SIOCGIFINDEX");
    sockaddr_ll destination{};
    destination.sll_family = AF_PACKET;
    destination.sll_ifindex = request.ifr_ifindex;
    destination.sll_halen = ETH_ALEN;
    std::memcpy(destination.sll_addr, header.destination, ETH_ALEN);
    const auto bytes = frame.data();
    sendto_or_die(fd.get(), bytes.data(), bytes.size(),
                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return EXIT_SUCCESS;
}
