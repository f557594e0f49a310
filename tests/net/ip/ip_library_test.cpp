#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <random>
#include <string>
#include <vector>

#include "lib/base/messages.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/link_map.h"
#include "net/ip/name_tables.h"
#include "net/ip/route_netlink.h"

namespace {

std::string dotted(const ip_prefix_value& value) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(value.family, value.data, text, sizeof text) ? text : "?";
}

TEST(InetAddress, ShortFormsAndFamilies) {
    struct row {
        const char* text;
        int family;
        int result;
        const char* address;
    };
    const row rows[] = {
        {"10", 0, 0, "10.0.0.0"},
        {"10.1", 0, 0, "10.1.0.0"},
        {"10.1.2.3", AF_INET, 0, "10.1.2.3"},
        {"1.2.3.4.5", 0, -1, nullptr},
        {"256.1.1.1", 0, -1, nullptr},
        {"1..2", 0, -1, nullptr},
        {"1.2.", 0, -1, nullptr},
        {"", 0, -1, nullptr},
        {"10.0.0.1x", 0, -1, nullptr},
        {"fd00::1", 0, 0, "fd00::1"},
        {"fd00::1", AF_INET, -1, nullptr},
        {"10.0.0.1", AF_INET6, -1, nullptr},
        {"fd00:::1", 0, -1, nullptr},
    };
    for (const row& r : rows) {
        ip_prefix_value value;
        EXPECT_EQ(parse_inet_address_any(value, r.text, r.family), r.result) << r.text;
        if (r.result == 0) {
            EXPECT_EQ(dotted(value), r.address) << r.text;
            EXPECT_EQ(value.bitlen, -1);
        }
    }
    ip_prefix_value any;
    ASSERT_EQ(parse_inet_address_any(any, "default", AF_INET6), 0);
    EXPECT_EQ(any.family, AF_INET6);
    EXPECT_EQ(any.bytelen, 16);
}

TEST(InetPrefix, LengthsAndNetmasks) {
    struct row {
        const char* text;
        const char* address;
        int bits;
    };
    const row rows[] = {{"10.1/16", "10.1.0.0", 16},
                        {"10.0.0.0/255.255.0.0", "10.0.0.0", 16},
                        {"10.0.0.0/255.255.255.255", "10.0.0.0", 32},
                        {"10.0.0.0/0.0.0.0", "10.0.0.0", 0},
                        {"10.2.3.4", "10.2.3.4", 32},
                        {"fd00::/8", "fd00::", 8},
                        {"fd00::1", "fd00::1", 128}};
    for (const row& r : rows) {
        ip_prefix_value value;
        parse_inet_prefix_or_die(value, r.text, 0);
        EXPECT_EQ(dotted(value), r.address) << r.text;
        EXPECT_EQ(value.bitlen, r.bits) << r.text;
    }
    ip_prefix_value all;
    parse_inet_prefix_or_die(all, "all", AF_INET);
    EXPECT_EQ(all.bytelen, 0);
    EXPECT_EQ(all.bitlen, 0);
}

TEST(InetPrefix, Matches) {
    ip_prefix_value a, b;
    parse_inet_address_any(a, "10.1.2.3", 0);
    parse_inet_address_any(b, "10.1.255.0", 0);
    EXPECT_EQ(inet_prefix_matches(a, b, 16), 0);
    EXPECT_NE(inet_prefix_matches(a, b, 17), 0);
    EXPECT_EQ(inet_prefix_matches(a, b, 0), 0);
    parse_inet_address_any(a, "fd00:1::5", 0);
    parse_inet_address_any(b, "fd00:1::6", 0);
    EXPECT_EQ(inet_prefix_matches(a, b, 126), 0);
    EXPECT_NE(inet_prefix_matches(a, b, 128), 0);
}

TEST(LinkAddress, ParseAndFormat) {
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(parse_link_address(bytes, 6, "00:1a:2B:3:44:ff"), 6);
    EXPECT_EQ(format_link_address(bytes, 6, 1), "00:1a:2b:03:44:ff");
    // One more than the maximum tells the caller that the text is too long.
    EXPECT_EQ(parse_link_address(bytes, 6, "1:2:3:4:5:6:7"), 7);
    EXPECT_EQ(parse_link_address(bytes, 6, "1:2:3:4:5:6:7:8:9"), 7);
    EXPECT_EQ(parse_link_address(bytes, 6, "1:100"), -1);
    EXPECT_EQ(parse_link_address(bytes, 6, "1::2"), -1);
    EXPECT_EQ(parse_link_address(bytes, 6, "1:2:"), -1);
    EXPECT_EQ(parse_link_address(bytes, 4, "192.0.2.7"), 4);
    EXPECT_EQ(format_link_address(bytes, 4, 778), "192.0.2.7");
    EXPECT_EQ(format_link_address(bytes, 4, 1), "c0:00:02:07");
    EXPECT_EQ(parse_link_address(bytes, 3, "192.0.2.7"), -1);
    EXPECT_EQ(parse_link_address(bytes, 4, "192.0.2"), -1);
}

TEST(LinkNames, TypesAndProtocols) {
    EXPECT_EQ(link_type_name(1), "ether");
    EXPECT_EQ(link_type_name(772), "loopback");
    EXPECT_EQ(link_type_name(65535), "void");
    EXPECT_EQ(link_type_name(4242), "[4242]");
    std::uint16_t protocol = 0;
    ASSERT_EQ(ether_protocol_from_name(protocol, "IPv6"), 0);
    EXPECT_EQ(protocol, htons(0x86DD));
    ASSERT_EQ(ether_protocol_from_name(protocol, "802.1q"), 0);
    EXPECT_EQ(protocol, htons(0x8100));
    ASSERT_EQ(ether_protocol_from_name(protocol, "0x88a8"), 0);
    EXPECT_EQ(protocol, htons(0x88A8));
    EXPECT_EQ(ether_protocol_from_name(protocol, "65536"), -1);
    EXPECT_EQ(ether_protocol_from_name(protocol, "frob"), -1);
    EXPECT_STREQ(link_index_to_name(0), "*");
    EXPECT_STREQ(link_index_to_name(7), "if7");
    EXPECT_EQ(link_index_to_flags(7), 0u);
}

TEST(NameTables, DefaultsNumbersAndRouteTypes) {
    std::uint32_t number = 0;
    ASSERT_EQ(scope_from_name(number, "link"), 0);
    EXPECT_EQ(number, 253u);
    ASSERT_EQ(scope_from_name(number, "link"), 0);
    EXPECT_EQ(number, 253u);
    ASSERT_EQ(table_from_name(number, "main"), 0);
    EXPECT_EQ(number, 254u);
    ASSERT_EQ(table_from_name(number, "0x10"), 0);
    EXPECT_EQ(number, 16u);
    EXPECT_EQ(table_from_name(number, "1024"), -1);
    EXPECT_EQ(table_from_name(number, "galaxy"), -1);
    ASSERT_EQ(dsfield_from_name(number, "10"), 0);
    EXPECT_EQ(number, 16u);
    ASSERT_EQ(protocol_from_name(number, "static"), 0);
    EXPECT_EQ(number, 4u);
    EXPECT_STREQ(scope_name(254), "host");
    EXPECT_STREQ(scope_name(17), "17");
    EXPECT_STREQ(table_name(255), "local");
    EXPECT_STREQ(table_name(5000), "5000");
    EXPECT_STREQ(protocol_name(12), "bird");

    struct row {
        const char* text;
        int result;
        std::uint32_t number;
    };
    // "b" is ambiguous (broadcast, brd, blackhole); "bro" is not.
    const row types[] = {{"local", 0, 2}, {"bro", 0, 3},  {"brd", 0, 3},   {"un", -1, 0},
                         {"unr", 0, 7},   {"b", -1, 0},   {"200", 0, 200}, {"256", -1, 0},
                         {"throw", 0, 9}, {"xres", 0, 11}};
    for (const row& r : types) {
        number = 0;
        EXPECT_EQ(route_type_from_name(number, r.text), r.result) << r.text;
        if (r.result == 0) {
            EXPECT_EQ(number, r.number) << r.text;
        }
    }
    EXPECT_STREQ(route_type_name(6), "blackhole");
    EXPECT_STREQ(route_type_name(40), "40");
    ASSERT_EQ(parse_realms(number, "1/2"), 0);
    EXPECT_EQ(number, 0x10002u);
    ASSERT_EQ(parse_realms(number, "3"), 0);
    EXPECT_EQ(number, 3u);
    ASSERT_EQ(parse_realms(number, "5/"), 0);
    EXPECT_EQ(number, 0x50000u);
    EXPECT_EQ(parse_realms(number, "x/1"), -1);
}

std::uint16_t host16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

TEST(NetlinkRequest, LayoutNestsAndSpace) {
    netlink_request request(RTM_NEWLINK, NLM_F_REQUEST, 32);
    ifinfomsg header{};
    header.ifi_index = 3;
    EXPECT_TRUE(request.append_attribute_text(IFLA_IFNAME, "ab"));
    const auto nest = request.begin_nest(IFLA_LINKINFO);
    EXPECT_TRUE(request.append_attribute(IFLA_INFO_KIND, std::string_view("vlan")));
    request.end_nest(nest);
    request.family_header(header);
    // 8 bytes for the name, 4 + 8 for the nest: 20 of 32 used; 16 more do not fit.
    const std::uint8_t big[12] = {};
    EXPECT_FALSE(request.append_attribute(IFLA_ADDRESS, big));
    EXPECT_TRUE(request.append_attribute_u32(IFLA_MTU, 1400));
    const std::vector<std::uint8_t> message = request.message(77);
    ASSERT_EQ(message.size(), 16u + sizeof(ifinfomsg) + 8 + 12 + 8);
    std::uint32_t length, seq;
    std::memcpy(&length, message.data(), 4);
    std::memcpy(&seq, message.data() + 8, 4);
    EXPECT_EQ(length, message.size());
    EXPECT_EQ(seq, 77u);
    const std::size_t attributes = 16 + sizeof(ifinfomsg);
    EXPECT_EQ(host16_at(message, attributes), 7);      // "ab" and its NUL
    EXPECT_EQ(host16_at(message, attributes + 8), 12); // the nest
    EXPECT_EQ(host16_at(message, attributes + 12), 8); // its kind
    EXPECT_EQ(host16_at(message, attributes + 20), 8); // the MTU
    EXPECT_EQ(host16_at(message, attributes + 22), IFLA_MTU);
}

TEST(NetlinkAttributes, IndexStopsAtBadLengths) {
    // A u32 attribute of type 4, a text of type 3, then a head claiming
    // more than remains.
    std::vector<std::uint8_t> bytes = {8,   0,   4,   0, 0x78, 0x05, 0, 0, 7, 0, 3, 0,
                                       'e', 't', 'h', 0, 40,   0,    1, 0, 1, 2, 3, 4};
    netlink_attribute table[5];
    index_attributes(table, byte_reader(bytes));
    EXPECT_EQ(table[4].u32(), 0x578u);
    EXPECT_EQ(table[3].text(), "eth");
    EXPECT_FALSE(table[1]);
    EXPECT_FALSE(table[0]);
    // An attribute whose type is beyond the table is skipped, a short one ends the walk.
    bytes = {8, 0, 9, 0, 1, 2, 3, 4, 2, 0, 1, 0};
    index_attributes(table, byte_reader(bytes));
    for (const netlink_attribute& entry : table)
        EXPECT_FALSE(entry);
    // A text without its NUL stays within its attribute.
    bytes = {7, 0, 2, 0, 'a', 'b', 'c', 0};
    index_attributes(table, byte_reader(bytes));
    EXPECT_EQ(table[2].text(), "abc");
}

TEST(NetlinkReplies, MutatedLinkMessagesStayInBounds) {
    // Real link messages of this process's namespace, each then damaged in
    // many ways: every length inside must be checked before it is used.
    route_netlink_handle handle;
    route_netlink_open(handle);
    std::vector<std::vector<std::uint8_t>> samples;
    route_netlink_request_dump(handle, AF_UNSPEC, RTM_GETLINK);
    auto keep = [&](const netlink_message& message) {
        samples.emplace_back(message.bytes.begin(), message.bytes.end());
        return 0;
    };
    ASSERT_EQ(route_netlink_walk_dump(handle, keep), 0);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(remember_link(netlink_message{static_cast<std::uint32_t>(samples[0].size()),
                                            RTM_NEWLINK, 0, 0, 0, samples[0]}),
              0);
    EXPECT_NE(find_link(1), nullptr);
    std::mt19937 random(7);
    // The damaged messages' reports are expected; they are not shown.
    const std::uint8_t destination = message_destination;
    message_destination = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = samples[round % samples.size()];
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i)
            bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        bytes.resize(random() % (bytes.size() + 1));
        if (bytes.size() < NETLINK_HEADER_SIZE)
            continue;
        const netlink_message message{
            static_cast<std::uint32_t>(bytes.size()), RTM_NEWLINK, 0, 0, 0, bytes};
        remember_link(message);
        netlink_attribute table[60];
        index_attributes(table, byte_reader(message.body()));
        for (const netlink_attribute& attribute : table) {
            attribute.u32();
            attribute.text();
        }
    }
    message_destination = destination;
}

} // namespace
