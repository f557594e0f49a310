// vareld: a DHCP server for one range of addresses on one interface, with a
// lease file that survives restarts.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/ether.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"
#include "net/dhcp/lease_file.h"

KORVANE_COMMAND("vareld", vareld_entry, usr_sbin, drop,
                "[-fS] [-I ADDR] [-a MSEC] [CONFFILE]\n"
                "\n"
                "DHCP server for one range of addresses on one interface\n"
                "(CONFFILE defaults to /etc/vareld.conf)\n"
                "\n"
                "\t-f\tStay in the foreground\n"
                "\t-S\tLog to syslog too\n"
                "\t-I ADDR\tUse ADDR as the server's own address, not the interface's\n"
                "\t-a MSEC\tTime-out of the ARP probe of an address to offer (default 2000)\n"
                "\t-v\tVerbose (may be repeated)");

namespace {

constexpr const char* OPTIONS = "^fSI:va:\0vv";
enum : std::uint32_t {
    OPT_FOREGROUND = option_bit(OPTIONS, 'f'),
    OPT_SYSLOG = option_bit(OPTIONS, 'S'),
    OPT_OWN_ADDRESS = option_bit(OPTIONS, 'I'),
};

constexpr const char* DEFAULT_CONFIG = "/etc/vareld.conf";
constexpr const char* DEFAULT_ARP_TIMEOUT = "2000";
constexpr std::uint32_t DEFAULT_MAX_LEASE_SECONDS = 864000;
// The save period is waited for in milliseconds of a signed 32-bit time-out.
constexpr std::uint32_t LONGEST_AUTO_TIME = 2147483;
constexpr std::uint64_t OLDEST_LEASE_FILE = 12 * 60 * 60;
constexpr std::size_t STATIC_HOST_NAME_MAX = 120;
constexpr std::size_t SNAME_MAX = DHCP_SNAME_SIZE - 1;
constexpr std::size_t BOOT_FILE_MAX = DHCP_FILE_SIZE - 1;
constexpr std::uint32_t BROADCAST_ADDRESS = 0xffffffff;
constexpr std::uint8_t BROADCAST_HARDWARE[HARDWARE_ADDRESS_SIZE] = {0xff, 0xff, 0xff,
                                                                    0xff, 0xff, 0xff};
constexpr const char* IGNORING_PACKET = ", ignoring packet";
constexpr const char* IGNORING = ", ignoring";

struct static_lease {
    std::uint32_t address = 0;
    std::uint8_t mac[HARDWARE_ADDRESS_SIZE] = {};
    // {12, length, name}, or empty when the line named no host.
    std::vector<std::uint8_t> host_name_option;
};

struct dynamic_lease {
    // Wall-clock seconds; 0 marks an empty entry.
    std::uint32_t expires = 0;
    std::uint32_t address = 0;
    // All zero for an address held back from every client.
    std::uint8_t mac[HARDWARE_ADDRESS_SIZE] = {};
    char host_name[LEASE_HOST_NAME_SIZE] = {};
};

// Addresses are kept in host order; they go out in network order.
struct server_settings {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string interface;
    std::uint32_t max_leases = 0;
    std::uint32_t auto_time = 0;
    std::uint32_t decline_time = 0;
    std::uint32_t conflict_time = 0;
    std::uint32_t offer_time = 0;
    std::uint32_t min_lease = 0;
    std::string lease_file;
    std::string pidfile;
    std::uint32_t siaddr = 0;
    dhcp_option_list options;
    std::string notify_file;
    std::string sname;
    std::string boot_file;
    std::vector<static_lease> static_leases;
};

struct vareld_state {
    server_settings settings;
    std::uint32_t server_address = 0;
    int server_ifindex = 0;
    std::uint8_t server_mac[HARDWARE_ADDRESS_SIZE] = {};
    std::uint32_t max_lease_seconds = DEFAULT_MAX_LEASE_SECONDS;
    std::uint32_t arp_timeout_ms = 0;
    std::vector<dynamic_lease> leases;
    unique_fd listen;
    unique_fd raw_sender;
    bool pidfile_written = false;
};

std::string dotted(std::uint32_t address) {
    in_addr in{htonl(address)};
    return inet_ntoa(in);
}

std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

// ---- The configuration file. --------------------------------------------

bool read_address(const char* text, std::uint32_t& out) {
    const auto address = parse_ipv4_text(text);
    if (address)
        out = *address;
    return address.has_value();
}

bool read_number(const char* text, std::uint32_t& out) {
    errno = 0;
    const std::uint32_t value = text_to_u32_checked(text, nullptr, 10);
    if (errno)
        return false;
    out = value;
    return true;
}

bool read_text(const char* text, std::string& out) {
    out = text;
    return true;
}

bool read_static_lease(server_settings& settings, const char* text) {
    char words[3][256] = {};
    const int count = std::sscanf(text, "%255s %255s %255s", words[0], words[1], words[2]);
    ether_addr mac{};
    static_lease lease;
    if (count < 2 || !ether_aton_r(words[0], &mac) || !read_address(words[1], lease.address))
        return false;
    std::memcpy(lease.mac, mac.ether_addr_octet, sizeof lease.mac);
    if (count == 3) {
        const std::size_t length = std::min(std::strlen(words[2]), STATIC_HOST_NAME_MAX);
        lease.host_name_option = {DHCP_HOST_NAME, std::uint8_t(length)};
        lease.host_name_option.insert(lease.host_name_option.end(), words[2], words[2] + length);
    }
    if (dhcp_verbosity >= 2)
        report_info("static lease: mac:%02x:%02x:%02x:%02x:%02x:%02x nip:%x", lease.mac[0],
                    lease.mac[1], lease.mac[2], lease.mac[3], lease.mac[4], lease.mac[5],
                    htonl(lease.address));
    settings.static_leases.push_back(std::move(lease));
    return true;
}

using keyword_handler = bool (*)(server_settings&, const char*);

struct keyword_row {
    const char* name;
    keyword_handler apply;
    // Applied before the file is read and again when a value is refused.
    const char* default_value;
};

constexpr keyword_row KEYWORDS[] = {
    {"start", [](server_settings& s, const char* v) { return read_address(v, s.start); },
     "192.168.0.20"},
    {"end", [](server_settings& s, const char* v) { return read_address(v, s.end); },
     "192.168.0.254"},
    {"interface", [](server_settings& s, const char* v) { return read_text(v, s.interface); },
     "eth0"},
    {"max_leases", [](server_settings& s, const char* v) { return read_number(v, s.max_leases); },
     "235"},
    {"auto_time", [](server_settings& s, const char* v) { return read_number(v, s.auto_time); },
     "7200"},
    {"decline_time",
     [](server_settings& s, const char* v) { return read_number(v, s.decline_time); }, "3600"},
    {"conflict_time",
     [](server_settings& s, const char* v) { return read_number(v, s.conflict_time); }, "3600"},
    {"offer_time", [](server_settings& s, const char* v) { return read_number(v, s.offer_time); },
     "60"},
    {"min_lease", [](server_settings& s, const char* v) { return read_number(v, s.min_lease); },
     "60"},
    {"lease_file", [](server_settings& s, const char* v) { return read_text(v, s.lease_file); },
     DEFAULT_LEASE_FILE},
    {"pidfile", [](server_settings& s, const char* v) { return read_text(v, s.pidfile); },
     "/var/run/vareld.pid"},
    {"siaddr", [](server_settings& s, const char* v) { return read_address(v, s.siaddr); },
     "0.0.0.0"},
    {"option",
     [](server_settings& s, const char* v) {
         return parse_option_setting(v, s.options, DHCP_OPTION_TABLE, dhcp_option_names, false);
     },
     nullptr},
    {"opt",
     [](server_settings& s, const char* v) {
         return parse_option_setting(v, s.options, DHCP_OPTION_TABLE, dhcp_option_names, false);
     },
     nullptr},
    {"notify_file", [](server_settings& s, const char* v) { return read_text(v, s.notify_file); },
     nullptr},
    {"sname",
     [](server_settings& s, const char* v) {
         return std::strlen(v) <= SNAME_MAX && read_text(v, s.sname);
     },
     nullptr},
    {"boot_file",
     [](server_settings& s, const char* v) {
         return std::strlen(v) <= BOOT_FILE_MAX && read_text(v, s.boot_file);
     },
     nullptr},
    {"static_lease", read_static_lease, nullptr},
};

void read_config(server_settings& settings, const char* path) {
    for (const keyword_row& row : KEYWORDS) {
        if (row.default_value)
            row.apply(settings, row.default_value);
    }
    auto tokenizer = config_tokenizer_open(path);
    char* tokens[2];
    while (config_tokenizer_read(tokenizer.get(), tokens, CONFIG_NORMAL | config_token_counts(2, 2),
                                 "# \t") > 0) {
        for (const keyword_row& row : KEYWORDS) {
            if (strcasecmp(tokens[0], row.name) != 0)
                continue;
            if (!row.apply(settings, tokens[1])) {
                report_error("can't parse line %u in %s", unsigned(tokenizer->line_number), path);
                if (row.default_value)
                    row.apply(settings, row.default_value);
            }
            break;
        }
    }
}

// ---- The lease table. ---------------------------------------------------

bool same_mac(const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, HARDWARE_ADDRESS_SIZE) == 0;
}

bool is_expired(const dynamic_lease& lease) {
    return lease.expires < now_seconds();
}

const static_lease* static_lease_of_mac(const server_settings& settings, const std::uint8_t* mac) {
    for (const static_lease& lease : settings.static_leases) {
        if (same_mac(lease.mac, mac))
            return &lease;
    }
    return nullptr;
}

const static_lease* static_lease_of_address(const server_settings& settings,
                                            std::uint32_t address) {
    for (const static_lease& lease : settings.static_leases) {
        if (lease.address == address)
            return &lease;
    }
    return nullptr;
}

dynamic_lease* lease_of_mac(vareld_state& state, const std::uint8_t* mac) {
    for (dynamic_lease& lease : state.leases) {
        if (same_mac(lease.mac, mac))
            return &lease;
    }
    return nullptr;
}

// A host name as the table keeps it: at most 19 characters, of letters,
// digits, "-" and "_", anything else and a leading "-" made a ".".
void store_host_name(dynamic_lease& lease, std::span<const std::uint8_t> name) {
    const std::size_t length = std::min(name.size(), LEASE_HOST_NAME_SIZE - 1);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(name[i]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || (c == '-' && i > 0);
        lease.host_name[i] = kept ? c : '.';
    }
}

// Records a lease in the entry that is empty or expired longest ago, after
// clearing every entry of the client or the address; null when none is.
dynamic_lease* add_lease(vareld_state& state, const std::uint8_t* mac, std::uint32_t address,
                         std::uint32_t seconds, std::span<const std::uint8_t> host_name) {
    for (dynamic_lease& lease : state.leases) {
        if ((mac && same_mac(lease.mac, mac)) || (address && lease.address == address))
            lease = dynamic_lease{};
    }
    const std::uint32_t now = now_seconds();
    dynamic_lease* chosen = nullptr;
    std::uint32_t bound = now;
    for (dynamic_lease& lease : state.leases) {
        if (lease.expires == 0 || lease.expires < bound) {
            chosen = &lease;
            bound = lease.expires;
        }
    }
    if (!chosen)
        return nullptr;
    *chosen = dynamic_lease{};
    store_host_name(*chosen, host_name);
    if (mac)
        std::memcpy(chosen->mac, mac, HARDWARE_ADDRESS_SIZE);
    chosen->address = address;
    chosen->expires = now + seconds;
    return chosen;
}

// ---- The lease file. ----------------------------------------------------

void run_notify_program(const vareld_state& state) {
    if (state.settings.notify_file.empty())
        return;
    char* argv[] = {const_cast<char*>(state.settings.notify_file.c_str()),
                    const_cast<char*>(state.settings.lease_file.c_str()), nullptr};
    if (launch_program_and_wait(argv) < 0)
        report_errno("can't execute '%s'", argv[0]);
}

// Writes the file whole beside the old one and renames it over it, so that a
// reader or a killed server never meets half a table. It is not synced:
// it is rewritten at every ACK, as often as the peers' own lease files.
bool replace_lease_file(const std::string& path, std::span<const std::uint8_t> data) {
    const std::string temporary = path + ".new";
    unique_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    const bool whole = write_all(fd.get(), data.data(), data.size()) == ssize_t(data.size());
    if (close(fd.release()) != 0 || !whole || rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

void save_leases(const vareld_state& state) {
    const std::uint32_t now = now_seconds();
    byte_writer out(sizeof(lease_file_header) + state.leases.size() * sizeof(lease_file_record));
    out.be64(static_cast<std::uint64_t>(std::time(nullptr)));
    for (const dynamic_lease& lease : state.leases) {
        if (lease.address == 0)
            continue;
        lease_file_record record{};
        record.remaining = lease.expires > now ? lease.expires - now : 0;
        record.address = lease.address;
        std::memcpy(record.mac, lease.mac, sizeof record.mac);
        std::memcpy(record.host_name, lease.host_name, sizeof record.host_name);
        out.record(record);
    }
    if (!replace_lease_file(state.settings.lease_file, out.data())) {
        report_errno("can't write %s", state.settings.lease_file.c_str());
        return;
    }
    run_notify_program(state);
}

bool has_hardware_address(const std::uint8_t* mac) {
    return std::any_of(mac, mac + HARDWARE_ADDRESS_SIZE, [](std::uint8_t byte) { return byte; });
}

bool lease_record_is_usable(const server_settings& settings, const lease_file_record& record) {
    const std::uint32_t address = record.address;
    return address >= settings.start && address <= settings.end &&
           !static_lease_of_mac(settings, record.mac) &&
           !static_lease_of_address(settings, address);
}

void load_leases(vareld_state& state) {
    const char* path = state.settings.lease_file.c_str();
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    lease_file_header header;
    if (read_all(fd.get(), &header, sizeof header) != ssize_t(sizeof header))
        return;
    const std::uint64_t age = std::uint64_t(std::time(nullptr)) - std::uint64_t(header.written);
    if (age > OLDEST_LEASE_FILE)
        return;
    int loaded = 0;
    lease_file_record stored;
    while (read_all(fd.get(), &stored, sizeof stored) == ssize_t(sizeof stored)) {
        const lease_file_record* record = &stored;
        if (!lease_record_is_usable(state.settings, *record))
            continue;
        const std::uint32_t remaining = record->remaining;
        const std::uint32_t left = remaining > age ? std::uint32_t(remaining - age) : 0;
        const std::size_t name_length = strnlen(record->host_name, LEASE_HOST_NAME_SIZE);
        const auto name =
            std::span(reinterpret_cast<const std::uint8_t*>(record->host_name), name_length);
        // A record without a hardware address is a reservation of a declined
        // or claimed address: it belongs to no client, so it must not clear
        // the reservations loaded before it.
        const std::uint8_t* mac = has_hardware_address(record->mac) ? record->mac : nullptr;
        if (!add_lease(state, mac, record->address, left, name)) {
            report_error("too many leases while loading %s", path);
            break;
        }
        ++loaded;
    }
    if (dhcp_verbosity >= 1)
        report_info("read %d leases", loaded);
}

// ---- Replies. -----------------------------------------------------------

// What handling one request needs to know of it.
struct request_view {
    const dhcp_message& message;
    dhcp_option_values options;
    const std::uint8_t* mac;
};

std::optional<std::uint32_t> option32(const request_view& request, std::uint8_t code) {
    const auto value = request.options[code];
    if (value.size() != 4)
        return std::nullopt;
    return load_be32(value.data());
}

std::uint32_t lease_time_for(const vareld_state& state, const request_view& request) {
    const auto asked = option32(request, DHCP_LEASE_TIME);
    if (!asked)
        return state.max_lease_seconds;
    return std::max(std::min(*asked, state.max_lease_seconds), state.settings.min_lease);
}

dhcp_message start_reply(const vareld_state& state, const dhcp_message& request,
                         std::uint8_t type) {
    dhcp_message reply;
    init_dhcp_header(reply, type);
    reply.xid = request.xid;
    std::memcpy(reply.chaddr, request.chaddr, sizeof reply.chaddr);
    reply.flags = request.flags;
    reply.giaddr = request.giaddr;
    reply.ciaddr = request.ciaddr;
    add_simple_dhcp_option(reply, DHCP_SERVER_ID, state.server_address);
    return reply;
}

void add_server_options(const vareld_state& state, dhcp_message& reply) {
    const static_lease* fixed = static_lease_of_address(state.settings, reply.yiaddr);
    const bool fixed_name = fixed && !fixed->host_name_option.empty();
    for (const dhcp_option_item& item : state.settings.options) {
        const std::uint8_t code = item.code(false);
        if (code == DHCP_LEASE_TIME || (code == DHCP_HOST_NAME && fixed_name))
            continue;
        add_dhcp_option(reply, item.data);
    }
    if (fixed_name)
        add_dhcp_option(reply, fixed->host_name_option);
    reply.siaddr = state.settings.siaddr;
    std::memcpy(reply.sname, state.settings.sname.data(), state.settings.sname.size());
    std::memcpy(reply.file, state.settings.boot_file.data(), state.settings.boot_file.size());
}

void send_reply(const vareld_state& state, const dhcp_message& reply, bool force_broadcast) {
    if (reply.giaddr != 0) {
        if (dhcp_verbosity >= 1)
            report_info("forwarding packet to relay");
        send_dhcp_udp(reply, state.server_address, DHCP_SERVER_PORT, reply.giaddr,
                      DHCP_SERVER_PORT);
        return;
    }
    std::uint32_t destination = reply.ciaddr;
    const std::uint8_t* hardware = reply.chaddr;
    if (force_broadcast || (reply.flags & DHCP_FLAG_BROADCAST) || reply.ciaddr == 0) {
        if (dhcp_verbosity >= 1)
            report_info("broadcasting packet to client");
        destination = BROADCAST_ADDRESS;
        hardware = BROADCAST_HARDWARE;
    } else if (dhcp_verbosity >= 1) {
        report_info("unicasting packet to client ciaddr");
    }
    send_dhcp_raw(state.raw_sender.get(), reply, state.server_address, DHCP_SERVER_PORT,
                  destination, DHCP_CLIENT_PORT, hardware, state.server_ifindex);
}

// ---- Choosing an address to offer. --------------------------------------

// False, reserving the address for a while, when another host answers for
// it.
bool address_is_unclaimed(vareld_state& state, std::uint32_t address, const std::uint8_t* mac) {
    if (arp_probe(address, mac, state.server_address, state.server_mac,
                  state.settings.interface.c_str(), state.arp_timeout_ms) != 0)
        return true;
    report_info("%s belongs to someone, reserving it for %u seconds", dotted(address).c_str(),
                state.settings.conflict_time);
    add_lease(state, nullptr, address, state.settings.conflict_time, {});
    return false;
}

// Addresses never given out: a network's or broadcast's of a /24, the
// server's own and every fixed one.
bool is_excluded(const vareld_state& state,
                 const std::unordered_set<std::uint32_t>& static_addresses, std::uint32_t address) {
    const std::uint8_t last = address & 0xff;
    return last == 0 || last == 0xff || address == state.server_address ||
           static_addresses.contains(address);
}

std::unordered_set<std::uint32_t> static_address_set(const server_settings& settings) {
    std::unordered_set<std::uint32_t> set;
    for (const static_lease& lease : settings.static_leases)
        set.insert(lease.address);
    return set;
}

// The table's lease of each address, found once for a whole search.
class lease_index {
  public:
    explicit lease_index(vareld_state& state) {
        map_.reserve(state.leases.size());
        for (dynamic_lease& lease : state.leases) {
            if (lease.address)
                map_.emplace(lease.address, &lease);
        }
    }
    // Entries may be reused while the search reserves addresses, so a
    // found entry must still hold the address.
    dynamic_lease* find(std::uint32_t address) const {
        const auto found = map_.find(address);
        if (found == map_.end() || found->second->address != address)
            return nullptr;
        return found->second;
    }

  private:
    std::unordered_map<std::uint32_t, dynamic_lease*> map_;
};

// The requested address, when it passes every test of the search.
bool requested_address_is_free(vareld_state& state, const lease_index& index,
                               const std::unordered_set<std::uint32_t>& static_addresses,
                               std::uint32_t address, const std::uint8_t* mac) {
    if (address < state.settings.start || address > state.settings.end ||
        is_excluded(state, static_addresses, address))
        return false;
    const dynamic_lease* holder = index.find(address);
    if (holder && !is_expired(*holder))
        return false;
    return address_is_unclaimed(state, address, mac);
}

std::uint32_t search_free_address(vareld_state& state, const lease_index& index,
                                  const std::unordered_set<std::uint32_t>& static_addresses,
                                  const std::uint8_t* mac) {
    std::uint32_t candidate = 0;
    std::uint32_t candidate_expires = 0;
    for (std::uint64_t address = state.settings.start; address <= state.settings.end; ++address) {
        const auto here = static_cast<std::uint32_t>(address);
        if (is_excluded(state, static_addresses, here))
            continue;
        if (const dynamic_lease* holder = index.find(here)) {
            if (!candidate || holder->expires < candidate_expires) {
                candidate = here;
                candidate_expires = holder->expires;
            }
            continue;
        }
        if (address_is_unclaimed(state, here, mac))
            return here;
    }
    if (candidate && candidate_expires < now_seconds() &&
        address_is_unclaimed(state, candidate, mac))
        return candidate;
    return 0;
}

// ---- Requests. ----------------------------------------------------------

// The client's lease: its fixed one as a temporary entry, else the table's.
struct client_lease {
    dynamic_lease fixed;
    dynamic_lease* entry = nullptr;
    bool is_fixed = false;

    const dynamic_lease* get() const { return is_fixed ? &fixed : entry; }
};

client_lease find_client_lease(vareld_state& state, const std::uint8_t* mac) {
    client_lease found;
    if (const static_lease* fixed = static_lease_of_mac(state.settings, mac)) {
        report_info("found static lease: %x", htonl(fixed->address));
        found.is_fixed = true;
        found.fixed.address = fixed->address;
        std::memcpy(found.fixed.mac, mac, HARDWARE_ADDRESS_SIZE);
    } else {
        found.entry = lease_of_mac(state, mac);
    }
    return found;
}

void make_offer(vareld_state& state, const request_view& request, const client_lease& lease,
                std::uint32_t requested) {
    dhcp_message reply = start_reply(state, request.message, DHCPOFFER);
    std::uint32_t address = 0;
    if (lease.get()) {
        address = lease.get()->address;
    } else {
        const lease_index index(state);
        const auto static_addresses = static_address_set(state.settings);
        if (requested &&
            requested_address_is_free(state, index, static_addresses, requested, request.mac))
            address = requested;
        else
            address = search_free_address(state, index, static_addresses, request.mac);
    }
    if (!address ||
        (!lease.is_fixed && !add_lease(state, request.mac, address, state.settings.offer_time,
                                       request.options[DHCP_HOST_NAME]))) {
        report_error("no free IP addresses. OFFER abandoned");
        return;
    }
    reply.yiaddr = address;
    add_simple_dhcp_option(reply, DHCP_LEASE_TIME, lease_time_for(state, request));
    add_server_options(state, reply);
    report_info("sending OFFER to %s", dotted(address).c_str());
    send_reply(state, reply, false);
}

void send_ack(vareld_state& state, const request_view& request, std::uint32_t address) {
    dhcp_message reply = start_reply(state, request.message, DHCPACK);
    reply.yiaddr = address;
    const std::uint32_t seconds = lease_time_for(state, request);
    add_simple_dhcp_option(reply, DHCP_LEASE_TIME, seconds);
    add_server_options(state, reply);
    // The lease is on disk before the client hears of it, so that a server
    // killed right after never forgets an address it gave out.
    add_lease(state, request.mac, address, seconds, request.options[DHCP_HOST_NAME]);
    save_leases(state);
    report_info("sending ACK to %s", dotted(address).c_str());
    send_reply(state, reply, false);
}

void send_nak(const vareld_state& state, const request_view& request) {
    const dhcp_message reply = start_reply(state, request.message, DHCPNAK);
    if (dhcp_verbosity >= 1)
        report_info("sending %s", "NAK");
    send_reply(state, reply, true);
}

void send_inform_reply(const vareld_state& state, const request_view& request) {
    dhcp_message reply = start_reply(state, request.message, DHCPACK);
    add_server_options(state, reply);
    send_reply(state, reply, false);
}

void answer_request(vareld_state& state, const request_view& request, const client_lease& lease,
                    std::uint32_t requested) {
    const bool has_requested = !request.options[DHCP_REQUESTED_IP].empty();
    const std::uint32_t asked = has_requested ? requested : request.message.ciaddr;
    if (asked == 0) {
        if (dhcp_verbosity >= 1)
            report_info("no requested IP and no ciaddr%s", IGNORING);
        return;
    }
    if (lease.get() && lease.get()->address == asked)
        send_ack(state, request, asked);
    else if (has_requested || !request.options[DHCP_SERVER_ID].empty())
        send_nak(state, request);
}

void handle_message(vareld_state& state, const dhcp_message& message, std::size_t length) {
    if (message.hlen != HARDWARE_ADDRESS_SIZE) {
        report_info("MAC length != 6%s", IGNORING_PACKET);
        return;
    }
    if (message.op != BOOT_REQUEST) {
        report_info("not a REQUEST%s", IGNORING_PACKET);
        return;
    }
    request_view request{message, collect_dhcp_options(message, length), message.chaddr};
    const auto type_option = request.options[DHCP_MESSAGE_TYPE];
    const std::uint8_t type = type_option.empty() ? 0 : type_option[0];
    if (type < DHCPDISCOVER || type > DHCPINFORM) {
        report_info("no or bad message type option%s", IGNORING_PACKET);
        return;
    }
    const auto server_id = option32(request, DHCP_SERVER_ID);
    if (server_id && *server_id != state.server_address) {
        if (dhcp_verbosity >= 1)
            report_info("server ID doesn't match%s", IGNORING);
        return;
    }
    const client_lease lease = find_client_lease(state, request.mac);
    const std::uint32_t requested = option32(request, DHCP_REQUESTED_IP).value_or(0);
    static constexpr const char* NAMES[] = {"",    "DISCOVER", "OFFER",   "REQUEST", "DECLINE",
                                            "ACK", "NAK",      "RELEASE", "INFORM"};
    if (type != DHCPOFFER && type != DHCPACK && type != DHCPNAK && dhcp_verbosity >= 1)
        report_info("received %s", NAMES[type]);
    switch (type) {
    case DHCPDISCOVER: make_offer(state, request, lease, requested); break;
    case DHCPREQUEST: answer_request(state, request, lease, requested); break;
    case DHCPDECLINE:
        if (lease.entry && server_id && requested && lease.entry->address == requested) {
            std::memset(lease.entry->mac, 0, HARDWARE_ADDRESS_SIZE);
            lease.entry->expires = now_seconds() + state.settings.decline_time;
        }
        break;
    case DHCPRELEASE:
        if (lease.entry && server_id && lease.entry->address == message.ciaddr)
            lease.entry->expires = now_seconds();
        break;
    case DHCPINFORM: send_inform_reply(state, request); break;
    default: break;
    }
}

// ---- The main loop. -----------------------------------------------------

// Serves until SIGTERM, saving the table every auto_time seconds and on
// SIGUSR1.
void serve(vareld_state& state) {
    while (true) {
        const std::uint64_t save_at = monotonic_seconds() + state.settings.auto_time;
        bool leave = false;
        bool saved = false;
        while (!saved) {
            if (!state.listen)
                state.listen =
                    open_dhcp_listen_socket(DHCP_SERVER_PORT, state.settings.interface.c_str());
            int timeout = -1;
            if (state.settings.auto_time) {
                const std::uint64_t now = monotonic_seconds();
                if (now >= save_at) {
                    save_leases(state);
                    break;
                }
                timeout = int((save_at - now) * 1000);
            }
            pollfd watched[2];
            fill_signal_pollfds(watched, state.listen.get());
            const int ready = poll(watched, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                fatal_errno_text("poll");
            }
            if (ready == 0) {
                save_leases(state);
                break;
            }
            if (watched[0].revents & POLLIN) {
                const int number = read_signal_pipe();
                if (number == SIGUSR1 || number == SIGTERM) {
                    report_info("received %s", number == SIGUSR1 ? "SIGUSR1" : "SIGTERM");
                    save_leases(state);
                    saved = true;
                    leave = number == SIGTERM;
                }
                continue;
            }
            if (!(watched[1].revents & (POLLIN | POLLERR)))
                continue;
            dhcp_message message;
            const ssize_t length = receive_dhcp_kernel(message, state.listen.get());
            if (length == -1 && errno != EINTR) {
                if (dhcp_verbosity >= 1)
                    report_errno("read error, reopening socket");
                state.listen.reset();
            } else if (length > 0) {
                handle_message(state, message, std::size_t(length));
            }
        }
        if (leave)
            return;
    }
}

void remove_pidfile(const vareld_state& state) {
    if (state.pidfile_written)
        unlink(state.settings.pidfile.c_str());
}

std::uint32_t addresses_in_range(const server_settings& settings) {
    if (settings.end < settings.start)
        return 0;
    return settings.end - settings.start + 1 == 0 ? UINT32_MAX : settings.end - settings.start + 1;
}

void prepare_table(vareld_state& state) {
    if (const dhcp_option_item* item =
            find_option_in_list(state.settings.options, DHCP_LEASE_TIME, false);
        item && item->data.size() == 6)
        state.max_lease_seconds = load_be32(item->data.data() + 2);
    const std::uint32_t available = addresses_in_range(state.settings);
    if (state.settings.max_leases > available) {
        report_error("max_leases=%u is too big, setting to %u", state.settings.max_leases,
                     available);
        state.settings.max_leases = available;
    }
    state.leases.assign(state.settings.max_leases, dynamic_lease{});
    load_leases(state);
}

} // namespace

int vareld_entry(int, char** argv) {
    open_signal_pipe();
    const char* own_address = nullptr;
    const char* arp_timeout = DEFAULT_ARP_TIMEOUT;
    int verbosity = 0;
    const std::uint32_t options =
        parse_options(argv, OPTIONS, &own_address, &arp_timeout, &verbosity);
    dhcp_verbosity = unsigned(verbosity);
    argv += optind;
    if (!(options & OPT_FOREGROUND)) {
        become_daemon(0);
        message_destination &= std::uint8_t(~MESSAGE_TO_STDERR);
    }
    if (options & OPT_SYSLOG) {
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination |= MESSAGE_TO_SYSLOG;
    }
    vareld_state state;
    read_config(state.settings, argv[0] ? argv[0] : DEFAULT_CONFIG);
    state.arp_timeout_ms = text_to_u32_or_die(arp_timeout);
    state.settings.auto_time = std::min(state.settings.auto_time, LONGEST_AUTO_TIME);
    write_pid_to_path(state.settings.pidfile.c_str());
    state.pidfile_written = pidfile_written;
    prepare_table(state);
    if (options & OPT_OWN_ADDRESS) {
        const auto address = parse_ipv4_text(own_address);
        if (!address)
            fatal_error("bad address '%s'", own_address);
        state.server_address = *address;
    }
    if (query_interface(state.settings.interface.c_str(), &state.server_ifindex,
                        (options & OPT_OWN_ADDRESS) ? nullptr : &state.server_address,
                        state.server_mac) != 0) {
        remove_pidfile(state);
        return EXIT_FAILURE;
    }
    state.raw_sender = open_dhcp_raw_sender();
    serve(state);
    remove_pidfile(state);
    return EXIT_SUCCESS;
}
