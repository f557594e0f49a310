// ip and its single-object applets: the common options and the object words.

#include <cstddef>
#include <iterator>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"

// Dispatches ip and its single-object applets to the handlers of the objects. Both ways in first
// pass argv through parse_ip_common_options, which stores the settings in ip_settings and returns
// the first remaining word. ip looks that word up in OBJECT_WORDS and calls the handler at the
// same index in OBJECTS with the words after it, while each applet has a fixed handler. So "ip
// route list" and "iproute list" both hand ip_route_command the word list. The usage texts are
// plain strings apart from the parsing, so a changed word must be changed in both places.
KORVANE_COMMAND("ip", ip_entry, sbin, drop,
                "[OPTIONS] OBJECT [COMMAND [ARGS]...]\n"
                "\n"
                "Show or change interfaces, addresses and routes\n"
                "\n"
                "OPTIONS := -oneline | -family inet|inet6|link | -4 | -6 | -0\n"
                "\t-o[neline]\tPrint each record on one line\n"
                "\t-f[amily] F\tOnly the address family F\n"
                "\t-4, -6, -0\tFamily inet, inet6 or link\n"
                "OBJECT := address | route | link | tunnel | rule | neigh\n"
                "\taddress\tInterface addresses (see ipaddr)\n"
                "\troute\tRouting tables (see iproute)\n"
                "\tlink\tNetwork devices (see iplink)\n"
                "\ttunnel\tIPv4 tunnels (see iptunnel)\n"
                "\trule\tPolicy routing rules (see iprule)\n"
                "\tneigh\tNeighbour table (see ipneigh)");
// The options of ip, such as -4 or -oneline, may stand before these words too, since ipaddr_entry
// parses them; only the text of ip lists them. "ip address" leads to the same handler, so this
// text has to fit both.
KORVANE_COMMAND("ipaddr", ipaddr_entry, sbin, drop,
                "add|del IFADDR dev IFACE | show|flush [dev IFACE] [to PREFIX]\n"
                "\n"
                "Show or change interface addresses\n"
                "\n"
                "ipaddr add|change|replace|delete IFADDR dev IFACE\n"
                "\tIFADDR := PREFIX | ADDR peer PREFIX\n"
                "\t\t[broadcast ADDR|+|-] [anycast ADDR] [label IFACE:LABEL]\n"
                "\t\t[scope SCOPE]\n"
                "ipaddr show|flush [dev IFACE] [scope SCOPE] [to PREFIX] [label PATTERN]\n"
                "\t\t[up]\n"
                "\tSCOPE := global | site | link | host | NUMBER | all\n"
                "\tup\tOnly interfaces that are up; flush needs an argument");
KORVANE_COMMAND("iplink", iplink_entry, sbin, drop,
                "add|del|set|show ARGS\n"
                "\n"
                "Show or change network devices\n"
                "\n"
                "iplink add [link IFACE] name NAME [address LLADDR] type TYPE [ARGS]\n"
                "iplink delete dev IFACE | name NAME\n"
                "iplink set [dev] IFACE [up|down] [name NAME] [mtu N] [qlen N]\n"
                "\t\t[address LLADDR] [arp|multicast|promisc on|off]\n"
                "\t\t[master IFACE | nomaster]\n"
                "iplink show [IFACE]\n"
                "\tTYPE ARGS := vlan id VID [protocol 802.1q|802.1ad]\n"
                "\t\t[reorder_hdr|gvrp|mvrp|loose_binding on|off]\n"
                "\t\t| vrf table TABLE | bridge | dummy | ...");

KORVANE_COMMAND("iproute", iproute_entry, sbin, drop,
                "list|flush|get|add|del|change|append|replace|prepend|test ARGS\n"
                "\n"
                "Show or change the routing tables\n"
                "\n"
                "iproute add|del|change|append|replace|prepend|test ROUTE\n"
                "\tROUTE := [TYPE] PREFIX [via ADDR] [dev IFACE] [src ADDR]\n"
                "\t\t[table TABLE] [metric N] [scope SCOPE] [protocol PROTO]\n"
                "\t\t[mtu [lock] N] [advmss [lock] N] [onlink]\n"
                "\tTYPE := unicast | local | broadcast | multicast | anycast\n"
                "\t\t| unreachable | prohibit | blackhole | throw | nat\n"
                "iproute list|flush SELECTOR (flush needs one)\n"
                "\tSELECTOR := [to|from [root|match|exact] PREFIX] [dev IFACE]\n"
                "\t\t[iif IFACE] [via PREFIX] [protocol PROTO|all]\n"
                "\t\t[scope SCOPE|all] [table TABLE|main|all|cache] [cache]\n"
                "\troot P\tRoutes inside P; match P: routes that hold P\n"
                "iproute get ADDR [from ADDR] [iif IFACE] [oif IFACE] [notify]\n"
                "\t\t[connected]\n"
                "\tconnected\tAlso look up the route back from the answer's source");

// The brackets around list mean that the command word may be left out: iprule alone hands its
// handler an empty word list, whereas ip alone shows the usage.
KORVANE_COMMAND("iprule", iprule_entry, sbin, drop,
                "[list] | add|del SELECTOR ACTION\n"
                "\n"
                "Show or change the policy routing rules\n"
                "\n"
                "\tSELECTOR := [from PREFIX] [to PREFIX] [tos TOS] [fwmark N]\n"
                "\t\t[dev IFACE] [pref NUMBER]\n"
                "\tACTION := [table TABLE] [nat ADDR] [realms [FROM/]TO]\n"
                "\t\t[suppress_prefixlength N] [suppress_ifgroup N] [type TYPE]\n"
                "\tTABLE := local | main | default | NUMBER\n"
                "A rule without a table looks up main; list takes no arguments");
KORVANE_COMMAND("iptunnel", iptunnel_entry, sbin, drop,
                "add|change|del|show [NAME] [mode ipip|gre|sit]\n"
                "\t[remote ADDR] [local ADDR] [ttl TTL]\n"
                "\n"
                "Show or change IPv4 tunnels\n"
                "\n"
                "\tNAME\t\tThe tunnel (name NAME); gre..., ipip... and sit...\n"
                "\t\t\tgive the mode when none is named\n"
                "\tmode M\t\tipip (ip/ip), gre (gre/ip) or sit (ipv6/ip)\n"
                "\tremote, local ADDR\tThe end points (any: none)\n"
                "\tdev IFACE\tThe underlying device\n"
                "\tttl N|inherit\ttos T|inherit\tThe outer header's fields\n"
                "\t[no]pmtudisc\tSet the outer don't-fragment bit (the default)\n"
                "\tkey, ikey, okey K\tGRE keys (number or dotted quad)\n"
                "\t[i|o]seq, [i|o]csum\tGRE sequence numbers and checksums\n"
                "show without a mode lists every tunnel interface");
// The notes on flush mirror ip_neigh_command: it refuses flush without a further word, and its
// default state set omits permanent and noarp until a nud word replaces that set. "nud all" still
// omits noarp when flushing, so noarp has to be named.
KORVANE_COMMAND("ipneigh", ipneigh_entry, sbin, drop,
                "show|flush [to PREFIX] [dev IFACE] [nud STATE]\n"
                "\n"
                "Show or flush the neighbour (ARP and neighbour discovery) table\n"
                "\n"
                "\tto PREFIX\tOnly the neighbours inside PREFIX\n"
                "\tdev IFACE\tOnly those of this interface\n"
                "\tnud STATE\tOnly those in the state (may be repeated): permanent,\n"
                "\t\treachable, noarp, none, stale, incomplete, delay, probe,\n"
                "\t\tfailed or all\n"
                "flush needs an argument; it leaves permanent and noarp entries\n"
                "unless they are asked for");

namespace {

// The handler gets the words after the object, ended by the null pointer of argv, and the entry
// function returns its result unchanged.
struct ip_object {
    // Repeats the word at the same index of OBJECT_WORDS for the reader; the lookup goes through
    // the packed list alone.
    const char* word;
    int (*handler)(char** argv);
};

// The number of words in a packed list.
constexpr std::size_t count_words(const char* list) {
    // The list ends at an empty word, which the literal's own NUL provides after the last written
    // one. For "a\0b\0" the inner loop steps past a and its NUL, then past b and its NUL, and the
    // outer loop stops at the final NUL with a count of 2.
    std::size_t count = 0;
    for (; *list; ++count)
        while (*list++ != '\0') {
        }
    return count;
}

// Tried in this order, so that a unique prefix selects an object.
constexpr const char OBJECT_WORDS[] = "address\0route\0r\0link\0tunnel\0tunl\0rule\0neigh\0";
// Indexed by the position found in OBJECT_WORDS, so both lists must change together. r and tunl
// are further words for the route and tunnel handlers and are not in the usage text.
constexpr ip_object OBJECTS[] = {
    {"address", ip_address_command}, {"route", ip_route_command},   {"r", ip_route_command},
    {"link", ip_link_command},       {"tunnel", ip_tunnel_command}, {"tunl", ip_tunnel_command},
    {"rule", ip_rule_command},       {"neigh", ip_neigh_command},
};
// Catches a word added to one list only. Two entries swapped in one list leave both counts at
// eight and pass, so the order has to be kept by hand.
static_assert(std::size(OBJECTS) == count_words(OBJECT_WORDS));

// The options are parsed while the call's argument is evaluated, so ip_settings is complete before
// the handler starts.
int run_ip_subcommand(char** argv, int (*handler)(char** argv)) {
    return handler(parse_ip_common_options(argv + 1));
}

} // namespace

int ip_entry(int, char** argv) {
    char** words = parse_ip_common_options(argv + 1);
    // Reached with a null word when ip is given nothing, or options only.
    if (!*words)
        show_usage_and_exit();
    const int object = packed_list_index_by_prefix(OBJECT_WORDS, *words);
    if (object < 0)
        show_usage_and_exit();
    // Steps over the object word: for "ip -4 route list", words points at route and the handler
    // starts at list.
    return OBJECTS[object].handler(words + 1);
}

// The applet's name already fixes the object, so the first word after the options belongs to the
// handler and is not looked up in OBJECT_WORDS.
int ipaddr_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_address_command);
}

int iplink_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_link_command);
}

int iproute_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_route_command);
}

int iprule_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_rule_command);
}

// With no words at all, ip_neigh_command gets an empty list and takes it as show.
int ipneigh_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_neigh_command);
}

int iptunnel_entry(int, char** argv) {
    return run_ip_subcommand(argv, ip_tunnel_command);
}
