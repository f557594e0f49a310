// Name resolution of our own: numeric forms, /etc/hosts, then DNS over UDP
// to the servers of /etc/resolv.conf.

#include "lib/net/resolver.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/net/dns_message.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"

namespace {

// Resolves host names, addresses and service names from the system's text files and by its own DNS
// queries. Lookups by name meet in lookup_host_addresses, which tries numeric text, then the hosts
// file, then DNS; lookup_address_name goes the other way, hosts file first. DNS questions pass
// through ask_name_servers to ask_server, which returns a reply only once its sender and question
// have been matched. The files are read again on each lookup. Two things outlive a call, the last
// host entry and the IPv4 name cache, and neither has a lock.
constexpr const char* HOSTS_PATH = "/etc/hosts";
constexpr const char* RESOLV_CONF_PATH = "/etc/resolv.conf";
constexpr const char* SERVICES_PATH = "/etc/services";
constexpr std::size_t MAX_NAME_SERVERS = 3;
constexpr int DNS_ATTEMPTS = 2;
constexpr int DNS_TIMEOUT_MILLISECONDS = 2000;
constexpr std::size_t MAX_CNAME_CHAIN = 8;
constexpr std::size_t IPV4_BYTES = 4;
constexpr std::size_t IPV6_BYTES = 16;
constexpr std::uint32_t IPV4_ANY = 0;
constexpr unsigned LARGEST_PORT = 65535;
constexpr std::size_t LINE_SIZE = 512;
constexpr std::size_t HOST_ALIASES_STORED = 1;

// Host names are compared without regard to case.
bool names_equal(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::vector<host_address> configured_name_servers() {
    std::vector<host_address> servers;
    if (std::FILE* file = std::fopen(RESOLV_CONF_PATH, "r")) {
        char line[LINE_SIZE];
        // The count is tested first, so nothing is read once three servers are known.
        while (servers.size() < MAX_NAME_SERVERS && std::fgets(line, sizeof line, file)) {
            char keyword[16], value[64];
            // The widths leave room for the NUL in each array. Lines with fewer than two words, or
            // with another keyword, are passed over.
            if (std::sscanf(line, "%15s %63s", keyword, value) != 2 ||
                std::strcmp(keyword, "nameserver") != 0)
                continue;
            host_address server;
            // The family is set only when the text parses; a value that is neither kind of address
            // is ignored.
            if (inet_pton(AF_INET, value, server.bytes) == 1)
                server.family = AF_INET;
            else if (inet_pton(AF_INET6, value, server.bytes) == 1)
                server.family = AF_INET6;
            else
                continue;
            servers.push_back(server);
        }
        std::fclose(file);
    }
    // With no usable entry the local host is asked, so the list returned is never empty.
    if (servers.empty()) {
        host_address loopback;
        loopback.family = AF_INET;
        const std::uint32_t address = htonl(INADDR_LOOPBACK);
        std::memcpy(loopback.bytes, &address, IPV4_BYTES);
        servers.push_back(loopback);
    }
    return servers;
}

// Any family but AF_INET is taken as IPv6, so the family must be set before the call.
socket_address_record server_record(const host_address& server) {
    socket_address_record record;
    if (server.family == AF_INET) {
        record.length = IPV4_ADDRESS_SIZE;
        record.address.ipv4.sin_family = AF_INET;
        record.address.ipv4.sin_port = htons(DNS_PORT);
        std::memcpy(&record.address.ipv4.sin_addr, server.bytes, IPV4_BYTES);
    } else {
        record.length = IPV6_ADDRESS_SIZE;
        record.address.ipv6.sin6_family = AF_INET6;
        record.address.ipv6.sin6_port = htons(DNS_PORT);
        std::memcpy(&record.address.ipv6.sin6_addr, server.bytes, IPV6_BYTES);
    }
    return record;
}

// ANSWERED means a reply without an error code, even one without records. NO_SUCH_NAME is final,
// while FAILED lets the next server be tried.
enum class dns_outcome { ANSWERED, NO_SUCH_NAME, FAILED };

struct dns_answer {
    // Starts as a failure, so that each early return in ask_server reports one.
    dns_outcome outcome = dns_outcome::FAILED;
    std::vector<std::uint8_t> message;
};

// Compares family, port and address one by one, because other parts of the structures, such as
// padding or the IPv6 scope, may differ for the same server.
bool same_sender(const socket_address_record& server, const sockaddr_storage& sender) {
    if (sender.ss_family != server.family())
        return false;
    if (server.family() == AF_INET) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
        return from.sin_port == server.address.ipv4.sin_port &&
               from.sin_addr.s_addr == server.address.ipv4.sin_addr.s_addr;
    }
    const auto& from = reinterpret_cast<const sockaddr_in6&>(sender);
    return from.sin6_port == server.address.ipv6.sin6_port &&
           std::memcmp(&from.sin6_addr, &server.address.ipv6.sin6_addr, IPV6_BYTES) == 0;
}

// Whether the message answers the query: our id, a response, the same
// question.
bool answers_query(const std::vector<std::uint8_t>& query, std::span<const std::uint8_t> reply) {
    byte_reader asked(query);
    byte_reader answered(reply);
    const auto ours = asked.record<dns_header>();
    const auto theirs = answered.record<dns_header>();
    // A reply shorter than the query can't repeat its question; the size test also ensures that
    // enough bytes are there for the comparison below.
    if (!ours || !theirs || reply.size() < query.size() || theirs->id != ours->id)
        return false;
    if (!(theirs->flags & DNS_FLAG_RESPONSE) || theirs->questions != 1)
        return false;
    // All that follows the header of our query is the question, since build_dns_query writes
    // nothing behind it. The comparison ignores case, as a server may return the name in other
    // letters.
    const std::size_t question = asked.remaining();
    return strncasecmp(reinterpret_cast<const char*>(answered.bytes(question).data()),
                       reinterpret_cast<const char*>(asked.bytes(question).data()), question) == 0;
}

// Sends the query to one server and waits for its answer.
dns_answer ask_server(const host_address& server, const std::vector<std::uint8_t>& query) {
    dns_answer answer;
    const socket_address_record to = server_record(server);
    // Connected, so that a server that is not there is known at once from
    // the refusal that its host sends back.
    const unique_fd fd(socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), to.get(), to.length) != 0)
        return answer;
    // The same bytes are sent again, so a late answer to the first sending is still accepted
    // during the second wait. A silent server costs 2 times 2000 ms, and three of them 12 seconds
    // for each record type.
    for (int attempt = 0; attempt < DNS_ATTEMPTS; ++attempt) {
        if (send(fd.get(), query.data(), query.size(), 0) < 0)
            return answer;
        // Fixed once for each sending, so that stray datagrams and interrupted waits don't make
        // the wait longer.
        const std::uint64_t deadline = monotonic_milliseconds() + DNS_TIMEOUT_MILLISECONDS;
        for (;;) {
            const std::uint64_t now = monotonic_milliseconds();
            if (now >= deadline)
                break;
            pollfd waiting{fd.get(), POLLIN, 0};
            // Waits only for the time that is left: 500 ms after sending, that is 1500 ms. A
            // time-out or an error goes back to the clock test, which ends the loop.
            if (poll(&waiting, 1, static_cast<int>(deadline - now)) <= 0)
                continue;
            std::uint8_t reply[DNS_MESSAGE_SIZE];
            sockaddr_storage sender{};
            socklen_t sender_length = sizeof sender;
            const ssize_t length = recvfrom(fd.get(), reply, sizeof reply, 0,
                                            reinterpret_cast<sockaddr*>(&sender), &sender_length);
            // The refusal is final for this server; waiting longer or sending again is skipped.
            if (length < 0 && errno == ECONNREFUSED)
                return answer;
            // Other errors and datagrams from elsewhere are dropped, and the wait goes on until
            // the deadline.
            if (length < 0 || !same_sender(to, sender))
                continue;
            const std::span message(reply, static_cast<std::size_t>(length));
            if (!answers_query(query, message))
                continue;
            // The header is present, since answers_query has already read it from the same bytes.
            const std::uint16_t flags = byte_reader(message).record<dns_header>()->flags;
            // A name error is tested before truncation, so it counts even in a cut reply. A
            // truncated reply without it is a failure, because only UDP is used here.
            if ((flags & DNS_RCODE_MASK) == DNS_RCODE_NAME_ERROR)
                answer.outcome = dns_outcome::NO_SUCH_NAME;
            else if ((flags & DNS_RCODE_MASK) != 0 || (flags & DNS_FLAG_TRUNCATED))
                answer.outcome = dns_outcome::FAILED;
            else
                answer.outcome = dns_outcome::ANSWERED;
            // Copied out, as the reply buffer ends with this pass of the loop.
            answer.message.assign(reply, reply + length);
            return answer;
        }
    }
    return answer;
}

// Asks the configured servers in turn until one answers.
dns_answer ask_name_servers(const std::string& name, std::uint16_t type) {
    const auto query = build_dns_query(random_dns_query_id(), name, type);
    dns_answer answer;
    // A name that can't be put into labels can't exist in DNS, so no server is asked.
    if (!query) {
        answer.outcome = dns_outcome::NO_SUCH_NAME;
        return answer;
    }
    for (const host_address& server : configured_name_servers()) {
        answer = ask_server(server, *query);
        // "No such name" stops the search as an answer does. When all servers fail, the last
        // failure is returned.
        if (answer.outcome != dns_outcome::FAILED)
            break;
    }
    return answer;
}

// Adds the addresses of the type that belong to name, following aliases.
void collect_dns_addresses(const std::vector<std::uint8_t>& message, std::uint16_t type,
                           host_lookup& lookup) {
    std::vector<dns_record> records;
    // A malformed answer section adds nothing, not even the records read before the fault, and
    // leaves the canonical name alone.
    if (!dns_answer_records(message, records))
        return;
    std::string wanted = lookup.canonical_name;
    // Aliases may come in any order. Looking for a with "b to c" before "a to b", the first pass
    // reaches b, the second c, and the third moves nothing and ends the loop. The bound stops
    // aliases that form a circle.
    for (std::size_t hop = 0; hop < MAX_CNAME_CHAIN; ++hop) {
        bool moved = false;
        for (const dns_record& record : records) {
            if (record.record_class != DNS_CLASS_IN || !names_equal(record.owner, wanted) ||
                record.type != DNS_TYPE_CNAME)
                continue;
            byte_reader reader(dns_record_data(message, record));
            if (auto target = read_dns_name(reader)) {
                wanted = *target;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    // Records with another data length are skipped below, so the copy takes exactly as many bytes
    // as the address has.
    const std::size_t size = type == DNS_TYPE_A ? IPV4_BYTES : IPV6_BYTES;
    for (const dns_record& record : records) {
        if (record.record_class != DNS_CLASS_IN || record.type != type ||
            record.data_length != size || !names_equal(record.owner, wanted))
            continue;
        host_address address;
        address.family = type == DNS_TYPE_A ? AF_INET : AF_INET6;
        const auto data = dns_record_data(message, record).bytes(size);
        std::memcpy(address.bytes, data.data(), size);
        lookup.addresses.push_back(address);
    }
    // The end of the alias chain becomes the canonical name, even if no address was found for it.
    lookup.canonical_name = wanted;
}

// The addresses of /etc/hosts for name; its first line's official name
// becomes the canonical name.
bool lookup_hosts_file(const char* name, int family, host_lookup& lookup) {
    std::FILE* file = std::fopen(HOSTS_PATH, "r");
    if (!file)
        return false;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, file)) {
        // Cuts off the comment and the newline. A line that is then empty fails both address tests
        // and is skipped.
        line[std::strcspn(line, "#\n")] = '\0';
        char* cursor = line;
        // strsep gives an empty word for a leading blank, so the address has to begin in the first
        // column.
        const char* address_text = strsep(&cursor, " \t");
        host_address address;
        if (inet_pton(AF_INET, address_text, address.bytes) == 1)
            address.family = AF_INET;
        else if (inet_pton(AF_INET6, address_text, address.bytes) == 1)
            address.family = AF_INET6;
        else
            continue;
        // Family 0 takes both kinds.
        if (family && address.family != family)
            continue;
        const char* official = nullptr;
        bool matches = false;
        while (char* word = strsep(&cursor, " \t")) {
            // Several blanks in a row give empty words between them.
            if (!*word)
                continue;
            // The first name on the line is the official one, even when the search matched an
            // alias behind it.
            if (!official)
                official = word;
            matches |= strcasecmp(word, name) == 0;
        }
        if (!matches)
            continue;
        // Later matching lines add their addresses but don't change the name. The official name is
        // set here, because a match needs at least one word.
        if (lookup.addresses.empty())
            lookup.canonical_name = official;
        lookup.addresses.push_back(address);
    }
    std::fclose(file);
    return !lookup.addresses.empty();
}

// An IPv4 address in any form inet_aton takes ("127.1", "0x7f000001" too),
// else an IPv6 one.
std::optional<host_address> numeric_host(const char* text, int family) {
    host_address address;
    in_addr ipv4{};
    // Family 0 tries both forms, IPv4 first. inet_aton gives network byte order, so the bytes can
    // be copied as they are.
    if (family != AF_INET6 && inet_aton(text, &ipv4)) {
        address.family = AF_INET;
        std::memcpy(address.bytes, &ipv4, IPV4_BYTES);
        return address;
    }
    if (family != AF_INET && inet_pton(AF_INET6, text, address.bytes) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// The name as answers give it: an absolute name loses its final dot.
std::string name_without_root_dot(const char* name) {
    std::string text = name;
    // A lone "." is the root and keeps its dot.
    if (text.size() > 1 && text.back() == '.')
        text.pop_back();
    return text;
}

std::optional<std::string> reverse_hosts_file(const host_address& address) {
    std::FILE* file = std::fopen(HOSTS_PATH, "r");
    if (!file)
        return std::nullopt;
    std::optional<std::string> found;
    char line[LINE_SIZE];
    while (!found && std::fgets(line, sizeof line, file)) {
        line[std::strcspn(line, "#\n")] = '\0';
        char* cursor = line;
        const char* address_text = strsep(&cursor, " \t");
        std::uint8_t bytes[IPV6_BYTES] = {};
        // The text is parsed as the family wanted, so lines of the other family drop out here.
        // Comparing bytes instead of text lets different spellings of one IPv6 address match.
        if (inet_pton(address.family, address_text, bytes) != 1 ||
            std::memcmp(bytes, address.bytes, address.family == AF_INET ? IPV4_BYTES : IPV6_BYTES))
            continue;
        while (char* word = strsep(&cursor, " \t")) {
            if (*word) {
                // Copied into the string, as the line buffer is gone after the return. A matching
                // line without a name leaves found empty, and the search goes on.
                found = word;
                break;
            }
        }
    }
    std::fclose(file);
    return found;
}

std::optional<std::string> reverse_dns(const host_address& address) {
    const std::string query_name = dns_reverse_name(
        std::span(address.bytes, address.family == AF_INET ? IPV4_BYTES : IPV6_BYTES));
    const dns_answer answer = ask_name_servers(query_name, DNS_TYPE_PTR);
    if (answer.outcome != dns_outcome::ANSWERED)
        return std::nullopt;
    std::vector<dns_record> records;
    if (!dns_answer_records(answer.message, records))
        return std::nullopt;
    for (const dns_record& record : records) {
        // Only PTR records that belong to the name asked for count; the first whose data reads as
        // a name is the result.
        if (record.type != DNS_TYPE_PTR || !names_equal(record.owner, query_name))
            continue;
        byte_reader reader(dns_record_data(answer.message, record));
        if (auto name = read_dns_name(reader))
            return name;
    }
    return std::nullopt;
}

// Splits the text into host and port text; false after reporting a
// malformed bracket form.
bool split_host_and_port(const char* text, std::string& host, const char*& port_text) {
    // Null stands for "no port given". Otherwise it points into text, which must stay alive as
    // long as the port is used.
    port_text = nullptr;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        // After the bracket only the end or a port may follow: "[::1]:80" gives "::1" and "80".
        if (!close || (close[1] != '\0' && close[1] != ':')) {
            report_error("bad address '%s'", text);
            return false;
        }
        host.assign(text + 1, close);
        if (close[1] == ':')
            port_text = close + 2;
        return true;
    }
    const char* colon = std::strchr(text, ':');
    // Exactly one colon separates a port, as in "host:80". With two or more, as in "::1", the text
    // is a bare IPv6 address and stays whole.
    if (colon && !std::strchr(colon + 1, ':')) {
        host.assign(text, colon);
        port_text = colon + 1;
    } else {
        host = text;
    }
    return true;
}

bool parse_port_text(const char* port_text, unsigned& port) {
    // strtoul would also take leading blanks and a sign, so the first character must be a digit.
    if (*port_text < '0' || *port_text > '9')
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but doesn't clear it on success.
    errno = 0;
    const unsigned long value = std::strtoul(port_text, &end, 10);
    // Refuses "80x", for the text left over, and "65536". On failure port keeps the caller's
    // value.
    if (errno || *end || value > LARGEST_PORT)
        return false;
    port = static_cast<unsigned>(value);
    return true;
}

// The caller owns the new record. As in server_record, anything but AF_INET is filled in as IPv6.
address_record record_of(const host_address& address, std::uint16_t port) {
    auto record = std::make_unique<socket_address_record>();
    if (address.family == AF_INET) {
        record->length = IPV4_ADDRESS_SIZE;
        record->address.ipv4.sin_family = AF_INET;
        record->address.ipv4.sin_port = htons(port);
        std::memcpy(&record->address.ipv4.sin_addr, address.bytes, IPV4_BYTES);
    } else {
        record->length = IPV6_ADDRESS_SIZE;
        record->address.ipv6.sin6_family = AF_INET6;
        record->address.ipv6.sin6_port = htons(port);
        std::memcpy(&record->address.ipv6.sin6_addr, address.bytes, IPV6_BYTES);
    }
    return record;
}

// The storage behind the host entry of lookup_host_or_die.
struct host_entry_storage {
    std::string name;
    // Each address has room for 16 bytes; an IPv4 one uses the first 4, as h_length says.
    std::vector<std::array<char, IPV6_BYTES>> addresses;
    std::vector<char*> address_list;
    // Holds only the null that ends the list, so the entry shows no aliases.
    char* aliases[HOST_ALIASES_STORED] = {nullptr};
    hostent entry{};
};

// The entry last returned by lookup_host_or_die, owned here until the next call replaces it.
constinit host_entry_storage* stored_host_entry = nullptr;

struct cached_name {
    // In network byte order, as it stands in the socket address.
    std::uint32_t address;
    bool as_host;
    std::string name;
};
// Created on first use and never emptied. A failed lookup is kept too, with the numeric text as
// its name.
constinit std::vector<cached_name>* ipv4_name_cache = nullptr;

} // namespace

std::optional<host_lookup> lookup_host_addresses(const char* name, int family) {
    host_lookup lookup;
    // Numeric text is its own canonical name and needs neither file nor network.
    if (auto numeric = numeric_host(name, family)) {
        lookup.canonical_name = name;
        lookup.addresses.push_back(*numeric);
        return lookup;
    }
    // A match in the hosts file ends the search, so DNS can't add to it or override it.
    if (lookup_hosts_file(name, family, lookup))
        return lookup;
    const std::string dns_name = name_without_root_dot(name);
    bool unknown = true;
    // IPv4 is asked first, so its addresses come first in the list. Family 0 asks for both types,
    // one after the other.
    for (const std::uint16_t type : {DNS_TYPE_A, DNS_TYPE_AAAA}) {
        if ((type == DNS_TYPE_A && family == AF_INET6) ||
            (type == DNS_TYPE_AAAA && family == AF_INET))
            continue;
        const dns_answer answer = ask_name_servers(dns_name, type);
        // One failed query is enough to leave open whether the name exists, so the error below
        // becomes TRY_AGAIN instead of HOST_NOT_FOUND.
        if (answer.outcome == dns_outcome::FAILED)
            unknown = false;
        if (answer.outcome != dns_outcome::ANSWERED)
            continue;
        host_lookup found;
        found.canonical_name = dns_name;
        collect_dns_addresses(answer.message, type, found);
        // The name comes from the first type that brought addresses; if A gives none, the name
        // found with AAAA replaces it.
        if (lookup.addresses.empty())
            lookup.canonical_name = found.canonical_name;
        lookup.addresses.insert(lookup.addresses.end(), found.addresses.begin(),
                                found.addresses.end());
    }
    if (lookup.addresses.empty()) {
        h_errno = unknown ? HOST_NOT_FOUND : TRY_AGAIN;
        return std::nullopt;
    }
    return lookup;
}

std::optional<std::string> lookup_address_name(const host_address& address) {
    if (auto name = reverse_hosts_file(address))
        return name;
    return reverse_dns(address);
}

address_record resolve_address(const char* text, std::uint16_t default_port, unsigned flags,
                               int family) {
    std::string host;
    const char* port_text = nullptr;
    address_record record;
    unsigned port = default_port;
    // split_host_and_port has already reported the fault, so this branch only leaves the record
    // empty.
    if (!split_host_and_port(text, host, port_text)) {
    } else if (port_text && !parse_port_text(port_text, port)) {
        report_error("bad port spec '%s'", text);
    } else if (auto numeric = numeric_host(host.c_str(), family)) {
        record = record_of(*numeric, static_cast<std::uint16_t>(port));
    } else if (flags & RESOLVE_NUMERIC_HOST) {
        report_error("bad address '%s'", host.c_str());
    } else if (auto lookup = lookup_host_addresses(host.c_str(), family)) {
        // The list can't be empty after a successful lookup. The first IPv4 address is preferred,
        // and the first address of all is used when there is none.
        const host_address* chosen = &lookup->addresses.front();
        for (const host_address& address : lookup->addresses) {
            if (address.family == AF_INET) {
                chosen = &address;
                break;
            }
        }
        record = record_of(*chosen, static_cast<std::uint16_t>(port));
    } else {
        report_error("bad address '%s'", host.c_str());
    }
    // Tested once at the end, after each failing branch has reported its own error.
    if (!record && (flags & RESOLVE_DIE_ON_ERROR))
        fatal_exit();
    return record;
}

const hostent* lookup_host_or_die(const char* name) {
    auto lookup = lookup_host_addresses(name, AF_INET);
    // IPv6 is looked up only when the name has no IPv4 address.
    if (!lookup)
        lookup = lookup_host_addresses(name, AF_INET6);
    if (!lookup)
        fatal_resolver_error_text(name);
    // Frees the entry of the previous call, so a caller must copy what it needs from one result
    // before asking for the next.
    delete stored_host_entry;
    stored_host_entry = new host_entry_storage;
    host_entry_storage& stored = *stored_host_entry;
    stored.name = lookup->canonical_name;
    const int family = lookup->addresses.front().family;
    for (const host_address& address : lookup->addresses) {
        // A hostent has one address type for its whole list, so addresses of another family than
        // the first are left out.
        if (address.family != family)
            continue;
        auto& bytes = stored.addresses.emplace_back();
        std::memcpy(bytes.data(), address.bytes, bytes.size());
    }
    // Done only after the last address is in, because a growing vector moves its elements and
    // would leave earlier pointers behind.
    for (auto& bytes : stored.addresses)
        stored.address_list.push_back(bytes.data());
    stored.address_list.push_back(nullptr);
    stored.entry.h_name = stored.name.data();
    stored.entry.h_aliases = stored.aliases;
    stored.entry.h_addrtype = family;
    stored.entry.h_length = family == AF_INET ? IPV4_BYTES : IPV6_BYTES;
    stored.entry.h_addr_list = stored.address_list.data();
    return &stored.entry;
}

namespace {

// One line of /etc/services, split in place: the name, the port, the
// protocol and the aliases that follow (a cursor for strsep).
struct service_line {
    // The pointers lead into the line buffer and are good only until the next line is read into
    // it.
    const char* name = nullptr;
    unsigned port = 0;
    const char* protocol = nullptr;
    char* aliases = nullptr;
};

bool split_service_line(char* line, service_line& entry) {
    line[std::strcspn(line, "#\n")] = '\0';
    char* cursor = line;
    entry.name = strsep(&cursor, " \t");
    char* port_and_protocol = nullptr;
    // Passes the empty words between blanks: in "http   80/tcp www" it stops at "80/tcp". It also
    // ends when the line has no more words, which the next test refuses.
    while (cursor && !(port_and_protocol = strsep(&cursor, " \t"))[0]) {
    }
    if (!port_and_protocol || !*port_and_protocol)
        return false;
    char* slash = std::strchr(port_and_protocol, '/');
    if (!slash)
        return false;
    *slash = '\0';
    entry.protocol = slash + 1;
    // Null when nothing follows the protocol; strsep then returns null at once, so the loop over
    // the aliases doesn't run.
    entry.aliases = cursor;
    return parse_port_text(port_and_protocol, entry.port);
}

} // namespace

std::uint16_t port_of_service(const char* text, const char* protocol, std::uint16_t default_port) {
    if (!text)
        return default_port;
    // Parsing the number clears errno and opening the file may set it, so the caller's value is
    // put back at the end.
    const int saved_errno = errno;
    unsigned port = default_port;
    // A valid number is taken without looking at the file. Other text, including a number above
    // 65535, is looked up as a name and gives the default port when it isn't found.
    if (!parse_port_text(text, port)) {
        port = default_port;
        if (std::FILE* file = std::fopen(SERVICES_PATH, "r")) {
            char line[LINE_SIZE];
            bool found = false;
            service_line entry;
            while (!found && std::fgets(line, sizeof line, file)) {
                if (!split_service_line(line, entry) || std::strcmp(entry.protocol, protocol) != 0)
                    continue;
                bool named = std::strcmp(entry.name, text) == 0;
                // Splitting uses up the alias part of the line, which is read afresh for the next
                // entry.
                while (char* alias = strsep(&entry.aliases, " \t"))
                    named |= *alias && std::strcmp(alias, text) == 0;
                if (named) {
                    port = entry.port;
                    found = true;
                }
            }
            std::fclose(file);
        }
    }
    errno = saved_errno;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::string> service_of_port(std::uint16_t port, const char* protocol) {
    std::FILE* file = std::fopen(SERVICES_PATH, "r");
    if (!file)
        return std::nullopt;
    std::optional<std::string> name;
    char line[LINE_SIZE];
    service_line entry;
    while (!name && std::fgets(line, sizeof line, file)) {
        // A null protocol matches any, so the first line with the port wins.
        if (split_service_line(line, entry) && entry.port == port &&
            (!protocol || std::strcmp(entry.protocol, protocol) == 0))
            name = entry.name;
    }
    std::fclose(file);
    return name;
}

int resolve_ipv4_name(const char* text, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    // Returns 1 for "default", so that a caller can tell it from an address, which gives 0; a
    // failed lookup gives -1.
    if (std::strcmp(text, "default") == 0) {
        address.sin_addr.s_addr = htonl(IPV4_ANY);
        return 1;
    }
    if (inet_aton(text, &address.sin_addr))
        return 0;
    const auto lookup = lookup_host_addresses(text, AF_INET);
    if (!lookup)
        return -1;
    std::memcpy(&address.sin_addr, lookup->addresses.front().bytes, IPV4_BYTES);
    return 0;
}

std::optional<std::string> ipv4_address_to_name(const sockaddr* address, unsigned flags,
                                                std::uint32_t netmask) {
    (void)netmask;
    if (address->sa_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return std::nullopt;
    }
    const in_addr ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    char numeric[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, numeric, sizeof numeric);
    // The zero address has a word of its own unless numeric output is asked for. Zero is the same
    // in either byte order, so no conversion is needed.
    if (ip.s_addr == IPV4_ANY && !(flags & NAME_NUMERIC_MASK))
        return std::string(flags & NAME_AS_NETWORK ? "default" : "*");
    if (flags & NAME_NUMERIC_MASK)
        return std::string(numeric);
    // Network names are not looked up; a network is shown numerically.
    const bool as_host = !(flags & NAME_AS_NETWORK);
    if (!as_host)
        return std::string(numeric);
    if (!ipv4_name_cache)
        ipv4_name_cache = new std::vector<cached_name>;
    for (const cached_name& cached : *ipv4_name_cache) {
        if (cached.address == ip.s_addr && cached.as_host == as_host)
            return cached.name;
    }
    host_address host;
    host.family = AF_INET;
    std::memcpy(host.bytes, &ip, IPV4_BYTES);
    const auto name = lookup_address_name(host);
    // New entries go to the front, where the next line picks up the name and where recent
    // addresses are found soonest.
    ipv4_name_cache->insert(ipv4_name_cache->begin(),
                            cached_name{ip.s_addr, as_host, name ? *name : numeric});
    return ipv4_name_cache->front().name;
}

int resolve_ipv6_name(const char* text, sockaddr_in6& address) {
    const auto lookup = lookup_host_addresses(text, AF_INET6);
    if (!lookup) {
        // h_errno was set by the failed lookup and decides which of the two codes is printed.
        std::fprintf(stderr, "getaddrinfo: %s: %d\n", text,
                     h_errno == TRY_AGAIN ? EAI_AGAIN : EAI_NONAME);
        return -1;
    }
    address = {};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, lookup->addresses.front().bytes, IPV6_BYTES);
    return 0;
}

std::optional<std::string> ipv6_address_to_name(const sockaddr* address, unsigned flags) {
    if (address->sa_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return std::nullopt;
    }
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    char numeric[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &ip, numeric, sizeof numeric);
    // Tested before the unspecified address, so numeric output shows "::" and not "*" or
    // "default".
    if (flags & NAME_IPV6_NUMERIC_MASK)
        return std::string(numeric);
    if (IN6_IS_ADDR_UNSPECIFIED(&ip))
        return std::string(flags & NAME_AS_NETWORK ? "default" : "*");
    host_address host;
    host.family = AF_INET6;
    std::memcpy(host.bytes, &ip, IPV6_BYTES);
    const auto name = lookup_address_name(host);
    // Without a name the numeric text is returned. Unlike IPv4 names, these results are not
    // cached.
    return name ? *name : std::string(numeric);
}
