// ip neigh: lists and flushes the neighbour table (ARP and neighbour
// discovery).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/link_map.h"
#include "net/ip/route_messages.h"
#include "net/ip/route_netlink.h"

namespace {

// Lists the kernel's neighbour entries that pass a filter, or deletes them in repeated rounds.
// ip_neigh_command builds a neigh_filter from the words, opens the netlink handle, loads the link
// map and asks for a dump; the walk hands messages to take_neighbour, which checks, filters and
// prints them. Show and flush share that function: a non-null flush batch in the filter makes it
// queue a delete request as well. flush_neighbours sends the batch after a dump and dumps again
// until no entry matches or the rounds run out.
constexpr std::size_t FLUSH_BUFFER_SIZE = 3584;
constexpr std::size_t NEIGH_MESSAGE_MINIMUM = NETLINK_HEADER_SIZE + sizeof(ndmsg);
static_assert(sizeof(ndmsg) == 12);
// The attribute table is indexed by NDA_ number, so a number read from it must be below this.
constexpr std::size_t NEIGH_ATTRIBUTES = 13;
// The filter's bit for the state "none", which is 0 in the kernel.
constexpr unsigned STATE_NONE_BIT = 0x100;
// The bit for none lies above the eight kernel state bits and can't collide with them; the whole
// set is 0x1FF.
constexpr unsigned EVERY_STATE = 0xFF | STATE_NONE_BIT;
// The default for show, 0xBF. It lacks the bit for none, so an entry in state 0 stays hidden
// unless another test in shows_state lets it through.
constexpr unsigned LISTED_STATES = 0xFF & ~NUD_NOARP;
// The default for flush, 0x13F, from which flush_neighbours also takes failed.
constexpr unsigned FLUSHED_STATES = EVERY_STATE & ~(NUD_NOARP | NUD_PERMANENT);
// An entry of this family is always shown.
constexpr int ALWAYS_SHOWN_FAMILY = 12;
// Flush rounds before giving up on entries that keep coming back.
constexpr int FLUSH_ROUNDS = 10;
constexpr std::size_t LINK_ADDRESS_TEXT_MAXIMUM = 64;

constexpr const char* NEIGH_COMMANDS = "show\0flush\0";
enum { NEIGH_SHOW, NEIGH_FLUSH };
constexpr const char* NEIGH_WORDS = "to\0dev\0nud\0";
enum { W_TO, W_DEV, W_NUD };

constexpr const char* STATE_WORDS = "permanent\0reachable\0noarp\0none\0stale\0incomplete\0"
                                    "delay\0probe\0failed\0";
// Parallel to STATE_WORDS: the index of the matched word picks the bit.
constexpr unsigned STATE_BITS[] = {NUD_PERMANENT,  NUD_REACHABLE, NUD_NOARP,
                                   STATE_NONE_BIT, NUD_STALE,     NUD_INCOMPLETE,
                                   NUD_DELAY,      NUD_PROBE,     NUD_FAILED};

// The state words as listed, in this order.
constexpr struct {
    unsigned bit;
    const char* word;
} STATE_NAMES[] = {{NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"},
                   {NUD_STALE, "STALE"},           {NUD_DELAY, "DELAY"},
                   {NUD_PROBE, "PROBE"},           {NUD_FAILED, "FAILED"},
                   {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"}};

// Filled from the command words, then consulted for each message. A family or ifindex of 0 lets
// any value pass.
struct neigh_filter {
    int family = 0;
    int ifindex = 0;
    unsigned state = 0;
    ip_prefix_value prefix{};
    // Flushing: the delete requests queued and how many.
    route_netlink_handle* handle = nullptr;
    // Null while listing; take_neighbour tells the two modes apart by it.
    netlink_batch* flush = nullptr;
    // Set to 0 before each dump; still 0 after one, it ends the flush.
    int queued = 0;
};

char** parse_state(neigh_filter& filter, char** argv, bool& state_given, bool flushing) {
    argv = next_argument_or_die(argv);
    // The first nud replaces the default set and later ones add to it: "nud stale nud failed"
    // gives 0x04 | 0x20 = 0x24.
    if (!state_given) {
        filter.state = 0;
        state_given = true;
    }
    if (std::strcmp(*argv, "all") == 0) {
        filter.state |= flushing ? EVERY_STATE & ~NUD_NOARP : EVERY_STATE;
        return argv;
    }
    const int state = packed_list_index_by_prefix(STATE_WORDS, *argv);
    if (state < 0)
        invalid_argument_or_die(*argv, "nud state");
    filter.state |= STATE_BITS[state];
    return argv;
}

void parse_neigh_words(neigh_filter& filter, char** argv, bool flushing, const char*& device) {
    bool state_given = false;
    for (; *argv; ++argv) {
        switch (packed_list_index_by_prefix(NEIGH_WORDS, *argv)) {
        case W_DEV: device = *(argv = next_argument_or_die(argv)); break;
        case W_NUD: argv = parse_state(filter, argv, state_given, flushing); break;
        // "to" may be left out: a word that is no keyword reaches the same prefix parsing through
        // the default case.
        case W_TO: argv = next_argument_or_die(argv); [[fallthrough]];
        default:
            parse_inet_prefix_or_die(filter.prefix, *argv, filter.family);
            // The first prefix fixes the family when no option did, so a later prefix of the other
            // family is refused. "any" leaves it open.
            if (filter.family == AF_UNSPEC)
                filter.family = filter.prefix.family;
            break;
        }
    }
}

// State none is 0 in the entry, so the first test can't find it and it needs its own bit. Proxy
// entries pass whatever states were asked for.
bool shows_state(const neigh_filter& filter, const ndmsg& entry) {
    return (entry.ndm_state & filter.state) || (entry.ndm_flags & NTF_PROXY) ||
           (entry.ndm_state == NUD_NONE && (filter.state & STATE_NONE_BIT)) ||
           entry.ndm_family == ALWAYS_SHOWN_FAMILY;
}

void print_neighbour(const neigh_filter& filter, const ndmsg& entry,
                     const netlink_attribute* attributes) {
    if (attributes[NDA_DST]) {
        const ip_prefix_value address =
            address_of_attribute(attributes[NDA_DST], entry.ndm_family, 0);
        std::printf("%s ", format_route_address(entry.ndm_family, address.data));
    }
    // With a single interface selected its name would be the same on each line, so it is left out.
    if (!filter.ifindex)
        std::printf("dev %s ", link_index_to_name(entry.ndm_ifindex));
    if (attributes[NDA_LLADDR]) {
        const auto& lladdr = attributes[NDA_LLADDR].data;
        std::string text = format_link_address(lladdr.data(), lladdr.size(), ARPHRD_ETHER);
        text.resize(std::min(text.size(), LINK_ADDRESS_TEXT_MAXIMUM));
        std::printf("lladdr %s", text.c_str());
    }
    if (entry.ndm_flags & NTF_ROUTER)
        std::fputs(" router", stdout);
    if (entry.ndm_flags & NTF_PROXY)
        std::fputs(" proxy", stdout);
    if (attributes[NDA_CACHEINFO]) {
        nda_cacheinfo info{};
        const auto& data = attributes[NDA_CACHEINFO].data;
        // A shorter attribute fills only the leading fields, and the rest keep the 0 they were
        // initialised with.
        std::memcpy(&info, data.data(), std::min(data.size(), sizeof info));
        const unsigned hz = kernel_hz();
        if (info.ndm_refcnt)
            std::printf(" ref %d", static_cast<int>(info.ndm_refcnt));
        // Ticks become whole seconds, rounded down: 1550 at a rate of 100 prints as 15.
        std::printf(" used %d/%d/%d", static_cast<int>(info.ndm_used / hz),
                    static_cast<int>(info.ndm_confirmed / hz),
                    static_cast<int>(info.ndm_updated / hz));
    }
    if (attributes[NDA_PROBES])
        std::printf(" probes %u", attributes[NDA_PROBES].u32());
    // A space precedes the first state and commas the later ones; an entry in state 0 prints none.
    char separator = ' ';
    for (const auto& state : STATE_NAMES) {
        if (entry.ndm_state & state.bit) {
            std::printf("%c%s", separator, state.word);
            separator = ',';
        }
    }
    std::putchar('\n');
}

int take_neighbour(neigh_filter& filter, const netlink_message& message) {
    if (message.type != RTM_NEWNEIGH && message.type != RTM_DELNEIGH)
        fatal_error("not RTM_NEWNEIGH: %08x %08x %08x", message.length, message.type,
                    message.flags);
    // Must come before the record is read below, which needs a complete ndmsg after the netlink
    // header.
    if (message.length < NEIGH_MESSAGE_MINIMUM)
        fatal_error("BUG: wrong nlmsg len %d", static_cast<int>(message.length));
    if (filter.flush && message.type != RTM_NEWNEIGH)
        return 0;
    byte_reader body(message.body());
    const ndmsg entry = *body.record<ndmsg>();
    // The fixed header is tested first, so a rejected entry's attributes are never indexed.
    if ((filter.family && entry.ndm_family != filter.family) ||
        (filter.ifindex && entry.ndm_ifindex != filter.ifindex) || !shows_state(filter, entry))
        return 0;
    netlink_attribute attributes[NEIGH_ATTRIBUTES];
    index_attributes(attributes, body.sub(body.remaining()));
    if (filter.prefix.family && attributes[NDA_DST]) {
        const ip_prefix_value address =
            address_of_attribute(attributes[NDA_DST], entry.ndm_family, 0);
        if (inet_prefix_matches(address, filter.prefix, filter.prefix.bitlen) != 0)
            return 0;
    }
    if (filter.flush) {
        if (!queue_deletion(*filter.handle, *filter.flush, message, RTM_DELNEIGH))
            return -1;
        ++filter.queued;
    }
    // Reached when flushing too, so entries queued for deletion are also printed.
    print_neighbour(filter, entry, attributes);
    return 0;
}

void request_neighbours(route_netlink_handle& handle, int family) {
    ndmsg request{};
    request.ndm_family = static_cast<std::uint8_t>(family);
    if (route_netlink_send_request(
            handle, RTM_GETNEIGH,
            {reinterpret_cast<const std::uint8_t*>(&request), sizeof request}) < 0)
        fatal_errno("can't send dump request");
}

int flush_neighbours(neigh_filter& filter, route_netlink_handle& handle) {
    netlink_batch queue(FLUSH_BUFFER_SIZE);
    filter.handle = &handle;
    filter.flush = &queue;
    // Failed entries are left out even when nud names them, so they don't count as queued and keep
    // the rounds going.
    filter.state &= ~NUD_FAILED;
    auto collect = [&](const netlink_message& message) { return take_neighbour(filter, message); };
    // Each round dumps, then deletes what it found. If the first deletion removes everything,
    // round 0 queues entries, round 1 finds none, and the message reports completion after 1
    // round.
    for (int round = 0; round < FLUSH_ROUNDS; ++round) {
        filter.queued = 0;
        route_netlink_request_dump(handle, static_cast<std::uint8_t>(filter.family), RTM_GETNEIGH);
        if (route_netlink_walk_dump(handle, collect) < 0)
            fatal_errno("flush terminated");
        if (filter.queued == 0) {
            if (round == 0)
                std::puts("Nothing to flush");
            else
                std::printf("*** Flush is complete after %d round(s) ***\n", round);
            return EXIT_SUCCESS;
        }
        if (round > 0)
            std::printf("\n*** Round %d, deleting %d entries ***\n", round + 1, filter.queued);
        if (route_netlink_send_checked(handle, queue.bytes()) < 0)
            fatal_errno("can't send flush request");
        // Without this the next round would send the old requests again.
        queue.clear();
    }
    std::printf("*** Flush not complete bailing out after %d rounds\n", FLUSH_ROUNDS);
    return EXIT_FAILURE;
}

} // namespace

int ip_neigh_command(char** argv) {
    int command = NEIGH_SHOW;
    if (*argv) {
        command = packed_list_index_by_prefix(NEIGH_COMMANDS, *argv);
        if (command < 0)
            invalid_argument_or_die(*argv, current_applet_name);
        ++argv;
    }
    const bool flushing = command == NEIGH_FLUSH;
    neigh_filter filter;
    filter.state = flushing ? FLUSHED_STATES : LISTED_STATES;
    // Tested after the command word has been skipped, so a bare flush can't empty the table by its
    // defaults.
    if (flushing && !*argv)
        fatal_error("%s requires an argument", "\"ip neigh flush\"");
    // Must be set before the words are parsed, since a prefix is read against this family.
    filter.family = ip_settings.preferred_family;
    const char* device = nullptr;
    parse_neigh_words(filter, argv, flushing, device);

    route_netlink_handle handle;
    route_netlink_open(handle);
    load_link_map(handle);
    // The name is only remembered during parsing and resolved here, once the link map has been
    // loaded.
    if (device)
        filter.ifindex = link_name_to_index_or_die(device);
    if (flushing)
        return flush_neighbours(filter, handle);
    request_neighbours(handle, filter.family);
    auto print = [&](const netlink_message& message) { return take_neighbour(filter, message); };
    route_netlink_walk_dump(handle, print);
    return EXIT_SUCCESS;
}
