// The texts of tc's listing.

#include "net/ip/traffic_control_print.h"

#include <cstdio>
#include <cstring>
#include <linux/pkt_sched.h>

#include "lib/base/messages.h"
#include "net/ip/link_map.h"

namespace {

constexpr std::uint32_t TC_ROOT = 0xFFFFFFFF;
constexpr unsigned MAJOR_SHIFT = 16;
constexpr std::uint32_t MINOR_MASK = 0xFFFF;

// pfifo_fast's options: the band count and the priority map, then (from
// 24 bytes on) nested attributes.
constexpr std::size_t PRIO_OPTIONS_SIZE = 20;
constexpr std::size_t PRIO_NESTED_FROM = 24;
constexpr std::size_t PRIO_MAP_SIZE = 16;
constexpr std::size_t PRIO_ATTRIBUTES = 2;
constexpr std::size_t PRIO_MULTIQUEUE = 1;

// CBQ's nested option attributes and the sizes below which each is too short.
constexpr std::size_t CBQ_ATTRIBUTES = 8;
constexpr std::size_t CBQ_RATE_SIZE = 12;
constexpr std::size_t CBQ_LSS_SIZE = 20;
constexpr std::size_t CBQ_WRR_SIZE = 12;
constexpr std::size_t CBQ_FOPT_SIZE = 12;
constexpr std::size_t CBQ_OVL_SIZE = 8;
constexpr std::uint8_t CBQ_LSS_BOUNDED = 0x1;
constexpr std::uint8_t CBQ_LSS_ISOLATED = 0x2;
constexpr std::uint8_t CBQ_NO_TRANSMIT = 8;
constexpr double MEGABIT = 1000000;
constexpr double KILOBIT = 1000;
constexpr double BITS_PER_BYTE = 8;

std::uint32_t host32_at(std::span<const std::uint8_t> data, std::size_t offset) {
    byte_reader in(data);
    in.skip(offset);
    return read_host32(in);
}

// Link sharing: the flags byte and the rest; weighted round robin: its
// priority byte. Their offsets within the kernel's records.
constexpr std::size_t LSS_FLAGS_OFFSET = 1;
constexpr std::size_t WRR_PRIORITY_OFFSET = 1;

void print_cbq_rate(const netlink_attribute& rate) {
    if (rate.data.size() < CBQ_RATE_SIZE) {
        report_error("CBQ: too short %s opt", "rate");
        return;
    }
    // The kernel's rate record ends with the rate in bytes per second.
    const double bits = host32_at(rate.data, CBQ_RATE_SIZE - 4) * BITS_PER_BYTE;
    if (bits >= MEGABIT * KILOBIT)
        std::printf("rate %.0fMbit ", bits / MEGABIT);
    else if (bits >= MEGABIT)
        std::printf("rate %.0fKbit ", bits / KILOBIT);
    else
        std::printf("rate %.0fbit ", bits);
}

void print_cbq_link_sharing(const netlink_attribute& lss) {
    if (lss.data.size() < CBQ_LSS_SIZE) {
        report_error("CBQ: too short %s opt", "lss");
        return;
    }
    const std::uint8_t flags = lss.data[LSS_FLAGS_OFFSET];
    if (!flags)
        return;
    std::putchar('(');
    if (flags & CBQ_LSS_BOUNDED)
        std::fputs("bounded", stdout);
    if (flags & CBQ_LSS_ISOLATED) {
        if (flags & CBQ_LSS_BOUNDED)
            std::putchar(',');
        std::fputs("isolated", stdout);
    }
    std::fputs(") ", stdout);
}

void print_cbq_round_robin(const netlink_attribute& wrr) {
    if (wrr.data.size() < CBQ_WRR_SIZE) {
        report_error("CBQ: too short %s opt", "wrr");
        return;
    }
    const std::uint8_t priority = wrr.data[WRR_PRIORITY_OFFSET];
    if (priority == CBQ_NO_TRANSMIT)
        std::fputs("prio no-transmit", stdout);
    else
        std::printf("prio %u", priority);
}

void print_prio_options(std::span<const std::uint8_t> options) {
    if (options.size() < PRIO_OPTIONS_SIZE)
        return;
    std::printf("bands %u priomap ", host32_at(options, 0));
    for (std::size_t band = 0; band < PRIO_MAP_SIZE; ++band)
        std::printf(" %d", options[sizeof(std::uint32_t) + band]);
    if (options.size() < PRIO_NESTED_FROM)
        return;
    netlink_attribute nested[PRIO_ATTRIBUTES];
    index_attributes(nested, byte_reader(options.subspan(PRIO_NESTED_FROM)));
    const netlink_attribute& multiqueue = nested[PRIO_MULTIQUEUE];
    if (multiqueue && !multiqueue.data.empty())
        std::printf(" multiqueue: o%s ", multiqueue.data[0] ? "n" : "ff");
}

// The options of the kinds that are known; false for another kind.
bool print_kind_options(const tc_message_view& item, bool for_class) {
    const netlink_attribute& options = item.attributes[TCA_OPTIONS];
    if (item.kind == "cbq") {
        print_cbq_options(options.data);
        return true;
    }
    if (item.kind == "pfifo_fast") {
        if (!for_class)
            print_prio_options(options.data);
        return true;
    }
    report_error("unknown %.*s", static_cast<int>(item.kind.size()), item.kind.data());
    return false;
}

} // namespace

std::optional<tc_message_view> read_tc_message(const netlink_message& message,
                                               std::size_t minimum) {
    if (message.length < minimum)
        return std::nullopt;
    byte_reader body(message.body());
    const auto header = body.record<tcmsg>();
    if (!header)
        return std::nullopt;
    tc_message_view view;
    view.header = *header;
    index_attributes(view.attributes, body.sub(body.remaining()));
    if (!view.attributes[TCA_KIND])
        return std::nullopt;
    view.kind = view.attributes[TCA_KIND].text();
    return view;
}

std::string format_tc_handle(std::uint32_t handle) {
    char text[sizeof "ffff:ffff"];
    const std::uint32_t major = handle >> MAJOR_SHIFT;
    const std::uint32_t minor = handle & MINOR_MASK;
    if (handle == 0)
        return "none";
    if (major == 0)
        std::snprintf(text, sizeof text, ":%x", minor);
    else if (minor == 0)
        std::snprintf(text, sizeof text, "%x:", major);
    else
        std::snprintf(text, sizeof text, "%x:%x", major, minor);
    return text;
}

void print_qdisc(const tc_message_view& qdisc, bool deleted, bool with_device) {
    const tcmsg& header = qdisc.header;
    if (deleted)
        std::fputs("deleted ", stdout);
    std::printf("qdisc %.*s %x: ", static_cast<int>(qdisc.kind.size()), qdisc.kind.data(),
                header.tcm_handle >> MAJOR_SHIFT);
    if (with_device)
        std::printf("dev %s ", link_index_to_name(header.tcm_ifindex));
    if (header.tcm_parent == TC_ROOT)
        std::fputs("root ", stdout);
    else if (header.tcm_parent)
        std::printf("parent %s ", format_tc_handle(header.tcm_parent).c_str());
    if (header.tcm_info != 1)
        std::printf("refcnt %d ", static_cast<int>(header.tcm_info));
    if (qdisc.attributes[TCA_OPTIONS])
        print_kind_options(qdisc, false);
    std::putchar('\n');
}

void print_class(const tc_message_view& item, bool deleted, bool with_device, bool minor_only) {
    const tcmsg& header = item.header;
    const auto shown = [&](std::uint32_t handle) {
        return format_tc_handle(minor_only ? handle & MINOR_MASK : handle);
    };
    if (deleted)
        std::fputs("deleted ", stdout);
    std::printf("class %.*s %s ", static_cast<int>(item.kind.size()), item.kind.data(),
                header.tcm_handle ? shown(header.tcm_handle).c_str() : "");
    if (with_device)
        std::printf("dev %s ", link_index_to_name(header.tcm_ifindex));
    if (header.tcm_parent == TC_ROOT)
        std::fputs("root ", stdout);
    else if (header.tcm_parent)
        std::printf("parent %s ", shown(header.tcm_parent).c_str());
    if (header.tcm_info)
        std::printf("leaf %x ", header.tcm_info >> MAJOR_SHIFT);
    if (item.attributes[TCA_OPTIONS])
        print_kind_options(item, true);
    std::putchar('\n');
}

void print_cbq_options(std::span<const std::uint8_t> options) {
    netlink_attribute table[CBQ_ATTRIBUTES];
    index_attributes(table, byte_reader(options));
    if (table[TCA_CBQ_RATE])
        print_cbq_rate(table[TCA_CBQ_RATE]);
    if (table[TCA_CBQ_LSSOPT])
        print_cbq_link_sharing(table[TCA_CBQ_LSSOPT]);
    if (table[TCA_CBQ_WRROPT])
        print_cbq_round_robin(table[TCA_CBQ_WRROPT]);
    if (table[TCA_CBQ_FOPT] && table[TCA_CBQ_FOPT].data.size() < CBQ_FOPT_SIZE)
        report_error("CBQ: too short %s opt", "fopt");
    if (table[TCA_CBQ_OVL_STRATEGY] && table[TCA_CBQ_OVL_STRATEGY].data.size() < CBQ_OVL_SIZE)
        report_error("CBQ: too short overlimit strategy %u/%u",
                     static_cast<unsigned>(table[TCA_CBQ_OVL_STRATEGY].data.size()),
                     static_cast<unsigned>(CBQ_OVL_SIZE));
}
