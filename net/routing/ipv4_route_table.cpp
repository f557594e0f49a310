// The IPv4 routing table printer.

#include "net/routing/ipv4_route_table.h"

#include <arpa/inet.h>
#include <cstdio>
#include <net/route.h>
#include <netinet/in.h>

#include "lib/base/messages.h"
#include "lib/io/line_reader.h"
#include "lib/net/resolver.h"

namespace {

struct flag_letter {
    std::uint32_t bit;
    char letter;
};
constexpr flag_letter FLAG_LETTERS[] = {
    {RTF_UP, 'U'},      {RTF_GATEWAY, 'G'},  {RTF_HOST, 'H'},      {RTF_REINSTATE, 'R'},
    {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'}, {RTF_DEFAULT, 'D'},   {RTF_ADDRCONF, 'A'},
    {RTF_CACHE, 'C'},   {RTF_REJECT, '!'},   {RTF_NONEXTHOP, 'n'},
};

constexpr std::uint32_t IPV4_SHOWN_FLAGS = 0x3F;
constexpr int ROUTE_LINE_FIELDS = 11;

sockaddr_in ipv4_socket_address(unsigned long network_order) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = static_cast<in_addr_t>(network_order);
    return address;
}

void print_route_line(const char* line, bool numeric, bool extended) {
    char interface[64];
    unsigned long destination, gateway, mask;
    unsigned flags;
    int references, use, metric, mtu, window, irtt;
    if (std::sscanf(line, "%63s%lx%lx%X%d%d%d%lx%d%d%d", interface, &destination, &gateway, &flags,
                    &references, &use, &metric, &mask, &mtu, &window, &irtt) != ROUTE_LINE_FIELDS)
        fatal_error_text("read error");
    if (!(flags & RTF_UP))
        return;
    std::string letters = route_flag_letters(flags, IPV4_SHOWN_FLAGS);
    if (flags & RTF_REJECT)
        letters[0] = '!';
    const unsigned numeric_flag = numeric ? NAME_NUMERIC_MASK : 0u;
    const sockaddr_in destination_address = ipv4_socket_address(destination);
    const sockaddr_in gateway_address = ipv4_socket_address(gateway);
    const auto destination_text =
        ipv4_address_to_name(reinterpret_cast<const sockaddr*>(&destination_address),
                             numeric_flag | NAME_AS_NETWORK, static_cast<std::uint32_t>(mask));
    const auto gateway_text = ipv4_address_to_name(
        reinterpret_cast<const sockaddr*>(&gateway_address), numeric_flag | NAME_AS_HOST, 0);
    in_addr mask_address;
    mask_address.s_addr = static_cast<in_addr_t>(mask);
    std::printf("%-15.15s %-15.15s %-16s%-6s", destination_text->c_str(), gateway_text->c_str(),
                inet_ntoa(mask_address), letters.c_str());
    if (extended)
        std::printf("%5d %-5d %6d %s\n", mtu, window, irtt, interface);
    else
        std::printf("%-6d %-2d %7d %s\n", metric, references, use, interface);
}

} // namespace

std::string route_flag_letters(std::uint32_t flags, std::uint32_t mask) {
    std::string letters;
    for (const flag_letter& flag : FLAG_LETTERS) {
        if (flags & mask & flag.bit)
            letters += flag.letter;
    }
    return letters;
}

void show_ipv4_routes(bool numeric, bool extended) {
    auto lines = line_reader::open_or_warn("/proc/net/route");
    if (!lines)
        fatal_exit();
    std::printf("Kernel IP routing table\n"
                "Destination     Gateway         Genmask         Flags %s Iface\n",
                extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    lines->next();
    while (const auto line = lines->next())
        print_route_line(line->data(), numeric, extended);
    if (!lines->finish())
        fatal_error_text("read error");
}
