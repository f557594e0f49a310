// URLs of the network clients: their parts, the host's port, and where a
// redirection's reference leads from the current URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class url_scheme : std::uint8_t { HTTP, HTTPS, FTP, FTPS };

struct parsed_url {
    url_scheme scheme = url_scheme::HTTP;
    // As written, with its optional ":port" (an IPv6 address in brackets).
    std::string host;
    // The request target after its leading "/": "" for the root, "?a=1"
    // for a query straight after the host.
    std::string path;
    // The user-info part before "@", %XX escapes decoded; none without one.
    std::optional<std::string> user;
    // The scheme's default port; an explicit one stays in host.
    std::uint16_t default_port = 80;
};

// The name of a scheme: "http", "https", "ftp" or "ftps".
const char* url_scheme_name(url_scheme scheme);
bool url_scheme_is_ftp(url_scheme scheme);

// Parses scheme://[user@]host[:port][/path]; a text without "://" is taken
// as an http URL. An unknown scheme is fatal ("not an http or ftp url: %s"),
// and so is a URL or decoded user part holding CR or LF, which would end the
// protocol line it is sent in.
parsed_url parse_url_or_die(std::string_view text);

// The URL that a redirection's reference names, seen from current: an
// absolute URL, a network path ("//host/path"), an absolute path, or a
// path relative to the current one's folder, its "." and ".." segments
// resolved (a query alone replaces the current query).
parsed_url resolve_url_reference_or_die(const parsed_url& current, std::string_view reference);

// A host text split into the name (brackets removed) and the port text
// written after it; a ':' inside brackets is part of the name.
struct host_and_port {
    std::string_view name;
    std::optional<std::string_view> port;
};
host_and_port split_host_port(std::string_view host);
