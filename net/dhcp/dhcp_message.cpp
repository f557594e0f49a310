// The DHCPv4 message, its options, option lists and option settings.

#include "net/dhcp/dhcp_message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "lib/base/messages.h"
#include "lib/net/resolver.h"
#include "lib/text/encodings.h"
#include "lib/text/numbers.h"
#include "lib/wire/byte_reader.h"
#include "net/dhcp/dns_name_list.h"

unsigned dhcp_verbosity = 0;

namespace {

constexpr std::uint8_t F = OPT_FLAG_REQUEST;
constexpr std::uint8_t L = OPT_FLAG_LIST;
// The longest value an option item holds.
constexpr std::size_t OPTION_VALUE_MAX = 254;
// An option of a code, its length and a value of 4 bytes or fewer.
constexpr std::size_t SIMPLE_OPTION_MAX = 6;
constexpr std::size_t OPTION_HEADER = 2;
constexpr std::size_t DHCPV6_OPTION_HEADER = 4;
// Where the end marker may sit at the latest, in the part that is sent.
constexpr std::size_t LAST_OPTION_BYTE = DHCP_OPTIONS_SENT_SIZE - 1;

} // namespace

constinit const dhcp_option_row DHCP_OPTION_TABLE[] = {
    {OPT_IPV4 | F, 0x01},
    {OPT_INT32, 0x02},
    {OPT_IPV4 | F | L, 0x03},
    {OPT_IPV4 | F | L, 0x06},
    {OPT_IPV4 | L, 0x09},
    {OPT_HOST_NAME | F, 0x0c},
    {OPT_UINT16, 0x0d},
    {OPT_HOST_NAME | F, 0x0f},
    {OPT_IPV4, 0x10},
    {OPT_TEXT, 0x11},
    {OPT_UINT8, 0x17},
    {OPT_UINT16, 0x1a},
    {OPT_IPV4 | F, 0x1c},
    {OPT_IPV4_PAIR | L, 0x21},
    {OPT_HOST_NAME, 0x28},
    {OPT_IPV4 | L, 0x29},
    {OPT_IPV4 | F | L, 0x2a},
    {OPT_IPV4 | L, 0x2c},
    {OPT_UINT32, 0x33},
    {OPT_IPV4, 0x36},
    {OPT_TEXT, 0x38},
    {OPT_HOST_NAME, 0x42},
    {OPT_TEXT, 0x43},
    {OPT_TEXT, 0x64},
    {OPT_TEXT, 0x65},
    {OPT_DNS_NAMES | L, 0x77},
    {OPT_SIP_SERVERS, 0x78},
    {OPT_STATIC_ROUTES | L, 0x79},
    {OPT_UINT16, 0x84},
    {OPT_UINT8, 0x85},
    {OPT_TEXT, 0xd1},
    {OPT_TEXT, 0xd2},
    {OPT_UINT32, 0xd3},
    {OPT_6RD, 0xd4},
    {OPT_STATIC_ROUTES | L, 0xf9},
    {OPT_TEXT, 0xfc},
    // Without names: set by the programs themselves.
    {OPT_IPV4, 0x32},
    {OPT_UINT8, 0x35},
    {OPT_UINT16, 0x39},
    {0, 0},
};

constinit const char dhcp_option_names[] = "subnet\0"
                                           "timezone\0"
                                           "router\0"
                                           "dns\0"
                                           "lprsrv\0"
                                           "hostname\0"
                                           "bootsize\0"
                                           "domain\0"
                                           "swapsrv\0"
                                           "rootpath\0"
                                           "ipttl\0"
                                           "mtu\0"
                                           "broadcast\0"
                                           "routes\0"
                                           "nisdomain\0"
                                           "nissrv\0"
                                           "ntpsrv\0"
                                           "wins\0"
                                           "lease\0"
                                           "serverid\0"
                                           "message\0"
                                           "tftp\0"
                                           "bootfile\0"
                                           "tzstr\0"
                                           "tzdbstr\0"
                                           "search\0"
                                           "sipsrv\0"
                                           "staticroutes\0"
                                           "vlanid\0"
                                           "vlanpriority\0"
                                           "pxeconffile\0"
                                           "pxepathprefix\0"
                                           "reboottime\0"
                                           "ip6rd\0"
                                           "msstaticroutes\0"
                                           "wpad\0";

constinit const std::uint8_t DHCP_OPTION_ELEMENT_LENGTH[] = {
    4, 8, 1, 1, 1, 2, 4, 4, 0, 5, 12, 1, 1,
};

const dhcp_option_row* dhcp_option_row_of(std::uint8_t code) {
    for (const dhcp_option_row* row = DHCP_OPTION_TABLE; row->code; ++row) {
        if (row->code == code)
            return row;
    }
    return nullptr;
}

void init_dhcp_header(dhcp_message& message, std::uint8_t type) {
    message = {};
    message.op =
        type == DHCPOFFER || type == DHCPACK || type == DHCPNAK ? BOOT_REPLY : BOOT_REQUEST;
    message.htype = 1;
    message.hlen = 6;
    message.cookie = DHCP_MAGIC_COOKIE;
    message.options[0] = DHCP_END;
    add_simple_dhcp_option(message, DHCP_MESSAGE_TYPE, type);
}

namespace {

std::span<const std::uint8_t> bytes_of(const std::uint8_t* field, std::size_t size) {
    return {field, size};
}

// The outcome of scanning one field of options.
enum class scan_result { FOUND, END, MALFORMED };

// Hands each option of one field with a value to take(code, value), which
// ends the scan by returning true; passes option 52's first byte into
// overload. A wanted code of length 0 is malformed.
template <typename Take>
scan_result scan_options(std::span<const std::uint8_t> field, int wanted, std::uint8_t& overload,
                         Take take) {
    byte_reader options(field);
    while (options.has(1)) {
        const std::uint8_t option = options.u8();
        if (option == DHCP_PADDING)
            continue;
        if (option == DHCP_END)
            return scan_result::END;
        if (!options.has(1))
            return scan_result::MALFORMED;
        const std::uint8_t length = options.u8();
        byte_reader data = options.sub(length);
        if (!data.ok() || (option == wanted && length == 0))
            return scan_result::MALFORMED;
        if (length == 0)
            continue;
        const auto value = data.bytes(length);
        if (take(option, value))
            return scan_result::FOUND;
        if (option == DHCP_OPTION_OVERLOAD)
            overload |= value[0];
    }
    return scan_result::MALFORMED;
}

// Scans the option area within the bytes received, then file and sname as
// option 52 asks; false after reporting a malformed field.
template <typename Take>
bool walk_options(const dhcp_message& message, std::size_t length, int wanted, Take take) {
    const std::size_t received = std::clamp(length, DHCP_HEADER_SIZE, sizeof(dhcp_message));
    std::span<const std::uint8_t> field = bytes_of(message.options, received - DHCP_HEADER_SIZE);
    std::uint8_t overload = 0;
    bool file_scanned = false;
    bool sname_scanned = false;
    for (;;) {
        const scan_result result = scan_options(field, wanted, overload, take);
        if (result == scan_result::MALFORMED) {
            report_error("bad packet, malformed option field");
            return false;
        }
        if (result == scan_result::FOUND)
            return true;
        if ((overload & OVERLOAD_FILE) && !file_scanned) {
            file_scanned = true;
            field = bytes_of(message.file, sizeof message.file);
        } else if ((overload & OVERLOAD_SNAME) && !sname_scanned) {
            sname_scanned = true;
            field = bytes_of(message.sname, sizeof message.sname);
        } else {
            return true;
        }
    }
}

void log_found_option(std::uint8_t code, std::span<const std::uint8_t> value) {
    if (dhcp_verbosity < 2)
        return;
    std::vector<std::uint8_t> option{code, static_cast<std::uint8_t>(value.size())};
    option.insert(option.end(), value.begin(), value.end());
    log_dhcp_option("option found", option);
}

} // namespace

std::span<const std::uint8_t> find_dhcp_option(const dhcp_message& message, std::size_t length,
                                               std::uint8_t code) {
    std::span<const std::uint8_t> found;
    walk_options(message, length, code,
                 [&](std::uint8_t option, std::span<const std::uint8_t> value) {
                     if (option != code)
                         return false;
                     found = value;
                     return true;
                 });
    if (!found.empty())
        log_found_option(code, found);
    return found;
}

dhcp_option_values collect_dhcp_options(const dhcp_message& message, std::size_t length) {
    dhcp_option_values values;
    walk_options(message, length, -1,
                 [&](std::uint8_t option, std::span<const std::uint8_t> value) {
                     if (values[option].empty())
                         values[option] = value;
                     return false;
                 });
    return values;
}

std::optional<std::uint32_t> find_dhcp_option32(const dhcp_message& message, std::size_t length,
                                                std::uint8_t code) {
    const auto value = find_dhcp_option(message, length, code);
    if (value.size() != 4)
        return std::nullopt;
    return load_be32(value.data());
}

std::size_t end_of_options(std::span<const std::uint8_t> options) {
    std::size_t at = 0;
    while (at < options.size() && options[at] != DHCP_END) {
        if (options[at] == DHCP_PADDING)
            ++at;
        else if (at + 1 < options.size())
            at += OPTION_HEADER + options[at + 1];
        else
            return options.size();
    }
    return std::min(at, options.size());
}

void add_dhcp_option(dhcp_message& message, std::span<const std::uint8_t> option) {
    const std::size_t end = end_of_options(message.options);
    const std::size_t length = option.size() >= OPTION_HEADER ? option[1] : 0;
    if (option.size() < OPTION_HEADER || option.size() < OPTION_HEADER + length ||
        end + length + 3 > LAST_OPTION_BYTE) {
        report_error("option 0x%02x did not fit into the packet", option.empty() ? 0 : option[0]);
        return;
    }
    log_dhcp_option("adding option", option);
    std::memcpy(message.options + end, option.data(), OPTION_HEADER + length);
    message.options[end + OPTION_HEADER + length] = DHCP_END;
}

void add_simple_dhcp_option(dhcp_message& message, std::uint8_t code, std::uint32_t value) {
    const dhcp_option_row* row = dhcp_option_row_of(code);
    if (!row) {
        report_error("can't add option 0x%02x", code);
        return;
    }
    const std::uint8_t length = DHCP_OPTION_ELEMENT_LENGTH[row->flags & OPT_TYPE_MASK];
    std::uint8_t option[SIMPLE_OPTION_MAX] = {code, length};
    for (std::uint8_t i = 0; i < length && i < 4; ++i)
        option[OPTION_HEADER + i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    add_dhcp_option(message, std::span(option, OPTION_HEADER + std::min<std::uint8_t>(length, 4)));
}

void log_dhcp_option(const char* label, std::span<const std::uint8_t> option) {
    if (dhcp_verbosity < 2 || option.size() < OPTION_HEADER)
        return;
    std::string hex;
    char pair[3];
    for (const std::uint8_t byte : option.subspan(OPTION_HEADER)) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    report_info("%s: 0x%02x %s", label, option[0], hex.c_str());
}

void log_dhcp_message(const dhcp_message& message) {
    if (dhcp_verbosity < 2)
        return;
    report_info(" hlen %x xid %x ciaddr %x yiaddr %x siaddr %x giaddr %x", message.hlen,
                message.xid.get(), message.ciaddr.get(), message.yiaddr.get(), message.siaddr.get(),
                message.giaddr.get());
    char hex[2 * DHCP_CHADDR_SIZE + 1];
    *bytes_to_hex_lower(hex, message.chaddr, sizeof message.chaddr) = '\0';
    report_info(" chaddr %s", hex);
}

unsigned option_index_or_die(const char* name, const char* names) {
    unsigned index = 0;
    for (const char* known = names; *known; known += std::strlen(known) + 1, ++index) {
        if (std::strcmp(known, name) == 0)
            return index;
    }
    std::string all;
    for (const char* known = names; *known; known += std::strlen(known) + 1) {
        if (!all.empty())
            all += ' ';
        all += known;
    }
    fatal_error("unknown option '%s', known options: %s", name, all.c_str());
}

const dhcp_option_item* find_option_in_list(const dhcp_option_list& list, std::uint8_t code,
                                            bool dhcpv6) {
    for (const dhcp_option_item& item : list) {
        if (item.code(dhcpv6) == code)
            return &item;
    }
    return nullptr;
}

namespace {

std::size_t item_length(const dhcp_option_item& item, bool dhcpv6) {
    return dhcpv6 ? load_be16(item.data.data() + 2) : item.data[1];
}

void set_item_length(dhcp_option_item& item, std::size_t length, bool dhcpv6) {
    if (dhcpv6)
        store_be<std::uint16_t>(item.data.data() + 2, static_cast<std::uint16_t>(length));
    else
        item.data[1] = static_cast<std::uint8_t>(length);
}

// The bytes an option item holds for a value of the row's type.
std::optional<std::vector<std::uint8_t>> item_value(const dhcp_option_row& row,
                                                    std::span<const std::uint8_t> value) {
    const std::uint8_t type = row.flags & OPT_TYPE_MASK;
    if (type == OPT_BINARY) {
        const std::string text(value.begin(), value.end());
        std::uint8_t bytes[OPTION_VALUE_MAX];
        errno = 0;
        std::uint8_t* end = hex_to_bytes(bytes, text.c_str(), sizeof bytes);
        if (!end || errno)
            fatal_error("malformed hex string '%s'", text.c_str());
        return std::vector<std::uint8_t>(+bytes, end);
    }
    if (type == OPT_DNS_NAMES) {
        const std::string text(value.begin(), value.end());
        return encode_dns_name(text);
    }
    return std::vector<std::uint8_t>(value.begin(), value.end());
}

} // namespace

bool attach_option_to_list(dhcp_option_list& list, const dhcp_option_row& row,
                           std::span<const std::uint8_t> value, bool dhcpv6) {
    const auto bytes = item_value(row, value);
    if (!bytes)
        return false;
    const auto at = std::find_if(list.begin(), list.end(), [&](const dhcp_option_item& item) {
        return item.code(dhcpv6) >= row.code;
    });
    if (at == list.end() || at->code(dhcpv6) != row.code) {
        if (dhcp_verbosity >= 2)
            report_info("attaching option %02x to list", row.code);
        dhcp_option_item item;
        const std::size_t length = std::min(bytes->size(), OPTION_VALUE_MAX);
        if (dhcpv6)
            item.data = {0, row.code, 0, 0};
        else
            item.data = {row.code, 0};
        item.data.insert(item.data.end(), bytes->begin(), bytes->begin() + length);
        set_item_length(item, length, dhcpv6);
        list.insert(at, std::move(item));
        return true;
    }
    if (!(row.flags & OPT_FLAG_LIST))
        return true;
    if (dhcp_verbosity >= 2)
        report_info("attaching option %02x to existing member of list", row.code);
    const std::size_t length = item_length(*at, dhcpv6);
    if (length + bytes->size() <= OPTION_VALUE_MAX) {
        at->data.insert(at->data.end(), bytes->begin(), bytes->end());
        set_item_length(*at, length + bytes->size(), dhcpv6);
    }
    return true;
}

namespace {

constexpr const char* NAME_SEPARATORS = " \t=:";
constexpr const char* VALUE_SEPARATORS = ", \t";
constexpr const char* PAIR_SEPARATORS = ", \t/-";
constexpr const char* BLANKS = " \t";
constexpr unsigned PREFIX_BITS_MAX = 32;

// The next word of text that ends at a separator, and text moved past it and
// the separators that follow.
std::optional<std::string> next_word(std::string_view& text, const char* separators) {
    const std::size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) {
        text = {};
        return std::nullopt;
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(separators), text.size());
    std::string word(text.substr(0, end));
    text.remove_prefix(end);
    return word;
}

bool whole_number(const std::string& text, std::uint32_t& value, std::uint32_t upper) {
    char* end;
    errno = 0;
    value = text_to_u32_checked(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && !text.empty() && value <= upper;
}

void append_be(std::vector<std::uint8_t>& out, std::uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (width - 1 - i))));
}

bool append_address(std::vector<std::uint8_t>& out, const std::string& text) {
    const auto address = parse_ipv4_text(text.c_str());
    if (!address)
        return false;
    append_be(out, *address, 4);
    return true;
}

// destination/bits router: {bits, the significant bytes of the destination,
// the router}.
bool convert_static_route(std::string_view& rest, const std::string& first,
                          std::vector<std::uint8_t>& out) {
    const std::size_t slash = first.find('/');
    std::uint32_t bits;
    if (slash == std::string::npos || !whole_number(first.substr(slash + 1), bits, PREFIX_BITS_MAX))
        return false;
    const auto destination = parse_ipv4_text(first.substr(0, slash).c_str());
    const auto router_text = next_word(rest, VALUE_SEPARATORS);
    if (!destination || !router_text)
        return false;
    out.push_back(static_cast<std::uint8_t>(bits));
    std::uint8_t bytes[4];
    store_be<std::uint32_t>(bytes, *destination);
    out.insert(out.end(), bytes, bytes + (bits + 7) / 8);
    return append_address(out, *router_text);
}

// The option bytes of one value of the type; none when it does not convert.
std::optional<std::vector<std::uint8_t>> convert_value(std::uint8_t& type, std::string_view& rest,
                                                       const std::string& word) {
    std::vector<std::uint8_t> out;
    std::uint32_t number;
    switch (type) {
    case OPT_IPV4:
        if (!append_address(out, word))
            return std::nullopt;
        break;
    case OPT_IPV4_PAIR: {
        std::string_view pair = word;
        const auto first = next_word(pair, PAIR_SEPARATORS);
        auto second = next_word(pair, PAIR_SEPARATORS);
        if (!second)
            second = next_word(rest, PAIR_SEPARATORS);
        if (!first || !second || !append_address(out, *first) || !append_address(out, *second))
            return std::nullopt;
        break;
    }
    case OPT_UINT8:
    case OPT_UINT16:
    case OPT_UINT32: {
        char* end;
        errno = 0;
        number = text_to_u32_checked(word.c_str(), &end, 0);
        if (errno || *end)
            return std::nullopt;
        append_be(out, number, type == OPT_UINT8 ? 1 : type == OPT_UINT16 ? 2 : 4);
        break;
    }
    case OPT_INT32: {
        char* end;
        errno = 0;
        const std::int32_t value = text_to_i32_checked(word.c_str(), &end, 0);
        if (errno || *end)
            return std::nullopt;
        append_be(out, static_cast<std::uint32_t>(value), 4);
        break;
    }
    case OPT_TEXT:
    case OPT_HOST_NAME:
    case OPT_DNS_NAMES:
        out.assign(word.begin(), word.begin() + std::min(word.size(), OPTION_VALUE_MAX));
        break;
    case OPT_BINARY:
        if (word.size() >= 2 && (word[0] == '"' || word[0] == '\'') && word.back() == word[0]) {
            if (word.size() == 2)
                return std::nullopt;
            const std::size_t length = std::min(word.size() - 2, OPTION_VALUE_MAX);
            out.assign(word.begin() + 1, word.begin() + 1 + static_cast<std::ptrdiff_t>(length));
            type = OPT_TEXT;
        } else {
            out.assign(word.begin(), word.end());
        }
        break;
    case OPT_STATIC_ROUTES:
        if (!convert_static_route(rest, word, out))
            return std::nullopt;
        break;
    default: return std::nullopt;
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(BLANKS);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(BLANKS) - start + 1);
}

} // namespace

bool parse_option_setting(const char* text, dhcp_option_list& list, const dhcp_option_row* table,
                          const char* names, bool dhcpv6) {
    std::string_view rest = text;
    const std::size_t start = std::min(rest.find_first_not_of(BLANKS), rest.size());
    rest.remove_prefix(start);
    const std::size_t name_end = std::min(rest.find_first_of(NAME_SEPARATORS), rest.size());
    const std::string option_name(rest.substr(0, name_end));
    rest.remove_prefix(std::min(name_end + 1, rest.size()));

    dhcp_option_row row;
    std::uint32_t code;
    if (whole_number(option_name, code, OPTION_VALUE_MAX)) {
        row = {OPT_BINARY, static_cast<std::uint8_t>(code)};
    } else {
        row = table[option_index_or_die(option_name.c_str(), names)];
    }

    for (bool first = true;; first = false) {
        std::optional<std::string> word;
        if ((row.flags & OPT_TYPE_MASK) == OPT_BINARY) {
            const std::string_view value = trimmed(rest);
            rest = {};
            if (!value.empty())
                word = std::string(value);
        } else {
            word = next_word(rest, VALUE_SEPARATORS);
        }
        if (!word)
            return !first;
        std::uint8_t type = row.flags & OPT_TYPE_MASK;
        const auto value = convert_value(type, rest, *word);
        if (!value)
            return false;
        dhcp_option_row attached = row;
        attached.flags = static_cast<std::uint8_t>((row.flags & ~OPT_TYPE_MASK) | type);
        if (!attach_option_to_list(list, attached, *value, dhcpv6))
            return false;
        if (!(row.flags & OPT_FLAG_LIST))
            return true;
    }
}

std::optional<std::uint32_t> parse_ipv4_text(const char* text) {
    sockaddr_in address{};
    if (resolve_ipv4_name(text, address) != 0)
        return std::nullopt;
    return ntohl(address.sin_addr.s_addr);
}

std::string format_ipv6_groups(std::span<const std::uint8_t, 16> address) {
    char text[8 * 5];
    char* at = text;
    for (std::size_t i = 0; i < 16; i += 2)
        at += std::snprintf(at, text + sizeof text - at, "%s%02x%02x", i ? ":" : "", address[i],
                            address[i + 1]);
    return std::string(text, at);
}

bool is_safe_host_name(std::string_view text) {
    if (text.starts_with('-'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}
