// vconfig: add and remove VLAN interfaces and set their options through the
// kernel's VLAN ioctl.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <span>
#include <strings.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("vconfig", vconfig_entry, sbin, drop,
                "COMMAND [OPTIONS]\n"
                "\n"
                "Create and remove VLAN interfaces\n"
                "\n"
                "\tadd IFACE VLAN_ID\t\t\tAdd the VLAN VLAN_ID (0-4095) on IFACE\n"
                "\trem VLAN_NAME\t\t\t\tRemove the VLAN interface\n"
                "\tset_flag IFACE FLAG VALUE\t\tSet the VLAN flag FLAG (0 or 1) to VALUE (0-7)\n"
                "\tset_egress_map IFACE SKB_PRIO VLAN_QOS\tMap the packet priority to the "
                "VLAN QoS (0-7) on output\n"
                "\tset_ingress_map IFACE SKB_PRIO VLAN_QOS\tMap the VLAN QoS (0-7) to the "
                "packet priority on input\n"
                "\tset_name_type NAME_TYPE\t\t\tName new VLAN interfaces by NAME_TYPE:\n"
                "\t\tVLAN_PLUS_VID (vlan0005), VLAN_PLUS_VID_NO_PAD (vlan5),\n"
                "\t\tDEV_PLUS_VID (eth0.0005), DEV_PLUS_VID_NO_PAD (eth0.5)\n"
                "\n"
                "Command words and name types match regardless of case");

namespace {

// A keyword, the value it stands for, and for a command the number of words
// it takes, the program's name and the command's own included.
struct vlan_keyword {
    const char* word;
    std::uint8_t value;
    std::uint8_t word_count;
};

constexpr vlan_keyword VLAN_COMMANDS[] = {
    {"add", ADD_VLAN_CMD, 4},
    {"rem", DEL_VLAN_CMD, 3},
    {"set_ingress_map", SET_VLAN_INGRESS_PRIORITY_CMD, 5},
    {"set_egress_map", SET_VLAN_EGRESS_PRIORITY_CMD, 5},
    {"set_name_type", SET_VLAN_NAME_TYPE_CMD, 3},
    {"set_flag", SET_VLAN_FLAG_CMD, 5},
};

constexpr vlan_keyword VLAN_NAME_TYPES[] = {
    {"VLAN_PLUS_VID", VLAN_NAME_TYPE_PLUS_VID, 0},
    {"DEV_PLUS_VID", VLAN_NAME_TYPE_RAW_PLUS_VID, 0},
    {"VLAN_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_PLUS_VID_NO_PAD, 0},
    {"DEV_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, 0},
};

constexpr std::uint32_t HIGHEST_VLAN_ID = 4095;
constexpr std::uint32_t HIGHEST_QOS = 7;
constexpr std::uint32_t HIGHEST_FLAG = 1;
constexpr std::size_t DEVICE_NAME_LIMIT = 16;

// The entry whose keyword matches the word in any case; the usage when none does.
const vlan_keyword& lookup_counted_keyword(std::span<const vlan_keyword> table, const char* word) {
    for (const vlan_keyword& entry : table) {
        if (strcasecmp(entry.word, word) == 0)
            return entry;
    }
    show_usage_and_exit();
}

// Fills the request from the command's words after the command word.
void fill_vlan_request(vlan_ioctl_args& request, char** words) {
    if (request.cmd == SET_VLAN_NAME_TYPE_CMD) {
        request.u.name_type = lookup_counted_keyword(VLAN_NAME_TYPES, words[0]).value;
        return;
    }
    std::strncpy(request.device1, words[0], DEVICE_NAME_LIMIT);
    switch (request.cmd) {
    case ADD_VLAN_CMD:
        request.u.VID = static_cast<int>(text_to_u32_or_die(words[1], 0, HIGHEST_VLAN_ID));
        break;
    case SET_VLAN_FLAG_CMD:
        request.u.flag = text_to_u32_or_die(words[1], 0, HIGHEST_FLAG);
        request.vlan_qos = static_cast<short>(text_to_u32_or_die(words[2], 0, HIGHEST_QOS));
        break;
    case SET_VLAN_INGRESS_PRIORITY_CMD:
    case SET_VLAN_EGRESS_PRIORITY_CMD:
        request.u.skb_priority = text_to_u32_or_die(words[1]);
        request.vlan_qos = static_cast<short>(text_to_u32_or_die(words[2], 0, HIGHEST_QOS));
        break;
    default: break;
    }
}

} // namespace

int vconfig_entry(int argc, char** argv) {
    if (argc < 2)
        show_usage_and_exit();
    const vlan_keyword& command = lookup_counted_keyword(VLAN_COMMANDS, argv[1]);
    if (argc != command.word_count)
        show_usage_and_exit();

    vlan_ioctl_args request{};
    request.cmd = command.value;
    fill_vlan_request(request, argv + 2);

    const unique_fd socket = socket_or_die(AF_INET, SOCK_STREAM, 0);
    ioctl_or_die_fmt(socket.get(), SIOCSIFVLAN, &request, "ioctl error for %s", argv[1]);
    return EXIT_SUCCESS;
}
