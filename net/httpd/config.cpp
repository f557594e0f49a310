// Reading "httpd.conf": whole lines, stripped of comments and blanks, into
// a fresh set of rules that replaces the one in use once the file was read
// to its end.

#include "net/httpd/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"

namespace {

// Turns a configuration file into an httpd_rules value and swaps it in when the read succeeds.
// parse_httpd_conf chooses and opens the file, read_config_lines strips each line, and
// apply_config_line hands it on by its first character. Address, path, type and interpreter lines
// collect in a local set, while H, E and P lines write straight into httpd_config. The order in
// which rules are inserted matters, since the server's lookups go through them from the front.
constexpr char CONFIG_NAME[] = "httpd.conf";

// "10", "10.1/16", "10.1.2.0/255.255.255.0": the address in host order and
// the mask; false when the text is not such an address.
bool scan_ip_mask(const char* text, std::uint32_t& ip, std::uint32_t& mask) {
    auto read_parts = [](const char*& cursor, std::uint32_t& value, int& count) {
        value = 0;
        count = 0;
        while (count < 4) {
            if (!std::isdigit(static_cast<unsigned char>(*cursor)))
                return false;
            unsigned part = 0;
            while (std::isdigit(static_cast<unsigned char>(*cursor))) {
                part = part * 10 + static_cast<unsigned>(*cursor++ - '0');
                if (part > 255)
                    return false;
            }
            value = value << 8 | part;
            ++count;
            if (*cursor != '.')
                break;
            ++cursor;
        }
        // Missing parts become zero bytes on the right: "10.1" is read as 0x0a01 and shifted by 16
        // to 0x0a010000. count is at least 1 here, so the shift stays below 32.
        value <<= 8 * (4 - count);
        return *cursor == '\0' || *cursor == '/';
    };
    // Zero bits need their own case, since shifting a 32-bit value by 32 is undefined. 8 bits give
    // 0xff000000.
    auto mask_of_bits = [](unsigned bits) { return bits == 0 ? 0u : ~0u << (32 - bits); };

    const char* cursor = text;
    int count;
    if (!read_parts(cursor, ip, count))
        return false;
    mask = mask_of_bits(8 * static_cast<unsigned>(count));
    if (*cursor != '/')
        return true;
    ++cursor;
    if (std::strchr(cursor, '.')) {
        if (!read_parts(cursor, mask, count) || count != 4 || *cursor)
            return false;
        return true;
    }
    if (!*cursor)
        return false;
    unsigned bits = 0;
    for (; *cursor; ++cursor) {
        if (!std::isdigit(static_cast<unsigned char>(*cursor)))
            return false;
        bits = bits * 10 + static_cast<unsigned>(*cursor - '0');
        // Tested after each digit, so a long run of digits cannot overflow bits.
        if (bits > 32)
            return false;
    }
    mask = mask_of_bits(bits);
    return true;
}

void add_ip_rule(httpd_rules& rules, char kind, const std::string& address) {
    if (address == "*") {
        // Only a denial of "*" leaves a trace; admitting everyone is already what happens when no
        // rule matches and deny_all is not set.
        if (kind == 'D')
            rules.deny_all = true;
        return;
    }
    httpd_ip_rule rule{0, 0, kind};
    // A failed scan may have written part of the address into rule, so the denial below is built
    // afresh; with mask 0 and address 0 it matches every client.
    if (!scan_ip_mask(address.c_str(), rule.ip, rule.mask)) {
        // An address that cannot be read denies everyone rather than
        // silently opening what it was meant to close.
        rules.ip_rules.insert(rules.ip_rules.begin(), httpd_ip_rule{0, 0, 'D'});
        return;
    }
    // Denials go to the front and permissions to the back, so each denial is tested before the
    // first permission, whatever their order in the file.
    if (kind == 'D')
        rules.ip_rules.insert(rules.ip_rules.begin(), rule);
    else
        rules.ip_rules.push_back(rule);
}

void add_path_auth(httpd_rules& rules, const std::string& prefix, const std::string& line,
                   std::size_t colon) {
    // In the directory "docs/", the line "/private:bob:pw" gives the path "/docs//private" before
    // normalising and the credentials "bob:pw", because colon is the first one of the line.
    std::string path = "/" + prefix + line.substr(0, colon);
    path.push_back('\0');
    normalize_path_in_place(path.data());
    path.resize(std::strlen(path.c_str()));
    httpd_path_auth entry{path, line.substr(colon + 1)};
    // Keeps the list in falling order of length; an entry goes in front of others of its own
    // length, so a newer one is tried first.
    auto place =
        std::find_if(rules.path_auths.begin(), rules.path_auths.end(),
                     [&](const httpd_path_auth& e) { return e.path.size() <= path.size(); });
    rules.path_auths.insert(place, std::move(entry));
}

bool add_proxy_rule(httpd_config& config, const std::string& rest) {
    // "/api:backend:8080/v1" is stored as "/api", "backend:8080" and "/v1".
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || rest[0] != '/')
        return false;
    std::string target = rest.substr(colon + 1);
    if (target.starts_with("http://"))
        target.erase(0, 7);
    const std::size_t slash = target.find('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    config.proxy_rules.push_back(
        {rest.substr(0, colon), target.substr(0, slash), target.substr(slash)});
    return true;
}

bool add_error_page(httpd_config& config, const std::string& line, std::size_t colon) {
    const std::string code_text = line.substr(1, colon - 1);
    char* end = nullptr;
    const unsigned long code = std::strtoul(code_text.c_str(), &end, 10);
    if (code_text.empty() || *end)
        return false;
    // Codes below 100, like codes that the table does not hold, are accepted without effect.
    if (code < 100)
        return true;
    for (std::size_t i = 0; i < HTTP_STATUS_COUNT; ++i) {
        if (HTTP_STATUS_TABLE[i].code == code)
            config.error_pages[i] = line.substr(colon + 1);
    }
    return true;
}

// One line, already stripped of its comment and blanks, into rules; false
// when it is not a configuration line.
bool apply_config_line(httpd_config& config, httpd_rules& rules, const std::string& line,
                       conf_mode mode, const std::string& prefix) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon + 1 == line.size())
        return false;
    const std::string rest = line.substr(colon + 1);
    const bool first = config.first_reading && mode != conf_mode::PER_DIRECTORY;
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    switch (kind) {
    case 'I': rules.index_page = rest; return true;
    case 'H':
        if (!first)
            return false;
        // Takes effect at once and not with the rules, so relative names used after this line are
        // looked up in the new directory.
        config.home_dir = rest;
        chdir_or_die(rest.c_str());
        return true;
    case 'A':
    case 'D': add_ip_rule(rules, kind, rest); return true;
    case 'E': return first && add_error_page(config, line, colon);
    case 'P': return first && add_proxy_rule(config, rest);
    case '.':
        // In front, so that a later line, or one from a deeper directory, hides an earlier one for
        // the same suffix.
        rules.mime_rules.insert(rules.mime_rules.begin(), {line.substr(0, colon), rest});
        return true;
    case '*':
        rules.interpreters.insert(rules.interpreters.begin(), {line.substr(0, colon), rest});
        return true;
    case '/': add_path_auth(rules, prefix, line, colon); return true;
    default: return false;
    }
}

// Reads a whole configuration file into rules; false when it could not be
// read to its end, with errno set.
bool read_config_lines(httpd_config& config, httpd_rules& rules, int fd, const char* name,
                       conf_mode mode, const std::string& prefix) {
    line_reader input(fd, name);
    std::string line;
    while (auto raw = input.next()) {
        line.assign(*raw);
        // erase throws for a position beyond the end, so npos is brought down to the size for a
        // line without '#'.
        line.erase(std::min(line.find('#'), line.size()));
        std::erase_if(line, [](char c) { return c == ' ' || c == '\t'; });
        if (line.empty())
            continue;
        if (!apply_config_line(config, rules, line, mode, prefix))
            report_error("config error '%s' in '%s'", line.c_str(), name);
    }
    if (input.read_failed()) {
        errno = EIO;
        return false;
    }
    return true;
}

} // namespace

conf_result parse_httpd_conf(httpd_config& config, const std::string& directory, conf_mode mode) {
    const bool per_directory = mode == conf_mode::PER_DIRECTORY;
    std::string name;
    if (per_directory || mode == conf_mode::HOME_FALLBACK || !config.config_file)
        name = directory.empty() ? std::string(CONFIG_NAME) : directory + "/" + CONFIG_NAME;
    else
        name = config.config_file;

    // O_NONBLOCK keeps the open from waiting on a FIFO. A directory can be opened for reading, so
    // it is refused through fstat, with errno set for the message.
    const unique_fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (fd && fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
        errno = EISDIR;
    const bool opened = fd && !S_ISDIR(info.st_mode);
    if (!opened && errno == ENOENT) {
        if (per_directory || mode == conf_mode::HOME_FALLBACK)
            return conf_result::MISSING;
        if (config.config_file) {
            if (config.first_reading)
                fatal_errno("can't open '%s'", name.c_str());
            report_errno("can't open '%s'", name.c_str());
            return conf_result::UNREADABLE;
        }
        const conf_result fallback = parse_httpd_conf(config, "", conf_mode::HOME_FALLBACK);
        // With no file in either place the rules become empty ones, and just the index page is
        // carried over.
        if (fallback == conf_result::MISSING)
            config.rules = httpd_rules{{}, false, {}, {}, {}, config.rules.index_page};
        return fallback;
    }

    httpd_rules rules;
    if (per_directory) {
        // A directory's file starts from a copy of the rules in use but with no address rules; the
        // server has tested the client against the earlier ones before it comes here.
        rules = config.rules;
        rules.ip_rules.clear();
        rules.deny_all = false;
    } else {
        rules.index_page = config.rules.index_page;
    }
    std::string prefix = per_directory ? directory : std::string();
    if (!prefix.empty() && prefix.back() != '/')
        prefix.push_back('/');
    if (opened && read_config_lines(config, rules, fd.get(), name.c_str(), mode, prefix)) {
        config.rules = std::move(rules);
        return conf_result::READ;
    }
    if (per_directory)
        return conf_result::UNREADABLE;
    if (config.first_reading)
        fatal_errno("can't read '%s'", name.c_str());
    report_errno("can't read '%s'; keeping the rules in use", name.c_str());
    return conf_result::UNREADABLE;
}
