// The resolver against a private /etc/hosts and a small DNS responder, in
// mount and network namespaces of the test's own.

#include "lib/net/resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int failures = 0;

#define CHECK_THAT(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "failed: %s (line %d)\n", #condition, __LINE__);                  \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

void append_u16(std::string& out, unsigned value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

std::string encoded_name(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out += static_cast<char>(dot - start);
        out += name.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

std::string decoded_question(const std::string& query, std::size_t& at) {
    std::string name;
    while (at < query.size() && query[at]) {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (!name.empty())
            name += '.';
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    ++at;
    return name;
}

// One answer record whose owner is the question (a pointer to offset 12).
void add_record(std::string& reply, unsigned type, const std::string& data,
                const std::string* owner = nullptr) {
    if (owner)
        reply += encoded_name(*owner);
    else
        reply += "\xc0\x0c";
    append_u16(reply, type);
    append_u16(reply, 1);
    reply += std::string("\0\0\0\x3c", 4);
    append_u16(reply, static_cast<unsigned>(data.size()));
    reply += data;
}

std::string bytes_of(int family, const char* text) {
    unsigned char bytes[16];
    inet_pton(family, text, bytes);
    return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

// Answers A, AAAA and PTR queries for a few names of the test zone.
[[noreturn]] void serve_dns(int fd) {
    for (;;) {
        char buffer[512];
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const ssize_t count =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (count < 12)
            continue;
        const std::string query(buffer, static_cast<std::size_t>(count));
        std::size_t at = 12;
        const std::string name = decoded_question(query, at);
        const unsigned type =
            static_cast<unsigned char>(query[at]) << 8 | static_cast<unsigned char>(query[at + 1]);
        std::string reply = query.substr(0, at + 4);
        reply[2] = static_cast<char>(0x81);
        reply[3] = static_cast<char>(0x80);
        unsigned answers = 0;
        if (name == "both.test" && type == 1) {
            // A forged reply with another id comes first and must be ignored.
            std::string forged = reply;
            forged[1] = static_cast<char>(forged[1] ^ 1);
            forged[7] = 1;
            add_record(forged, 1, bytes_of(AF_INET, "203.0.113.66"));
            sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&client),
                   length);
            add_record(reply, 1, bytes_of(AF_INET, "192.0.2.10"));
            answers = 1;
        } else if (name == "both.test" && type == 28) {
            add_record(reply, 28, bytes_of(AF_INET6, "2001:db8::10"));
            answers = 1;
        } else if (name == "six.test" && type == 28) {
            add_record(reply, 28, bytes_of(AF_INET6, "2001:db8::6"));
            answers = 1;
        } else if (name == "alias.test" && type == 1) {
            const std::string target = "both.test";
            add_record(reply, 5, encoded_name(target));
            add_record(reply, 1, bytes_of(AF_INET, "192.0.2.10"), &target);
            answers = 2;
        } else if (name == "10.2.0.192.in-addr.arpa" && type == 12) {
            add_record(reply, 12, encoded_name("both.test"));
            answers = 1;
        } else if (name != "six.test") {
            reply[3] = static_cast<char>(0x83);
        }
        reply[7] = static_cast<char>(answers);
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    }
}

void write_file(const char* path, const char* text) {
    std::FILE* file = std::fopen(path, "w");
    std::fputs(text, file);
    std::fclose(file);
}

// Enters fresh namespaces with loopback up, a private hosts file and
// resolv.conf, and a DNS responder on 127.0.0.1; false when that fails.
bool enter_private_network() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (ioctl(control, SIOCSIFFLAGS, &request) != 0)
        return false;
    close(control);
    char hosts[] = "/tmp/hosts-XXXXXX", resolv[] = "/tmp/resolv-XXXXXX";
    close(mkstemp(hosts));
    close(mkstemp(resolv));
    write_file(hosts, "127.0.0.1 localhost\n"
                      "# 192.0.2.99 commented.test\n"
                      "192.0.2.1 gateway.test gw # the router\n"
                      "2001:db8::1 gateway.test\n");
    write_file(resolv, "search example\nnameserver 127.0.0.1\n");
    if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    char services[] = "/tmp/services-XXXXXX";
    close(mkstemp(services));
    write_file(services, "# name port/protocol aliases\nwww\t\t80/tcp\t\thttp\n");
    if (mount(services, "/etc/services", nullptr, MS_BIND, nullptr) != 0)
        return false;
    unlink(services);
    unlink(hosts);
    unlink(resolv);
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve_dns(server);
    }
    close(server);
    return true;
}

// What body writes to standard error.
template <typename Body>
std::string stderr_of(Body body) {
    std::FILE* capture = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(capture);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, capture))
        text += buffer;
    std::fclose(capture);
    return text;
}

std::string numeric_of(const address_record& record) {
    return record
               ? format_socket_address(record->get(), ADDRESS_NUMERIC_HOST | ADDRESS_WITHOUT_PORT)
                     .value_or("?")
               : "none";
}

void check_lookups() {
    CHECK_THAT(numeric_of(resolve_address("gateway.test:22", 0)) == "192.0.2.1");
    CHECK_THAT(numeric_of(resolve_address("GW", 0)) == "192.0.2.1");
    CHECK_THAT(numeric_of(resolve_address("gateway.test", 0, 0, AF_INET6)) == "2001:db8::1");
    CHECK_THAT(numeric_of(resolve_address("both.test", 0)) == "192.0.2.10");
    CHECK_THAT(numeric_of(resolve_address("both.test", 0, 0, AF_INET6)) == "2001:db8::10");
    CHECK_THAT(numeric_of(resolve_address("six.test:80", 0)) == "2001:db8::6");
    CHECK_THAT(numeric_of(resolve_address("alias.test", 0)) == "192.0.2.10");
    CHECK_THAT(numeric_of(resolve_address("both.test.", 0)) == "192.0.2.10");
    // The short dotted forms are numbers, not names to look up.
    CHECK_THAT(numeric_of(resolve_address("127.1:5", 0)) == "127.0.0.1");
    CHECK_THAT(numeric_of(resolve_address("10.258", 0)) == "10.0.1.2");
    const std::string errors = stderr_of([] {
        CHECK_THAT(!resolve_address("commented.test", 0));
        CHECK_THAT(!resolve_address("nosuch.test", 0));
    });
    CHECK_THAT(errors.find("bad address 'nosuch.test'") != std::string::npos);

    const hostent* entry = lookup_host_or_die("gw");
    CHECK_THAT(std::strcmp(entry->h_name, "gateway.test") == 0);
    CHECK_THAT(entry->h_length == 4 && entry->h_addr_list[0] && !entry->h_addr_list[1]);

    sockaddr_in ipv4{};
    CHECK_THAT(resolve_ipv4_name("default", ipv4) == 1 && ipv4.sin_addr.s_addr == 0);
    CHECK_THAT(resolve_ipv4_name("both.test", ipv4) == 0);
    CHECK_THAT(ipv4_address_to_name(reinterpret_cast<sockaddr*>(&ipv4), 0, 0) == "both.test");
    CHECK_THAT(ipv4_address_to_name(reinterpret_cast<sockaddr*>(&ipv4), 0xfff, 0) == "192.0.2.10");
    CHECK_THAT(resolve_ipv4_name("nosuch.test", ipv4) == -1);

    sockaddr_in6 ipv6{};
    CHECK_THAT(resolve_ipv6_name("gateway.test", ipv6) == 0);
    CHECK_THAT(ipv6_address_to_name(reinterpret_cast<sockaddr*>(&ipv6), 0) == "gateway.test");
    CHECK_THAT(ipv6_address_to_name(reinterpret_cast<sockaddr*>(&ipv6), NAME_AS_HOST) ==
               "2001:db8::1");
    CHECK_THAT(port_of_service("http", "tcp", 9) == 80);
    CHECK_THAT(port_of_service("www", "tcp", 9) == 80);
    CHECK_THAT(port_of_service("www", "udp", 9) == 9);
    const address_record named = resolve_address("192.0.2.1:80", 0);
    CHECK_THAT(format_socket_address(named->get(), 0) == "gateway.test:80");
}

} // namespace

TEST(Resolver, HostsFileThenDnsInAPrivateNetwork) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces";
    EXPECT_EXIT(
        {
            if (!enter_private_network()) {
                std::perror("private network");
                _exit(2);
            }
            check_lookups();
            _exit(failures ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Resolver, UnknownNameIsFatalWithTheResolverText) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces";
    EXPECT_EXIT(
        {
            if (!enter_private_network())
                _exit(2);
            lookup_host_or_die("nosuch.test");
        },
        testing::ExitedWithCode(1), "nosuch.test: Unknown host");
}

TEST(Ipv4AddressToName, AnyAddressAndNumericFlagsNeedNoLookup) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in network = any;
    inet_pton(AF_INET, "192.0.2.0", &network.sin_addr);
    const struct {
        const sockaddr_in* address;
        unsigned flags;
        const char* text;
    } cases[] = {
        {&any, 0, "*"},
        {&any, NAME_AS_HOST, "*"},
        {&any, NAME_AS_NETWORK, "default"},
        {&any, 4, "0.0.0.0"},
        {&any, 0xfff | NAME_AS_NETWORK, "0.0.0.0"},
        {&network, NAME_AS_NETWORK, "192.0.2.0"},
        {&network, 1, "192.0.2.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            ipv4_address_to_name(reinterpret_cast<const sockaddr*>(c.address), c.flags, 0xffffff00),
            c.text)
            << c.flags;
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    errno = 0;
    EXPECT_EQ(ipv4_address_to_name(reinterpret_cast<const sockaddr*>(&six), 0, 0), std::nullopt);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(PortOfService, NumbersNamesAndDefaults) {
    EXPECT_EQ(port_of_service(nullptr, "tcp", 9), 9);
    EXPECT_EQ(port_of_service("80", "tcp", 9), 80);
    EXPECT_EQ(port_of_service("no-such-service", "tcp", 9), 9);
}
