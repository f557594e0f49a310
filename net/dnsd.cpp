// dnsd: answer A and PTR queries over UDP from a static table of names and
// IPv4 addresses.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/dns_message.h"
#include "lib/net/socket_address.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"
#include "lib/wire/byte_writer.h"

KORVANE_COMMAND("dnsd", dnsd_entry, usr_sbin, drop,
                "[-dvs] [-c CONFFILE] [-t TTL_SEC] [-p PORT] [-i ADDR]\n"
                "\n"
                "Small static DNS server daemon\n"
                "\n"
                "\t-c FILE\tConfig file (default /etc/dnsd.conf): lines of NAME IPV4ADDRESS,\n"
                "\t\tthe NAME * answering every A query\n"
                "\t-t SEC\tTTL of the answers (default 120)\n"
                "\t-p PORT\tListen on PORT (default 53)\n"
                "\t-i ADDR\tListen on ADDR (default 0.0.0.0)\n"
                "\t-d\tDaemonize, log to the system log only\n"
                "\t-v\tVerbose\n"
                "\t-s\tSend no error replies: drop bad queries silently");

namespace {

constexpr const char* OPTIONS = "vsi:c:t:p:d";
enum : std::uint32_t {
    OPT_VERBOSE = option_bit(OPTIONS, 'v'),
    OPT_SILENT = option_bit(OPTIONS, 's'),
    OPT_DAEMON = option_bit(OPTIONS, 'd'),
};

constexpr const char* DEFAULT_CONFIG = "/etc/dnsd.conf";
constexpr const char* DEFAULT_ADDRESS = "0.0.0.0";
constexpr const char* DEFAULT_TTL = "120";
constexpr const char* DEFAULT_PORT = "53";
constexpr const char* WILDCARD = "*";
constexpr std::uint32_t LARGEST_PORT = 65535;
// One byte more than a query may have, to see that it had too many.
constexpr std::size_t RECEIVE_SIZE = DNS_MESSAGE_SIZE + 1;
constexpr std::size_t QUESTION_TAIL_SIZE = 4;
constexpr std::size_t IPV4_BYTES = 4;
constexpr std::uint8_t LABEL_LENGTH_BITS = 0xc0;

struct dns_entry {
    std::uint8_t address[IPV4_BYTES];
    std::string reverse_name;
    // The name in label form with its terminating zero; "*" for the wildcard.
    std::string name;
    bool wildcard;
};

struct dnsd_state {
    std::vector<dns_entry> table;
    std::uint32_t ttl = 0;
    std::uint32_t options = 0;
};

// A dotted name in label form (no terminating zero); none when a label is
// empty or longer than a label may be, or the whole name too long.
std::optional<std::string> label_form(std::string_view dotted) {
    if (dotted.empty() || dotted.size() > DNS_MAX_NAME_LENGTH)
        return std::nullopt;
    std::string labels;
    while (!dotted.empty()) {
        const std::size_t dot = std::min(dotted.size(), dotted.find('.'));
        if (dot == 0 || dot > DNS_MAX_LABEL_LENGTH)
            return std::nullopt;
        labels += static_cast<char>(dot);
        labels.append(dotted.substr(0, dot));
        dotted.remove_prefix(std::min(dotted.size(), dot + 1));
    }
    return labels;
}

// Adds one line's entry; false for a line whose name or address is bad.
bool add_entry(dnsd_state& state, const char* name, const char* address_text) {
    in_addr address;
    if (!inet_aton(address_text, &address))
        return false;
    dns_entry entry;
    std::memcpy(entry.address, &address, IPV4_BYTES);
    entry.wildcard = std::strcmp(name, WILDCARD) == 0;
    char reverse[sizeof "255.255.255.255"];
    std::snprintf(reverse, sizeof reverse, "%u.%u.%u.%u", entry.address[3], entry.address[2],
                  entry.address[1], entry.address[0]);
    entry.reverse_name = *label_form(reverse);
    if (entry.wildcard) {
        entry.name = WILDCARD;
    } else {
        auto labels = label_form(name);
        if (!labels)
            return false;
        entry.name = std::move(*labels);
        entry.name += '\0';
    }
    if (state.options & OPT_VERBOSE)
        report_info("name:%s, ip:%s", name, inet_ntoa(address));
    state.table.push_back(std::move(entry));
    return true;
}

void read_table(dnsd_state& state, const char* path) {
    auto tokenizer = config_tokenizer_open(path);
    if (!tokenizer)
        fatal_exit();
    char* tokens[2];
    const std::uint32_t flags =
        (CONFIG_NORMAL & ~CONFIG_REST_IN_LAST_TOKEN) | config_token_counts(2, 2);
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "# \t") > 0) {
        if (!add_entry(state, tokens[0], tokens[1]))
            report_error("error at line %u, skipping",
                         static_cast<unsigned>(tokenizer->line_number));
    }
}

// A question's name in label form with its terminating zero, read within the
// datagram: none when it runs past it, holds a compression pointer or
// exceeds the longest name.
std::optional<std::span<const std::uint8_t>> read_question_name(byte_reader& reader) {
    const std::size_t start = reader.offset();
    for (;;) {
        const std::uint8_t length = reader.u8();
        if (!reader.ok() || (length & LABEL_LENGTH_BITS) != 0)
            return std::nullopt;
        if (length == 0)
            break;
        reader.skip(length);
        if (reader.offset() - start > DNS_MAX_NAME_LENGTH + 1)
            return std::nullopt;
    }
    return reader.data().subspan(start, reader.offset() - start);
}

struct question {
    std::span<const std::uint8_t> name;
    std::uint16_t type = 0;
    std::uint16_t question_class = 0;
};

bool prefix_equal(std::string_view prefix, std::span<const std::uint8_t> name) {
    return prefix.size() <= name.size() &&
           std::memcmp(prefix.data(), name.data(), prefix.size()) == 0;
}

bool names_equal(std::string_view name, std::span<const std::uint8_t> asked) {
    return name.size() == asked.size() &&
           strncasecmp(name.data(), reinterpret_cast<const char*>(asked.data()), name.size()) == 0;
}

// The answer's data for the question, or none.
std::optional<std::span<const std::uint8_t>> find_answer(const dnsd_state& state,
                                                         const question& asked) {
    for (const dns_entry& entry : state.table) {
        if (asked.type == DNS_TYPE_A && (entry.wildcard || names_equal(entry.name, asked.name)))
            return std::span<const std::uint8_t>(entry.address);
        if (asked.type == DNS_TYPE_PTR && !entry.wildcard &&
            prefix_equal(entry.reverse_name, asked.name))
            return std::span(reinterpret_cast<const std::uint8_t*>(entry.name.data()),
                             entry.name.size());
    }
    return std::nullopt;
}

// The flags of the reply and, for a positive one, its answer record; a
// reason when the query is not answered.
const char* answer_query(const dnsd_state& state, const question& asked, std::uint16_t& flags,
                         byte_writer& answer) {
    if (flags & DNS_OPCODE_MASK) {
        flags |= DNS_FLAG_RESPONSE | DNS_RCODE_NOT_IMPLEMENTED;
        return "opcode != 0";
    }
    if (asked.question_class != DNS_CLASS_IN) {
        flags |= DNS_FLAG_RESPONSE | DNS_RCODE_NOT_IMPLEMENTED;
        return "class != 1";
    }
    if (asked.type != DNS_TYPE_A && asked.type != DNS_TYPE_PTR) {
        flags |= DNS_FLAG_RESPONSE | DNS_RCODE_NOT_IMPLEMENTED;
        return "type is !REQ_A and !REQ_PTR";
    }
    const auto data = find_answer(state, asked);
    const std::size_t reply_size = DNS_HEADER_SIZE + 2 * (asked.name.size() + QUESTION_TAIL_SIZE) +
                                   sizeof(std::uint32_t) + sizeof(std::uint16_t) +
                                   (data ? data->size() : 0);
    if (!data || reply_size > DNS_MESSAGE_SIZE) {
        flags |= DNS_FLAG_RESPONSE | DNS_FLAG_AUTHORITATIVE | DNS_RCODE_NAME_ERROR;
        return "name is not found";
    }
    answer.bytes(asked.name);
    answer.be16(asked.type);
    answer.be16(asked.question_class);
    answer.be32(state.ttl);
    answer.be16(static_cast<std::uint16_t>(data->size()));
    answer.bytes(*data);
    flags |= DNS_FLAG_RESPONSE | DNS_FLAG_AUTHORITATIVE;
    return nullptr;
}

// The reply to one datagram, empty when there is none to send.
std::vector<std::uint8_t> reply_to(const dnsd_state& state, std::span<const std::uint8_t> query) {
    const bool verbose = state.options & OPT_VERBOSE;
    if (query.size() < DNS_HEADER_SIZE || query.size() > DNS_MESSAGE_SIZE) {
        report_error("packet size %zu, ignored", query.size());
        return {};
    }
    byte_reader reader(query);
    dns_header header = *reader.record<dns_header>();
    if (header.questions == 0) {
        report_error_text("packet has 0 queries, ignored");
        return {};
    }
    if (header.flags & DNS_FLAG_RESPONSE) {
        report_error_text("response packet, ignored");
        return {};
    }
    question asked;
    const auto name = read_question_name(reader);
    asked.type = reader.be16();
    asked.question_class = reader.be16();
    if (!name || !reader.ok()) {
        report_error_text("malformed question, ignored");
        return {};
    }
    asked.name = *name;
    std::uint16_t flags = header.flags;
    byte_writer answer;
    if (const char* reason = answer_query(state, asked, flags, answer)) {
        if (verbose)
            report_error("%s, %s", reason,
                         state.options & OPT_SILENT ? "dropping query" : "sending error reply");
        if (state.options & OPT_SILENT)
            return {};
    } else if (verbose) {
        report_info_text("returning positive reply");
    }
    header.flags = flags;
    header.questions = 1;
    header.answers = answer.size() ? 1 : 0;
    header.authorities = 0;
    header.additionals = 0;
    byte_writer reply(DNS_MESSAGE_SIZE);
    reply.record(header);
    reply.bytes(query.subspan(DNS_HEADER_SIZE, asked.name.size() + QUESTION_TAIL_SIZE));
    reply.bytes(answer.data());
    return reply.take();
}

[[noreturn]] void serve(const dnsd_state& state, int fd) {
    for (;;) {
        std::uint8_t query[RECEIVE_SIZE];
        socket_address_record sender, local;
        const ssize_t length = receive_with_local_address(fd, query, sizeof query, 0, sender.get(),
                                                          local.get(), sizeof sender.address);
        if (length < 0) {
            if (errno != EINTR)
                report_errno_text("recvmsg");
            continue;
        }
        if (state.options & OPT_VERBOSE)
            report_info_text("got UDP packet");
        const auto reply = reply_to(state, std::span(query, static_cast<std::size_t>(length)));
        if (reply.empty())
            continue;
        const socklen_t address_length =
            sender.family() == AF_INET6 ? IPV6_ADDRESS_SIZE : IPV4_ADDRESS_SIZE;
        if (send_from_address(fd, reply.data(), reply.size(), 0, sender.get(), local.get(),
                              address_length) < 0)
            report_errno_text("sendto");
    }
}

} // namespace

int dnsd_entry(int, char** argv) {
    const char* listen_address = DEFAULT_ADDRESS;
    const char* config_path = DEFAULT_CONFIG;
    const char* ttl_text = DEFAULT_TTL;
    const char* port_text = DEFAULT_PORT;
    dnsd_state state;
    state.options =
        parse_options(argv, OPTIONS, &listen_address, &config_path, &ttl_text, &port_text);
    state.ttl = text_to_u32_or_die(ttl_text, 1, UINT32_MAX);
    const auto port = static_cast<std::uint16_t>(text_to_u32_or_die(port_text, 1, LARGEST_PORT));
    if (state.options & OPT_DAEMON) {
        become_daemon(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIO | DAEMON_CLOSE_EXTRA_FDS);
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination = MESSAGE_TO_SYSLOG;
    }
    read_table(state, config_path);
    const int fd = bound_socket_or_die(listen_address, port, SOCK_DGRAM);
    enable_packet_info(fd);
    report_info("accepting UDP packets on %s:%u", listen_address, port);
    serve(state, fd);
}
