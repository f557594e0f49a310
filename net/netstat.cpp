// netstat: list the kernel's TCP, UDP, raw and Unix-domain sockets, with
// the processes that own them, or show the IPv4 routing table.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/net/resolver.h"
#include "lib/text/visible_text.h"
#include "net/routing/ipv4_route_table.h"

// Turns the option letters into a set of SHOW_ bits, then prints text tables from /proc/net line
// by line. For -p, the /proc/PID/fd links are scanned first into a map from socket inode to owner
// text, because the tables carry inodes but not processes. After that the netstat_state is passed
// on as const. show_table drives the reading, and a printer chosen by the caller parses, filters
// and prints each line. With -r, control goes to the route printer and none of the socket code
// runs.
KORVANE_COMMAND("netstat", netstat_entry, bin, drop,
                "[-ral] [-tuwx] [-enWp]\n"
                "\n"
                "Display networking information\n"
                "\n"
                "\t-r\tRouting table\n"
                "\t-a\tAll sockets\n"
                "\t-l\tListening sockets\n"
                "\t\tElse: connected sockets\n"
                "\t-t\tTCP sockets\n"
                "\t-u\tUDP sockets\n"
                "\t-w\tRaw sockets\n"
                "\t-x\tUnix sockets\n"
                "\t\tElse: all socket types\n"
                "\t-e\tOther/more information (with -r: the Metric, Ref and Use columns)\n"
                "\t-n\tDon't resolve names\n"
                "\t-W\tWide display\n"
                "\t-p\tShow PID/program name for sockets");

namespace {

// The same string feeds option_bit and parse_options, so a letter added here also needs its own
// OPT_ constant below. Case matters: 'w' and 'W' are different options.
constexpr const char* NETSTAT_OPTIONS = "laentuwxrWp";
enum : std::uint32_t {
    OPT_LISTENING = option_bit(NETSTAT_OPTIONS, 'l'),
    OPT_ALL = option_bit(NETSTAT_OPTIONS, 'a'),
    OPT_EXTENDED = option_bit(NETSTAT_OPTIONS, 'e'),
    OPT_NUMERIC = option_bit(NETSTAT_OPTIONS, 'n'),
    OPT_TCP = option_bit(NETSTAT_OPTIONS, 't'),
    OPT_UDP = option_bit(NETSTAT_OPTIONS, 'u'),
    OPT_RAW = option_bit(NETSTAT_OPTIONS, 'w'),
    OPT_UNIX = option_bit(NETSTAT_OPTIONS, 'x'),
    OPT_ROUTES = option_bit(NETSTAT_OPTIONS, 'r'),
    OPT_WIDE = option_bit(NETSTAT_OPTIONS, 'W'),
    OPT_PROGRAMS = option_bit(NETSTAT_OPTIONS, 'p'),
};

// What is shown.
enum : std::uint8_t {
    // The values are single bits that share one byte. Connected and listening are independent, so
    // both can be set, and the four kind bits fill the high half: SHOW_DEFAULT works out to 0xF1.
    SHOW_CONNECTED = 0x1,
    SHOW_LISTENING = 0x2,
    SHOW_NUMERIC = 0x4,
    SHOW_TCP = 0x10,
    SHOW_UDP = 0x20,
    SHOW_RAW = 0x40,
    SHOW_UNIX = 0x80,
    SHOW_INET_KINDS = SHOW_TCP | SHOW_UDP | SHOW_RAW,
    SHOW_DEFAULT = SHOW_INET_KINDS | SHOW_UNIX | SHOW_CONNECTED,
};

constexpr int NARROW_ADDRESS_WIDTH = 23;
constexpr int WIDE_ADDRESS_WIDTH = 51;
// One less than the 20-character program column, so that a full-length plain entry still leaves a
// space before the Unix path.
constexpr std::size_t PROGRAM_TEXT_MAX = 19;
constexpr std::size_t COMMAND_LINE_MAX = 511;
// Bits of the flags column in /proc/net/unix, tested against the value read there as hexadecimal.
constexpr unsigned long UNIX_ACCEPTING = 0x10000;
constexpr unsigned long UNIX_WAIT_PASSIVE = 0x20000;
constexpr unsigned long UNIX_NO_SPACE = 0x40000;
constexpr unsigned UNIX_STATE_UNCONNECTED = 1;

struct netstat_state {
    std::uint8_t show = SHOW_DEFAULT;
    bool programs = false;
    // Set once a socket link has been read in some process. It picks the warning after an
    // incomplete scan: nothing seen at all, or just part of the processes.
    bool found_socket = false;
    int width = NARROW_ADDRESS_WIDTH;
    // The PID/NAME text of each socket inode, in visible form.
    std::unordered_map<std::uint64_t, std::string> owners;
};

// ---- The process scan. ----------------------------------------------------

std::string visible_text(std::string_view text) {
    std::string visible;
    for (const char c : text) {
        char buffer[8];
        visible += visible_char_text(static_cast<unsigned char>(c), buffer, 0);
    }
    return visible;
}

// The program name of the process: the base name of its first argument.
std::string program_name(const std::string& directory) {
    char command_line[COMMAND_LINE_MAX + 1];
    // The arguments in cmdline are separated by NUL bytes, so string functions stop at the end of
    // the first one. Reading at most COMMAND_LINE_MAX bytes leaves room for the terminator added
    // below, which matters when the first argument fills the buffer.
    const ssize_t length =
        read_file_into_buffer((directory + "/cmdline").c_str(), command_line, COMMAND_LINE_MAX);
    // An empty command line, as kernel threads have, and a failed read both give an empty name;
    // the owner text then ends at the slash, as in "2/".
    if (length <= 0)
        return {};
    command_line[length] = '\0';
    const char* slash = std::strrchr(command_line, '/');
    return slash ? slash + 1 : command_line;
}

// The socket inode a descriptor's link names, or 0.
std::uint64_t socket_inode(const std::string& link) {
    const char* number = nullptr;
    if (link.starts_with("socket:["))
        number = link.c_str() + 8;
    else if (link.starts_with("[0000]:"))
        number = link.c_str() + 7;
    // strtoull would accept leading blanks or a sign, so a digit is required first. A null number
    // means that the link had neither prefix and belongs to a file, a pipe or the like.
    if (!number || !std::isdigit(static_cast<unsigned char>(*number)))
        return 0;
    char* end;
    const std::uint64_t inode = std::strtoull(number, &end, 10);
    // The number must be followed by exactly what its form calls for: "socket:[12345]" must stop
    // at "]" and gives 12345, while "[0000]:12345" must stop at the end of the string.
    if (link.starts_with("socket:[") ? std::strcmp(end, "]") != 0 : *end != '\0')
        return 0;
    return inode;
}

// Records the sockets of one process; false when its descriptors could not
// be read (another user's, without the right to).
bool scan_process(netstat_state& state, const char* pid) {
    const std::string directory = std::string("/proc/") + pid;
    const unique_dir descriptors(opendir((directory + "/fd").c_str()));
    // A process that ended meanwhile hides nothing.
    if (!descriptors)
        return errno == ENOENT;
    std::string owner = std::string(pid) + "/" + program_name(directory);
    // The cut counts raw bytes and comes before the conversion, so the visible text can end up
    // longer than PROGRAM_TEXT_MAX.
    owner.resize(std::min(owner.size(), PROGRAM_TEXT_MAX));
    owner = visible_text(owner);
    while (const dirent* entry = readdir(descriptors.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // A descriptor may be closed between readdir and this read. A missing link yields inode 0
        // and is skipped like a non-socket.
        const auto link = read_link_alloc((directory + "/fd/" + entry->d_name).c_str());
        const std::uint64_t inode = link ? socket_inode(*link) : 0;
        if (!inode)
            continue;
        // A socket shared by several processes, for example after fork, keeps the first owner
        // found; try_emplace leaves an existing entry alone.
        state.owners.try_emplace(inode, owner);
        state.found_socket = true;
    }
    return true;
}

void scan_processes(netstat_state& state) {
    const unique_dir proc = opendir_or_warn("/proc");
    // Starts false when /proc itself did not open, so the warning below is given in that case too.
    bool complete = static_cast<bool>(proc);
    while (proc) {
        const dirent* entry = readdir(proc.get());
        if (!entry)
            break;
        // Process directories have numeric names. The &= always evaluates its right side, so one
        // unreadable process does not stop the rest from being scanned; && would skip them.
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            complete &= scan_process(state, entry->d_name);
    }
    if (!complete) {
        if (!state.found_socket)
            report_error_text("can't scan /proc - are you root?");
        else
            report_error_text("showing only processes with your user ID");
    }
}

// The pointer leads into the map's string and holds as long as that entry stays. Inode 0, which
// the kernel gives for sockets no longer tied to a file, is never recorded by the scan and so
// shows "-".
const char* owner_of(const netstat_state& state, std::uint64_t inode) {
    const auto found = state.owners.find(inode);
    return found == state.owners.end() ? "-" : found->second.c_str();
}

// ---- Internet sockets. ----------------------------------------------------

struct inet_socket {
    // The address family is set by read_table_address and later decides whether the storage is
    // read as IPv4 or IPv6. Ports are kept as plain numbers, not in network byte order.
    sockaddr_storage local{}, remote{};
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long send_queue = 0, receive_queue = 0, inode = 0;
};

// The order must match NAMES in print_inet_line, which is indexed by these values.
enum class socket_kind { tcp, udp, raw };

// Indexed by the kernel's state number, which starts at 1; the empty first entry fills slot 0. A
// table value of 0A is 10, "LISTEN".
constexpr const char* TCP_STATES[] = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

// The address of a table: 8 hexadecimal digits for IPv4, 32 for IPv6, each
// 32-bit word in the processor's order.
void read_table_address(const char* digits, sockaddr_storage& out) {
    // Storing the parsed word unchanged restores the network byte order the kernel had in memory.
    // On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    if (std::strlen(digits) <= 8) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(out);
        ipv4.sin_family = AF_INET;
        unsigned word = 0;
        std::sscanf(digits, "%X", &word);
        ipv4.sin_addr.s_addr = word;
        return;
    }
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(out);
    ipv6.sin6_family = AF_INET6;
    // Each group of eight digits is one word, so the address must be parsed and copied as four
    // words; reading the 32 digits byte by byte would reverse each group on a little-endian
    // machine.
    unsigned words[4] = {};
    std::sscanf(digits, "%08X%08X%08X%08X", &words[0], &words[1], &words[2], &words[3]);
    std::memcpy(&ipv6.sin6_addr, words, sizeof(words));
}

bool read_inet_line(const char* line, inet_socket& out) {
    char local[33], remote[33];
    unsigned uid;
    // Nine fields are stored, and the starred ones are skipped without being counted, hence the
    // test against 9. The scan sets limit each address to 32 digits, which fits the 33-byte
    // buffers. The table lists the send queue before the receive queue. For example, "0:
    // 0100007F:0016 00000000:0000 0A" starts an entry for port 22 in state 10.
    if (std::sscanf(line,
                    "%*d: %32[0-9A-Fa-f]:%X %32[0-9A-Fa-f]:%X %X %lX:%lX %*X:%*X %*X %u %*d %lu ",
                    local, &out.local_port, remote, &out.remote_port, &out.state, &out.send_queue,
                    &out.receive_queue, &uid, &out.inode) < 9)
        return false;
    read_table_address(local, out.local);
    read_table_address(remote, out.remote);
    return true;
}

// Tells whether a UDP or raw socket has a peer. The family must already be set, since whatever is
// not AF_INET is read as IPv6.
bool remote_is_zero(const inet_socket& socket) {
    if (socket.remote.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(socket.remote).sin_addr.s_addr == 0;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(socket.remote).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&address);
}

std::string address_text(const netstat_state& state, const sockaddr_storage& address, unsigned port,
                         const char* protocol) {
    const bool numeric = state.show & SHOW_NUMERIC;
    const sockaddr* generic = reinterpret_cast<const sockaddr*>(&address);
    const auto host =
        address.ss_family == AF_INET
            ? ipv4_address_to_name(generic, numeric ? NAME_NUMERIC_MASK : NAME_AS_HOST, 0xFFFFFFFFu)
            : ipv6_address_to_name(generic, numeric ? NAME_IPV6_NUMERIC_MASK : 0u);
    std::string text = host ? *host : "?";
    text += ':';
    if (port == 0) {
        text += '*';
    } else if (const auto service =
                   numeric ? std::nullopt
                           : service_of_port(static_cast<std::uint16_t>(port), protocol)) {
        text += *service;
    } else {
        text += std::to_string(port);
    }
    return text;
}

// The state text of a socket and whether it counts as connected.
const char* inet_state(socket_kind kind, const inet_socket& socket, bool& connected,
                       char (&number)[12]) {
    switch (kind) {
    case socket_kind::tcp:
        // A listening TCP socket has no peer and so a remote port of 0. UDP and raw sockets are
        // judged by the remote address instead.
        connected = socket.remote_port != 0;
        return socket.state < std::size(TCP_STATES) ? TCP_STATES[socket.state] : "";
    case socket_kind::udp:
        connected = !remote_is_zero(socket);
        return socket.state == 1 ? "ESTABLISHED" : socket.state == 7 ? "" : "UNKNOWN";
    case socket_kind::raw:
        connected = !remote_is_zero(socket);
        // Raw sockets show their state as a number. It is written to the caller's array because
        // the returned pointer has to outlive this call; 12 bytes hold the ten digits of a 32-bit
        // value and the NUL.
        std::snprintf(number, sizeof(number), "%u", socket.state);
        return number;
    }
    return "";
}

// Tests just the one bit that applies to the socket, so with both bits set it accepts either sort.
bool shown_by_state(const netstat_state& state, bool connected) {
    return state.show & (connected ? SHOW_CONNECTED : SHOW_LISTENING);
}

bool print_inet_line(const netstat_state& state, socket_kind kind, std::string_view text) {
    // sscanf needs a terminated string, which a string_view does not promise; this relies on the
    // NUL that the line reader keeps after the line.
    const char* line = text.data();
    inet_socket socket;
    if (!read_inet_line(line, socket))
        return false;
    bool connected = false;
    char number[12];
    const char* state_text = inet_state(kind, socket, connected, number);
    // A filtered line still returns true, since false would make show_table report it as bogus.
    if (!shown_by_state(state, connected))
        return true;
    static constexpr const char* NAMES[] = {"tcp", "udp", "raw"};
    const char* protocol = NAMES[static_cast<int>(kind)];
    // The receive queue is printed first to match the heading, the reverse of the table's order.
    // The temporary strings behind c_str() live until the end of this statement.
    std::printf("%s   %6lu %6lu %-*s %-*s %-12s", protocol, socket.receive_queue, socket.send_queue,
                state.width, address_text(state, socket.local, socket.local_port, protocol).c_str(),
                state.width,
                address_text(state, socket.remote, socket.remote_port, protocol).c_str(),
                state_text);
    if (state.programs)
        std::printf("%.20s", owner_of(state, socket.inode));
    std::putchar('\n');
    return true;
}

// ---- Unix sockets. --------------------------------------------------------

const char* unix_type(unsigned type) {
    // Socket type numbers start at 1, so type 1 is TYPES[0], "STREAM", and 5 is "SEQPACKET". Zero
    // is ruled out before the subtraction.
    static constexpr const char* TYPES[] = {"STREAM", "DGRAM", "RAW", "RDM", "SEQPACKET"};
    return type >= 1 && type <= std::size(TYPES) ? TYPES[type - 1] : "UNKNOWN";
}

const char* unix_state(unsigned value, unsigned long flags) {
    switch (value) {
    case 0: return "FREE";
    // The kernel has no separate state for listening here: it is an unconnected socket with the
    // accepting flag. Without that flag the column stays blank.
    case UNIX_STATE_UNCONNECTED: return flags & UNIX_ACCEPTING ? "LISTENING" : "";
    case 2: return "CONNECTING";
    case 3: return "CONNECTED";
    case 4: return "DISCONNECTING";
    default: return "UNKNOWN";
    }
}

bool print_unix_line(const netstat_state& state, socket_kind, std::string_view text) {
    const char* line = text.data();
    unsigned long references, protocol, flags, inode;
    unsigned type, value;
    int path_at = 0;
    // %n stores where the path begins but does not count as a conversion, so six results make a
    // complete line. A socket without a path is still valid.
    if (std::sscanf(line, "%*p: %lX %lX %lX %X %X %lu %n", &references, &protocol, &flags, &type,
                    &value, &inode, &path_at) < 6)
        return false;
    // With both bits set there is nothing to filter. Otherwise every socket that is not listening
    // counts as connected, so an unconnected datagram socket appears in the default listing and is
    // left out by -l.
    if ((state.show & (SHOW_LISTENING | SHOW_CONNECTED)) != (SHOW_LISTENING | SHOW_CONNECTED)) {
        const bool listening = value == UNIX_STATE_UNCONNECTED && (flags & UNIX_ACCEPTING);
        if (!shown_by_state(state, !listening))
            return true;
    }
    std::string flag_text = "[ ";
    if (flags & UNIX_ACCEPTING)
        flag_text += "ACC ";
    if (flags & UNIX_WAIT_PASSIVE)
        flag_text += "W ";
    if (flags & UNIX_NO_SPACE)
        flag_text += "N ";
    flag_text += ']';
    std::printf("%-5s %-6lu %-11s %-10s %-13s %6lu ", protocol == 0 ? "unix" : "??", references,
                flag_text.c_str(), unix_type(type), unix_state(value, flags), inode);
    if (state.programs)
        std::printf("%-20s", owner_of(state, inode));
    // For a line without a path, the blank before %n can skip the delimiter too and leave path_at
    // beyond the text. The limit keeps substr from throwing and gives an empty path. Path bytes
    // are printed in visible form because a socket name may contain control characters.
    for (const char c : text.substr(std::min<std::size_t>(path_at, text.size())))
        put_visible_char(static_cast<unsigned char>(c), stdout);
    std::putchar('\n');
    return true;
}

// ---- Tables. --------------------------------------------------------------

// Prints one line of a table (its text is followed by a NUL in the reader's
// buffer, after its delimiter); false for a line that does not read.
using line_printer = bool(const netstat_state&, socket_kind, std::string_view);

void show_table(const netstat_state& state, const char* path, socket_kind kind,
                line_printer* print) {
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing table is passed over silently: the kernel may lack that protocol, as with tcp6
        // when IPv6 is absent.
        if (errno != ENOENT)
            report_errno("can't open '%s'", path);
        return;
    }
    line_reader lines(fd.get(), path);
    int number = 1;
    lines.next();
    while (const auto line = lines.next()) {
        ++number;
        if (!print(state, kind, *line))
            report_error("%s: bogus data on line %d", path, number);
    }
    lines.finish();
}

const char* servers_text(const netstat_state& state) {
    const unsigned both = SHOW_LISTENING | SHOW_CONNECTED;
    if ((state.show & both) == both)
        return "(servers and established)";
    return state.show & SHOW_LISTENING ? "(only servers)" : "(w/o servers)";
}

void show_inet_sockets(const netstat_state& state) {
    const char* program_header = state.programs ? "PID/Program name    " : "";
    std::printf("Active Internet connections %s\n"
                "Proto Recv-Q Send-Q %-*s %-*s State       %s\n",
                servers_text(state), state.width, "Local Address", state.width, "Foreign Address",
                program_header);
    // Ties each kind bit to its printer argument and its IPv4 and IPv6 tables. Both tables are
    // printed under the same protocol name, IPv4 first.
    struct table {
        std::uint8_t kind_bit;
        socket_kind kind;
        const char* paths[2];
    };
    static constexpr table TABLES[] = {
        {SHOW_TCP, socket_kind::tcp, {"/proc/net/tcp", "/proc/net/tcp6"}},
        {SHOW_UDP, socket_kind::udp, {"/proc/net/udp", "/proc/net/udp6"}},
        {SHOW_RAW, socket_kind::raw, {"/proc/net/raw", "/proc/net/raw6"}},
    };
    for (const table& t : TABLES) {
        if (!(state.show & t.kind_bit))
            continue;
        for (const char* path : t.paths)
            show_table(state, path, t.kind, print_inet_line);
    }
}

void show_unix_sockets(const netstat_state& state) {
    std::printf("Active UNIX domain sockets %s\n"
                "Proto RefCnt Flags       Type       State         I-Node %sPath\n",
                servers_text(state), state.programs ? "PID/Program name    " : "");
    // The Unix printer ignores the kind, so the value passed here just fills the shared signature.
    show_table(state, "/proc/net/unix", socket_kind::raw, print_unix_line);
}

std::uint8_t shown_from_options(std::uint32_t options) {
    std::uint8_t show = SHOW_DEFAULT;
    // -l replaces the default choice of connected sockets. -a is applied afterwards and sets both
    // bits, so it wins when the two are given together.
    if (options & OPT_LISTENING)
        show = static_cast<std::uint8_t>((show & ~SHOW_CONNECTED) | SHOW_LISTENING);
    if (options & OPT_ALL)
        show |= SHOW_LISTENING | SHOW_CONNECTED;
    if (options & OPT_NUMERIC)
        show |= SHOW_NUMERIC;
    const std::uint8_t kinds =
        (options & OPT_TCP ? SHOW_TCP : 0) | (options & OPT_UDP ? SHOW_UDP : 0) |
        (options & OPT_RAW ? SHOW_RAW : 0) | (options & OPT_UNIX ? SHOW_UNIX : 0);
    // Naming a kind replaces the default of all four, and several kinds add up. With -lt, 0xF1
    // becomes 0xF2 and then 0x12: listening TCP sockets.
    if (kinds)
        show = static_cast<std::uint8_t>((show & ~(SHOW_INET_KINDS | SHOW_UNIX)) | kinds);
    return show;
}

} // namespace

int netstat_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, NETSTAT_OPTIONS);
    // The route table takes precedence over the socket options; besides -r, just -n and -e have an
    // effect on it.
    if (options & OPT_ROUTES) {
        show_ipv4_routes(options & OPT_NUMERIC, !(options & OPT_EXTENDED));
        return EXIT_SUCCESS;
    }
    netstat_state state;
    state.show = shown_from_options(options);
    state.width = options & OPT_WIDE ? WIDE_ADDRESS_WIDTH : NARROW_ADDRESS_WIDTH;
    state.programs = options & OPT_PROGRAMS;
    // The scan must finish before a table is printed, as the printers look owners up in the map.
    // It is skipped without -p because it visits every descriptor of every readable process.
    if (state.programs)
        scan_processes(state);
    if (state.show & SHOW_INET_KINDS)
        show_inet_sockets(state);
    if (state.show & SHOW_UNIX)
        show_unix_sockets(state);
    return EXIT_SUCCESS;
}
