// ip address: list, flush, add, change, replace and delete interface
// addresses; its listing prints each interface's link line too.

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <unordered_map>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "lib/text/visible_text.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/link_map.h"
#include "net/ip/name_tables.h"
#include "net/ip/route_netlink.h"

namespace {

// The flush requests queued before they are sent.
constexpr std::size_t FLUSH_BUFFER_SIZE = 3584;
// The size of the attribute table in link_view, so the valid indexes run from 0 to 54. The highest
// IFLA_ number used below has to stay under it.
constexpr std::size_t LINK_ATTRIBUTES = 55;
// One more than the highest attribute number kept, so that IFA_FLAGS itself is still a valid index
// into address_view's table.
constexpr std::size_t ADDRESS_ATTRIBUTES = IFA_FLAGS + 1;
// The lifetime value that stands for no expiry; print_lifetimes shows it as a word instead of as
// seconds.
constexpr std::uint32_t FOREVER = 0xFFFFFFFF;
// An IPv4 address starting with this byte gets host scope in modify_address when the command names
// no scope.
constexpr std::uint8_t LOOPBACK_FIRST_BYTE = 127;
constexpr int IPV4_BITS = 32;
// The kernel's carrier flag, beyond the classic interface flags.
constexpr unsigned LINK_LOWER_UP = 0x10000;

// In the order that decides a prefix.
constexpr const char ADDRESS_COMMANDS[] =
    "add\0change\0chg\0replace\0delete\0list\0show\0lst\0flush\0";
// The values are positions in ADDRESS_COMMANDS, since ip_address_command switches on the index
// found there. A word added to one list has to be added at the same place in the other.
enum {
    CMD_ADD,
    CMD_CHANGE,
    CMD_CHG,
    CMD_REPLACE,
    CMD_DELETE,
    CMD_LIST,
    CMD_SHOW,
    CMD_LST,
    CMD_FLUSH
};

// What list and flush look for, together with the state that a flush carries from message to
// message. A zero ifindex, a null label, a zero mask or has_prefix left false means that the test
// is not made, so a fresh filter lets everything through.
struct address_filter {
    std::uint8_t family = 0;
    bool oneline = false;
    bool show_queue = false;
    int ifindex = 0;
    bool up = false;
    const char* label = nullptr;
    // The scope is compared only in the bits set in scope_mask: all ones asks for exactly this
    // scope, and zero accepts any.
    std::uint32_t scope = 0;
    std::uint32_t scope_mask = 0;
    std::uint32_t flags = 0;
    std::uint32_t flag_mask = 0;
    ip_prefix_value prefix;
    bool has_prefix = false;
    // Flushing: the deletions of this round.
    bool flush = false;
    // Set when a round has queued at least one deletion. flush_addresses clears it before each
    // dump and stops after a round that leaves it false.
    bool flushed = false;
    // Whole netlink requests, ready to send except for their sequence numbers. send_flush_requests
    // empties this queue before it turns to the primaries.
    std::vector<std::vector<std::uint8_t>> secondaries;
    std::vector<std::vector<std::uint8_t>> primaries;
    // The socket that asks for queue lengths, opened on first use.
    unique_fd queue_socket;
    // Remembers the attempt and not its success, so a socket that could not be opened is not tried
    // again for each interface.
    bool queue_socket_tried = false;
};

// A received address message taken apart.
struct address_view {
    std::uint16_t type = 0;
    ifaddrmsg header{};
    netlink_attribute attributes[ADDRESS_ATTRIBUTES];
    // The local address and the peer: each the other's stand-in.
    netlink_attribute local;
    netlink_attribute address;
};

// A received link message taken apart; the attribute table is indexed by IFLA_ number, and an
// absent attribute tests false.
struct link_view {
    std::uint16_t type = 0;
    ifinfomsg header{};
    netlink_attribute attributes[LINK_ATTRIBUTES];
};

// Fills the view from the fixed header and then the attributes after it. Returns false only when
// the body is too short for the header; absent attributes are left for the callers to test.
bool read_address(const netlink_message& message, address_view& view) {
    byte_reader body(message.body());
    const auto header = body.record<ifaddrmsg>();
    if (!header)
        return false;
    view.type = message.type;
    view.header = *header;
    // Attributes start at the aligned end of the header. The padding skipped is capped at what
    // remains, so a message that ends right after its header does not run past its end.
    body.skip(std::min(NLMSG_ALIGN(sizeof(ifaddrmsg)) - sizeof(ifaddrmsg), body.remaining()));
    index_attributes(view.attributes, body);
    // An IPv6 address without a peer commonly arrives with IFA_ADDRESS alone, and an IPv4 one with
    // both. Filling each from the other lets the filter and the printer use local without asking
    // which was sent.
    view.local =
        view.attributes[IFA_LOCAL] ? view.attributes[IFA_LOCAL] : view.attributes[IFA_ADDRESS];
    view.address =
        view.attributes[IFA_ADDRESS] ? view.attributes[IFA_ADDRESS] : view.attributes[IFA_LOCAL];
    return true;
}

// The counterpart of read_address for links: false when the body cannot hold an ifinfomsg, and
// otherwise the header with its attributes indexed by number.
bool read_link(const netlink_message& message, link_view& view) {
    byte_reader body(message.body());
    const auto header = body.record<ifinfomsg>();
    if (!header)
        return false;
    view.type = message.type;
    view.header = *header;
    index_attributes(view.attributes, body);
    return true;
}

// Turns a stored message back into the form that the readers take. The bytes must begin with the
// netlink header, because length and type are read in the order nlmsghdr lays them out: 32 bits,
// then 16.
netlink_message message_of(const std::vector<std::uint8_t>& bytes) {
    netlink_message message;
    byte_reader in(bytes);
    message.length = read_host32(in);
    message.type = read_host16(in);
    message.bytes = bytes;
    return message;
}

// Answers from the flags noted for the index, so the links have to be dumped and remembered before
// this is asked.
bool interface_is_up(int index) {
    return (link_index_to_flags(index) & IFF_UP) != 0;
}

// Makes a prefix value of raw attribute bytes for comparison. An attribute longer than the value's
// storage is cut to fit, and an empty one gives bytelen 0 without calling memcpy. The prefix
// length is not filled in; the caller compares by the filter's.
ip_prefix_value prefix_of(int family, const netlink_attribute& attribute) {
    ip_prefix_value value;
    value.family = static_cast<std::uint8_t>(family);
    value.bytelen = static_cast<std::uint8_t>(std::min(attribute.data.size(), sizeof value.data));
    if (value.bytelen)
        std::memcpy(value.data, attribute.data.data(), value.bytelen);
    return value;
}

// The label that the label pattern is held against.
std::string label_of(const address_view& view) {
    if (view.attributes[IFA_LABEL])
        return std::string(view.attributes[IFA_LABEL].text());
    return link_index_to_name(static_cast<int>(view.header.ifa_index));
}

// The tests that every listed or flushed address passes; `up` is one of
// them, so that neither a listing nor a flush reaches interfaces that are
// down.
bool address_passes(const address_filter& filter, const address_view& view) {
    const int index = static_cast<int>(view.header.ifa_index);
    // The tests run from the plain comparison of numbers to the pattern and prefix matches, and
    // the first that fails settles the answer.
    if (filter.ifindex && filter.ifindex != index)
        return false;
    if (filter.up && !interface_is_up(index))
        return false;
    // The exclusive or leaves the bits that differ, and the mask picks those that matter. With
    // host scope (254) wanted and link scope (253) received, 254 ^ 253 is 3, so the address is
    // refused; with a mask of 0 nothing is.
    if ((view.header.ifa_scope ^ filter.scope) & filter.scope_mask)
        return false;
    if ((view.header.ifa_flags ^ filter.flags) & filter.flag_mask)
        return false;
    if (filter.label && fnmatch(filter.label, label_of(view).c_str(), 0) != 0)
        return false;
    // A prefix whose family is unset names no addresses in particular, so it narrows nothing.
    if (filter.has_prefix && filter.prefix.family) {
        if (!view.local || view.header.ifa_family != filter.prefix.family)
            return false;
        const ip_prefix_value local = prefix_of(view.header.ifa_family, view.local);
        if (inet_prefix_matches(local, filter.prefix, filter.prefix.bitlen) != 0)
            return false;
    }
    return true;
}

// The text of an address attribute; "???" when it is too short for its
// family.
const char* address_text(int family, const netlink_attribute& attribute) {
    // A family other than IPv4 and IPv6 needs 0 bytes, which the next test takes as unknown.
    const std::size_t needed = family == AF_INET6 ? 16 : family == AF_INET ? 4 : 0;
    if (!needed || attribute.data.size() < needed)
        return "???";
    return format_route_address(family, attribute.data.data());
}

// Lengths are compared first, so memcmp reads only bytes that both have. Empty data is equal
// without calling memcmp, whose pointers might then be null.
bool same_bytes(const netlink_attribute& a, const netlink_attribute& b) {
    return a.data.size() == b.data.size() &&
           (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size()) == 0);
}

// Each bit is cleared once its word is printed, so that what is left at the end can be shown in
// hex. For example, 0x81 (permanent and secondary) prints "secondary ", 0x82 prints "flags 02 ",
// and 0 prints "dynamic ".
void print_address_flags(std::uint32_t flags) {
    struct flag_word {
        std::uint32_t bit;
        const char* word;
    };
    static constexpr flag_word WORDS[] = {{IFA_F_SECONDARY, "secondary "},
                                          {IFA_F_TENTATIVE, "tentative "},
                                          {IFA_F_DADFAILED, "dadfailed "},
                                          {IFA_F_DEPRECATED, "deprecated "}};
    for (const flag_word& word : WORDS) {
        if (flags & word.bit) {
            std::fputs(word.word, stdout);
            flags &= ~word.bit;
        }
    }
    // The kernel marks addresses without a lifetime as permanent, so it is the missing bit that
    // gets a word. The bit is then cleared to keep it out of the hex remainder.
    if (!(flags & IFA_F_PERMANENT))
        std::fputs("dynamic ", stdout);
    flags &= ~IFA_F_PERMANENT;
    if (flags)
        std::printf("flags %02x ", flags);
}

// Prints the lifetimes on a line of their own, or on the same line when the separator is set for
// that. An attribute too short for the structure prints nothing, not even the separator.
void print_lifetimes(const netlink_attribute& cacheinfo) {
    byte_reader in(cacheinfo.data);
    const auto info = in.record<ifa_cacheinfo>();
    if (!info)
        return;
    std::printf("%c       ", ip_settings.line_separator);
    if (info->ifa_valid == FOREVER)
        std::fputs("valid_lft forever", stdout);
    else
        std::printf("valid_lft %usec", info->ifa_valid);
    if (info->ifa_prefered == FOREVER)
        std::fputs(" preferred_lft forever", stdout);
    else
        std::printf(" preferred_lft %usec", info->ifa_prefered);
}

void print_address_line(const address_filter& filter, const address_view& view) {
    const int family = view.header.ifa_family;
    if (view.type == RTM_DELADDR)
        std::fputs("Deleted ", stdout);
    // In one-line mode list_addresses prints no link line, so each address line has to name its
    // interface itself.
    if (filter.oneline)
        std::printf("%u: %s", view.header.ifa_index,
                    link_index_to_name(static_cast<int>(view.header.ifa_index)));
    if (family == AF_INET)
        std::fputs("    inet ", stdout);
    else if (family == AF_INET6)
        std::fputs("    inet6 ", stdout);
    else
        std::printf("    family %d ", family);
    if (view.local)
        std::fputs(address_text(family, view.local), stdout);
    const netlink_attribute& peer = view.attributes[IFA_ADDRESS];
    if (peer && view.local && !same_bytes(peer, view.local))
        std::printf(" peer %s/%d ", address_text(family, peer), view.header.ifa_prefixlen);
    else
        std::printf("/%d ", view.header.ifa_prefixlen);
    if (const netlink_attribute& broadcast = view.attributes[IFA_BROADCAST])
        std::printf("brd %s ", address_text(family, broadcast));
    if (const netlink_attribute& anycast = view.attributes[IFA_ANYCAST])
        std::printf("any %s ", address_text(family, anycast));
    std::printf("scope %s ", scope_name(view.header.ifa_scope));
    print_address_flags(view.header.ifa_flags);
    if (view.attributes[IFA_LABEL])
        std::fputs(std::string(view.attributes[IFA_LABEL].text()).c_str(), stdout);
    if (view.attributes[IFA_CACHEINFO])
        print_lifetimes(view.attributes[IFA_CACHEINFO]);
    std::putchar('\n');
}

// Keeps the deletion of the address for this round. Secondary addresses
// go first: deleting a primary takes its secondaries with it, and a
// deletion that found its address gone would fail the flush.
void queue_flush(address_filter& filter, const address_view& view, const netlink_message& message) {
    // The request is the received message itself, copied and turned into a deletion. Its header
    // and attributes already name the address, its prefix length and its interface just as the
    // kernel reported them.
    std::vector<std::uint8_t> request(message.bytes.begin(), message.bytes.end());
    const std::uint16_t type = RTM_DELADDR;
    const std::uint16_t flags = NLM_F_REQUEST;
    std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
    // The flags are overwritten and not added to, because those of a dump reply have no place in a
    // request.
    std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
    auto& queue = view.header.ifa_flags & IFA_F_SECONDARY ? filter.secondaries : filter.primaries;
    queue.push_back(std::move(request));
    filter.flushed = true;
}

// Prints (or, flushing, queues) one address message.
int print_address(address_filter& filter, const netlink_message& message) {
    // Other message types are passed over without an error. Here 0 means handled or skipped, and a
    // negative result means a malformed message.
    if (message.type != RTM_NEWADDR && message.type != RTM_DELADDR)
        return 0;
    address_view view;
    if (!read_address(message, view)) {
        report_error("wrong nlmsg len %d", static_cast<int>(message.length));
        return -1;
    }
    // Only an address reported as present can be queued for deletion.
    if (filter.flush && message.type != RTM_NEWADDR)
        return 0;
    if (!address_passes(filter, view))
        return 0;
    // The filter has been applied by now, so a flush removes just what a listing with the same
    // words would show.
    if (filter.flush) {
        queue_flush(filter, view, message);
        return 0;
    }
    print_address_line(filter, view);
    return 0;
}

// The queue length as the link dump gave it, else as the interface ioctl
// tells it.
void print_queue_length(address_filter& filter, const link_view& view, const char* name) {
    if (const netlink_attribute& length = view.attributes[IFLA_TXQLEN]) {
        // A length of 0 is left out, and since the dump did answer, the ioctl is not tried.
        if (length.u32())
            std::printf("qlen %u", length.u32());
        return;
    }
    // The socket stays in the filter and so serves all the interfaces of one listing.
    if (!filter.queue_socket_tried) {
        filter.queue_socket_tried = true;
        filter.queue_socket.reset(socket(AF_INET, SOCK_DGRAM, 0));
    }
    if (!filter.queue_socket)
        return;
    ifreq request{};
    copy_string_bounded(request.ifr_name, name, IFNAMSIZ);
    if (ioctl_or_warn_named(filter.queue_socket.get(), SIOCGIFTXQLEN, &request, "SIOCGIFTXQLEN") ==
            0 &&
        request.ifr_qlen)
        std::printf("qlen %d", request.ifr_qlen);
}

// Prints the flags between angle brackets. NO-CARRIER and M-DOWN are not kernel flags: the first
// is worked out from UP without LOWER_UP, the second is passed in when the parent link is down.
void print_link_flags(std::uint32_t flags, bool master_down) {
    // Runs in parallel with NAMES: the mask at a position is printed as the name at the same
    // position, so both have to change together. The order is also the order of printing.
    static constexpr unsigned MASKS[] = {IFF_LOOPBACK,  IFF_BROADCAST, IFF_POINTOPOINT,
                                         IFF_MULTICAST, IFF_NOARP,     IFF_UP,
                                         LINK_LOWER_UP};
    static constexpr char NAMES[] = "LOOPBACK\0BROADCAST\0POINTOPOINT\0MULTICAST\0NOARP\0UP\0"
                                    "LOWER_UP\0";
    std::putchar('<');
    // The comma can be printed at once, because UP is set here and so at least one name follows.
    if ((flags & IFF_UP) && !(flags & LINK_LOWER_UP))
        std::fputs("NO-CARRIER,", stdout);
    // RUNNING repeats LOWER_UP's news.
    flags &= ~static_cast<std::uint32_t>(IFF_RUNNING);
    const unsigned unnamed = print_set_flag_names(MASKS, NAMES, flags, ",");
    // The bits without a name come back and are shown in hex. If all of the flags are unnamed, no
    // name was printed before them and the separating comma is left out; UP, LOWER_UP and 0x100
    // together give "UP,LOWER_UP,100".
    if (unnamed)
        std::printf("%s%x", unnamed == flags ? "" : ",", unnamed);
    if (master_down)
        std::fputs(",M-DOWN", stdout);
    std::fputs("> ", stdout);
}

void print_link_address_part(const link_view& view) {
    const int type = view.header.ifi_type;
    std::printf("%c    link/%s ", ip_settings.line_separator, link_type_name(type).c_str());
    if (const netlink_attribute& address = view.attributes[IFLA_ADDRESS])
        std::fputs(format_link_address(address.data.data(), address.data.size(), type).c_str(),
                   stdout);
    if (const netlink_attribute& broadcast = view.attributes[IFLA_BROADCAST]) {
        // On a point-to-point link this attribute holds the other end's address instead of a
        // broadcast address.
        std::fputs(view.header.ifi_flags & IFF_POINTOPOINT ? " peer " : " brd ", stdout);
        std::fputs(format_link_address(broadcast.data.data(), broadcast.data.size(), type).c_str(),
                   stdout);
    }
}

// Whether the link is one that the filter lets through.
bool link_passes(const address_filter& filter, const link_view& view) {
    // The flags come from the message at hand, so unlike address_passes this needs no lookup by
    // index.
    if (filter.ifindex && filter.ifindex != view.header.ifi_index)
        return false;
    return !filter.up || (view.header.ifi_flags & IFF_UP);
}

// Returns 0 also when the label pattern leaves the link out, and -1 only when the message has no
// name, which list_addresses treats as fatal.
int print_link_line(address_filter& filter, const link_view& view) {
    if (!view.attributes[IFLA_IFNAME]) {
        report_error_text("nil ifname");
        return -1;
    }
    const std::string name(view.attributes[IFLA_IFNAME].text());
    // The interface name is held against the pattern only when no address family was chosen. With
    // one chosen, link_has_address has already tried the pattern on the addresses' own labels,
    // such as "eth0:1".
    if (filter.label && (filter.family == AF_UNSPEC || filter.family == AF_PACKET) &&
        fnmatch(filter.label, name.c_str(), 0) != 0)
        return 0;
    if (view.type == RTM_DELLINK)
        std::fputs("Deleted ", stdout);
    std::printf("%d: %s", view.header.ifi_index, name.c_str());
    bool master_down = false;
    if (const netlink_attribute& link = view.attributes[IFLA_LINK]) {
        const int parent = static_cast<int>(link.u32());
        // The link has a parent attribute but no parent index; without the attribute just the
        // colon is printed.
        if (parent == 0) {
            std::fputs("@NONE: ", stdout);
        } else {
            std::printf("@%s: ", link_index_to_name(parent));
            // The parent may come later in the dump than its child. Its flags are known all the
            // same, because list_addresses has remembered every link before the first is printed.
            master_down = !interface_is_up(parent);
        }
    } else {
        std::fputs(": ", stdout);
    }
    print_link_flags(view.header.ifi_flags, master_down);
    if (const netlink_attribute& mtu = view.attributes[IFLA_MTU])
        std::printf("mtu %u ", mtu.u32());
    if (const netlink_attribute& qdisc = view.attributes[IFLA_QDISC])
        std::printf("qdisc %s ", std::string(qdisc.text()).c_str());
    if (const netlink_attribute& master = view.attributes[IFLA_MASTER])
        std::printf("master %s ", link_index_to_name(static_cast<int>(master.u32())));
    if (filter.show_queue)
        print_queue_length(filter, view, name.c_str());
    // The hardware address is shown when no family or the link family was asked for; a listing of
    // inet or inet6 keeps to the first part of the line.
    if (filter.family == AF_UNSPEC || filter.family == AF_PACKET)
        print_link_address_part(view);
    std::putchar('\n');
    return 0;
}

// Parses the words of list and flush into the filter.
void parse_list_arguments(address_filter& filter, char** argv) {
    const char* device = nullptr;
    for (; *argv; ++argv) {
        if (std::strcmp(*argv, "to") == 0) {
            argv = next_argument_or_die(argv);
            parse_inet_prefix_or_die(filter.prefix, *argv, filter.family);
            filter.has_prefix = true;
            if (filter.family == AF_UNSPEC)
                filter.family = filter.prefix.family;
        } else if (std::strcmp(*argv, "scope") == 0) {
            argv = next_argument_or_die(argv);
            // The mask is set to an exact comparison first. Only "all", which is not a scope name,
            // takes it back to 0; any other unknown word ends the program.
            filter.scope_mask = ~std::uint32_t{0};
            if (scope_from_name(filter.scope, *argv) < 0) {
                if (std::strcmp(*argv, "all") != 0)
                    invalid_argument_or_die(*argv, "scope");
                filter.scope = 0;
                filter.scope_mask = 0;
            }
        } else if (std::strcmp(*argv, "up") == 0) {
            filter.up = true;
        } else if (std::strcmp(*argv, "label") == 0) {
            argv = next_argument_or_die(argv);
            filter.label = *argv;
        } else {
            // A word that is no keyword is taken as the device, so "dev eth0" and "eth0" mean the
            // same. A second device ends the program.
            if (std::strcmp(*argv, "dev") == 0)
                argv = next_argument_or_die(argv);
            if (device)
                duplicate_or_garbage_or_die("dev", *argv);
            device = *argv;
        }
    }
    if (device)
        filter.ifindex = link_name_to_index_or_die(device);
}

// Has to run before the words are parsed, because the prefix parser reads the family and may fill
// it in.
void start_filter(address_filter& filter) {
    filter.family = ip_settings.preferred_family;
    filter.oneline = ip_settings.oneline;
}

// The replies of a dump, each kept whole in the order received.
std::vector<std::vector<std::uint8_t>> keep_dump(route_netlink_handle& handle, bool remember) {
    std::vector<std::vector<std::uint8_t>> kept;
    // The bytes are copied, so the messages can still be read once the walk is over. With remember
    // set, each link is also noted by index for the later lookups of names and flags.
    auto keep = [&](const netlink_message& message) {
        if (remember && remember_link(message) < 0)
            return -1;
        kept.emplace_back(message.bytes.begin(), message.bytes.end());
        return 0;
    };
    route_netlink_walk_dump(handle, keep);
    return kept;
}

// The stored address messages of each interface, in the order received.
using addresses_by_link = std::unordered_map<int, std::vector<const std::vector<std::uint8_t>*>>;

// The lists hold pointers into the given vector, which therefore has to outlive the result and
// must not grow while it is in use. Messages too short to read are left out.
addresses_by_link group_addresses(const std::vector<std::vector<std::uint8_t>>& addresses) {
    addresses_by_link grouped;
    for (const auto& bytes : addresses) {
        address_view view;
        if (!read_address(message_of(bytes), view))
            continue;
        grouped[static_cast<int>(view.header.ifa_index)].push_back(&bytes);
    }
    return grouped;
}

// Whether one of the link's addresses passes the filter.
bool link_has_address(const address_filter& filter, const addresses_by_link& grouped, int index) {
    const auto found = grouped.find(index);
    if (found == grouped.end())
        return false;
    for (const auto* bytes : found->second) {
        address_view view;
        const netlink_message message = message_of(*bytes);
        // The same tests that print_link_addresses applies, so an interface chosen here has at
        // least one address line to print.
        if (message.type == RTM_NEWADDR && read_address(message, view) &&
            (!filter.family || view.header.ifa_family == filter.family) &&
            address_passes(filter, view))
            return true;
    }
    return false;
}

// Walks the link's stored addresses in the order received. The family is checked here because
// address_passes does not test it by itself; print_address applies the rest of the filter.
void print_link_addresses(address_filter& filter, const addresses_by_link& grouped, int index) {
    const auto found = grouped.find(index);
    if (found == grouped.end())
        return;
    for (const auto* bytes : found->second) {
        const netlink_message message = message_of(*bytes);
        address_view view;
        if (!read_address(message, view))
            break;
        if (message.type == RTM_NEWADDR &&
            (!filter.family || view.header.ifa_family == filter.family))
            print_address(filter, message);
    }
}

// Takes both dumps completely before printing anything, then goes through the links and puts each
// one's addresses under it. Link order is that of the kernel's dump.
int list_addresses(address_filter& filter) {
    route_netlink_handle handle;
    route_netlink_open(handle);
    // A link dump of one address family carries that family's details and
    // not the link's own (no qdisc from an inet6 dump): links are dumped whole.
    route_netlink_request_dump(handle, AF_UNSPEC, RTM_GETLINK);
    const auto links = keep_dump(handle, true);
    std::vector<std::vector<std::uint8_t>> addresses;
    // Hardware addresses come with the link messages, so a listing of the link family needs no
    // address dump, and the grouping below stays empty.
    if (filter.family != AF_PACKET) {
        route_netlink_request_dump(handle, filter.family, RTM_GETADDR);
        addresses = keep_dump(handle, false);
    }
    const addresses_by_link grouped = group_addresses(addresses);
    // With an address family chosen, interfaces without a matching address are skipped. Without
    // one, even an interface with no addresses gets its link line.
    const bool family_set = filter.family != AF_UNSPEC && filter.family != AF_PACKET;
    for (const auto& bytes : links) {
        link_view view;
        const netlink_message message = message_of(bytes);
        if (message.type != RTM_NEWLINK && message.type != RTM_DELLINK)
            continue;
        if (!read_link(message, view))
            fatal_error_text("dump terminated");
        if (!link_passes(filter, view))
            continue;
        if (family_set && !link_has_address(filter, grouped, view.header.ifi_index))
            continue;
        // One-line mode leaves the link line out unless links alone were asked for. A link line
        // left out for its label does not end the work on the link: its addresses are still tried
        // below.
        if (!(filter.oneline && filter.family != AF_PACKET) && print_link_line(filter, view) < 0)
            fatal_error_text("dump terminated");
        if (filter.family != AF_PACKET)
            print_link_addresses(filter, grouped, view.header.ifi_index);
    }
    return EXIT_SUCCESS;
}

// Sends the deletions of a round in batches; false with errno when the
// kernel refused one.
bool send_flush_requests(route_netlink_handle& handle, address_filter& filter) {
    // One batch runs on through both queues, so the last secondaries and the first primaries may
    // share a send. The order of the requests in it is still secondaries first.
    netlink_batch batch(FLUSH_BUFFER_SIZE);
    for (auto* queue : {&filter.secondaries, &filter.primaries}) {
        for (std::vector<std::uint8_t>& request : *queue) {
            // Each request gets its own sequence number, written into the stored bytes before the
            // batch takes them.
            const std::uint32_t seq = ++handle.seq;
            std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
            if (batch.add(request))
                continue;
            // The request did not fit, so the batch is sent as it stands and the same request then
            // opens the emptied one.
            if (route_netlink_send_checked(handle, batch.bytes()) < 0)
                return false;
            batch.clear();
            batch.add(request);
        }
        queue->clear();
    }
    // Sends what is left from the last, partly filled batch. With nothing left there is nothing to
    // fail.
    return batch.empty() || route_netlink_send_checked(handle, batch.bytes()) == 0;
}

// Works in rounds of dumping, queuing and deleting until a dump finds no address that passes. Even
// a flush that succeeds at once therefore dumps twice: the second time to see that nothing is
// left, including addresses that appeared in between.
int flush_addresses(address_filter& filter) {
    route_netlink_handle handle;
    route_netlink_open(handle);
    // The label and up tests look interfaces up by index, so the links are loaded before the first
    // address is judged.
    load_link_map(handle);
    filter.flush = true;
    for (;;) {
        route_netlink_request_dump(handle, filter.family, RTM_GETADDR);
        filter.flushed = false;
        auto take = [&](const netlink_message& message) { return print_address(filter, message); };
        route_netlink_walk_dump(handle, take);
        if (!filter.flushed)
            return EXIT_SUCCESS;
        if (!send_flush_requests(handle, filter)) {
            report_errno_text("can't send flush request");
            return EXIT_FAILURE;
        }
    }
}

int list_or_flush(char** argv, bool flush) {
    address_filter filter;
    start_filter(filter);
    filter.show_queue = true;
    if (flush) {
        // Without any word the filter would let everything through and the flush would remove
        // every address, so at least one is required.
        if (!*argv)
            fatal_error("%s requires an argument", "flush");
        if (filter.family == AF_PACKET)
            fatal_error_text("can't flush link addresses");
    }
    parse_list_arguments(filter, argv);
    return flush ? flush_addresses(filter) : list_addresses(filter);
}

// The words of add, change, replace and delete.
struct address_change {
    ifaddrmsg header{};
    const char* device = nullptr;
    const char* label = nullptr;
    const char* broadcast_sign = nullptr;
    bool scope_given = false;
    ip_prefix_value local;
    ip_prefix_value peer;
    ip_prefix_value broadcast;
    ip_prefix_value anycast;
    bool has_local = false;
    bool has_peer = false;
    bool has_broadcast = false;
    bool has_anycast = false;
};

// The first address given decides the family, and those after it are parsed as that family. A
// family chosen before the command's words stays.
void note_family(address_change& change, const ip_prefix_value& value) {
    if (change.header.ifa_family == AF_UNSPEC)
        change.header.ifa_family = value.family;
}

// ADDR into a value once; a second one dies through duplicate.
void take_once(address_change& change, ip_prefix_value& value, bool& has, const char* keyword,
               const char* text, bool prefix) {
    if (has)
        duplicate_argument_or_die(keyword, text);
    if (prefix)
        parse_inet_prefix_or_die(value, text, change.header.ifa_family);
    else
        parse_inet_address_or_die(value, text, change.header.ifa_family);
    note_family(change, value);
    has = true;
}

void parse_change_arguments(address_change& change, char** argv) {
    for (; *argv; ++argv) {
        const char* word = *argv;
        if (std::strcmp(word, "peer") == 0 || std::strcmp(word, "remote") == 0) {
            argv = next_argument_or_die(argv);
            take_once(change, change.peer, change.has_peer, "peer", *argv, true);
            change.header.ifa_prefixlen = static_cast<std::uint8_t>(change.peer.bitlen);
        } else if (std::strcmp(word, "broadcast") == 0 || std::strcmp(word, "brd") == 0) {
            argv = next_argument_or_die(argv);
            // An address and a sign both count as the broadcast, so any second one is a duplicate,
            // whichever form came first.
            if (change.has_broadcast || change.broadcast_sign)
                duplicate_argument_or_die("broadcast", *argv);
            // Only the sign is noted here. The local address and its prefix length may still
            // follow, so computed_broadcast works the address out after all words are read.
            if (std::strcmp(*argv, "+") == 0 || std::strcmp(*argv, "-") == 0)
                change.broadcast_sign = *argv;
            else
                take_once(change, change.broadcast, change.has_broadcast, "broadcast", *argv,
                          false);
        } else if (std::strcmp(word, "anycast") == 0) {
            argv = next_argument_or_die(argv);
            take_once(change, change.anycast, change.has_anycast, "anycast", *argv, false);
        } else if (std::strcmp(word, "scope") == 0) {
            argv = next_argument_or_die(argv);
            std::uint32_t scope = 0;
            // The header has one byte for the scope, so a number above 255 is refused instead of
            // being cut short.
            if (scope_from_name(scope, *argv) < 0 || scope > UINT8_MAX)
                invalid_argument_or_die(*argv, "scope");
            change.header.ifa_scope = static_cast<std::uint8_t>(scope);
            change.scope_given = true;
        } else if (std::strcmp(word, "dev") == 0) {
            argv = next_argument_or_die(argv);
            change.device = *argv;
        } else if (std::strcmp(word, "label") == 0) {
            argv = next_argument_or_die(argv);
            change.label = *argv;
        } else {
            // The word "local" is optional: any word that is no keyword is read as the local
            // address.
            if (std::strcmp(word, "local") == 0)
                argv = next_argument_or_die(argv);
            if (change.has_local)
                duplicate_or_garbage_or_die("local", *argv);
            parse_inet_prefix_or_die(change.local, *argv, change.header.ifa_family);
            note_family(change, change.local);
            change.has_local = true;
        }
    }
}

std::span<const std::uint8_t> address_bytes(const ip_prefix_value& value) {
    return {reinterpret_cast<const std::uint8_t*>(value.data), value.bytelen};
}

// The local address with its host bits set (+) or cleared (-).
ip_prefix_value computed_broadcast(const address_change& change) {
    if (change.header.ifa_family != AF_INET)
        fatal_error_text("broadcast can be set only for IPv4 addresses");
    ip_prefix_value broadcast = change.local;
    const int length = change.header.ifa_prefixlen;
    // Shifting a 32-bit value by 32 is undefined, so a full-length prefix is given no host bits by
    // hand; both signs then return the address itself.
    const std::uint32_t host_bits = length >= IPV4_BITS ? 0 : ~std::uint32_t{0} >> length;
    // The address is kept in network order, while the mask is built in host order.
    std::uint32_t address = ntohl(broadcast.data[0]);
    address = *change.broadcast_sign == '+' ? address | host_bits : address & ~host_bits;
    broadcast.data[0] = htonl(address);
    return broadcast;
}

bool append_address(netlink_request& request, std::uint16_t type, const ip_prefix_value& value) {
    return request.append_attribute(type, address_bytes(value));
}

// Builds one request from the words and sends it. The attributes are added first and the header is
// put in last, because its prefix length, scope and interface index are settled along the way.
// Returns 2 when the kernel's exchange fails.
int modify_address(char** argv, std::uint16_t type, std::uint16_t flags) {
    address_change change;
    change.header.ifa_family = ip_settings.preferred_family;
    parse_change_arguments(change, argv);
    if (!change.device)
        fatal_error_text("need \"dev IFACE\"");
    // The label has to begin with the device name: "eth0:1" goes with eth0, while "lan" does not.
    if (change.label && std::strncmp(change.label, change.device, std::strlen(change.device)) != 0)
        fatal_error("\"dev\" (%s) must match \"label\" (%s)", change.device, change.label);
    const bool deleting = type == RTM_DELADDR;
    netlink_request request(type, NLM_F_REQUEST | flags, ADDRESS_REQUEST_SPACE);
    bool fits = true;
    if (change.has_local)
        fits &= append_address(request, IFA_LOCAL, change.local);
    // Without a peer the local address is sent as IFA_ADDRESS too, the form that
    // print_address_line reads as having no peer. A deletion carries only the addresses that were
    // named.
    if (change.has_peer)
        fits &= append_address(request, IFA_ADDRESS, change.peer);
    else if (change.has_local && !deleting)
        fits &= append_address(request, IFA_ADDRESS, change.local);
    // Fills in the length only if no peer has set one. It has to come before the broadcast, which
    // is computed from it.
    if (change.header.ifa_prefixlen == 0 && change.has_local && change.local.bitlen > 0)
        change.header.ifa_prefixlen = static_cast<std::uint8_t>(change.local.bitlen);
    if (change.has_broadcast)
        fits &= append_address(request, IFA_BROADCAST, change.broadcast);
    else if (change.broadcast_sign && !deleting && change.has_local)
        fits &= append_address(request, IFA_BROADCAST, computed_broadcast(change));
    if (change.has_anycast)
        fits &= append_address(request, IFA_ANYCAST, change.anycast);
    if (change.label)
        fits &= request.append_attribute_text(IFA_LABEL, change.label);
    if (!deleting && !change.scope_given) {
        const bool loopback =
            change.has_local && change.local.family == AF_INET &&
            reinterpret_cast<const std::uint8_t*>(change.local.data)[0] == LOOPBACK_FIRST_BYTE;
        change.header.ifa_scope = loopback ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    }
    // Each append has added its result to fits, so one test covers them all, and a request that is
    // too long ends the program before a socket is opened.
    if (!fits)
        fatal_error_text("message too long");
    route_netlink_handle handle;
    route_netlink_open(handle);
    load_link_map(handle);
    // The name is turned into an index only now, after the links have been loaded.
    change.header.ifa_index = static_cast<std::uint32_t>(link_name_to_index_or_die(change.device));
    request.family_header(change.header);
    return route_netlink_transact(handle, request, nullptr) < 0 ? 2 : EXIT_SUCCESS;
}

} // namespace

int ip_address_list(char** argv) {
    return list_or_flush(argv, false);
}

int ip_address_command(char** argv) {
    // Without a word the command is a listing. A shortened word takes the first entry it begins,
    // so "a" is add and "ch" is change.
    const int command = *argv ? packed_list_index_by_prefix(ADDRESS_COMMANDS, *argv) : CMD_LIST;
    if (command < 0)
        invalid_argument_or_die(*argv, current_applet_name);
    // With no words left, rest stays on the terminating null and does not step past it.
    char** rest = *argv ? argv + 1 : argv;
    switch (command) {
    // The flags carry the difference between the commands: add asks for creation and refuses an
    // address that exists, change asks for replacement only, and replace asks for either.
    case CMD_ADD: return modify_address(rest, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    case CMD_CHANGE:
    case CMD_CHG: return modify_address(rest, RTM_NEWADDR, NLM_F_REPLACE);
    case CMD_REPLACE: return modify_address(rest, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    case CMD_DELETE: return modify_address(rest, RTM_DELADDR, 0);
    case CMD_FLUSH: return list_or_flush(rest, true);
    // Takes list, show and lst, and the case without any word.
    default: return list_or_flush(rest, false);
    }
}
