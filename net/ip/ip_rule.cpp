// ip rule: adds, deletes and lists the policy routing rules.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/strings.h"
#include "net/ip/deferred_attributes.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/name_tables.h"
#include "net/ip/route_messages.h"
#include "net/ip/route_netlink.h"

namespace {

constexpr std::size_t RULE_REQUEST_SPACE = 1024;
constexpr std::size_t RULE_MESSAGE_MINIMUM = NETLINK_HEADER_SIZE + sizeof(rtmsg);
// The rule attribute that carries a nat rule's address.
constexpr std::uint16_t RULE_GATEWAY = 5;
constexpr std::size_t RULE_ATTRIBUTES = FRA_TABLE + 1;
constexpr std::uint32_t UNSET_SUPPRESSION = 0xFFFFFFFF;
constexpr unsigned REALM_SHIFT = 16;
constexpr std::uint32_t REALM_MASK = 0xFFFF;

constexpr const char* RULE_COMMANDS = "add\0delete\0list\0show\0";
enum { RULE_ADD, RULE_DELETE, RULE_LIST, RULE_SHOW };

constexpr const char* RULE_WORDS = "from\0to\0preference\0order\0priority\0tos\0fwmark\0realms\0"
                                   "table\0lookup\0suppress_prefixlength\0suppress_ifgroup\0"
                                   "dev\0iif\0nat\0map-to\0type\0help\0";
enum {
    W_FROM,
    W_TO,
    W_PREFERENCE,
    W_ORDER,
    W_PRIORITY,
    W_TOS,
    W_FWMARK,
    W_REALMS,
    W_TABLE,
    W_LOOKUP,
    W_SUPPRESS_PREFIXLENGTH,
    W_SUPPRESS_IFGROUP,
    W_DEV,
    W_IIF,
    W_NAT,
    W_MAP_TO,
    W_TYPE,
    W_HELP,
};

struct rule_change {
    rtmsg header{};
    deferred_attributes attributes;
    bool table_given = false;
};

// FROM or TO: the attribute and its length in the header.
void parse_rule_prefix(rule_change& change, const char* text, std::uint16_t type,
                       std::uint8_t& length) {
    ip_prefix_value prefix;
    parse_inet_prefix_or_die(prefix, text, change.header.rtm_family);
    if (change.header.rtm_family == AF_UNSPEC)
        change.header.rtm_family = prefix.family;
    length = static_cast<std::uint8_t>(prefix.bitlen);
    if (prefix.bytelen)
        change.attributes.add(type, address_bytes(prefix));
}

void parse_rule_table(rule_change& change, const char* text) {
    std::uint32_t table = 0;
    if (table_from_name(table, text) != 0)
        invalid_argument_or_die(text, "table ID");
    if (table < 256) {
        change.header.rtm_table = static_cast<std::uint8_t>(table);
    } else {
        change.header.rtm_table = RT_TABLE_UNSPEC;
        change.attributes.add_u32(FRA_TABLE, table);
    }
    change.table_given = true;
}

// Reads the word at argv and its value; returns the last word used.
char** parse_rule_word(rule_change& change, char** argv) {
    rtmsg& header = change.header;
    const int word = packed_list_index_by_prefix(RULE_WORDS, *argv);
    if (word < 0)
        invalid_argument_or_die(*argv, current_applet_name);
    if (word == W_HELP)
        show_usage_and_exit();
    char** value = next_argument_or_die(argv);
    std::uint32_t number = 0;
    switch (word) {
    case W_FROM: parse_rule_prefix(change, *value, FRA_SRC, header.rtm_src_len); break;
    case W_TO: parse_rule_prefix(change, *value, FRA_DST, header.rtm_dst_len); break;
    case W_PREFERENCE:
    case W_ORDER:
    case W_PRIORITY:
        change.attributes.add_u32(FRA_PRIORITY, parse_u32_or_die(*value, "preference"));
        break;
    case W_TOS:
        if (dsfield_from_name(number, *value) != 0)
            invalid_argument_or_die(*value, "TOS");
        header.rtm_tos = static_cast<std::uint8_t>(number);
        break;
    case W_FWMARK: change.attributes.add_u32(FRA_FWMARK, parse_u32_or_die(*value, "fwmark")); break;
    case W_REALMS:
        if (parse_realms(number, *value) != 0)
            invalid_argument_or_die(*value, "realms");
        change.attributes.add_u32(FRA_FLOW, number);
        break;
    case W_TABLE:
    case W_LOOKUP: parse_rule_table(change, *value); break;
    case W_SUPPRESS_PREFIXLENGTH:
        change.attributes.add_u32(FRA_SUPPRESS_PREFIXLEN,
                                  parse_u32_or_die(*value, "suppress_prefixlength"));
        break;
    case W_SUPPRESS_IFGROUP:
        change.attributes.add_u32(FRA_SUPPRESS_IFGROUP,
                                  parse_u32_or_die(*value, "suppress_ifgroup"));
        break;
    case W_DEV:
    case W_IIF: change.attributes.add_text(FRA_IFNAME, *value); break;
    case W_NAT:
    case W_MAP_TO:
        change.attributes.add_u32(RULE_GATEWAY, parse_ipv4_address_or_die(*value));
        header.rtm_type = RTN_NAT;
        break;
    case W_TYPE:
        if (route_type_from_name(number, *value) != 0)
            invalid_argument_or_die(*value, "type");
        header.rtm_type = static_cast<std::uint8_t>(number);
        break;
    }
    return value;
}

int modify_rules(bool adding, char** argv) {
    rule_change change;
    rtmsg& header = change.header;
    header.rtm_family = ip_settings.preferred_family;
    header.rtm_protocol = RTPROT_BOOT;
    if (adding)
        header.rtm_type = RTN_UNICAST;
    for (; *argv; ++argv)
        argv = parse_rule_word(change, argv);
    if (header.rtm_family == AF_UNSPEC)
        header.rtm_family = AF_INET;
    if (adding && !change.table_given)
        header.rtm_table = RT_TABLE_MAIN;

    netlink_request request(adding ? RTM_NEWRULE : RTM_DELRULE,
                            adding ? NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL : NLM_F_REQUEST,
                            RULE_REQUEST_SPACE);
    request.family_header(header);
    change.attributes.append_to(request);
    route_netlink_handle handle;
    route_netlink_open(handle);
    return route_netlink_transact(handle, request, nullptr) < 0 ? 2 : 0;
}

const char* rule_address_text(int family, const netlink_attribute& attribute) {
    return format_route_address(family, address_of_attribute(attribute, family, 0).data);
}

void print_rule_prefix(const char* lead, const netlink_attribute& attribute, int family, int length,
                       int full_bits) {
    if (attribute) {
        if (length == full_bits)
            std::printf("%s%s", lead, rule_address_text(family, attribute));
        else
            std::printf("%s%s/%u", lead, rule_address_text(family, attribute),
                        static_cast<unsigned>(length));
    } else if (length != 0) {
        std::printf("%s0/%d", lead, length);
    }
}

void print_suppression(const char* word, const netlink_attribute& attribute) {
    if (attribute && attribute.u32() != UNSET_SUPPRESSION)
        std::printf("%s %d ", word, static_cast<int>(attribute.u32()));
}

int print_rule(const netlink_message& message) {
    if (message.type != RTM_NEWRULE)
        return 0;
    if (message.length < RULE_MESSAGE_MINIMUM)
        return -1;
    byte_reader body(message.body());
    const auto read = body.record<rtmsg>();
    if (!read)
        return -1;
    const rtmsg& header = *read;
    netlink_attribute attributes[RULE_ATTRIBUTES];
    index_attributes(attributes, body.sub(body.remaining()));
    const int family = header.rtm_family;
    const int full_bits = family == AF_INET6 ? 128 : 32;

    const netlink_attribute& priority = attributes[FRA_PRIORITY];
    std::printf("%u:\tfrom ", priority ? priority.u32() : 0);
    if (attributes[FRA_SRC] || header.rtm_src_len)
        print_rule_prefix("", attributes[FRA_SRC], family, header.rtm_src_len, full_bits);
    else
        std::fputs("all", stdout);
    std::putchar(' ');
    print_rule_prefix("to ", attributes[FRA_DST], family, header.rtm_dst_len, full_bits);
    if (attributes[FRA_DST] || header.rtm_dst_len)
        std::putchar(' ');
    if (header.rtm_tos)
        std::printf("tos %s ", dsfield_name(header.rtm_tos));
    if (attributes[FRA_FWMARK])
        std::printf("fwmark %#x ", attributes[FRA_FWMARK].u32());
    if (attributes[FRA_IFNAME]) {
        const std::string_view name = attributes[FRA_IFNAME].text();
        std::printf("iif %.*s ", static_cast<int>(name.size()), name.data());
    }
    const std::uint32_t table =
        attributes[FRA_TABLE] ? attributes[FRA_TABLE].u32() : header.rtm_table;
    if (table)
        std::printf("lookup %s ", table_name(table));
    print_suppression("suppress_prefixlength", attributes[FRA_SUPPRESS_PREFIXLEN]);
    print_suppression("suppress_ifgroup", attributes[FRA_SUPPRESS_IFGROUP]);
    if (attributes[FRA_FLOW]) {
        const std::uint32_t realms = attributes[FRA_FLOW].u32();
        if (realms >> REALM_SHIFT)
            std::printf("realms %s/", realm_name(realms >> REALM_SHIFT));
        std::printf("%s ", realm_name(realms & REALM_MASK));
    }
    if (header.rtm_type == RTN_NAT) {
        if (attributes[RULE_GATEWAY])
            std::printf("map-to %s ", rule_address_text(family, attributes[RULE_GATEWAY]));
        else
            std::fputs("masquerade", stdout);
    } else if (header.rtm_type != RTN_UNICAST) {
        std::fputs(route_type_name(header.rtm_type), stdout);
    }
    std::putchar('\n');
    return 0;
}

int list_rules(char** argv) {
    if (*argv) {
        warn_arguments_ignored(*argv);
        return -1;
    }
    route_netlink_handle handle;
    route_netlink_open(handle);
    const std::uint8_t family =
        ip_settings.preferred_family ? ip_settings.preferred_family : AF_INET;
    route_netlink_request_dump(handle, family, RTM_GETRULE);
    auto print = [](const netlink_message& message) { return print_rule(message); };
    route_netlink_walk_dump(handle, print);
    return EXIT_SUCCESS;
}

} // namespace

int ip_rule_command(char** argv) {
    if (!*argv)
        return list_rules(argv);
    switch (packed_list_index_by_prefix(RULE_COMMANDS, *argv)) {
    case RULE_ADD: return modify_rules(true, argv + 1);
    case RULE_DELETE: return modify_rules(false, argv + 1);
    case RULE_LIST:
    case RULE_SHOW: return list_rules(argv + 1);
    default: invalid_argument_or_die(*argv, current_applet_name);
    }
}
