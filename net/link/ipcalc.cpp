// ipcalc: the netmask, broadcast, network, prefix and host name of an IPv4 address.

#include <arpa/inet.h>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/resolver.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ipcalc", ipcalc_entry, bin, drop,
                "[-bnmphs] ADDRESS[/PREFIX] [NETMASK]\n"
                "\n"
                "Calculate the parameters of an IPv4 network\n"
                "\n"
                "\t-b,--broadcast\tPrint the broadcast address (address with the host bits set)\n"
                "\t-n,--network\tPrint the network address (address with the host bits cleared)\n"
                "\t-m,--netmask\tPrint the netmask (from PREFIX, NETMASK or the address class)\n"
                "\t-p,--prefix\tPrint the number of one bits in the netmask\n"
                "\t-h,--hostname\tPrint the lower-case host name of the address\n"
                "\t-s,--silent\tPrint no diagnostics (the status still tells)\n"
                "\n"
                "Without -b, -n or -p one of -m and -h is needed, and NETMASK is not taken");

namespace {

constexpr const char* IPCALC_OPTIONS = "^mbnphs\0-1:?2";
enum : std::uint32_t {
    OPT_NETMASK = option_bit(IPCALC_OPTIONS, 'm'),
    OPT_BROADCAST = option_bit(IPCALC_OPTIONS, 'b'),
    OPT_NETWORK = option_bit(IPCALC_OPTIONS, 'n'),
    OPT_PREFIX = option_bit(IPCALC_OPTIONS, 'p'),
    OPT_HOSTNAME = option_bit(IPCALC_OPTIONS, 'h'),
    OPT_SILENT = option_bit(IPCALC_OPTIONS, 's'),
};
constexpr long_option IPCALC_LONG_OPTIONS[] = {
    {"netmask", no_argument, 'm'}, {"broadcast", no_argument, 'b'}, {"network", no_argument, 'n'},
    {"prefix", no_argument, 'p'},  {"hostname", no_argument, 'h'},  {"silent", no_argument, 's'},
};

constexpr int IPV4_BITS = 32;
constexpr std::uint32_t CLASS_C_MASK = 0xffffff00;
constexpr std::uint32_t CLASS_B_MASK = 0xffff0000;
constexpr std::uint32_t CLASS_A_MASK = 0xff000000;
constexpr std::uint32_t TOP_TWO_BITS = 0xc0000000;
constexpr std::uint32_t TOP_BIT = 0x80000000;

// The mask of an address without prefix or netmask, by its class.
std::uint32_t class_mask(std::uint32_t address) {
    if ((address & TOP_TWO_BITS) == TOP_TWO_BITS)
        return CLASS_C_MASK;
    if (address & TOP_BIT)
        return CLASS_B_MASK;
    return CLASS_A_MASK;
}

std::uint32_t prefix_mask(int prefix) {
    return prefix == 0 ? 0 : ~std::uint32_t{0} << (IPV4_BITS - prefix);
}

// Host order in, dotted text out.
const char* dotted(std::uint32_t address) {
    in_addr record{htonl(address)};
    return inet_ntoa(record);
}

void print_host_name(std::uint32_t address, const char* address_text) {
    host_address query;
    query.family = AF_INET;
    const std::uint32_t network_order = htonl(address);
    std::memcpy(query.bytes, &network_order, sizeof network_order);
    std::optional<std::string> name = lookup_address_name(query);
    if (!name)
        fatal_resolver_error("can't find hostname for %s", address_text);
    for (char& c : *name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::printf("HOSTNAME=%s\n", name->c_str());
}

} // namespace

int ipcalc_entry(int, char** argv) {
    const std::uint32_t options = parse_options_long(argv, IPCALC_OPTIONS, IPCALC_LONG_OPTIONS);
    argv += optind;
    if (options & OPT_SILENT)
        message_destination = 0;
    const bool takes_netmask = options & (OPT_BROADCAST | OPT_NETWORK | OPT_PREFIX);
    if (!takes_netmask && (!(options & (OPT_NETMASK | OPT_HOSTNAME)) || argv[1]))
        show_usage_and_exit();

    std::string address_text = argv[0];
    int prefix = -1;
    if (const auto slash = address_text.find('/'); slash != std::string::npos) {
        if (slash + 1 < address_text.size())
            prefix = static_cast<int>(
                text_to_u32_or_die(address_text.c_str() + slash + 1, 0, IPV4_BITS));
        address_text.resize(slash);
    }
    in_addr parsed;
    if (!inet_aton(address_text.c_str(), &parsed))
        fatal_error("bad IP address: %s", address_text.c_str());
    const std::uint32_t address = ntohl(parsed.s_addr);

    std::uint32_t mask = class_mask(address);
    if (argv[1]) {
        if (prefix >= 0)
            fatal_error_text("use prefix or netmask, not both");
        in_addr netmask;
        if (!inet_aton(argv[1], &netmask))
            fatal_error("bad netmask: %s", argv[1]);
        mask = ntohl(netmask.s_addr);
    } else if (prefix >= 0) {
        mask = prefix_mask(prefix);
    }

    if (options & OPT_NETMASK)
        std::printf("NETMASK=%s\n", dotted(mask));
    if (options & OPT_BROADCAST)
        std::printf("BROADCAST=%s\n", dotted(address | ~mask));
    if (options & OPT_NETWORK)
        std::printf("NETWORK=%s\n", dotted(address & mask));
    if (options & OPT_PREFIX)
        std::printf("PREFIX=%i\n", std::popcount(mask));
    if (options & OPT_HOSTNAME)
        print_host_name(address, address_text.c_str());
    return EXIT_SUCCESS;
}
