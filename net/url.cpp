// URLs of the network clients.

#include "net/url.h"

#include <cstring>

#include "lib/base/messages.h"
#include "lib/text/encodings.h"

namespace {

struct scheme_row {
    const char* name;
    url_scheme scheme;
    std::uint16_t port;
};

// The rows must stay in the order of the url_scheme enumerators, because url_scheme_name uses the
// enumerator as an index.
constexpr scheme_row SCHEMES[] = {
    {"http", url_scheme::HTTP, 80},
    {"https", url_scheme::HTTPS, 443},
    {"ftp", url_scheme::FTP, 21},
    {"ftps", url_scheme::FTPS, 990},
};

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Only %XX escapes: a '+' in a user name or password is itself.
std::string decode_user_part(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there, so "%4" at the end stays as written, as does "%zz". Decoded
        // text is not scanned again: "%2540" gives "%40", not "@".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

const scheme_row* find_scheme(std::string_view name) {
    for (const scheme_row& row : SCHEMES) {
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

// Whether the reference starts with a scheme and "://".
bool is_absolute_reference(std::string_view reference) {
    const std::size_t colon = reference.find("://");
    return colon != std::string_view::npos && reference.find_first_of("/?#") > colon;
}

// The path (without its leading '/') with its "." and ".." segments
// resolved; the query after it is left alone.
std::string remove_dot_segments(std::string_view path) {
    const std::size_t query = path.find('?');
    const std::string_view tail = query == std::string_view::npos ? "" : path.substr(query);
    path = path.substr(0, query);
    std::string result;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        path = last ? std::string_view() : path.substr(slash + 1);
        if (segment == "." || segment == "..") {
            // The result ends in '/' whenever another segment follows. Popping it and cutting
            // after the previous '/' turns "a/b/" into "a/"; without a previous one, npos + 1 is 0
            // and everything goes. A ".." at the root is dropped.
            if (segment == ".." && !result.empty()) {
                result.pop_back();
                result.erase(result.rfind('/') + 1);
            }
            continue;
        }
        result += segment;
        if (!last)
            result += '/';
    }
    return result + std::string(tail);
}

} // namespace

const char* url_scheme_name(url_scheme scheme) {
    return SCHEMES[static_cast<int>(scheme)].name;
}

bool url_scheme_is_ftp(url_scheme scheme) {
    return scheme == url_scheme::FTP || scheme == url_scheme::FTPS;
}

parsed_url parse_url_or_die(std::string_view text) {
    const std::string whole(text);
    if (holds_line_break(text))
        fatal_error("bad URL: line break in '%s'", whole.c_str());
    parsed_url url;
    std::string_view rest = text;
    const std::size_t separator = text.find("://");
    if (separator != std::string_view::npos) {
        const scheme_row* row = find_scheme(text.substr(0, separator));
        if (!row)
            fatal_error("not an http or ftp url: %s", whole.c_str());
        url.scheme = row->scheme;
        url.default_port = row->port;
        rest = text.substr(separator + 3);
    }
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
        // The '/' is left out but the '?' is kept, so putting "/" before the path gives a valid
        // request target in both cases. A '#' straight after the host leaves the path empty.
        if (rest[end] == '/')
            url.path = rest.substr(end + 1);
        else if (rest[end] == '?')
            url.path = rest.substr(end);
    }
    // The last '@' is the separator, so a password may hold one unescaped. The authority was cut
    // first, which keeps an '@' in the path out of this search.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        url.user = decode_user_part(authority.substr(0, at));
        // The check of the whole text saw only the escapes; "%0d%0a" passes it and becomes CR LF
        // here.
        if (holds_line_break(*url.user))
            fatal_error("bad URL: line break in the user part");
        authority = authority.substr(at + 1);
    }
    url.host = authority;
    return url;
}

parsed_url resolve_url_reference_or_die(const parsed_url& current, std::string_view reference) {
    if (is_absolute_reference(reference))
        return parse_url_or_die(reference);
    // This test has to come before the one for a single '/', which "//host/path" would also pass.
    if (reference.starts_with("//"))
        return parse_url_or_die(std::string(url_scheme_name(current.scheme)) + ":" +
                                std::string(reference));
    if (holds_line_break(reference))
        fatal_error("bad URL: line break in '%s'", std::string(reference).c_str());
    // The copy carries scheme, host, port and user over, so a relative reference keeps the
    // credentials; the absolute forms above take just what they name.
    parsed_url next = current;
    if (reference.starts_with('/')) {
        next.path = reference.substr(1);
        return next;
    }
    std::string_view base = current.path;
    base = base.substr(0, base.find_first_of("?#"));
    // With "dir/a?x=1" as the current path, "b" leads to "dir/b", while "?y=2" keeps the file name
    // and leads to "dir/a?y=2".
    if (!reference.starts_with('?')) {
        const std::size_t slash = base.rfind('/');
        base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1);
    }
    next.path = remove_dot_segments(std::string(base) + std::string(reference));
    return next;
}

// The parts are views into host, so its text must outlive them. "[::1]:8080" gives "::1" and
// "8080"; a '[' without its ']' leaves the whole text as the name.
host_and_port split_host_port(std::string_view host) {
    host_and_port parts;
    std::size_t name_end = host.size();
    std::size_t port_colon = std::string_view::npos;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close != std::string_view::npos) {
            parts.name = host.substr(1, close - 1);
            if (close + 1 < host.size() && host[close + 1] == ':')
                parts.port = host.substr(close + 2);
            return parts;
        }
    } else {
        port_colon = host.rfind(':');
        // One colon separates a port; several mean an IPv6 address without brackets, which is all
        // name. "host:" yields a port that is present but empty.
        if (port_colon != std::string_view::npos && host.find(':') == port_colon)
            name_end = port_colon;
        else
            port_colon = std::string_view::npos;
    }
    parts.name = host.substr(0, name_end);
    if (port_colon != std::string_view::npos)
        parts.port = host.substr(port_colon + 1);
    return parts;
}
