// hostname, dnsdomainname: show or set the host name and what derives from it.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/net/resolver.h"
#include "lib/text/config_tokenizer.h"

// Prints or changes the host name for two commands that share hostname_entry. The entry reads the
// current name first and then takes a single branch: the options that need the domain, the full
// name or the addresses go through the resolver, while the short and plain forms print the name as
// the system gives it. The setting branches end in sethostname.
KORVANE_COMMAND("hostname", hostname_entry, bin, drop,
                "[-dfis] [-F FILE] [NAME]\n"
                "\n"
                "Show or set the system's host name\n"
                "\n"
                "\t-d\tPrint the domain part of the canonical name (after its first dot)\n"
                "\t-f\tPrint the canonical (fully qualified) name\n"
                "\t-i\tPrint the host's IPv4 addresses\n"
                "\t-s\tPrint the name up to its first dot\n"
                "\t-F FILE\tSet the host name from FILE (the last name of its lines)\n"
                "\t-v\tAccepted and ignored\n"
                "\tNAME\tSet the host name to NAME");
KORVANE_COMMAND("dnsdomainname", hostname_entry, bin, drop,
                "\n"
                "\n"
                "Print the domain part of the host's canonical name");

namespace {

// The bits follow the order of the letters in the option string of hostname_entry, so the two
// change together.
enum : unsigned {
    OPT_DOMAIN = 1 << 0,
    OPT_FULL = 1 << 1,
    OPT_ADDRESSES = 1 << 2,
    OPT_SHORT = 1 << 3,
    OPT_FILE = 1 << 4,
};

void set_host_name(const char* name) {
    if (sethostname(name, std::strlen(name)) != 0)
        fatal_errno_text("sethostname");
}

void set_host_name_from_file(const char* path) {
    auto tokenizer = config_tokenizer_open(path);
    if (!tokenizer)
        fatal_exit();
    char* tokens[1];
    const std::uint32_t flags =
        (CONFIG_NORMAL & ~CONFIG_REST_IN_LAST_TOKEN) | config_token_counts(1, 1);
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "# \t") > 0)
        set_host_name(tokens[0]);
}

std::string_view up_to_first_dot(std::string_view name) {
    // Without a dot, find gives npos and the whole name is returned.
    return name.substr(0, name.find('.'));
}

void print_looked_up(const char* name, unsigned options) {
    const hostent* entry = lookup_host_or_die(name);
    const std::string_view canonical = entry->h_name;
    // With several options the first test that holds wins: -f, then -s, then -d, then the
    // addresses. -s alone does not come here, since the caller answers it without a lookup.
    if (options & OPT_FULL) {
        std::printf("%s\n", entry->h_name);
    } else if (options & OPT_SHORT) {
        const auto first = up_to_first_dot(canonical);
        std::printf("%.*s\n", static_cast<int>(first.size()), first.data());
    } else if (options & OPT_DOMAIN) {
        // A canonical name without a dot prints nothing, not even an empty line.
        if (const auto dot = canonical.find('.'); dot != std::string_view::npos)
            std::printf("%s\n", entry->h_name + dot + 1);
    } else if (entry->h_length == 4) {
        for (char** address = entry->h_addr_list; *address; ++address) {
            in_addr ipv4;
            std::memcpy(&ipv4, *address, sizeof ipv4);
            // Looks one entry ahead so that the blank stands between addresses and not after the
            // last one. inet_ntoa reuses one static buffer, so each text is printed before the
            // next call.
            std::printf(address[1] ? "%s " : "%s", inet_ntoa(ipv4));
        }
        std::printf("\n");
    }
}

} // namespace

int hostname_entry(int, char** argv) {
    const char* file = nullptr;
    unsigned options = parse_options(argv, "dfisF:v", &file);
    const std::string name = host_name_alloc();
    // dnsdomainname is told apart by its first letter, and its options are replaced whole.
    if (current_applet_name[0] == 'd')
        options = OPT_DOMAIN;

    if (options & (OPT_DOMAIN | OPT_FULL | OPT_ADDRESSES)) {
        print_looked_up(name.c_str(), options);
    } else if (options & OPT_SHORT) {
        const auto first = up_to_first_dot(name);
        std::printf("%.*s\n", static_cast<int>(first.size()), first.data());
    } else if (options & OPT_FILE) {
        set_host_name_from_file(file);
    } else if (argv[optind]) {
        set_host_name(argv[optind]);
    } else {
        std::printf("%s\n", name.c_str());
    }
    return EXIT_SUCCESS;
}
