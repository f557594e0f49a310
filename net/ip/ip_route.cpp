// ip route: adds, changes and deletes routes, lists and flushes the routing
// tables and the route cache, and asks the kernel which route it would take.

#include <algorithm>
#include <vector>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "net/ip/deferred_attributes.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/link_map.h"
#include "net/ip/name_tables.h"
#include "net/ip/route_messages.h"
#include "net/ip/route_netlink.h"

namespace {

constexpr std::size_t ROUTE_REQUEST_SPACE = 1024;
constexpr std::size_t FLUSH_BUFFER_SIZE = 3584;
constexpr std::size_t ROUTE_MESSAGE_MINIMUM = NETLINK_HEADER_SIZE + sizeof(rtmsg);
static_assert(sizeof(rtmsg) == 12);
// The highest route attribute the printer looks at.
constexpr std::size_t ROUTE_ATTRIBUTES = 31;
constexpr std::uint32_t UNSET_PRIORITY = 0xFFFFFFFF;

// Table filter values beside the table numbers.
constexpr int TABLE_ALL = 0;
constexpr int TABLE_CACHE = -1;

constexpr const char* ROUTE_COMMANDS = "a\0add\0append\0change\0chg\0delete\0get\0list\0show\0"
                                       "prepend\0replace\0test\0flush\0";
enum route_command {
    CMD_A,
    CMD_ADD,
    CMD_APPEND,
    CMD_CHANGE,
    CMD_CHG,
    CMD_DELETE,
    CMD_GET,
    CMD_LIST,
    CMD_SHOW,
    CMD_PREPEND,
    CMD_REPLACE,
    CMD_TEST,
    CMD_FLUSH,
};

struct modify_kind {
    std::uint16_t type;
    std::uint16_t flags;
};

modify_kind modify_kind_of(int command) {
    switch (command) {
    case CMD_APPEND: return {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND};
    case CMD_CHANGE:
    case CMD_CHG: return {RTM_NEWROUTE, NLM_F_REPLACE};
    case CMD_DELETE: return {RTM_DELROUTE, 0};
    case CMD_PREPEND: return {RTM_NEWROUTE, NLM_F_CREATE};
    case CMD_REPLACE: return {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE};
    case CMD_TEST: return {RTM_NEWROUTE, NLM_F_EXCL};
    default: return {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL};
    }
}

// The full length in bits of an address of the family; 0 for other families.
int full_address_bits(int family) {
    return family == AF_INET6 ? 128 : family == AF_INET ? 32 : 0;
}

// ---- Adding, changing and deleting ------------------------------------------------------------

struct route_change {
    rtmsg header{};
    netlink_request request;
    deferred_attributes attributes;
    const char* device = nullptr;
    bool gateway_given = false;
    bool scope_given = false;
    bool destination_given = false;
    std::uint32_t lock_mask = 0;
    // Metric values by RTAX_ number; 0 is none.
    std::uint32_t metrics[RTAX_MAX + 1] = {};

    explicit route_change(const modify_kind& kind)
        : request(kind.type, NLM_F_REQUEST | kind.flags, ROUTE_REQUEST_SPACE) {}
};

// Takes the family of the first address when none was chosen.
void adopt_family(route_change& change, const ip_prefix_value& address) {
    if (change.header.rtm_family == AF_UNSPEC)
        change.header.rtm_family = address.family;
}

char** parse_metric(route_change& change, char** argv, int metric, const char* keyword) {
    argv = next_argument_or_die(argv);
    if (std::strcmp(*argv, "lock") == 0) {
        change.lock_mask |= 1u << metric;
        argv = next_argument_or_die(argv);
    }
    change.metrics[metric] = parse_unsigned_or_die(*argv, keyword);
    return argv;
}

// Reads [TYPE] PREFIX; returns the last word used.
char** parse_destination(route_change& change, char** argv) {
    if (change.destination_given)
        duplicate_or_garbage_or_die("to", *argv);
    std::uint32_t type = 0;
    if (!std::isdigit(static_cast<unsigned char>(**argv)) &&
        route_type_from_name(type, *argv) == 0) {
        change.header.rtm_type = static_cast<std::uint8_t>(type);
        argv = next_argument_or_die(argv);
    }
    ip_prefix_value destination;
    parse_inet_prefix_or_die(destination, *argv, change.header.rtm_family);
    adopt_family(change, destination);
    change.header.rtm_dst_len = static_cast<std::uint8_t>(destination.bitlen);
    change.destination_given = true;
    if (destination.bytelen)
        change.attributes.add(RTA_DST, address_bytes(destination));
    return argv;
}

constexpr const char* MODIFY_WORDS = "src\0via\0mtu\0advmss\0scope\0protocol\0table\0dev\0oif\0"
                                     "to\0metric\0onlink\0";
enum {
    MOD_SRC,
    MOD_VIA,
    MOD_MTU,
    MOD_ADVMSS,
    MOD_SCOPE,
    MOD_PROTOCOL,
    MOD_TABLE,
    MOD_DEV,
    MOD_OIF,
    MOD_TO,
    MOD_METRIC,
    MOD_ONLINK
};

// Reads the word at argv (and its value), returning the last word used.
char** parse_modify_word(route_change& change, char** argv) {
    rtmsg& header = change.header;
    const int word = packed_list_index_by_prefix(MODIFY_WORDS, *argv);
    switch (word) {
    case MOD_SRC:
    case MOD_VIA: {
        argv = next_argument_or_die(argv);
        ip_prefix_value address;
        parse_inet_address_or_die(address, *argv, header.rtm_family);
        adopt_family(change, address);
        change.attributes.add(word == MOD_SRC ? RTA_PREFSRC : RTA_GATEWAY, address_bytes(address));
        change.gateway_given |= word == MOD_VIA;
        return argv;
    }
    case MOD_MTU: return parse_metric(change, argv, RTAX_MTU, "mtu");
    case MOD_ADVMSS: return parse_metric(change, argv, RTAX_ADVMSS, "advmss");
    case MOD_SCOPE: {
        argv = next_argument_or_die(argv);
        std::uint32_t scope = 0;
        if (scope_from_name(scope, *argv) != 0)
            invalid_argument_or_die(*argv, "scope");
        header.rtm_scope = static_cast<std::uint8_t>(scope);
        change.scope_given = true;
        return argv;
    }
    case MOD_PROTOCOL: {
        argv = next_argument_or_die(argv);
        std::uint32_t protocol = 0;
        if (protocol_from_name(protocol, *argv) != 0)
            invalid_argument_or_die(*argv, "protocol");
        header.rtm_protocol = static_cast<std::uint8_t>(protocol);
        return argv;
    }
    case MOD_TABLE: {
        argv = next_argument_or_die(argv);
        std::uint32_t table = 0;
        if (table_from_name(table, *argv) != 0)
            invalid_argument_or_die(*argv, "table");
        if (table < 256) {
            header.rtm_table = static_cast<std::uint8_t>(table);
        } else {
            header.rtm_table = RT_TABLE_UNSPEC;
            change.attributes.add_u32(RTA_TABLE, table);
        }
        return argv;
    }
    case MOD_DEV:
    case MOD_OIF:
        argv = next_argument_or_die(argv);
        change.device = *argv;
        return argv;
    case MOD_METRIC:
        argv = next_argument_or_die(argv);
        change.attributes.add_u32(RTA_PRIORITY, parse_u32_or_die(*argv, "metric"));
        return argv;
    case MOD_ONLINK: header.rtm_flags |= RTNH_F_ONLINK; return argv;
    case MOD_TO: argv = next_argument_or_die(argv); [[fallthrough]];
    default: return parse_destination(change, argv);
    }
}

void append_metrics(route_change& change) {
    bool any = change.lock_mask != 0;
    for (std::uint32_t value : change.metrics)
        any |= value != 0;
    if (!any)
        return;
    const auto nest = change.request.begin_nest(RTA_METRICS);
    if (change.lock_mask)
        change.request.append_attribute_u32(RTAX_LOCK, change.lock_mask);
    for (int metric = 1; metric <= RTAX_MAX; ++metric) {
        if (change.metrics[metric])
            change.request.append_attribute_u32(static_cast<std::uint16_t>(metric),
                                                change.metrics[metric]);
    }
    change.request.end_nest(nest);
}

// The scope a route gets from its type when none was given.
void choose_default_scope(route_change& change, bool deleting) {
    rtmsg& header = change.header;
    switch (header.rtm_type) {
    case RTN_LOCAL:
    case RTN_NAT: header.rtm_scope = RT_SCOPE_HOST; break;
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST: header.rtm_scope = RT_SCOPE_LINK; break;
    case RTN_UNSPEC:
    case RTN_UNICAST:
        if (deleting)
            header.rtm_scope = RT_SCOPE_NOWHERE;
        else if (!change.gateway_given)
            header.rtm_scope = RT_SCOPE_LINK;
        break;
    default: break;
    }
}

int modify_routes(int command, char** argv) {
    const modify_kind kind = modify_kind_of(command);
    const bool deleting = kind.type == RTM_DELROUTE;
    route_change change(kind);
    rtmsg& header = change.header;
    header.rtm_family = ip_settings.preferred_family;
    header.rtm_table = RT_TABLE_MAIN;
    if (deleting) {
        header.rtm_scope = RT_SCOPE_NOWHERE;
    } else {
        header.rtm_protocol = RTPROT_BOOT;
        header.rtm_scope = RT_SCOPE_UNIVERSE;
        header.rtm_type = RTN_UNICAST;
    }
    for (; *argv; ++argv)
        argv = parse_modify_word(change, argv);

    route_netlink_handle handle;
    route_netlink_open(handle);
    if (change.device) {
        load_link_map(handle);
        change.attributes.add_u32(
            RTA_OIF, static_cast<std::uint32_t>(link_name_to_index_or_die(change.device)));
    }
    if (!change.scope_given)
        choose_default_scope(change, deleting);
    if (header.rtm_family == AF_UNSPEC)
        header.rtm_family = AF_INET;
    change.request.family_header(header);
    change.attributes.append_to(change.request);
    append_metrics(change);
    return route_netlink_transact(handle, change.request, nullptr) < 0 ? 2 : 0;
}

// ---- Listing and flushing ---------------------------------------------------------------------

struct route_filter {
    int table = RT_TABLE_MAIN;
    int scope = 0;
    int scope_mask = 0;
    // The scope filter "all": every scope, and none printed.
    bool every_scope = false;
    // -1 for any protocol.
    int protocol = -1;
    int iif = 0;
    int oif = 0;
    ip_prefix_value via{};
    ip_prefix_value root_dst{};
    ip_prefix_value match_dst{};
    ip_prefix_value root_src{};
    ip_prefix_value match_src{};
    const char* iif_name = nullptr;
    const char* oif_name = nullptr;
    // Flushing: the delete requests queued, and whether any was.
    route_netlink_handle* handle = nullptr;
    netlink_batch* flush = nullptr;
    bool flushed = false;

    route_filter() { match_dst.bitlen = match_src.bitlen = -1; }
};

constexpr const char* LIST_WORDS = "protocol\0dev\0oif\0iif\0via\0table\0cache\0from\0to\0scope\0"
                                   "all\0root\0match\0exact\0main\0";
enum {
    LIST_PROTOCOL,
    LIST_DEV,
    LIST_OIF,
    LIST_IIF,
    LIST_VIA,
    LIST_TABLE,
    LIST_CACHE,
    LIST_FROM,
    LIST_TO,
    LIST_SCOPE,
    LIST_ALL,
    LIST_ROOT,
    LIST_MATCH,
    LIST_EXACT,
    LIST_MAIN
};

// Reads [root|match|exact] PREFIX into the root and match prefixes.
char** parse_prefix_selection(char** argv, ip_prefix_value& root, ip_prefix_value& match) {
    const int qualifier = packed_list_index_by_prefix(LIST_WORDS, *argv);
    if (qualifier == LIST_ROOT || qualifier == LIST_MATCH || qualifier == LIST_EXACT)
        argv = next_argument_or_die(argv);
    ip_prefix_value prefix;
    parse_inet_prefix_or_die(prefix, *argv, ip_settings.preferred_family);
    if (ip_settings.preferred_family == AF_UNSPEC)
        ip_settings.preferred_family = prefix.family;
    if (qualifier != LIST_MATCH)
        root = prefix;
    if (qualifier != LIST_ROOT)
        match = prefix;
    return argv;
}

char** parse_table_selection(route_filter& filter, char** argv) {
    switch (packed_list_index_by_prefix(LIST_WORDS, *argv)) {
    case LIST_CACHE: filter.table = TABLE_CACHE; return argv;
    case LIST_ALL: filter.table = TABLE_ALL; return argv;
    case LIST_MAIN: return argv;
    default: break;
    }
    std::uint32_t table = 0;
    if (table_from_name(table, *argv) != 0)
        invalid_argument_or_die(*argv, "table");
    filter.table = static_cast<int>(table);
    return argv;
}

char** parse_scope_selection(route_filter& filter, char** argv) {
    std::uint32_t scope = 0;
    filter.scope_mask = -1;
    if (scope_from_name(scope, *argv) != 0) {
        if (std::strcmp(*argv, "all") != 0)
            invalid_argument_or_die(*argv, "scope");
        scope = RT_SCOPE_NOWHERE;
        filter.scope_mask = 0;
        filter.every_scope = true;
    }
    filter.scope = static_cast<int>(scope);
    return argv;
}

char** parse_list_word(route_filter& filter, char** argv) {
    switch (packed_list_index_by_prefix(LIST_WORDS, *argv)) {
    case LIST_PROTOCOL: {
        argv = next_argument_or_die(argv);
        std::uint32_t protocol = 0;
        if (protocol_from_name(protocol, *argv) == 0)
            filter.protocol = static_cast<int>(protocol);
        else if (std::strcmp(*argv, "all") != 0)
            invalid_argument_or_die(*argv, "protocol");
        return argv;
    }
    case LIST_DEV:
    case LIST_OIF: filter.oif_name = *(argv = next_argument_or_die(argv)); return argv;
    case LIST_IIF: filter.iif_name = *(argv = next_argument_or_die(argv)); return argv;
    case LIST_VIA:
        argv = next_argument_or_die(argv);
        parse_inet_prefix_or_die(filter.via, *argv, ip_settings.preferred_family);
        return argv;
    case LIST_TABLE: return parse_table_selection(filter, next_argument_or_die(argv));
    case LIST_CACHE: filter.table = TABLE_CACHE; return argv;
    case LIST_FROM:
        return parse_prefix_selection(next_argument_or_die(argv), filter.root_src,
                                      filter.match_src);
    case LIST_SCOPE: return parse_scope_selection(filter, next_argument_or_die(argv));
    case LIST_TO: argv = next_argument_or_die(argv); [[fallthrough]];
    default:
        // A bare prefix selects the destination, as after "to".
        return parse_prefix_selection(argv, filter.root_dst, filter.match_dst);
    }
}

// The parts of a route message that the filter and the printer read.
struct route_view {
    const netlink_message* message = nullptr;
    rtmsg header{};
    netlink_attribute attributes[ROUTE_ATTRIBUTES];
    int table = 0;
    ip_prefix_value destination{};
    ip_prefix_value source{};

    bool cloned() const { return header.rtm_flags & RTM_F_CLONED; }
};

// False, after the report, for a message that is no route.
bool read_route_view(route_view& view, const netlink_message& message) {
    if (message.length < ROUTE_MESSAGE_MINIMUM)
        fatal_error("wrong nlmsg len %d", static_cast<int>(message.length));
    byte_reader body(message.body());
    const auto header = body.record<rtmsg>();
    if (!header)
        fatal_error("wrong nlmsg len %d", static_cast<int>(message.length));
    view.message = &message;
    view.header = *header;
    index_attributes(view.attributes, body.sub(body.remaining()));
    const netlink_attribute& table = view.attributes[RTA_TABLE];
    view.table = table ? static_cast<int>(table.u32()) : view.header.rtm_table;
    view.destination = address_of_attribute(view.attributes[RTA_DST], view.header.rtm_family,
                                            view.header.rtm_dst_len);
    view.source = address_of_attribute(view.attributes[RTA_SRC], view.header.rtm_family,
                                       view.header.rtm_src_len);
    return true;
}

bool passes_table(const route_filter& filter, const route_view& route) {
    if (filter.table == TABLE_ALL)
        return true;
    if (route.header.rtm_family == AF_INET6) {
        if (filter.table == TABLE_CACHE)
            return route.cloned();
        if (route.cloned())
            return false;
    }
    return filter.table <= 0 || filter.table == route.table;
}

// A route's prefix lies inside the root: at least as long, and equal on
// the root's bits.
bool inside_root(const ip_prefix_value& root, const ip_prefix_value& prefix) {
    if (root.family == AF_UNSPEC)
        return true;
    return root.family == prefix.family && prefix.bitlen >= root.bitlen &&
           inet_prefix_matches(prefix, root, root.bitlen) == 0;
}

// The match address lies inside the route's prefix.
bool covers_match(const ip_prefix_value& match, const ip_prefix_value& prefix) {
    if (match.bitlen < 0)
        return true;
    // "default" of no family matches a default route of any.
    return (match.family == AF_UNSPEC || match.family == prefix.family) &&
           prefix.bitlen <= match.bitlen && inet_prefix_matches(prefix, match, prefix.bitlen) == 0;
}

bool passes_via(const route_filter& filter, const route_view& route) {
    if (filter.via.family == AF_UNSPEC)
        return true;
    const netlink_attribute& gateway = route.attributes[RTA_GATEWAY];
    if (!gateway || filter.via.family != route.header.rtm_family)
        return false;
    const ip_prefix_value address = address_of_attribute(
        gateway, route.header.rtm_family, full_address_bits(route.header.rtm_family));
    return inet_prefix_matches(address, filter.via, filter.via.bitlen) == 0;
}

bool passes_interface(const netlink_attribute& attribute, int index) {
    return index == 0 || (attribute && static_cast<int>(attribute.u32()) == index);
}

bool passes_filter(const route_filter& filter, const route_view& route) {
    const rtmsg& header = route.header;
    return passes_table(filter, route) &&
           ((header.rtm_scope ^ filter.scope) & filter.scope_mask) == 0 &&
           (filter.protocol < 0 || header.rtm_protocol == filter.protocol) &&
           inside_root(filter.root_dst, route.destination) &&
           covers_match(filter.match_dst, route.destination) &&
           inside_root(filter.root_src, route.source) &&
           covers_match(filter.match_src, route.source) && passes_via(filter, route) &&
           passes_interface(route.attributes[RTA_OIF], filter.oif) &&
           passes_interface(route.attributes[RTA_IIF], filter.iif);
}

// The kernel's own last inet6 route, which it does not let go.
bool is_kernel_unreachable_default(const route_view& route) {
    const netlink_attribute& priority = route.attributes[RTA_PRIORITY];
    return route.header.rtm_family == AF_INET6 && route.header.rtm_dst_len == 0 &&
           route.header.rtm_type == RTN_UNREACHABLE && priority && priority.u32() == UNSET_PRIORITY;
}

void send_flush_queue(route_filter& filter) {
    if (route_netlink_send_checked(*filter.handle, filter.flush->bytes()) < 0)
        fatal_errno("can't send flush request");
    filter.flush->clear();
}

const char* route_address_text(const ip_prefix_value& prefix) {
    return format_route_address(prefix.family, prefix.data);
}

// The destination, or with "from " the source, as the listing shows it.
void print_route_prefix(const char* lead, const ip_prefix_value& prefix,
                        const netlink_attribute& attribute, int full_bits) {
    if (attribute) {
        if (prefix.bitlen == full_bits)
            std::printf("%s%s ", lead, route_address_text(prefix));
        else
            std::printf("%s%s/%u ", lead, route_address_text(prefix),
                        static_cast<unsigned>(prefix.bitlen));
    } else if (prefix.bitlen != 0) {
        std::printf("%s0/%d ", lead, prefix.bitlen);
    } else if (*lead == '\0') {
        std::fputs("default ", stdout);
    }
}

void print_inet6_cache_notes(const route_view& route) {
    if (route.cloned())
        std::printf("%c    cache ", ip_settings.line_separator);
    const netlink_attribute& cache = route.attributes[RTA_CACHEINFO];
    if (!cache)
        return;
    rta_cacheinfo info{};
    std::memcpy(&info, cache.data.data(), std::min(cache.data.size(), sizeof info));
    if (info.rta_expires != 0)
        std::printf(" expires %dsec", static_cast<int>(info.rta_expires) / kernel_hz());
    if (info.rta_error != 0)
        std::printf(" error %d", static_cast<int>(info.rta_error));
}

void print_route(const route_filter& filter, const route_view& route) {
    const rtmsg& header = route.header;
    const int full_bits = full_address_bits(header.rtm_family);
    const netlink_attribute* attributes = route.attributes;
    if (route.message->type == RTM_DELROUTE)
        std::fputs("Deleted ", stdout);
    if (header.rtm_type != RTN_UNICAST)
        std::printf("%s ", route_type_name(header.rtm_type));
    print_route_prefix("", route.destination, attributes[RTA_DST], full_bits);
    print_route_prefix("from ", route.source, attributes[RTA_SRC], full_bits);
    if (attributes[RTA_GATEWAY] && filter.via.bitlen != full_bits) {
        std::printf("via %s ", route_address_text(address_of_attribute(
                                   attributes[RTA_GATEWAY], header.rtm_family, full_bits)));
    }
    if (attributes[RTA_OIF])
        std::printf("dev %s ", link_index_to_name(static_cast<int>(attributes[RTA_OIF].u32())));
    if (route.table != TABLE_ALL && route.table != RT_TABLE_MAIN && filter.table == TABLE_ALL)
        std::printf("table %s ", table_name(static_cast<std::uint32_t>(route.table)));
    if (!route.cloned() && header.rtm_scope != RT_SCOPE_UNIVERSE && !filter.every_scope)
        std::printf("scope %s ", scope_name(header.rtm_scope));
    if (attributes[RTA_PREFSRC]) {
        std::printf(" src %s ", route_address_text(address_of_attribute(
                                    attributes[RTA_PREFSRC], header.rtm_family, full_bits)));
    }
    if (attributes[RTA_PRIORITY])
        std::printf(" metric %d ", static_cast<int>(attributes[RTA_PRIORITY].u32()));
    static constexpr struct {
        std::uint32_t bit;
        const char* word;
    } FLAG_WORDS[] = {{RTNH_F_DEAD, "dead "},
                      {RTNH_F_ONLINK, "onlink "},
                      {RTNH_F_PERVASIVE, "pervasive "},
                      {RTM_F_NOTIFY, "notify "}};
    for (const auto& flag : FLAG_WORDS) {
        if (header.rtm_flags & flag.bit)
            std::fputs(flag.word, stdout);
    }
    if (header.rtm_family == AF_INET6)
        print_inet6_cache_notes(route);
    if (attributes[RTA_IIF] && !filter.iif_name)
        std::printf(" iif %s", link_index_to_name(static_cast<int>(attributes[RTA_IIF].u32())));
    std::putchar('\n');
}

// The dump callback of the listing and the flush.
int take_route(route_filter& filter, const netlink_message& message) {
    if (message.type != RTM_NEWROUTE && message.type != RTM_DELROUTE) {
        std::fflush(stdout);
        std::fprintf(stderr, "Not a route: %08x %08x %08x\n", message.length, message.type,
                     message.flags);
        return 0;
    }
    if (filter.flush && message.type != RTM_NEWROUTE)
        return 0;
    route_view route;
    read_route_view(route, message);
    if (!passes_filter(filter, route))
        return 0;
    if (filter.flush) {
        if (!is_kernel_unreachable_default(route)) {
            if (!queue_deletion(*filter.handle, *filter.flush, message, RTM_DELROUTE))
                fatal_errno("can't send flush request");
            filter.flushed = true;
        }
        return 0;
    }
    print_route(filter, route);
    return 0;
}

// Sends the dump request of the route cache, which the kernel answers
// only for a request with the cloned flag.
void request_cache_dump(route_netlink_handle& handle) {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    static_assert(sizeof request == ROUTE_MESSAGE_MINIMUM);
    request.header = {sizeof request, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ROOT, ++handle.seq, 0};
    handle.dump = handle.seq;
    request.route.rtm_family = ip_settings.preferred_family;
    request.route.rtm_flags = RTM_F_CLONED;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(handle.fd.get(), &request, sizeof request, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        fatal_errno("can't send dump request");
}

void read_selection(route_filter& filter, char** argv, route_netlink_handle& handle) {
    for (; *argv; ++argv)
        argv = parse_list_word(filter, argv);
    if (ip_settings.preferred_family == AF_UNSPEC && filter.table != TABLE_ALL)
        ip_settings.preferred_family = AF_INET;
    route_netlink_open(handle);
    load_link_map(handle);
    if (filter.iif_name)
        filter.iif = link_name_to_index_or_die(filter.iif_name);
    if (filter.oif_name)
        filter.oif = link_name_to_index_or_die(filter.oif_name);
}

int list_routes(char** argv) {
    route_filter filter;
    route_netlink_handle handle;
    read_selection(filter, argv, handle);
    if (filter.table == TABLE_CACHE)
        request_cache_dump(handle);
    else
        route_netlink_request_dump(handle, ip_settings.preferred_family, RTM_GETROUTE);
    auto print = [&](const netlink_message& message) { return take_route(filter, message); };
    route_netlink_walk_dump(handle, print);
    return EXIT_SUCCESS;
}

// Writes the kernel's IPv4 cache flush file; false after the report.
bool flush_inet_cache() {
    const unique_fd flush = open_path_or_warn("/proc/sys/net/ipv4/route/flush", O_WRONLY);
    if (!flush)
        return false;
    if (write_all(flush.get(), "-1", 2) < 2) {
        report_errno("can't flush routing cache");
        return false;
    }
    return true;
}

int flush_routes(char** argv) {
    if (!*argv)
        fatal_error("%s requires an argument", "\"ip route flush\"");
    route_filter filter;
    route_netlink_handle handle;
    read_selection(filter, argv, handle);
    if (filter.table == TABLE_CACHE && ip_settings.preferred_family != AF_INET6) {
        // A cache that could not be flushed is a failure.
        if (!flush_inet_cache())
            return EXIT_FAILURE;
        if (ip_settings.preferred_family == AF_INET)
            return EXIT_SUCCESS;
    }
    netlink_batch queue(FLUSH_BUFFER_SIZE);
    filter.handle = &handle;
    filter.flush = &queue;
    auto collect = [&](const netlink_message& message) { return take_route(filter, message); };
    for (;;) {
        filter.flushed = false;
        if (filter.table == TABLE_CACHE)
            request_cache_dump(handle);
        else
            route_netlink_request_dump(handle, ip_settings.preferred_family, RTM_GETROUTE);
        route_netlink_walk_dump(handle, collect);
        if (!filter.flushed)
            return EXIT_SUCCESS;
        send_flush_queue(filter);
    }
}

// The one message of a transaction's answer.
netlink_message single_message(std::span<const std::uint8_t> bytes) {
    byte_reader in(bytes);
    netlink_message message;
    message.length = read_host32(in);
    message.type = read_host16(in);
    message.flags = read_host16(in);
    message.seq = read_host32(in);
    message.port = read_host32(in);
    if (!in.ok() || message.length < NETLINK_HEADER_SIZE || message.length > bytes.size())
        fatal_error("wrong len %d", static_cast<int>(bytes.size()));
    message.bytes = bytes.first(message.length);
    return message;
}

// ---- Get --------------------------------------------------------------------------------------

struct route_query {
    rtmsg header{};
    const char* iif_name = nullptr;
    const char* oif_name = nullptr;
    bool connected = false;
    bool source_given = false;
    bool destination_given = false;
    ip_prefix_value source{};
    ip_prefix_value destination{};
};

constexpr const char* GET_WORDS = "from\0iif\0oif\0dev\0notify\0connected\0to\0";
enum { GET_FROM, GET_IIF, GET_OIF, GET_DEV, GET_NOTIFY, GET_CONNECTED, GET_TO };

char** parse_get_word(route_query& query, char** argv) {
    switch (packed_list_index(GET_WORDS, *argv)) {
    case GET_FROM:
        argv = next_argument_or_die(argv);
        parse_inet_prefix_or_die(query.source, *argv, query.header.rtm_family);
        if (query.header.rtm_family == AF_UNSPEC)
            query.header.rtm_family = query.source.family;
        query.source_given = true;
        return argv;
    case GET_IIF: query.iif_name = *(argv = next_argument_or_die(argv)); return argv;
    case GET_OIF:
    case GET_DEV: query.oif_name = *(argv = next_argument_or_die(argv)); return argv;
    case GET_NOTIFY: query.header.rtm_flags |= RTM_F_NOTIFY; return argv;
    case GET_CONNECTED: query.connected = true; return argv;
    case GET_TO: argv = next_argument_or_die(argv); [[fallthrough]];
    default:
        parse_inet_prefix_or_die(query.destination, *argv, query.header.rtm_family);
        if (query.header.rtm_family == AF_UNSPEC)
            query.header.rtm_family = query.destination.family;
        query.destination_given = true;
        return argv;
    }
}

netlink_request build_query(const route_query& query) {
    rtmsg header = query.header;
    if (header.rtm_family == AF_UNSPEC)
        header.rtm_family = AF_INET;
    header.rtm_dst_len = static_cast<std::uint8_t>(std::max<int>(query.destination.bitlen, 0));
    header.rtm_src_len =
        static_cast<std::uint8_t>(query.source_given ? std::max<int>(query.source.bitlen, 0) : 0);
    netlink_request request(RTM_GETROUTE, NLM_F_REQUEST, ROUTE_REQUEST_SPACE);
    request.family_header(header);
    if (query.destination.bytelen)
        request.append_attribute(RTA_DST, address_bytes(query.destination));
    if (query.source_given && query.source.bytelen)
        request.append_attribute(RTA_SRC, address_bytes(query.source));
    if (query.iif_name)
        request.append_attribute_u32(
            RTA_IIF, static_cast<std::uint32_t>(link_name_to_index_or_die(query.iif_name)));
    if (query.oif_name)
        request.append_attribute_u32(
            RTA_OIF, static_cast<std::uint32_t>(link_name_to_index_or_die(query.oif_name)));
    return request;
}

// The route back from the answer's source: the answer turned into a new
// query, its preferred source as the source and the interfaces and gateway
// that were not asked for left out.
netlink_request connected_query(const route_query& query, const std::vector<std::uint8_t>& answer) {
    const netlink_message message = single_message(answer);
    if (message.type != RTM_NEWROUTE)
        fatal_error("not a route?");
    if (message.length < ROUTE_MESSAGE_MINIMUM)
        fatal_error("wrong len %d", static_cast<int>(message.length));
    route_view route;
    read_route_view(route, message);
    const netlink_attribute& preferred = route.attributes[RTA_PREFSRC];
    const netlink_attribute& source = preferred ? preferred : route.attributes[RTA_SRC];
    if (!source)
        fatal_error("can't connect the route");
    rtmsg header = route.header;
    header.rtm_src_len = static_cast<std::uint8_t>(8 * source.data.size());
    netlink_request request(RTM_GETROUTE, NLM_F_REQUEST, ROUTE_REQUEST_SPACE);
    request.family_header(header);
    request.append_attribute(RTA_SRC, source.data);
    static constexpr std::uint16_t CARRIED[] = {RTA_DST, RTA_OIF, RTA_IIF};
    for (const std::uint16_t type : CARRIED) {
        const netlink_attribute& attribute = route.attributes[type];
        const bool asked = type == RTA_DST || (type == RTA_OIF && query.oif_name) ||
                           (type == RTA_IIF && query.iif_name);
        if (attribute && asked)
            request.append_attribute(type, attribute.data);
    }
    return request;
}

int get_route(char** argv) {
    route_query query;
    query.header.rtm_family = ip_settings.preferred_family;
    for (; *argv; ++argv)
        argv = parse_get_word(query, argv);
    if (!query.destination_given)
        fatal_error("need at least destination address");

    route_netlink_handle handle;
    route_netlink_open(handle);
    load_link_map(handle);
    netlink_request request = build_query(query);
    std::vector<std::uint8_t> answer;
    if (route_netlink_transact(handle, request, &answer) < 0)
        return 2;
    route_filter filter;
    filter.table = TABLE_ALL;
    filter.iif_name = query.iif_name;
    // With connected, the route there and then the route back.
    if (query.connected && !query.source_given) {
        take_route(filter, single_message(answer));
        netlink_request back = connected_query(query, answer);
        if (route_netlink_transact(handle, back, &answer) < 0)
            return 2;
    }
    take_route(filter, single_message(answer));
    return EXIT_SUCCESS;
}

} // namespace

int ip_route_command(char** argv) {
    if (!*argv)
        return list_routes(argv);
    const int command = packed_list_index_by_prefix(ROUTE_COMMANDS, *argv);
    switch (command) {
    case CMD_LIST:
    case CMD_SHOW: return list_routes(argv + 1);
    case CMD_FLUSH: return flush_routes(argv + 1);
    case CMD_GET: return get_route(argv + 1);
    case -1: invalid_argument_or_die(*argv, current_applet_name);
    default: return modify_routes(command, argv + 1);
    }
}
