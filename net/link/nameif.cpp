// nameif: rename network interfaces by their hardware address, bus, driver
// or PHY address.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <list>
#include <net/if.h>
#include <netinet/ether.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("nameif", nameif_entry, sbin, drop,
                "[-s] [-c FILE] [NAME SELECTORS]...\n"
                "\n"
                "Rename network interfaces by the properties they have\n"
                "\n"
                "\t-c FILE\tRead the NAME SELECTORS lines from FILE (default /etc/mactab)\n"
                "\t-s\tLog to syslog as well\n"
                "\n"
                "SELECTORS, separated by blanks, must all match:\n"
                "\t[mac=]XX:XX:XX:XX:XX:XX\tThe hardware address\n"
                "\tbus=BUS\t\t\tThe bus address, as ethtool shows it\n"
                "\tdriver=DRIVER\t\tThe driver's name\n"
                "\tphyaddr=NUMBER\t\tThe PHY address");

namespace {

constexpr const char* NAMEIF_OPTIONS = "sc:";
enum : std::uint32_t {
    OPT_SYSLOG = option_bit(NAMEIF_OPTIONS, 's'),
};

constexpr const char* DEFAULT_MACTAB = "/etc/mactab";
constexpr const char* INTERFACE_LIST = "/proc/net/dev";
constexpr int NO_PHY_ADDRESS = -1;
constexpr int INTERFACE_LIST_HEADER_LINES = 2;

// What one wanted name asks of its interface; unset selectors match anything.
struct interface_selector {
    std::string new_name;
    std::optional<ether_addr> mac;
    std::optional<std::string> bus;
    std::optional<std::string> driver;
    int phy_address = NO_PHY_ADDRESS;
};

// The most recently added selector first.
using selector_list = std::list<interface_selector>;

// What an interface offers; what could not be queried stays zeroed.
struct interface_properties {
    ether_addr mac{};
    std::string bus;
    std::string driver;
    int phy_address = 0;
};

std::optional<std::string_view> after_prefix(std::string_view word, std::string_view prefix) {
    if (word.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    return word.substr(prefix.size());
}

void parse_interface_selectors(selector_list& list, const char* name, const char* selectors) {
    interface_name_fits_or_die(name);
    interface_selector entry;
    entry.new_name = name;
    bool any = false;
    std::string_view rest = selectors;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const std::string word(rest.substr(0, rest.find_first_of(" \t")));
        rest.remove_prefix(word.size());
        any = true;
        if (const auto bus = after_prefix(word, "bus=")) {
            entry.bus = std::string(*bus);
        } else if (const auto driver = after_prefix(word, "driver=")) {
            entry.driver = std::string(*driver);
        } else if (const auto phy = after_prefix(word, "phyaddr=")) {
            entry.phy_address = text_to_nonnegative_int_or_die(std::string(*phy).c_str());
        } else {
            const std::string mac(after_prefix(word, "mac=").value_or(word));
            ether_addr parsed;
            if (!ether_aton_r(mac.c_str(), &parsed))
                fatal_error("can't parse %s", word.c_str());
            entry.mac = parsed;
        }
    }
    if (!any)
        fatal_error("no selectors found for %s", name);
    list.push_front(std::move(entry));
}

void read_selector_file(selector_list& list, const char* path) {
    auto tokenizer = config_tokenizer_open(path);
    char* tokens[2];
    while (config_tokenizer_read(tokenizer.get(), tokens, CONFIG_NORMAL | config_token_counts(2, 2),
                                 "# \t") > 0)
        parse_interface_selectors(list, tokens[0], tokens[1]);
}

interface_properties query_interface(int socket, const char* name) {
    interface_properties found;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);

    ethtool_cmd settings{};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    if (ioctl(socket, SIOCETHTOOL, &request) == 0)
        found.phy_address = settings.phy_address;

    ethtool_drvinfo driver{};
    driver.cmd = ETHTOOL_GDRVINFO;
    request.ifr_data = reinterpret_cast<char*>(&driver);
    if (ioctl(socket, SIOCETHTOOL, &request) == 0) {
        found.driver.assign(driver.driver, strnlen(driver.driver, sizeof driver.driver));
        found.bus.assign(driver.bus_info, strnlen(driver.bus_info, sizeof driver.bus_info));
    }

    if (ioctl(socket, SIOCGIFHWADDR, &request) == 0)
        std::memcpy(&found.mac, request.ifr_hwaddr.sa_data, sizeof found.mac);
    return found;
}

bool selector_matches(const interface_selector& entry, const interface_properties& found) {
    return (!entry.bus || *entry.bus == found.bus) &&
           (!entry.driver || *entry.driver == found.driver) &&
           (entry.phy_address == NO_PHY_ADDRESS || entry.phy_address == found.phy_address) &&
           (!entry.mac || std::memcmp(&*entry.mac, &found.mac, sizeof found.mac) == 0);
}

// Gives the interface the name of the first selector that matches it, and
// uses that selector up.
void rename_interface(int socket, const char* name, selector_list& list) {
    const interface_properties found = query_interface(socket, name);
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (!selector_matches(*entry, found))
            continue;
        if (entry->new_name != name) {
            ifreq request{};
            std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
            std::strncpy(request.ifr_newname, entry->new_name.c_str(), IFNAMSIZ - 1);
            ioctl_or_die_fmt(socket, SIOCSIFNAME, &request, "can't change ifname %s to %s", name,
                             entry->new_name.c_str());
        }
        list.erase(entry);
        return;
    }
}

} // namespace

int nameif_entry(int, char** argv) {
    const char* mactab = DEFAULT_MACTAB;
    const std::uint32_t options = parse_options(argv, NAMEIF_OPTIONS, &mactab);
    argv += optind;
    if (options & OPT_SYSLOG) {
        openlog(current_applet_name, 0, LOG_LOCAL0);
        message_destination |= MESSAGE_TO_SYSLOG;
    }

    selector_list list;
    if (!*argv)
        read_selector_file(list, mactab);
    for (; *argv; argv += 2) {
        if (!argv[1])
            show_usage_and_exit();
        parse_interface_selectors(list, argv[0], argv[1]);
    }

    const unique_fd socket = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    auto interfaces = config_tokenizer_open(INTERFACE_LIST);
    char* tokens[2];
    int line = 0;
    while (!list.empty() &&
           config_tokenizer_read(interfaces.get(), tokens,
                                 CONFIG_NORMAL | config_token_counts(1, 2), "\0: \t") > 0) {
        if (++line > INTERFACE_LIST_HEADER_LINES)
            rename_interface(socket.get(), tokens[0], list);
    }
    return EXIT_SUCCESS;
}
