// tc: shows the queueing disciplines and classes of the traffic control
// layer. The commands that would change them are read and refused.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/link_map.h"
#include "net/ip/route_netlink.h"
#include "net/ip/traffic_control_print.h"

KORVANE_COMMAND("tc", tc_entry, sbin, drop,
                "OBJECT CMD [dev STRING]\n"
                "\n"
                "Show traffic control settings\n"
                "\n"
                "OBJECT: qdisc | class | filter\n"
                "CMD: show | list (the default); add, delete, change, link and replace\n"
                "\tare read but not supported\n"
                "\n"
                "qdisc [show] [dev IF]\n"
                "class [show] [dev IF] [root | parent ID] [qdisc ID]\n"
                "\tID := MAJOR: | MAJOR:MINOR (hexadecimal) | root | none\n"
                "\tqdisc ID\tOnly the classes of that discipline\n"
                "filter [show] [dev IF] [root | parent ID] [pref N] [protocol PROTO]");

namespace {

constexpr std::uint32_t TC_ROOT = 0xFFFFFFFF;
constexpr std::uint32_t MAJOR_MASK = 0xFFFF0000;
constexpr std::uint32_t MINOR_MASK = 0x0000FFFF;
constexpr unsigned MAJOR_SHIFT = 16;
constexpr std::uint32_t PART_MAXIMUM = 0xFFFF;
constexpr std::size_t TC_MESSAGE_MINIMUM = NETLINK_HEADER_SIZE + sizeof(tcmsg);
static_assert(sizeof(tcmsg) == 20);
// The highest attribute of a discipline or class message that is read.
constexpr std::size_t TC_ATTRIBUTES = 15;

constexpr const char* TC_OBJECTS = "qdisc\0class\0filter\0";
enum tc_object { OBJ_QDISC, OBJ_CLASS, OBJ_FILTER };

constexpr const char* TC_COMMANDS = "add\0delete\0change\0link\0replace\0show\0list\0";
enum { TC_ADD, TC_DELETE, TC_CHANGE, TC_LINK, TC_REPLACE, TC_SHOW, TC_LIST };

constexpr const char* TC_WORDS = "dev\0root\0parent\0qdisc\0handle\0classid\0preference\0"
                                 "priority\0protocol\0";
enum {
    WORD_DEV,
    WORD_ROOT,
    WORD_PARENT,
    WORD_QDISC,
    WORD_HANDLE,
    WORD_CLASSID,
    WORD_PREFERENCE,
    WORD_PRIORITY,
    WORD_PROTOCOL
};

struct tc_state {
    tc_object object = OBJ_QDISC;
    int command = TC_SHOW;
    int ifindex = 0;
    bool parent_given = false;
    std::uint32_t parent = 0;
    // Major number (upper bits) of the discipline whose classes are shown.
    std::uint32_t qdisc = 0;
    std::uint32_t filter_parent = 0;
    std::uint32_t filter_priority = 0;
    std::uint16_t filter_protocol = 0;
    bool priority_given = false;
    bool protocol_given = false;
};

bool showing(const tc_state& state) {
    return state.command == TC_SHOW || state.command == TC_LIST;
}

bool read_hex_part(const char*& text, std::uint32_t& value) {
    char* end = nullptr;
    if (!std::isxdigit(static_cast<unsigned char>(*text)))
        return false;
    const unsigned long number = std::strtoul(text, &end, 16);
    if (number > PART_MAXIMUM)
        return false;
    value = static_cast<std::uint32_t>(number);
    text = end;
    return true;
}

// MAJOR, MAJOR: or MAJOR:MINOR in hexadecimal.
bool parse_class_id(const char* text, std::uint32_t& id) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (!read_hex_part(text, major))
        return false;
    if (*text == ':') {
        ++text;
        if (*text && !read_hex_part(text, minor))
            return false;
    }
    if (*text)
        return false;
    id = major << MAJOR_SHIFT | minor;
    return true;
}

// A discipline's number: hexadecimal, then ':' or the end.
bool parse_qdisc_id(const char* text, std::uint32_t& id) {
    std::uint32_t major = 0;
    if (!read_hex_part(text, major) || (*text && std::strcmp(text, ":") != 0))
        return false;
    id = major << MAJOR_SHIFT;
    return true;
}

void set_parent(tc_state& state, std::uint32_t parent, const char* word) {
    if (state.parent_given)
        duplicate_argument_or_die("parent", word);
    state.parent_given = true;
    state.parent = parent;
    if (state.object == OBJ_FILTER)
        state.filter_parent = parent;
}

void parse_parent(tc_state& state, const char* text) {
    std::uint32_t parent = 0;
    if (std::strcmp(text, "root") == 0)
        parent = TC_ROOT;
    else if (std::strcmp(text, "none") != 0 && !parse_class_id(text, parent))
        invalid_argument_or_die(text, "parent");
    set_parent(state, parent, text);
}

void parse_filter_protocol(tc_state& state, const char* text) {
    if (state.protocol_given)
        duplicate_argument_or_die("protocol", text);
    std::uint16_t protocol = 0;
    if (ether_protocol_from_name(protocol, text) < 0)
        invalid_argument_or_die(text, "protocol");
    state.filter_protocol = protocol;
    state.protocol_given = true;
}

// Reads one keyword at argv and its word; returns the last word it used.
// Keywords without a value still need a word after them, which is then
// read as the next keyword.
char** parse_tc_word(tc_state& state, char** argv) {
    const char* keyword = *argv;
    const int word = packed_list_index_by_prefix(TC_WORDS, keyword);
    char** value = next_argument_or_die(argv);
    const bool is_class = state.object == OBJ_CLASS;
    const bool is_filter = state.object == OBJ_FILTER;
    switch (word) {
    case WORD_DEV:
        if (state.ifindex)
            duplicate_or_garbage_or_die("dev", *value);
        state.ifindex = link_name_to_index_or_die(*value);
        return value;
    case WORD_ROOT:
        if (!is_class && !is_filter)
            break;
        set_parent(state, TC_ROOT, keyword);
        return argv;
    case WORD_PARENT:
        if (!is_class && !is_filter)
            break;
        parse_parent(state, *value);
        return value;
    case WORD_QDISC:
        if (!is_class || !showing(state))
            break;
        if (std::strcmp(*value, "none") == 0)
            state.qdisc = 0;
        else if (!parse_qdisc_id(*value, state.qdisc))
            invalid_argument_or_die(*value, "qdisc");
        return value;
    case WORD_HANDLE: {
        if (state.object != OBJ_QDISC || state.command != TC_CHANGE)
            break;
        std::uint32_t handle = 0;
        if (!parse_qdisc_id(*value, handle))
            invalid_argument_or_die(*value, "handle");
        return value;
    }
    case WORD_CLASSID:
        if (!is_class || state.command != TC_CHANGE)
            break;
        return argv;
    case WORD_PREFERENCE:
    case WORD_PRIORITY:
        if (!is_filter)
            break;
        if (state.priority_given)
            duplicate_argument_or_die("priority", *value);
        state.filter_priority = parse_u32_or_die(*value, "priority");
        state.priority_given = true;
        return value;
    case WORD_PROTOCOL:
        if (!is_filter)
            break;
        parse_filter_protocol(state, *value);
        return value;
    default: break;
    }
    invalid_argument_or_die(keyword, "command");
}

int print_qdisc_message(const tc_state& state, const netlink_message& message) {
    if (message.type != RTM_NEWQDISC && message.type != RTM_DELQDISC)
        return 0;
    const auto item = read_tc_message(message, TC_MESSAGE_MINIMUM);
    if (!item)
        return -1;
    if (state.ifindex && item->header.tcm_ifindex != state.ifindex)
        return 0;
    print_qdisc(*item, message.type == RTM_DELQDISC, state.ifindex == 0);
    return 0;
}

int print_class_message(const tc_state& state, const netlink_message& message) {
    if (message.type != RTM_NEWTCLASS && message.type != RTM_DELTCLASS)
        return 0;
    const auto item = read_tc_message(message, TC_MESSAGE_MINIMUM);
    if (!item)
        return -1;
    if (state.qdisc && (item->header.tcm_handle & MAJOR_MASK) != state.qdisc)
        return 0;
    print_class(*item, message.type == RTM_DELTCLASS, state.ifindex == 0, state.qdisc != 0);
    return 0;
}

void show_objects(tc_state& state, route_netlink_handle& handle) {
    tcmsg request{};
    request.tcm_family = AF_UNSPEC;
    request.tcm_ifindex = state.ifindex;
    std::uint16_t type = RTM_GETQDISC;
    if (state.object == OBJ_CLASS) {
        type = RTM_GETTCLASS;
    } else if (state.object == OBJ_FILTER) {
        type = RTM_GETTFILTER;
        request.tcm_parent = state.filter_parent;
        request.tcm_info = state.filter_priority << MAJOR_SHIFT | state.filter_protocol;
    }
    if (route_netlink_send_request(
            handle, type, {reinterpret_cast<const std::uint8_t*>(&request), sizeof request}) < 0)
        fatal_errno("can't send dump request");
    auto print = [&](const netlink_message& message) {
        switch (state.object) {
        case OBJ_QDISC: return print_qdisc_message(state, message);
        case OBJ_CLASS: return print_class_message(state, message);
        default:
            // Filters are received but not shown.
            return 0;
        }
    };
    route_netlink_walk_dump(handle, print);
}

} // namespace

int tc_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    tc_state state;
    const int object = packed_list_index_by_prefix(TC_OBJECTS, argv[1]);
    if (object < 0)
        show_usage_and_exit();
    state.object = static_cast<tc_object>(object);
    char** words = argv + 2;
    if (*words) {
        state.command = packed_list_index_by_prefix(TC_COMMANDS, *words);
        if (state.command < 0)
            invalid_argument_or_die(*words, argv[1]);
        ++words;
    }
    route_netlink_handle handle;
    if (showing(state)) {
        route_netlink_open(handle);
        load_link_map(handle);
    }
    for (; *words; ++words)
        words = parse_tc_word(state, words);
    if (!showing(state)) {
        // Nothing here changes the kernel's settings; saying so beats a
        // silent success.
        fatal_error("'%s' is not supported", packed_list_item(TC_COMMANDS, state.command));
    }
    show_objects(state, handle);
    return EXIT_SUCCESS;
}
