#include "lib/net/socket_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "lib/base/checked_calls.h"
#include "lib/net/resolver.h"

namespace {

std::uint16_t port_of(const socket_address_record& record) {
    return record.family() == AF_INET ? record.address.ipv4.sin_port
                                      : record.address.ipv6.sin6_port;
}

socket_address_record local_address_of(int fd) {
    socket_address_record record;
    socklen_t length = sizeof record.address;
    EXPECT_EQ(getsockname(fd, record.get(), &length), 0);
    record.length = length;
    return record;
}

} // namespace

TEST(ResolveAddress, NumericHostsAndPorts) {
    const struct {
        const char* text;
        int family;
        const char* host;
        unsigned port;
    } cases[] = {
        {"[::1]:80", AF_INET6, "::1", 80},       {"[::1]", AF_INET6, "::1", 7},
        {"fe80::1:2", AF_INET6, "fe80::1:2", 7}, {"127.0.0.2:65535", AF_INET, "127.0.0.2", 65535},
        {"10.1.2.3", AF_INET, "10.1.2.3", 7},
    };
    for (const auto& c : cases) {
        const address_record record = resolve_address(c.text, 7);
        ASSERT_TRUE(record) << c.text;
        EXPECT_EQ(record->family(), c.family) << c.text;
        EXPECT_EQ(record->length, c.family == AF_INET ? 16u : 28u);
        EXPECT_EQ(ntohs(port_of(*record)), c.port);
        EXPECT_EQ(format_socket_address(record->get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT),
                  c.host);
    }
}

TEST(ResolveAddress, MalformedTextsAreReportedOrFatal) {
    EXPECT_EXIT(resolve_address("[::1]x", 1, RESOLVE_DIE_ON_ERROR), testing::ExitedWithCode(1),
                "bad address '\\[::1\\]x'");
    EXPECT_EXIT(resolve_address("10.0.0.1:99999", 1, RESOLVE_DIE_ON_ERROR),
                testing::ExitedWithCode(1), "bad port spec '10.0.0.1:99999'");
    EXPECT_EXIT(resolve_address("localhost", 1, RESOLVE_DIE_ON_ERROR | RESOLVE_NUMERIC_HOST),
                testing::ExitedWithCode(1), "bad address 'localhost'");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(resolve_address("10.0.0.1:x", 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad port spec '10.0.0.1:x'"),
              std::string::npos);
}

TEST(FormatSocketAddress, BracketsIpv6WithPort) {
    const address_record six = resolve_address("[2001:db8::5]:443", 0);
    EXPECT_EQ(format_socket_address(six->get(), ADDRESS_NUMERIC_HOST), "[2001:db8::5]:443");
    const address_record four = resolve_address("192.0.2.1:8080", 0);
    EXPECT_EQ(format_socket_address(four->get(), ADDRESS_NUMERIC_HOST), "192.0.2.1:8080");
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(format_socket_address(reinterpret_cast<sockaddr*>(&local), ADDRESS_NUMERIC_HOST),
              std::nullopt);
}

TEST(ParseHardwareAddress, ColonsAreOptional) {
    const struct {
        const char* text;
        int result;
        std::uint8_t octets[6];
    } cases[] = {
        {"00:1a:2B:3c:4d:5e", 0, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"001a2b3c4d5e", 0, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"1:2:3:4:5:6", 0, {1, 2, 3, 4, 5, 6}},
        {"01:02:03:04:05:06 rest", ' ', {1, 2, 3, 4, 5, 6}},
        {"1:2:3:4:5:6 rest", -1, {}},
        {"00:11:22:33:44", -1, {}},
        {"0g:11:22:33:44:55", -1, {}},
    };
    for (const auto& c : cases) {
        sockaddr hardware{};
        EXPECT_EQ(parse_hardware_address(c.text, hardware), c.result) << c.text;
        EXPECT_EQ(hardware.sa_family, 1);
        if (c.result >= 0) {
            EXPECT_EQ(std::memcmp(hardware.sa_data, c.octets, 6), 0) << c.text;
        }
    }
}

TEST(InternetChecksum, FilledHeaderSumsToZero) {
    // An IPv4 header with its checksum 0xb861 in place.
    const std::uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(internet_checksum(header, sizeof header), 0);
    std::uint8_t blank[sizeof header];
    std::memcpy(blank, header, sizeof header);
    blank[10] = blank[11] = 0;
    const std::uint16_t sum = internet_checksum(blank, sizeof blank);
    EXPECT_EQ(std::memcmp(&sum, header + 10, 2), 0);
    // An odd last byte counts as followed by a zero byte.
    const std::uint8_t odd[] = {0x12, 0x34, 0x56};
    const std::uint8_t even[] = {0x12, 0x34, 0x56, 0x00};
    EXPECT_EQ(internet_checksum(odd, 3), internet_checksum(even, 4));
}

TEST(Sockets, BoundSocketAndPacketInfoOnLoopback) {
    const int server = bound_socket_or_die("127.0.0.1", 0, SOCK_DGRAM);
    enable_packet_info(server);
    const socket_address_record bound = local_address_of(server);
    const int client = socket_or_die(AF_INET, SOCK_DGRAM, 0).release();
    ASSERT_EQ(sendto(client, "hi", 2, 0, bound.get(), bound.length), 2);
    char buffer[8];
    sockaddr_in sender{}, local{};
    EXPECT_EQ(receive_with_local_address(server, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&sender),
                                         reinterpret_cast<sockaddr*>(&local), sizeof sender),
              2);
    EXPECT_EQ(local.sin_family, AF_INET);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(send_from_address(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&sender),
                                reinterpret_cast<sockaddr*>(&local), sizeof sender),
              2);
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 2);
    close(client);
    close(server);
}

TEST(Sockets, ConnectFailureNamesTheAddress) {
    const int listener = bound_socket_or_die("127.0.0.1", 0, SOCK_STREAM);
    const socket_address_record bound = local_address_of(listener);
    close(listener);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(port_of(bound)));
    EXPECT_EXIT(connect_stream_to_host_or_die(target.c_str(), 0), testing::ExitedWithCode(1),
                "can't connect to remote host \\(127.0.0.1\\): Connection refused");
}
