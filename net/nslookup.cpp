// nslookup: ask a DNS server for the records of a name and print them.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"
#include "lib/net/dns_message.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

// Turns the command line into a set of DNS queries, sends them over UDP to one server after
// another, and prints the answers of the first server that completes a query. Options go into
// lookup_settings, resolv.conf adds the search list and servers, and make_queries builds the
// messages once for use with all servers. The vector of dns_query is the shared state: ask_server
// sends what is still pending, take_reply stores replies in it, and print_answers reads it
// afterwards. Printing relies on the checks made when a reply was stored, so that order has to
// stay.
KORVANE_COMMAND("nslookup", nslookup_entry, usr_bin, drop,
                "[-type=QUERY_TYPE] [-debug] HOST [DNS_SERVER]\n"
                "\n"
                "Query DNS about HOST\n"
                "\n"
                "QUERY_TYPE: soa,ns,a,aaaa,cname,mx,txt,srv,ptr,any (one query for each)\n"
                "\n"
                "\t-type=TYPE\tAsk for the records of TYPE (also -querytype=TYPE)\n"
                "\t-port=N\t\tAsk on port N (default 53)\n"
                "\t-retry=N\tSend each query N times (default 2)\n"
                "\t-timeout=N\tGive up after N seconds (default 5; also -t=N)\n"
                "\t-debug\t\tShow how long each query took\n"
                "\n"
                "Without DNS_SERVER the servers of /etc/resolv.conf are asked");

namespace {

constexpr const char* RESOLV_CONF_PATH = "/etc/resolv.conf";
constexpr const char* DEFAULT_SERVER = "127.0.0.1";
// The position of a key in this packed list is read as a setting_key, so the two must keep the
// same order. For example, "port" is third and gives KEY_PORT, which is 2.
constexpr const char* SETTING_KEYS = "type\0querytype\0port\0retry\0debug\0t\0timeout\0";
enum setting_key { KEY_TYPE, KEY_QUERYTYPE, KEY_PORT, KEY_RETRY, KEY_DEBUG, KEY_T, KEY_TIMEOUT };
constexpr unsigned DEFAULT_RETRIES = 2;
constexpr unsigned DEFAULT_TIMEOUT_SECONDS = 5;
// The time-out in milliseconds must fit 32 bits.
constexpr std::uint32_t LONGEST_TIMEOUT_SECONDS = INT32_MAX / 1000;
constexpr std::uint32_t MOST_RETRIES = INT32_MAX;
constexpr std::uint32_t LARGEST_PORT = 65535;
constexpr std::size_t IPV4_BYTES = 4;
constexpr std::size_t IPV6_BYTES = 16;
// A start-of-authority record ends with five 32-bit numbers after its two names.
constexpr std::size_t SOA_NUMBERS_SIZE = 20;
constexpr std::size_t MX_PREFERENCE_SIZE = 2;
constexpr std::size_t SRV_NUMBERS_SIZE = 6;

struct query_type {
    const char* name;
    std::uint16_t type;
};
// The index of an entry here is also its index in types_given. The table's order is therefore the
// order of the queries: "-type=mx -type=a" asks for A first, then MX.
constexpr query_type QUERY_TYPES[] = {
    {"SOA", DNS_TYPE_SOA},   {"NS", DNS_TYPE_NS},       {"A", DNS_TYPE_A},
    {"AAAA", DNS_TYPE_AAAA}, {"CNAME", DNS_TYPE_CNAME}, {"MX", DNS_TYPE_MX},
    {"TXT", DNS_TYPE_TXT},   {"SRV", DNS_TYPE_SRV},     {"PTR", DNS_TYPE_PTR},
    {"ANY", DNS_TYPE_ANY},
};
constexpr std::size_t QUERY_TYPE_COUNT = sizeof QUERY_TYPES / sizeof QUERY_TYPES[0];

// Sixteen entries, one for each value of the four-bit response code, so print_answer can index the
// table without a range check. Codes without a name here print as their number.
constexpr const char* RESPONSE_CODES[] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE",  "11",       "12",     "13",      "14",       "15",
};

struct lookup_settings {
    std::uint16_t port = DNS_PORT;
    unsigned retries = DEFAULT_RETRIES;
    unsigned timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    bool debug = false;
    // Runs parallel to QUERY_TYPES. A flag for each type means that a type given twice is still
    // asked once; all flags false means that the name itself decides the types.
    bool types_given[QUERY_TYPE_COUNT] = {};
    // Domains separated by blanks or tabs, as they stand on the line of resolv.conf. When empty,
    // names are asked exactly as typed.
    std::string search;
    int exit_code = EXIT_SUCCESS;
};

struct name_server {
    std::string name;
    address_record address;
    // Counts the queries this server completed. A value above zero ends the walk through the
    // servers in nslookup_entry.
    unsigned replies = 0;
};

struct dns_query {
    std::string name;
    std::vector<std::uint8_t> message;
    // Ties a reply to its query in take_reply, so it must differ from the ids of the other queries
    // in the same run.
    std::uint16_t id = 0;
    // Cleared once, when a reply is accepted. While set, the query is sent again in each round,
    // and reply and milliseconds hold nothing of use.
    bool pending = true;
    // The reply that completed the query, and when it came.
    std::vector<std::uint8_t> reply;
    unsigned milliseconds = 0;
};

// Reads "-key" or "-key=value"; an unknown or ambiguous key, or a key without
// the value it needs, shows the usage.
void apply_setting(lookup_settings& settings, const char* word) {
    const char* equals = std::strchr(word, '=');
    // The key ends at the first '=', so a value may itself contain that sign. A null value means
    // no '=' was given, which differs from "-port=", whose value is empty.
    const std::string_view key(word, equals ? static_cast<std::size_t>(equals - word)
                                            : std::strlen(word));
    const char* value = equals ? equals + 1 : nullptr;
    const int index = packed_list_index_by_prefix(SETTING_KEYS, key);
    // The index test comes first so that an unknown key is rejected before it is compared. Just
    // "-debug" may stand without a value, which lets the cases below use value without a null
    // test.
    if (index < 0 || (index != KEY_DEBUG && !value))
        show_usage_and_exit();
    switch (index) {
    case KEY_TYPE:
    case KEY_QUERYTYPE:
        for (std::size_t i = 0; i < QUERY_TYPE_COUNT; ++i) {
            if (strcasecmp(value, QUERY_TYPES[i].name) == 0) {
                settings.types_given[i] = true;
                return;
            }
        }
        // There is no break after this call: the case relies on fatal_error not returning, or
        // control would run on into the port setting.
        fatal_error("invalid query type \"%s\"", value);
    case KEY_PORT:
        settings.port = static_cast<std::uint16_t>(text_to_u32_or_die(value, 1, LARGEST_PORT));
        return;
    case KEY_RETRY: settings.retries = text_to_u32_or_die(value, 1, MOST_RETRIES); return;
    case KEY_DEBUG: settings.debug = true; return;
    // Serves both KEY_T and KEY_TIMEOUT, the keys that have no case of their own.
    default:
        settings.timeout_seconds = text_to_u32_or_die(value, 1, LONGEST_TIMEOUT_SECONDS);
        return;
    }
}

// Gives the blank-delimited word at or after offset skip, as a view into the same line, or an
// empty view when just blanks remain. With "nameserver ns1" a skip of 10 gives "ns1". The skip
// must not exceed the length of the line.
std::string_view first_word_after(std::string_view line, std::size_t skip) {
    line.remove_prefix(skip);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t"));
}

// The search list of /etc/resolv.conf, and its servers unless one was named.
void read_resolver_configuration(lookup_settings& settings, std::vector<std::string>& servers) {
    // Taken before the loop, because servers grows as nameserver lines are read; testing the
    // vector itself there would accept the first such line and ignore the rest.
    const bool server_named = !servers.empty();
    const unique_fd file(open(RESOLV_CONF_PATH, O_RDONLY | O_CLOEXEC));
    bool search_seen = false;
    // A file that cannot be opened is no error: the fallbacks below then supply a domain and a
    // server.
    if (file) {
        line_reader lines(file.get(), RESOLV_CONF_PATH);
        while (const auto line = lines.next()) {
            const std::string_view word = first_word_after(*line, 0);
            const std::size_t after =
                static_cast<std::size_t>(word.data() - line->data()) + word.size();
            if (word == "nameserver" && !server_named) {
                const std::string_view server = first_word_after(*line, after);
                if (!server.empty())
                    servers.emplace_back(server);
            } else if (word == "search" || (word == "domain" && !search_seen)) {
                std::string_view rest = line->substr(after);
                // On a line with no value the find gives npos, and std::min turns that into the
                // whole length, leaving rest empty. The trim on the next line then also gives an
                // empty view, since npos + 1 wraps to 0.
                rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
                rest = rest.substr(0, rest.find_last_not_of(" \t\r") + 1);
                settings.search = rest;
                search_seen |= word == "search";
            }
        }
    }
    // Without a list from the file, the host's own domain is used: "pc.example.org" gives
    // "example.org". An empty search line still counts as seen and so prevents this.
    if (!search_seen && settings.search.empty()) {
        char host[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte ends the text even if
        // the host name is cut short.
        if (gethostname(host, sizeof host - 1) == 0) {
            if (const char* dot = std::strchr(host, '.'))
                settings.search = dot + 1;
        }
    }
    // A lone dot is the root domain, which means no search. It is cleared after the host name
    // step, as an empty list before that step could be filled with the host's domain.
    if (settings.search == ".")
        settings.search.clear();
    if (servers.empty())
        servers.emplace_back(DEFAULT_SERVER);
}

// The name that the reverse zone holds for an address text, or none when the
// text is no numeric address.
std::optional<std::string> reverse_name_of(const char* text) {
    std::uint8_t bytes[IPV6_BYTES];
    if (inet_pton(AF_INET6, text, bytes) == 1) {
        const std::span<const std::uint8_t> address(bytes);
        // An IPv4 address written in its IPv6-mapped form is looked up in the IPv4 reverse zone,
        // using just its last four bytes.
        if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(bytes)))
            return dns_reverse_name(address.last(IPV4_BYTES));
        return dns_reverse_name(address);
    }
    if (inet_pton(AF_INET, text, bytes) == 1)
        return dns_reverse_name(std::span<const std::uint8_t>(bytes, IPV4_BYTES));
    return std::nullopt;
}

void add_query(std::vector<dns_query>& queries, const std::string& name, std::uint16_t type,
               std::uint16_t& next_id) {
    dns_query query;
    query.name = name;
    // The counter is shared by reference across calls, so ids run on from the random start and
    // wrap from 65535 to 0. They stay distinct for up to 65536 queries.
    query.id = next_id++;
    auto message = build_dns_query(query.id, name, type);
    if (!message)
        fatal_error("invalid name '%s'", name.c_str());
    query.message = std::move(*message);
    queries.push_back(std::move(query));
}

// One query for each type asked for, or the queries the name calls for; a
// name without a dot is asked under each domain of the search list.
std::vector<dns_query> make_queries(const lookup_settings& settings, const char* name) {
    std::vector<std::uint16_t> types;
    for (std::size_t i = 0; i < QUERY_TYPE_COUNT; ++i) {
        if (settings.types_given[i])
            types.push_back(QUERY_TYPES[i].type);
    }
    std::string asked = name;
    // A type given by the user switches off this choice, so an address is then asked as typed and
    // not turned into its reverse name. Otherwise an address asks for PTR, and anything else for
    // both A and AAAA.
    if (types.empty()) {
        if (auto reverse = reverse_name_of(name)) {
            asked = *reverse;
            types.push_back(DNS_TYPE_PTR);
        } else {
            types = {DNS_TYPE_A, DNS_TYPE_AAAA};
        }
    }
    std::vector<dns_query> queries;
    std::uint16_t next_id = random_dns_query_id();
    // Looks at the name as typed, not at the reverse name. The text of an IPv6 address may hold no
    // dot, which is why PTR queries are exempted from the search list below.
    const bool under_search = !std::strchr(name, '.') && !settings.search.empty();
    for (const std::uint16_t type : types) {
        if (type == DNS_TYPE_PTR || !under_search) {
            add_query(queries, asked, type, next_id);
            continue;
        }
        std::string_view domains = settings.search;
        // Makes a query for each domain instead of stopping at the first that answers. With the
        // list "lan example.org", "pc" is asked as pc.lan and pc.example.org for one type, then
        // both again for the next; plain "pc" is not asked.
        while (!domains.empty()) {
            const std::size_t end = std::min(domains.size(), domains.find_first_of(" \t"));
            // Two separators in a row give an empty domain, which is passed over. The clamp on the
            // removal below keeps the last domain, which has no separator after it, from running
            // past the end.
            if (end > 0)
                add_query(queries, asked + "." + std::string(domains.substr(0, end)), type,
                          next_id);
            domains.remove_prefix(std::min(domains.size(), end + 1));
        }
    }
    return queries;
}

// Sends every pending query; false after reporting a failed send.
bool send_pending(int fd, const name_server& server, const std::vector<dns_query>& queries) {
    for (const dns_query& query : queries) {
        if (query.pending && send(fd, query.message.data(), query.message.size(), 0) < 0) {
            report_errno("write to '%s'", server.name.c_str());
            return false;
        }
    }
    return true;
}

// Takes one reply: completes the query it answers, or sends a query again
// that failed at the server, while resends remain.
void take_reply(int fd, std::span<const std::uint8_t> reply, name_server& server,
                std::vector<dns_query>& queries, std::uint64_t started, unsigned& resends_left) {
    // A datagram too short for a header, or one that is itself a query, is dropped without a
    // message. Since nothing gets past this check without a header, print_answer can read the
    // header of a stored reply without testing it.
    const auto header = byte_reader(reply).record<dns_header>();
    if (!header || !(header->flags & DNS_FLAG_RESPONSE))
        return;
    for (dns_query& query : queries) {
        // Resends can bring the same answer twice. The second copy finds its query no longer
        // pending and is ignored, so the first reply is kept and replies is not counted twice.
        if (!query.pending || query.id != header->id)
            continue;
        // The query stays pending after a resend, so a later good reply can still complete it.
        // Once the allowance is used up, the failure itself is stored as the reply and printed as
        // SERVFAIL.
        if ((header->flags & DNS_RCODE_MASK) == DNS_RCODE_SERVER_FAILURE && resends_left > 0) {
            --resends_left;
            send(fd, query.message.data(), query.message.size(), 0);
            return;
        }
        query.pending = false;
        query.reply.assign(reply.begin(), reply.end());
        // Counted from the start of ask_server and not from the latest send, so an answer to a
        // resend includes the earlier wait.
        query.milliseconds = static_cast<unsigned>(monotonic_milliseconds() - started);
        ++server.replies;
        return;
    }
}

bool any_pending(const std::vector<dns_query>& queries) {
    for (const dns_query& query : queries) {
        if (query.pending)
            return true;
    }
    return false;
}

// Asks one server, resending the pending queries at the start of each of the
// retry intervals, until every query is answered or the time is up.
void ask_server(const lookup_settings& settings, name_server& server,
                std::vector<dns_query>& queries) {
    const unique_fd fd(
        socket(server.address->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Connecting a UDP socket fixes its peer: send needs no address, and the kernel delivers
    // datagrams from that peer alone. A failure leaves replies at zero, so the caller goes on to
    // the next server.
    if (!fd || connect(fd.get(), server.address->get(), server.address->length) < 0) {
        report_errno("connect to '%s'", server.name.c_str());
        return;
    }
    const std::uint64_t started = monotonic_milliseconds();
    const std::uint64_t total = std::uint64_t{settings.timeout_seconds} * 1000;
    // With the defaults, 5000 ms over 2 tries gives rounds of 2500 ms, so queries go out at 0 and
    // 2500 and waiting ends at 5000. The minimum of 1 keeps more tries than milliseconds from
    // giving rounds of no length.
    const std::uint64_t interval = std::max<std::uint64_t>(total / settings.retries, 1);
    // A single allowance for the whole server, not one per query: two queries share four resends.
    // It bounds the traffic with a server that keeps answering with failures at once.
    unsigned resends_left = static_cast<unsigned>(queries.size() * 2);
    for (unsigned round = 0; round < settings.retries && any_pending(queries); ++round) {
        if (!send_pending(fd.get(), server, queries))
            return;
        // Computed from the common start, so time lost in one round does not shift the later ones.
        const std::uint64_t round_end = started + interval * (round + 1);
        while (any_pending(queries)) {
            const std::uint64_t now = monotonic_milliseconds();
            if (now >= round_end)
                break;
            pollfd waiting{fd.get(), POLLIN, 0};
            // The wait is at most one interval, as a round starts no earlier than the end of the
            // one before, so it fits poll's int. A time-out or an interrupting signal returns to
            // the clock test above.
            if (poll(&waiting, 1, static_cast<int>(round_end - now)) <= 0)
                continue;
            std::uint8_t reply[DNS_MESSAGE_SIZE];
            const ssize_t length = recv(fd.get(), reply, sizeof reply, 0);
            if (length < 0) {
                // The socket does not block, so a wake-up without a datagram gives EAGAIN and is
                // passed over. Other errors are reported, but waiting goes on until the round
                // ends.
                if (errno != EAGAIN && errno != EINTR)
                    report_errno_text("read");
                continue;
            }
            take_reply(fd.get(), std::span(reply, static_cast<std::size_t>(length)), server,
                       queries, started, resends_left);
        }
    }
}

// The text of a name in a record's data, or none.
std::optional<std::string> data_name(byte_reader& data) {
    auto name = read_dns_name(data, dns_name_form::PRESENTATION);
    // The root name reads as empty text, so it is shown as a dot. An unreadable name stays without
    // a value, which the printers pass on as a parse failure.
    if (name && name->empty())
        *name = ".";
    return name;
}

bool print_address(byte_reader& data, const dns_record& record, const char* owner) {
    const bool four = record.type == DNS_TYPE_A;
    // inet_ntop reads a full 4 or 16 bytes whatever the record holds, so the length must match
    // exactly before it is called.
    if (record.data_length != (four ? IPV4_BYTES : IPV6_BYTES))
        return false;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(four ? AF_INET : AF_INET6, data.bytes(record.data_length).data(), text, sizeof text);
    std::printf("Name:\t%s\nAddress: %s\n", owner, text);
    return true;
}

bool print_name(byte_reader& data, const dns_record& record, const char* owner) {
    const auto target = data_name(data);
    if (!target)
        return false;
    const char* label = record.type == DNS_TYPE_NS      ? "nameserver"
                        : record.type == DNS_TYPE_CNAME ? "canonical name"
                                                        : "name";
    std::printf("%s\t%s = %s\n", owner, label, target->c_str());
    return true;
}

bool print_mail_exchanger(byte_reader& data, const dns_record& record, const char* owner) {
    if (record.data_length < MX_PREFERENCE_SIZE) {
        // Returning true lets the remaining records print, whereas an unreadable exchange name
        // below returns false and ends the answer.
        std::printf("MX record too short\n");
        return true;
    }
    const unsigned preference = data.be16();
    const auto exchange = data_name(data);
    if (!exchange)
        return false;
    std::printf("%s\tmail exchanger = %u %s\n", owner, preference, exchange->c_str());
    return true;
}

// The first character string only; its length byte may claim more than the
// record holds, which makes the record unreadable.
bool print_text(byte_reader& data, const dns_record& record, const char* owner) {
    if (record.data_length == 0)
        return true;
    const std::uint8_t length = data.u8();
    const auto text = data.bytes(length);
    if (!data.ok())
        return false;
    std::printf("%s\ttext = \"", owner);
    // The text is a counted run of bytes without a terminator, so it is written by length and not
    // with %s.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf("\"\n");
    return true;
}

bool print_service(byte_reader& data, const dns_record& record, const char* owner) {
    // The size covers priority, weight and port, two bytes each; the target name follows them.
    if (record.data_length < SRV_NUMBERS_SIZE)
        return false;
    const unsigned priority = data.be16();
    const unsigned weight = data.be16();
    const unsigned port = data.be16();
    const auto target = data_name(data);
    if (!target)
        return false;
    std::printf("%s\tservice = %u %u %u %s\n", owner, priority, weight, port, target->c_str());
    return true;
}

bool print_start_of_authority(byte_reader& data, const dns_record& record, const char* owner) {
    // Just a lower bound, as the two names come first and have no fixed length. The ok() test
    // after the numbers catches a record that ends within them.
    if (record.data_length < SOA_NUMBERS_SIZE)
        return false;
    const auto origin = data_name(data);
    const auto mail = data_name(data);
    if (!origin || !mail)
        return false;
    unsigned long numbers[SOA_NUMBERS_SIZE / 4];
    for (unsigned long& number : numbers)
        number = data.be32();
    if (!data.ok())
        return false;
    std::printf("%s\n\torigin = %s\n\tmail addr = %s\n\tserial = %lu\n\trefresh = %lu\n"
                "\tretry = %lu\n\texpire = %lu\n\tminimum = %lu\n",
                owner, origin->c_str(), mail->c_str(), numbers[0], numbers[1], numbers[2],
                numbers[3], numbers[4]);
    return true;
}

using record_printer = bool (*)(byte_reader&, const dns_record&, const char*);
struct record_layout {
    std::uint16_t type;
    record_printer print;
};
// print_record uses the entry whose type matches. A printer shared by several types looks at
// record.type again to choose its size or label, so a type added to such a printer needs a look at
// that choice too.
constexpr record_layout RECORD_LAYOUTS[] = {
    {DNS_TYPE_A, print_address},
    {DNS_TYPE_AAAA, print_address},
    {DNS_TYPE_NS, print_name},
    {DNS_TYPE_CNAME, print_name},
    {DNS_TYPE_PTR, print_name},
    {DNS_TYPE_MX, print_mail_exchanger},
    {DNS_TYPE_TXT, print_text},
    {DNS_TYPE_SRV, print_service},
    {DNS_TYPE_SOA, print_start_of_authority},
};

// Prints one record in its layout (other types are skipped); false when it
// cannot be parsed.
bool print_record(std::span<const std::uint8_t> message, const dns_record& record) {
    for (const record_layout& layout : RECORD_LAYOUTS) {
        if (layout.type != record.type)
            continue;
        byte_reader data = dns_record_data(message, record);
        return layout.print(data, record, record.owner.empty() ? "." : record.owner.c_str());
    }
    return true;
}

// Prints the answer of one query; false when it reports a failure.
bool print_answer(const lookup_settings& settings, const dns_query& query, std::size_t number) {
    if (settings.debug)
        std::printf("Query #%zu completed in %ums:\n", number, query.milliseconds);
    const dns_header header = *byte_reader(query.reply).record<dns_header>();
    const unsigned code = header.flags & DNS_RCODE_MASK;
    if (code != 0) {
        std::printf("** server can't find %s: %s\n", query.name.c_str(), RESPONSE_CODES[code]);
        return false;
    }
    if (!(header.flags & DNS_FLAG_AUTHORITATIVE))
        std::printf("Non-authoritative answer:\n");
    std::vector<dns_record> records;
    const bool whole = dns_answer_records(query.reply, records, dns_name_form::PRESENTATION);
    for (const dns_record& record : records) {
        // Stops at the first record that cannot be parsed; those printed before it stay on the
        // output.
        if (!print_record(query.reply, record)) {
            std::printf("*** Can't find %s: Parse error\n", query.name.c_str());
            return false;
        }
    }
    // Tested after the loop so that the records read before the damage are still shown.
    if (!whole) {
        std::printf("*** Can't find %s: Parse error\n", query.name.c_str());
        return false;
    }
    // The server reported no error but sent no records, as when a name exists without a record of
    // the asked type.
    if (header.answers == 0) {
        std::printf("*** Can't find %s: No answer\n", query.name.c_str());
        return false;
    }
    return true;
}

// Prints what the server answered, in the order of the queries; false when
// anything failed.
bool print_answers(const lookup_settings& settings, const name_server& server,
                   const std::vector<dns_query>& queries) {
    const auto address = format_socket_address(server.address->get(), ADDRESS_NUMERIC_HOST);
    std::printf("Server:\t\t%s\nAddress:\t%s\n\n", server.name.c_str(),
                address ? address->c_str() : "");
    bool succeeded = true;
    bool unanswered = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (queries[i].pending) {
            unanswered = true;
            continue;
        }
        // The number is the position among all queries, so it can skip values when some are
        // unanswered.
        succeeded &= print_answer(settings, queries[i], i + 1);
        std::printf("\n");
    }
    // Queries without an answer are gathered after all the answered ones, with a single blank line
    // after the group.
    if (unanswered) {
        for (const dns_query& query : queries) {
            if (query.pending)
                std::printf("*** Can't find %s: No answer\n", query.name.c_str());
        }
        std::printf("\n");
    }
    return succeeded;
}

} // namespace

int nslookup_entry(int, char** argv) {
    lookup_settings settings;
    ++argv;
    for (; *argv && (*argv)[0] == '-'; ++argv)
        apply_setting(settings, *argv + 1);
    // The null test on argv[0] comes first, since argv[1] may be read only when a name is present.
    // Options must stand before HOST; a third operand shows the usage.
    if (!argv[0] || (argv[1] && argv[2]))
        show_usage_and_exit();
    std::vector<std::string> server_names;
    if (argv[1])
        server_names.emplace_back(argv[1]);
    read_resolver_configuration(settings, server_names);
    std::vector<name_server> servers;
    for (std::string& name : server_names) {
        name_server server;
        // The servers are all resolved before anything is sent. ask_server and print_answers use
        // address without a test and rely on RESOLVE_DIE_ON_ERROR for it. The name is moved away
        // only after this call has read it.
        server.address = resolve_address(name.c_str(), settings.port, RESOLVE_DIE_ON_ERROR);
        server.name = std::move(name);
        servers.push_back(std::move(server));
    }
    std::vector<dns_query> queries = make_queries(settings, argv[0]);
    for (name_server& server : servers) {
        ask_server(settings, server, queries);
        // A server with no replies has completed nothing, so the next one starts with the full set
        // of queries still pending.
        if (server.replies > 0)
            return print_answers(settings, server, queries) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    std::printf(";; connection timed out; no servers could be reached\n\n");
    return EXIT_FAILURE;
}
