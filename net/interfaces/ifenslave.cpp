// ifenslave: attach interfaces to a bonding interface, detach them, or change
// the bond's active slave, through the bonding ioctls; for drivers of the
// oldest interface version also take the steps those drivers leave to us.

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/strings.h"
#include "net/interfaces/interface_display.h"

KORVANE_COMMAND("ifenslave", ifenslave_entry, sbin, drop,
                "[-cdf] MASTER_IFACE SLAVE_IFACE...\n"
                "\n"
                "Configure network interfaces for parallel routing\n"
                "\n"
                "\t-c, --change-active\tChange active slave\n"
                "\t-d, --detach\t\tRemove slave interface from bonding device\n"
                "\t-f, --force\t\tForce, even if interface is not Ethernet\n"
                "\t-a\t\t\tAccepted, no effect\n"
                "\n"
                "Without an option the SLAVEs are attached to MASTER; without\n"
                "SLAVE, MASTER is shown; without MASTER, the interfaces that are up");

namespace {

constexpr const char* IFENSLAVE_OPTIONS = "cdfa";
constexpr long_option LONG_OPTIONS[] = {
    {"change-active", no_argument, 'c'},
    {"detach", no_argument, 'd'},
    {"force", no_argument, 'f'},
};
enum : std::uint32_t {
    OPT_CHANGE_ACTIVE = option_bit(IFENSLAVE_OPTIONS, 'c'),
    OPT_DETACH = option_bit(IFENSLAVE_OPTIONS, 'd'),
};

constexpr int BOND_FD = 3;
constexpr int DEFAULT_MTU = 1500;
// The bonding driver's own requests in the device-private range, for
// drivers without the named ones.
constexpr unsigned long PRIVATE_ENSLAVE = SIOCDEVPRIVATE;
constexpr unsigned long PRIVATE_RELEASE = SIOCDEVPRIVATE + 1;
constexpr unsigned long PRIVATE_CHANGE_ACTIVE = SIOCDEVPRIVATE + 13;
// The driver-information query names us and the interface version we know.
constexpr const char* QUERY_DRIVER = "ifenslave";
constexpr const char* QUERY_VERSION = "2";
// From this interface version on the driver copies the addresses itself.
constexpr std::uint32_t ABI_SETS_ADDRESSES = 2;

struct interface_settings {
    ifreq mtu{};
    ifreq flags{};
    ifreq hardware{};
};

struct bonding_state {
    std::uint32_t abi_version = 0;
    bool master_address_set = false;
    interface_settings master;
    interface_settings slave;
};

int interface_request(const char* name, unsigned long request, ifreq& ifr) {
    copy_string_bounded(ifr.ifr_name, name, IFNAMSIZ);
    return ioctl(BOND_FD, request, &ifr);
}

// A bonding request on the master naming the slave, tried by its name and
// then by its private number; the result of the last try.
int bond_request(const char* master, const char* slave, unsigned long request,
                 unsigned long private_request) {
    ifreq ifr{};
    copy_string_bounded(ifr.ifr_newname, slave, IFNAMSIZ);
    if (interface_request(master, request, ifr) >= 0)
        return 0;
    ifr = {};
    copy_string_bounded(ifr.ifr_newname, slave, IFNAMSIZ);
    return interface_request(master, private_request, ifr);
}

void read_bonding_abi_version(bonding_state& state, const char* master) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    copy_string_bounded(info.driver, QUERY_DRIVER, sizeof(info.driver));
    copy_string_bounded(info.fw_version, QUERY_VERSION, sizeof(info.fw_version));
    ifreq ifr{};
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (interface_request(master, SIOCETHTOOL, ifr) < 0) {
        if (errno == EOPNOTSUPP)
            return;
        fatal_errno("%s: SIOCETHTOOL error", master);
    }
    info.fw_version[sizeof(info.fw_version) - 1] = '\0';
    if (std::sscanf(info.fw_version, "%u", &state.abi_version) != 1)
        fatal_error("%s: SIOCETHTOOL error", master);
}

int read_interface_settings(const char* name, interface_settings& settings) {
    settings = {};
    return interface_request(name, SIOCGIFMTU, settings.mtu) |
           interface_request(name, SIOCGIFFLAGS, settings.flags) |
           interface_request(name, SIOCGIFHWADDR, settings.hardware);
}

int set_interface_flags(const char* name, short flags) {
    ifreq ifr{};
    ifr.ifr_flags = flags;
    return interface_request(name, SIOCSIFFLAGS, ifr);
}

int set_interface_down(const char* name, short flags) {
    const int result = set_interface_flags(name, static_cast<short>(flags & ~IFF_UP));
    if (result < 0)
        report_errno("%s: can't down", name);
    return result;
}

int set_interface_up(const char* name, short flags) {
    return set_interface_flags(name, static_cast<short>(flags | IFF_UP));
}

int set_hardware_address(const char* name, const sockaddr& address) {
    ifreq ifr{};
    ifr.ifr_hwaddr = address;
    return interface_request(name, SIOCSIFHWADDR, ifr);
}

int set_mtu(const char* name, int mtu) {
    ifreq ifr{};
    ifr.ifr_mtu = mtu;
    return interface_request(name, SIOCSIFMTU, ifr);
}

// Gives the slave the master's IPv4 addresses (older drivers), or clears
// its address.
int copy_addresses(const bonding_state& state, const char* master, const char* slave) {
    if (state.abi_version >= ABI_SETS_ADDRESSES) {
        ifreq ifr{};
        ifr.ifr_addr.sa_family = AF_INET;
        const int result = interface_request(slave, SIOCSIFADDR, ifr);
        if (result < 0)
            report_errno("%s: can't clear address", slave);
        return result;
    }
    static constexpr unsigned long PAIRS[][2] = {
        {SIOCGIFADDR, SIOCSIFADDR},
        {SIOCGIFDSTADDR, SIOCSIFDSTADDR},
        {SIOCGIFBRDADDR, SIOCSIFBRDADDR},
        {SIOCGIFNETMASK, SIOCSIFNETMASK},
    };
    for (const auto& pair : PAIRS) {
        ifreq ifr{};
        if (interface_request(master, pair[0], ifr) < 0) {
            ifr = {};
            ifr.ifr_addr.sa_family = AF_INET;
        }
        const int result = interface_request(slave, pair[1], ifr);
        if (result < 0) {
            report_errno("%s: can't set address", slave);
            return result;
        }
    }
    return 0;
}

// How the hardware-address step ended.
enum class address_step { done, undo_mtu, undo_master_address };

address_step set_hardware_addresses(bonding_state& state, const char* master, const char* slave) {
    const short slave_flags = state.slave.flags.ifr_flags;
    if (!state.master_address_set) {
        const short master_flags = state.master.flags.ifr_flags;
        if (state.abi_version == 0 && set_interface_down(master, master_flags) < 0)
            return address_step::undo_mtu;
        if (set_hardware_address(master, state.slave.hardware.ifr_hwaddr) < 0) {
            report_error("%s: can't set hw address", master);
            // A master taken down for the change is not left down.
            if (state.abi_version == 0)
                set_interface_up(master, master_flags);
            return address_step::undo_mtu;
        }
        if (state.abi_version == 0 && set_interface_up(master, master_flags) < 0) {
            report_errno("%s: can't up", master);
            return address_step::undo_master_address;
        }
        state.master_address_set = true;
    } else if (state.abi_version == 0) {
        if (set_hardware_address(slave, state.master.hardware.ifr_hwaddr) < 0) {
            report_errno("%s: can't set hw address", slave);
            return address_step::undo_mtu;
        }
        if (set_interface_up(slave, slave_flags) < 0) {
            report_errno("%s: can't up", slave);
            set_hardware_address(slave, state.slave.hardware.ifr_hwaddr);
            return address_step::undo_mtu;
        }
    }
    return address_step::done;
}

int enslave_interface(bonding_state& state, const char* master, const char* slave) {
    if (state.slave.flags.ifr_flags & IFF_SLAVE) {
        report_error("%s is already a slave", slave);
        return 1;
    }
    if (const int result = set_interface_down(slave, state.slave.flags.ifr_flags); result < 0)
        return result;
    if (const int result = copy_addresses(state, master, slave); result < 0)
        return result;
    if (state.master.mtu.ifr_mtu != state.slave.mtu.ifr_mtu &&
        set_mtu(slave, state.master.mtu.ifr_mtu) < 0) {
        report_errno("%s: can't set MTU", slave);
        return -1;
    }
    address_step step = set_hardware_addresses(state, master, slave);
    if (step == address_step::done) {
        if (bond_request(master, slave, SIOCBONDENSLAVE, PRIVATE_ENSLAVE) == 0)
            return 0;
        step = address_step::undo_master_address;
    }
    if (step == address_step::undo_master_address) {
        set_hardware_address(master, state.master.hardware.ifr_hwaddr);
        state.master_address_set = false;
    }
    set_mtu(slave, state.slave.mtu.ifr_mtu);
    return 1;
}

int change_active_slave(const char* master, const char* slave) {
    ifreq ifr{};
    if (interface_request(slave, SIOCGIFFLAGS, ifr) < 0)
        fatal_errno("%s: can't get flags", slave);
    if (!(ifr.ifr_flags & IFF_SLAVE))
        fatal_error("%s is not a slave", slave);
    if (bond_request(master, slave, SIOCBONDCHANGEACTIVE, PRIVATE_CHANGE_ACTIVE) < 0)
        fatal_errno("master %s, slave %s: can't change active", master, slave);
    return EXIT_SUCCESS;
}

// Returns 0, or the failure's result.
int detach_slave(const bonding_state& state, const char* master, const char* slave) {
    ifreq ifr{};
    if (interface_request(slave, SIOCGIFFLAGS, ifr) < 0) {
        report_errno("skipping %s: can't get %s", slave, "flags");
        return -1;
    }
    if (!(ifr.ifr_flags & IFF_SLAVE)) {
        report_error("%s is not a slave", slave);
        report_errno("can't release %s from %s", slave, master);
        return 1;
    }
    if (bond_request(master, slave, SIOCBONDRELEASE, PRIVATE_RELEASE) < 0) {
        report_errno("can't release %s from %s", slave, master);
        return -1;
    }
    int result = 0;
    if (state.abi_version == 0 && set_interface_down(slave, ifr.ifr_flags) < 0) {
        report_errno("can't release %s from %s", slave, master);
        result = -1;
    }
    set_mtu(slave, DEFAULT_MTU);
    return result;
}

int attach_slave(bonding_state& state, const char* master, const char* slave) {
    if (read_interface_settings(slave, state.slave) < 0) {
        report_errno("skipping %s: can't get %s", slave, "settings");
        return -1;
    }
    const int result = enslave_interface(state, master, slave);
    if (result != 0)
        report_errno("can't enslave %s to %s", slave, master);
    return result;
}

void check_master(bonding_state& state, const char* master) {
    if (read_interface_settings(master, state.master) < 0)
        fatal_errno("%s: can't get settings", master);
    const short flags = state.master.flags.ifr_flags;
    if (!(flags & IFF_MASTER))
        fatal_error("%s is not a master", master);
    if (!(flags & IFF_UP))
        fatal_error("%s is not up", master);
}

} // namespace

int ifenslave_entry(int, char** argv) {
    const std::uint32_t options = parse_options_long(argv, IFENSLAVE_OPTIONS, LONG_OPTIONS);
    if (std::popcount(options) > 1)
        show_usage_and_exit();
    argv += optind;
    const char* master = *argv;
    if (!master) {
        display_interfaces(interface_selection::up);
        return EXIT_SUCCESS;
    }
    relocate_fd(socket_or_die(AF_INET, SOCK_DGRAM, 0).release(), BOND_FD);
    bonding_state state;
    read_bonding_abi_version(state, master);
    char** slaves = argv + 1;
    if (!*slaves) {
        if (options & (OPT_CHANGE_ACTIVE | OPT_DETACH)) {
            display_interfaces(interface_selection::up);
            return 2;
        }
        display_interfaces(interface_selection::named, master);
        return EXIT_SUCCESS;
    }
    check_master(state, master);
    if (options & OPT_CHANGE_ACTIVE)
        return change_active_slave(master, *slaves);

    int status = 0;
    for (; *slaves; ++slaves) {
        const int result = options & OPT_DETACH ? detach_slave(state, master, *slaves)
                                                : attach_slave(state, master, *slaves);
        if (result != 0)
            status = result;
    }
    return status;
}
