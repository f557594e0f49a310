// httpd's configuration: the status codes it answers with, and the rules
// that "httpd.conf" files give (address rules, protected paths, MIME types,
// interpreters, error pages and forwarded prefixes), read whole or not at
// all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

struct httpd_status {
    unsigned code;
    const char* reason;
    const char* body; // nullptr: no body text
};

// The order is that of the error pages.
inline constexpr httpd_status HTTP_STATUS_TABLE[] = {
    {200, "OK", nullptr},
    {206, "Partial Content", nullptr},
    {302, "Found", nullptr},
    {408, "Request Timeout", "No request appeared within 60 seconds"},
    {501, "Not Implemented", "The requested method is not recognized"},
    {401, "Unauthorized", ""},
    {404, "Not Found", "The requested URL was not found"},
    {400, "Bad Request", "Unsupported method"},
    {403, "Forbidden", ""},
    {500, "Internal Server Error", "Internal Server Error"},
    {413, "Entity Too Large", "Entity Too Large"},
};
inline constexpr std::size_t HTTP_STATUS_COUNT = std::size(HTTP_STATUS_TABLE);

struct httpd_ip_rule {
    std::uint32_t ip;   // host order
    std::uint32_t mask; // host order
    char kind;          // 'A' allow, 'D' deny
};

struct httpd_path_auth {
    std::string path;        // normalised, from "/"
    std::string credentials; // user ':' password
};

// A '.' line (key ".suffix", value the MIME type) or a '*' line (key
// "*.suffix", value the interpreter).
struct httpd_ext_entry {
    std::string key;
    std::string value;
};

struct httpd_proxy_rule {
    std::string url_from;
    std::string host_port;
    std::string url_to;
};

// What a configuration file gives that a re-reading replaces as a whole.
struct httpd_rules {
    std::vector<httpd_ip_rule> ip_rules; // the first that matches decides
    bool deny_all = false;
    std::vector<httpd_path_auth> path_auths;   // longest path first
    std::vector<httpd_ext_entry> mime_rules;   // newest first
    std::vector<httpd_ext_entry> interpreters; // newest first
    std::string index_page = "index.html";
};

enum class conf_mode { FIRST, RELOAD, PER_DIRECTORY, HOME_FALLBACK };
enum class conf_result { READ, MISSING, UNREADABLE };

// What the configuration gives, and where it comes from.
struct httpd_config {
    const char* config_file = nullptr; // -c, or none
    std::string home_dir;
    httpd_rules rules;
    std::string error_pages[HTTP_STATUS_COUNT]; // by the index of the status table
    std::vector<httpd_proxy_rule> proxy_rules;
    bool first_reading = false; // H, E and P lines count only then
};

// Reads the configuration of a directory ("/etc", "" for the home directory,
// or, in per-directory mode, a directory below home, whose file adds to the
// rules in use and replaces their address rules). The rules in use are
// replaced only by a file read whole: a missing file leaves them (MISSING),
// as does one that exists but cannot be read (UNREADABLE; reported outside
// per-directory mode, and fatal in the first reading). An H line changes
// into its directory.
conf_result parse_httpd_conf(httpd_config& config, const std::string& directory, conf_mode mode);
