// Addresses and prefixes of the ip commands.

#include "net/ip/inet_prefix.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

namespace {

// Turns address and prefix words into ip_prefix_value, compares addresses over their first bits
// and prints them back as text. parse_inet_address_any does the reading and returns -1 on failure;
// the functions ending in or_die build on it and exit with a message instead. The prefix parser
// cuts the word at the slash and reads the address before the length, because the largest length
// allowed depends on the family just found. Address bytes stay in network order, and only the mask
// arithmetic converts. kernel_hz stands apart and keeps its answer in a file-wide variable.
constexpr int IPV4_BITS = 32;
constexpr int IPV6_BITS = 128;
constexpr unsigned IPV4_PARTS = 4;
constexpr unsigned MAX_OCTET = 255;
// psched's third field when its fourth is the kernel clock rate.
constexpr unsigned PSCHED_CLOCK_RESOLUTION = 1000000;

// 0 means not determined yet; kernel_hz fills it on its first call.
constinit unsigned cached_kernel_hz = 0;

bool is_any_word(const char* text) {
    return std::strcmp(text, "default") == 0 || std::strcmp(text, "all") == 0 ||
           std::strcmp(text, "any") == 0;
}

// Up to four decimal parts, each at most 255; missing parts stay 0.
bool parse_short_ipv4(const char* text, std::uint8_t* bytes) {
    unsigned part = 0;
    bool digits = false;
    unsigned value = 0;
    for (const char* at = text;; ++at) {
        if (*at >= '0' && *at <= '9') {
            value = value * 10 + static_cast<unsigned>(*at - '0');
            // Tested after each digit, so value stays below 2560 and a long run of digits can't
            // overflow it.
            if (value > MAX_OCTET)
                return false;
            digits = true;
            continue;
        }
        // A part ends at a dot or at the end of the text and needs a digit, so "10." and "1..2"
        // fail, as does a fifth part. "10.1" stores 10 and 1 and leaves the other two bytes as the
        // caller zeroed them.
        if ((*at != '.' && *at != 0) || !digits || part >= IPV4_PARTS)
            return false;
        bytes[part++] = static_cast<std::uint8_t>(value);
        if (!*at)
            return true;
        value = 0;
        digits = false;
    }
}

[[noreturn]] void not_allowed_here(const char* text, const char* what) {
    fatal_error("\"%s\" may be inet %s, but it is not allowed in this context", text, what);
}

[[noreturn]] void expected_rather_than(const char* what, const char* text) {
    fatal_error("an %s %s is expected rather than \"%s\"", "inet", what, text);
}

// The count of leading ones of an IPv4 netmask, or -1 when the ones are not
// contiguous from the top.
int netmask_length(std::uint32_t mask_network_order) {
    const std::uint32_t mask = ntohl(mask_network_order);
    const std::uint32_t inverse = ~mask;
    if (inverse & (inverse + 1))
        return -1;
    return __builtin_popcount(mask);
}

bool prefix_length_from(ip_prefix_value& result, const char* text, int family) {
    const int maximum = result.family == AF_INET6 ? IPV6_BITS : IPV4_BITS;
    if (*text >= '0' && *text <= '9') {
        char* end = nullptr;
        const unsigned long length = std::strtoul(text, &end, 0);
        if (!*end && length <= static_cast<unsigned long>(maximum)) {
            result.bitlen = static_cast<std::int16_t>(length);
            return true;
        }
    }
    ip_prefix_value mask;
    if (result.family != AF_INET || parse_inet_address_any(mask, text, family) < 0 ||
        mask.family != AF_INET)
        return false;
    const int length = netmask_length(mask.data[0]);
    if (length < 0 || length > maximum)
        return false;
    result.bitlen = static_cast<std::int16_t>(length);
    return true;
}

} // namespace

int parse_inet_address_any(ip_prefix_value& result, const char* text, int family) {
    result = {};
    if (is_any_word(text)) {
        // The requested family is stored as it is, so with AF_UNSPEC the result keeps family 0.
        result.family = static_cast<std::uint8_t>(family);
        result.bytelen = family == AF_INET6 ? 16 : 4;
        return 0;
    }
    if (std::strchr(text, ':')) {
        if (family != AF_UNSPEC && family != AF_INET6)
            return -1;
        if (inet_pton(AF_INET6, text, result.data) <= 0)
            return -1;
        result.family = AF_INET6;
        result.bytelen = 16;
        return 0;
    }
    if (family != AF_UNSPEC && family != AF_INET)
        return -1;
    std::uint8_t bytes[IPV4_PARTS] = {};
    if (!parse_short_ipv4(text, bytes))
        return -1;
    std::memcpy(result.data, bytes, sizeof bytes);
    result.family = AF_INET;
    result.bytelen = 4;
    return 0;
}

void parse_inet_address_or_die(ip_prefix_value& result, const char* text, int family) {
    // Tested first because parse_inet_address_any takes "any" with whichever family it is given.
    if (family == AF_PACKET)
        not_allowed_here(text, "address");
    if (parse_inet_address_any(result, text, family) < 0)
        expected_rather_than("address", text);
}

void parse_inet_prefix_or_die(ip_prefix_value& result, const char* text, int family) {
    if (family == AF_PACKET)
        not_allowed_here(text, "prefix");
    if (is_any_word(text)) {
        result = {};
        result.family = static_cast<std::uint8_t>(family);
        result.bytelen = 0;
        result.bitlen = 0;
        return;
    }
    const char* slash = std::strchr(text, '/');
    const std::string address(text, slash ? slash : text + std::strlen(text));
    if (parse_inet_address_any(result, address.c_str(), family) < 0)
        expected_rather_than("prefix", text);
    // Without a slash the prefix is a single host, 32 or 128 bits long.
    result.bitlen = result.family == AF_INET6 ? IPV6_BITS : IPV4_BITS;
    if (slash && !prefix_length_from(result, slash + 1, family))
        expected_rather_than("prefix", text);
}

std::uint32_t parse_ipv4_address_or_die(const char* text) {
    ip_prefix_value address;
    parse_inet_address_or_die(address, text, AF_INET);
    return address.data[0];
}

// Whole 32-bit words are compared first, then the top bits of the next one: 20 bits give words 0
// and rest 20, so the mask is 0xFFFFF000 in network order. With 0 bits nothing is compared and any
// two addresses match. bits must lie within 0 to 128.
int inet_prefix_matches(const ip_prefix_value& a, const ip_prefix_value& b, int bits) {
    const int words = bits / 32;
    if (words && std::memcmp(a.data, b.data, static_cast<std::size_t>(words) * 4))
        return 1;
    const int rest = bits % 32;
    if (rest && words < 4) {
        const std::uint32_t mask = htonl(~std::uint32_t{0} << (32 - rest));
        if ((a.data[words] ^ b.data[words]) & mask)
            return 1;
    }
    return 0;
}

const char* format_route_address(int family, const void* data) {
    if (family != AF_INET && family != AF_INET6)
        return "???";
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, data, text, sizeof text))
        return "???";
    return keep_in_string_ring(text);
}

unsigned kernel_hz() {
    if (cached_kernel_hz)
        return cached_kernel_hz;
    if (auto psched = open_stream_read("/proc/net/psched")) {
        unsigned resolution = 0;
        unsigned rate = 0;
        // The first two fields are skipped. The fourth is taken as the rate only when the third
        // has the expected value; otherwise the fallback below decides.
        if (std::fscanf(psched.get(), "%*08x%*08x%08x%08x", &resolution, &rate) == 2 &&
            resolution == PSCHED_CLOCK_RESOLUTION)
            cached_kernel_hz = rate;
    }
    if (!cached_kernel_hz)
        cached_kernel_hz = static_cast<unsigned>(clock_ticks_per_second());
    return cached_kernel_hz;
}
