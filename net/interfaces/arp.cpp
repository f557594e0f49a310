// arp: show the kernel's ARP cache, and add or delete its entries.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/line_reader.h"
#include "lib/text/strings.h"
#include "lib/text/visible_text.h"
#include "net/interfaces/interface_display.h"

KORVANE_COMMAND("arp", arp_entry, sbin, drop,
                "\n"
                "[-vn]\t[-H HWTYPE] [-i IF] -a [HOSTNAME]\n"
                "[-v]\t\t    [-i IF] -d HOSTNAME [pub]\n"
                "[-v]\t[-H HWTYPE] [-i IF] -s HOSTNAME HWADDR [temp]\n"
                "[-v]\t[-H HWTYPE] [-i IF] -s HOSTNAME HWADDR [netmask MASK] pub\n"
                "[-v]\t[-H HWTYPE] [-i IF] -Ds HOSTNAME IFACE [netmask MASK] pub\n"
                "\n"
                "Manipulate ARP cache\n"
                "\n"
                "\t-a\t\tDisplay (all) hosts\n"
                "\t-d\t\tDelete ARP entry\n"
                "\t-s\t\tSet new entry\n"
                "\t-v\t\tVerbose\n"
                "\t-n\t\tDon't resolve names\n"
                "\t-i IF\t\tNetwork interface\n"
                "\t-D\t\tRead HWADDR from IFACE\n"
                "\t-A,-p AF\tProtocol family\n"
                "\t-H,-t HWTYPE\tHardware address type\n"
                "\n"
                "Words after the address: pub (publish), priv (private: not\n"
                "published), temp (not permanent), trail, dev IF, netmask MASK");

namespace {

constexpr const char* ARP_OPTIONS = "A:p:H:t:i:adnDsv";
enum : std::uint32_t {
    OPT_DISPLAY = option_bit(ARP_OPTIONS, 'a'),
    OPT_DELETE = option_bit(ARP_OPTIONS, 'd'),
    OPT_NUMERIC = option_bit(ARP_OPTIONS, 'n'),
    OPT_FROM_DEVICE = option_bit(ARP_OPTIONS, 'D'),
    OPT_SET = option_bit(ARP_OPTIONS, 's'),
};

constexpr int ARP_FD = 3;
constexpr std::size_t ARP_LINE_MAX = 128;
constexpr int ARP_LINE_FIELDS_NEEDED = 4;

struct arp_state {
    const address_family_kind* family;
    const link_hardware_kind* hardware;
    bool hardware_given = false;
    const char* device = "";
    bool numeric = false;
};

// ---- Display. -------------------------------------------------------------

void print_arp_entry(const arp_state& state, const char* address, int type, unsigned flags,
                     const char* hardware_text, const char* mask, const char* device) {
    const char* name = "?";
    if (!state.numeric) {
        sockaddr_storage parsed{};
        if (state.family->parse(address, parsed) >= 0) {
            name = state.family->print(reinterpret_cast<const sockaddr*>(&parsed), false);
            if (std::strcmp(name, address) == 0)
                name = "?";
        }
    }
    const link_hardware_kind* hardware = find_hardware_type_by_number(type);
    if (!hardware)
        hardware = find_hardware_type_by_name("ether");
    std::printf("%s (%s) at ", name, address);
    if (!(flags & ATF_COM))
        std::printf(flags & ATF_PUBL ? "* " : "<incomplete> ");
    else
        std::printf("%s [%s] ", hardware_text, hardware->name);
    if (flags & ATF_NETMASK)
        std::printf("netmask %s ", mask);
    static constexpr unsigned FLAG_MASKS[] = {ATF_PERM, ATF_PUBL, ATF_USETRAILERS};
    print_set_flag_names(FLAG_MASKS, "PERM\0PUP\0TRAIL\0", flags, " ");
    std::printf(" on %s\n", device);
}

int display_arp_cache(const arp_state& state, const char* host) {
    std::string host_text;
    if (host) {
        sockaddr_storage parsed{};
        if (state.family->parse(host, parsed) < 0)
            fatal_resolver_error_text(host);
        host_text = state.family->print(reinterpret_cast<const sockaddr*>(&parsed), true);
    }
    auto lines = line_reader::open_or_warn("/proc/net/arp");
    if (!lines)
        fatal_exit();
    lines->next();
    unsigned entries = 0, shown = 0;
    while (auto line = lines->next()) {
        const std::string text(line->substr(0, ARP_LINE_MAX));
        char address[ARP_LINE_MAX], hardware_text[ARP_LINE_MAX];
        char mask[ARP_LINE_MAX] = "-", device[ARP_LINE_MAX] = "-";
        int type = 0;
        unsigned flags = 0;
        if (std::sscanf(text.c_str(), "%127s 0x%x 0x%x %127s %127s %127s", address, &type, &flags,
                        hardware_text, mask, device) < ARP_LINE_FIELDS_NEEDED)
            break;
        ++entries;
        if ((state.hardware_given && state.hardware->link_type != type) ||
            (host && host_text != address) || (*state.device && std::strcmp(state.device, device)))
            continue;
        print_arp_entry(state, address, type, flags, hardware_text, mask, device);
        ++shown;
    }
    if (shown == 0 && (state.hardware_given || host || *state.device))
        std::printf("No match found in %u entries\n", entries);
    return EXIT_SUCCESS;
}

// ---- Set and delete. ------------------------------------------------------

void parse_protocol_address(const arp_state& state, const char* host, arpreq& request) {
    sockaddr_storage parsed{};
    if (state.family->parse(host, parsed) < 0)
        fatal_resolver_error_text(host);
    std::memcpy(&request.arp_pa, &parsed, sizeof(request.arp_pa));
}

// The words after the addresses; returns whether pub and priv were given.
struct entry_words {
    bool published = false;
    bool private_entry = false;
};

entry_words read_entry_words(const arp_state& state, arpreq& request, char** argv,
                             const char*& device) {
    entry_words words;
    for (; *argv; ++argv) {
        const char* word = *argv;
        if (std::strcmp(word, "pub") == 0) {
            request.arp_flags |= ATF_PUBL;
            words.published = true;
        } else if (std::strcmp(word, "priv") == 0) {
            request.arp_flags &= ~ATF_PUBL;
            words.private_entry = true;
        } else if (std::strcmp(word, "temp") == 0) {
            request.arp_flags &= ~ATF_PERM;
        } else if (std::strcmp(word, "trail") == 0) {
            request.arp_flags |= ATF_USETRAILERS;
        } else if (std::strcmp(word, "dontpub") == 0) {
            report_error_text("feature ATF_DONTPUB is not supported");
        } else if (std::strcmp(word, "auto") == 0) {
            report_error_text("feature ATF_MAGIC is not supported");
        } else if (std::strcmp(word, "dev") == 0 && argv[1]) {
            device = *++argv;
        } else if (std::strcmp(word, "netmask") == 0 && argv[1]) {
            const char* mask = *++argv;
            if (std::strcmp(mask, "255.255.255.255") != 0) {
                sockaddr_storage parsed{};
                if (state.family->parse(mask, parsed) < 0)
                    fatal_resolver_error_text(mask);
                std::memcpy(&request.arp_netmask, &parsed, sizeof(request.arp_netmask));
                request.arp_flags |= ATF_NETMASK;
            }
        } else {
            show_usage_and_exit();
        }
    }
    return words;
}

void copy_device(arpreq& request, const char* device) {
    copy_string_bounded(request.arp_dev, device, sizeof(request.arp_dev));
}

// The hardware address from the interface named by text (-D).
void hardware_address_of_device(const arp_state& state, const char* name, arpreq& request) {
    ifreq interface {};
    copy_string_bounded(interface.ifr_name, name, IFNAMSIZ);
    ioctl_or_die_fmt(ARP_FD, SIOCGIFHWADDR, &interface, "can't get HW-Address for '%s'", name);
    if (state.hardware_given && interface.ifr_hwaddr.sa_family != state.hardware->link_type)
        fatal_error_text("protocol type mismatch");
    request.arp_ha = interface.ifr_hwaddr;
}

void parse_hardware_text(const arp_state& state, const char* text, arpreq& request) {
    hardware_address parsed;
    // The request holds no more than a socket address's data: a longer
    // address (InfiniBand's 20 bytes) would run over the fields after it.
    if (!state.hardware->parse || !state.hardware->parse(text, parsed) ||
        parsed.length > sizeof(request.arp_ha.sa_data))
        fatal_error_text("invalid hardware address");
    request.arp_ha.sa_family = parsed.family;
    std::memcpy(request.arp_ha.sa_data, parsed.bytes, parsed.length);
}

int set_arp_entry(const arp_state& state, char** argv) {
    if (!*argv)
        fatal_error_text("need host name");
    arpreq request{};
    parse_protocol_address(state, *argv++, request);
    if (!*argv)
        fatal_error_text("need hardware address");
    const char* hardware_text = *argv++;
    if (parsed_option_bits & OPT_FROM_DEVICE)
        hardware_address_of_device(state, hardware_text, request);
    else
        parse_hardware_text(state, hardware_text, request);
    request.arp_flags = ATF_COM | ATF_PERM;
    const char* device = state.device;
    read_entry_words(state, request, argv, device);
    copy_device(request, device);
    ioctl_or_die_named(ARP_FD, SIOCSARP, &request, "SIOCSARP");
    return EXIT_SUCCESS;
}

constexpr int NO_ARP_ENTRY = -1;

// One delete request; false when the kernel has no such entry.
bool delete_request(arpreq& request, const char* failure) {
    if (ioctl(ARP_FD, SIOCDARP, &request) == 0)
        return true;
    if (errno != ENXIO)
        fatal_errno_text(failure);
    return false;
}

int delete_arp_entry(const arp_state& state, char** argv) {
    if (!*argv)
        fatal_error_text("need host name");
    const char* host = *argv++;
    arpreq request{};
    parse_protocol_address(state, host, request);
    if (state.hardware_given)
        request.arp_ha.sa_family = static_cast<sa_family_t>(state.hardware->link_type);
    request.arp_flags = ATF_PERM;
    const char* device = state.device;
    const entry_words words = read_entry_words(state, request, argv, device);
    copy_device(request, device);
    // Without pub or priv both entries are tried, the private one first.
    const bool ask_private = words.private_entry || !words.published;
    const bool ask_published = words.published || !words.private_entry;
    if (ask_private) {
        request.arp_flags &= ~ATF_PUBL;
        if (delete_request(request, "SIOCDARP(priv)"))
            return EXIT_SUCCESS;
    }
    if (ask_published) {
        request.arp_flags |= ATF_PUBL;
        if (delete_request(request, "SIOCDARP(pub)"))
            return EXIT_SUCCESS;
    }
    std::printf("No ARP entry for %s\n", host);
    return NO_ARP_ENTRY;
}

const address_family_kind* family_or_die(const char* name) {
    const address_family_kind* family = find_address_family_by_name(name);
    if (!family)
        fatal_error("%s: unknown %s", name, "address family");
    return family;
}

} // namespace

int arp_entry(int, char** argv) {
    const char *family_name = nullptr, *protocol_name = nullptr;
    const char *hardware_name = nullptr, *type_name = nullptr;
    arp_state state;
    const std::uint32_t options = parse_options(argv, ARP_OPTIONS, &family_name, &protocol_name,
                                                &hardware_name, &type_name, &state.device);
    argv += optind;
    (void)OPT_DISPLAY;
    state.numeric = options & OPT_NUMERIC;
    const char* family_choice = protocol_name ? protocol_name : family_name;
    state.family = family_or_die(family_choice ? family_choice : "inet");
    const char* hardware_choice = type_name ? type_name : hardware_name;
    state.hardware = find_hardware_type_by_name(hardware_choice ? hardware_choice : "ether");
    if (!state.hardware)
        fatal_error("%s: unknown %s", hardware_choice, "hardware type");
    state.hardware_given = hardware_choice != nullptr;
    if (state.family->family != AF_INET)
        fatal_error("%s: kernel only supports 'inet'", state.family->name);
    if (state.hardware->address_length <= 0)
        fatal_error("%s: %s without ARP support", state.hardware->name, "hardware type");
    relocate_fd(socket_or_die(AF_INET, SOCK_DGRAM, 0).release(), ARP_FD);

    if (options & OPT_SET)
        return set_arp_entry(state, argv);
    if (options & OPT_DELETE)
        return delete_arp_entry(state, argv);
    return display_arp_cache(state, *argv);
}
