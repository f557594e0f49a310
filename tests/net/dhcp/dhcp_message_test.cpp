#include "net/dhcp/dhcp_message.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/net/socket_address.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dns_name_list.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes as_bytes(std::span<const std::uint8_t> span) {
    return bytes(span.begin(), span.end());
}

dhcp_message message_with_options(const bytes& options) {
    dhcp_message message{};
    message.cookie = DHCP_MAGIC_COOKIE;
    std::memcpy(message.options, options.data(), options.size());
    return message;
}

bytes item_of(const dhcp_option_list& list, std::uint8_t code, bool dhcpv6 = false) {
    const dhcp_option_item* item = find_option_in_list(list, code, dhcpv6);
    return item ? item->data : bytes{};
}

} // namespace

TEST(FindDhcpOption, ScansTheAreaAndTheOverloadedFields) {
    dhcp_message message = message_with_options({0, 0, 1, 4, 255, 255, 255, 0, 52, 1, 3, 255});
    const std::uint8_t in_file[] = {66, 2, 'f', 's', 255};
    const std::uint8_t in_sname[] = {67, 1, 'b', 255};
    std::memcpy(message.file, in_file, sizeof in_file);
    std::memcpy(message.sname, in_sname, sizeof in_sname);
    const std::size_t all = sizeof message;

    EXPECT_EQ(as_bytes(find_dhcp_option(message, all, 1)), (bytes{255, 255, 255, 0}));
    EXPECT_EQ(as_bytes(find_dhcp_option(message, all, 66)), (bytes{'f', 's'}));
    EXPECT_EQ(as_bytes(find_dhcp_option(message, all, 67)), (bytes{'b'}));
    EXPECT_TRUE(find_dhcp_option(message, all, 3).empty());
    EXPECT_EQ(find_dhcp_option32(message, all, 1), 0xffffff00u);
    EXPECT_EQ(find_dhcp_option32(message, all, 66), std::nullopt);

    // Without option 52 the fields hold no options.
    message.options[10] = 0;
    EXPECT_TRUE(find_dhcp_option(message, all, 66).empty());
}

TEST(FindDhcpOption, MalformedAreasGiveNothing) {
    const struct {
        const char* what;
        bytes options;
        std::size_t received_options;
        std::uint8_t code;
    } cases[] = {
        {"no end marker", bytes(DHCP_OPTIONS_SIZE, 0), DHCP_OPTIONS_SIZE, 9},
        {"asked-for code of length 0", {9, 0, 255}, 3, 9},
        {"code in the last byte", {0, 0, 9}, 3, 9},
        {"length past the area", {3, 6, 1, 2, 3, 4}, 6, 3},
        // The bytes behind what was received are never read, whatever the
        // buffer holds there.
        {"option behind the bytes received", {0, 0, 0, 0, 12, 1, 'x', 255}, 4, 12},
        {"option cut by the bytes received", {12, 4, 'a', 'b', 'c', 'd', 255}, 4, 12},
    };
    for (const auto& c : cases) {
        const dhcp_message message = message_with_options(c.options);
        EXPECT_TRUE(
            find_dhcp_option(message, DHCP_HEADER_SIZE + c.received_options, c.code).empty())
            << c.what;
    }
}

TEST(AddDhcpOption, KeepsTheEndMarkerWithinTheSentPart) {
    dhcp_message message;
    init_dhcp_header(message, DHCPDISCOVER);
    EXPECT_EQ(message.op, BOOT_REQUEST);
    EXPECT_EQ(as_bytes(find_dhcp_option(message, sizeof message, DHCP_MESSAGE_TYPE)), bytes{1});
    EXPECT_EQ(dhcp_sent_size(message), DHCP_MIN_SENT_SIZE);

    add_simple_dhcp_option(message, DHCP_SERVER_ID, 0x0a000001);
    add_simple_dhcp_option(message, DHCP_MAX_SIZE, 576);
    EXPECT_EQ(as_bytes(find_dhcp_option(message, sizeof message, DHCP_SERVER_ID)),
              (bytes{10, 0, 0, 1}));
    EXPECT_EQ(as_bytes(find_dhcp_option(message, sizeof message, DHCP_MAX_SIZE)), (bytes{2, 64}));

    // 13 bytes are used; the end marker may move up to offset 306, leaving
    // room for the 307th byte.
    bytes first{250, 200};
    first.resize(202);
    add_dhcp_option(message, first);
    bytes second{251, 89};
    second.resize(91);
    add_dhcp_option(message, second);
    EXPECT_EQ(end_of_options(message.options), 306u);
    EXPECT_EQ(dhcp_sent_size(message), DHCP_MAX_SENT_SIZE - 1);
    // Nothing more fits, not even an empty option.
    const bytes empty{252, 0};
    add_dhcp_option(message, empty);
    EXPECT_EQ(end_of_options(message.options), 306u);

    // An end marker at 307 (as a server may place it) goes out whole.
    message.options[306] = 0;
    message.options[307] = DHCP_END;
    EXPECT_EQ(dhcp_sent_size(message), DHCP_MAX_SENT_SIZE);

    init_dhcp_header(message, DHCPACK);
    EXPECT_EQ(message.op, BOOT_REPLY);
}

TEST(ParseOptionSetting, ValuesOfEachType) {
    const struct {
        const char* setting;
        std::uint8_t code;
        bytes data;
    } cases[] = {
        {"250:0a0b0c", 250, {250, 3, 0x0a, 0x0b, 0x0c}},
        {"250 'abc'", 250, {250, 3, 'a', 'b', 'c'}},
        {"0x10:\"x y\"", 16, {16, 3, 'x', ' ', 'y'}},
        {"subnet:255.255.0.0", 1, {1, 4, 255, 255, 0, 0}},
        {"router 10.0.0.1,10.0.0.2", 3, {3, 8, 10, 0, 0, 1, 10, 0, 0, 2}},
        {"routes=10.0.0.0/10.0.0.1", 33, {33, 8, 10, 0, 0, 0, 10, 0, 0, 1}},
        {"mtu:1500", 26, {26, 2, 5, 220}},
        {"ipttl 0x40", 23, {23, 1, 64}},
        {"lease:3600", 51, {51, 4, 0, 0, 14, 16}},
        {"timezone:-1", 2, {2, 4, 255, 255, 255, 255}},
        {"hostname:box", 12, {12, 3, 'b', 'o', 'x'}},
        {"staticroutes 10.0.0.0/8 192.168.1.1", 121, {121, 6, 8, 10, 192, 168, 1, 1}},
        {"staticroutes 10.1.0.0/16 10.0.0.1, 0.0.0.0/0 10.0.0.2",
         121,
         {121, 12, 16, 10, 1, 10, 0, 0, 1, 0, 10, 0, 0, 2}},
        {"search:Example.COM.",
         119,
         {119, 13, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}},
    };
    for (const auto& c : cases) {
        dhcp_option_list list;
        EXPECT_TRUE(
            parse_option_setting(c.setting, list, DHCP_OPTION_TABLE, dhcp_option_names, false))
            << c.setting;
        EXPECT_EQ(item_of(list, c.code), c.data) << c.setting;
    }
}

TEST(ParseOptionSetting, RefusesValuesThatDoNotConvert) {
    for (const char* setting :
         {"staticroutes 10.0.0.0/33 10.0.0.1", "staticroutes 10.0.0.0/8", "mtu:many", "subnet",
          "subnet:", "250:''", "sipsrv:1.2.3.4", "ip6rd:1", "search:a..b", "lease:1x"}) {
        dhcp_option_list list;
        EXPECT_FALSE(
            parse_option_setting(setting, list, DHCP_OPTION_TABLE, dhcp_option_names, false))
            << setting;
    }
}

TEST(ParseOptionSettingDeathTest, UnknownNamesAndBadHexAreFatal) {
    dhcp_option_list list;
    EXPECT_EXIT(parse_option_setting("255:00", list, DHCP_OPTION_TABLE, dhcp_option_names, false),
                testing::ExitedWithCode(1), "unknown option '255', known options: subnet timezone");
    EXPECT_EXIT(parse_option_setting("200:0g", list, DHCP_OPTION_TABLE, dhcp_option_names, false),
                testing::ExitedWithCode(1), "malformed hex string '0g'");
}

TEST(AttachOptionToList, SortedListsFirstSettingWinsAndListsGrow) {
    dhcp_option_list list;
    for (const char* setting : {"hostname:first", "router:10.0.0.1", "subnet:255.0.0.0",
                                "hostname:second", "router:10.0.0.2", "200:01"})
        ASSERT_TRUE(
            parse_option_setting(setting, list, DHCP_OPTION_TABLE, dhcp_option_names, false));
    bytes codes;
    for (const dhcp_option_item& item : list)
        codes.push_back(item.code(false));
    EXPECT_EQ(codes, (bytes{1, 3, 12, 200}));
    EXPECT_EQ(item_of(list, 12), (bytes{12, 5, 'f', 'i', 'r', 's', 't'}));
    EXPECT_EQ(item_of(list, 3), (bytes{3, 8, 10, 0, 0, 1, 10, 0, 0, 2}));

    // A list item stops growing at 254 bytes; the value that would pass it
    // is dropped.
    dhcp_option_list routers;
    const dhcp_option_row& row = *dhcp_option_row_of(3);
    const std::uint8_t address[4] = {10, 0, 0, 9};
    for (int i = 0; i < 70; ++i)
        attach_option_to_list(routers, row, address, false);
    EXPECT_EQ(item_of(routers, 3).size(), 2u + 252);

    // DHCPv6 items carry 16-bit codes and lengths.
    dhcp_option_list six;
    const dhcp_option_row tz{OPT_TEXT, 41};
    const std::uint8_t text[] = {'U', 'T', 'C'};
    attach_option_to_list(six, tz, text, true);
    EXPECT_EQ(item_of(six, 41, true), (bytes{0, 41, 0, 3, 'U', 'T', 'C'}));
}

TEST(DnsNameList, EncodesOneName) {
    EXPECT_EQ(encode_dns_name("Example.COM."),
              (bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
    EXPECT_EQ(encode_dns_name("a"), (bytes{1, 'a', 0}));
    const std::string label63(63, 'a');
    EXPECT_TRUE(encode_dns_name(label63 + ".b"));
    std::string long_name;
    for (int i = 0; i < 4; ++i)
        long_name += label63 + ".";
    for (const std::string& refused : {std::string("a..b"), std::string(""), std::string("."),
                                       std::string(64, 'a'), std::string(".a"), long_name + "a"})
        EXPECT_EQ(encode_dns_name(refused), std::nullopt) << refused;
}

TEST(DnsNameList, DecodesListsWithPointersAndRefusesBadOnes) {
    const struct {
        const char* what;
        bytes data;
        std::optional<std::string> text;
    } cases[] = {
        {"two names", {1, 'a', 2, 'b', 'c', 0, 1, 'd', 0}, "s=a.bc d"},
        {"a pointer to a suffix",
         {3, 'c', 'o', 'm', 0, 3, 'w', 'w', 'w', 0xc0, 0, 1, 'x', 0},
         "s=com www.com x"},
        {"a pointer to itself", {0xc0, 0}, std::nullopt},
        {"pointers in a ring", {1, 'a', 0xc0, 4, 1, 'b', 0xc0, 0}, std::nullopt},
        {"a pointer past the data", {1, 'a', 0xc0, 40}, std::nullopt},
        {"a pointer cut in half", {1, 'a', 0, 0xc0}, std::nullopt},
        {"a label past the data", {5, 'a', 'b', 0}, std::nullopt},
        {"a name without its end", {1, 'a'}, std::nullopt},
        {"no name", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_dns_name_list(c.data, "s="), c.text) << c.what;

    // A list of pointers to one long name grows past the output's bound.
    bytes name;
    for (int i = 0; i < 4; ++i) {
        name.push_back(60);
        name.insert(name.end(), 60, 'q');
    }
    name.push_back(0);
    bytes many = name;
    for (int i = 0; i < 30; ++i)
        many.insert(many.end(), {0xc0, 0});
    EXPECT_EQ(decode_dns_name_list(many, ""), std::nullopt);
}

TEST(DhcpIpPacket, ChecksumsVerifyAndSizesFollowTheEndMarker) {
    dhcp_message message;
    init_dhcp_header(message, DHCPDISCOVER);
    message.xid = 0x12345678;
    const auto packet =
        build_dhcp_ip_packet(message, 0, DHCP_CLIENT_PORT, 0xffffffff, DHCP_SERVER_PORT);
    ASSERT_EQ(packet.size(), 328u);
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ(internet_checksum(packet.data(), sizeof(ipv4_header)), 0);
    // The UDP checksum over the pseudo-header, the UDP header and the data.
    std::vector<std::uint8_t> pseudo(packet.begin() + 12, packet.begin() + 20);
    pseudo.insert(pseudo.end(), {0, IP_PROTOCOL_UDP, packet[24], packet[25]});
    pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
    EXPECT_EQ(internet_checksum(pseudo.data(), pseudo.size()), 0);
    EXPECT_EQ(std::memcmp(packet.data() + 28, &message, 300), 0);
}

TEST(SafeHostName, LettersDigitsAndFewMarks) {
    for (const char* good : {"box", "a-b.c_d", "x1", ""})
        EXPECT_TRUE(is_safe_host_name(good)) << good;
    for (const char* bad : {"-rf", "a b", "a\nb", "a;b", "$(x)", "a/b"})
        EXPECT_FALSE(is_safe_host_name(bad)) << bad;
}

TEST(FormatIpv6Groups, EightGroupsUnshortened) {
    const std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(format_ipv6_groups(address), "2001:0db8:0000:0000:0000:0000:0000:0001");
}

TEST(CollectDhcpOptions, FirstValueOfEachCodeWithinTheBytesReceived) {
    dhcp_message message = message_with_options({12, 1, 'a', 52, 1, 1, 12, 1, 'b', 255});
    const std::uint8_t in_file[] = {15, 1, 'd', 255};
    std::memcpy(message.file, in_file, sizeof in_file);
    const auto values = collect_dhcp_options(message, sizeof message);
    EXPECT_EQ(as_bytes(values[12]), bytes{'a'});
    EXPECT_EQ(as_bytes(values[15]), bytes{'d'});
    EXPECT_TRUE(values[1].empty());
    // Cut after the first option: the rest is malformed, what came before
    // stays.
    const auto cut = collect_dhcp_options(message, DHCP_HEADER_SIZE + 4);
    EXPECT_EQ(as_bytes(cut[12]), bytes{'a'});
    EXPECT_TRUE(cut[15].empty());
}

TEST(DhcpIpPacket, AZeroUdpSumGoesOutAsAllOnes) {
    // Two words that sum to all ones: the checksum over them is 0.
    const std::uint8_t words[] = {0x12, 0x34, 0xed, 0xcb};
    EXPECT_EQ(internet_checksum(words, sizeof words), 0);
    EXPECT_EQ(udp_checksum_to_send(words, sizeof words), 0xffff);
    const std::uint8_t other[] = {0x12, 0x34};
    EXPECT_EQ(udp_checksum_to_send(other, sizeof other), internet_checksum(other, sizeof other));
}
