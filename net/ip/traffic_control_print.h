// The texts of tc's listing: queueing disciplines, classes and the options
// of the kinds it knows, printed to standard output from route netlink
// messages. Kept apart from the command so that options no kernel here
// offers can be shown from recorded messages.
#pragma once

#include <cstdint>
#include <linux/rtnetlink.h>
#include <optional>
#include <span>
#include <string>

#include "net/ip/route_netlink.h"

// The attributes of a discipline or class message up to this type.
inline constexpr std::size_t TC_ATTRIBUTE_TABLE_SIZE = 15;

struct tc_message_view {
    tcmsg header{};
    netlink_attribute attributes[TC_ATTRIBUTE_TABLE_SIZE];
    std::string_view kind;
};

// The header and attributes of a message; none for one shorter than
// minimum or without a kind.
std::optional<tc_message_view> read_tc_message(const netlink_message& message, std::size_t minimum);
// "none" for 0, ":MINOR" without a major, "MAJOR:" without a minor, else
// "MAJOR:MINOR", in hexadecimal.
std::string format_tc_handle(std::uint32_t handle);
// One line for a discipline; the device is printed when every device is listed.
void print_qdisc(const tc_message_view& qdisc, bool deleted, bool with_device);
// One line for a class; with a discipline chosen only the minor parts show.
void print_class(const tc_message_view& item, bool deleted, bool with_device, bool minor_only);
// The options of a CBQ discipline or class (nested attributes).
void print_cbq_options(std::span<const std::uint8_t> options);
