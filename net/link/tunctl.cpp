// tunctl: create and remove persistent tap devices.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"

KORVANE_COMMAND("tunctl", tunctl_entry, sbin, drop,
                "[-f DEVICE] ([-t NAME] [-u USER] [-g GROUP] [-b] | -d NAME)\n"
                "\n"
                "Create or remove a persistent tap device\n"
                "\n"
                "\t-f DEVICE\tThe tun control device (default /dev/net/tun)\n"
                "\t-t NAME\tCreate the device NAME (default: the kernel picks tapN)\n"
                "\t-d NAME\tMake the device NAME non-persistent, which removes it\n"
                "\t-u USER\tOwner of the device (default: the effective user)\n"
                "\t-g GROUP\tGroup of the device\n"
                "\t-b\tPrint only the device's name");

namespace {

constexpr const char* TUNCTL_OPTIONS = "^f:t:d:u:g:b\0=0:t--d:d--t";
enum : std::uint32_t {
    OPT_DEVICE = option_bit(TUNCTL_OPTIONS, 'f'),
    OPT_CREATE = option_bit(TUNCTL_OPTIONS, 't'),
    OPT_DELETE = option_bit(TUNCTL_OPTIONS, 'd'),
    OPT_USER = option_bit(TUNCTL_OPTIONS, 'u'),
    OPT_GROUP = option_bit(TUNCTL_OPTIONS, 'g'),
    OPT_BRIEF = option_bit(TUNCTL_OPTIONS, 'b'),
};

constexpr const char* DEFAULT_DEVICE = "/dev/net/tun";
constexpr const char* DEFAULT_NAME = "tap%d";
// No owner: the kernel takes -1 as "anyone".
constexpr long NO_OWNER = -1;

struct tunctl_arguments {
    const char* device = DEFAULT_DEVICE;
    const char* create_name = nullptr;
    const char* delete_name = nullptr;
    const char* user = nullptr;
    const char* group = nullptr;
};

void tun_ioctl(int fd, unsigned long request, unsigned long argument) {
    ioctl_or_die_fmt(fd, request, reinterpret_cast<void*>(argument), nullptr);
}

} // namespace

int tunctl_entry(int, char** argv) {
    tunctl_arguments arguments;
    const std::uint32_t options =
        parse_options(argv, TUNCTL_OPTIONS, &arguments.device, &arguments.create_name,
                      &arguments.delete_name, &arguments.user, &arguments.group);

    const unique_fd tun = open_path_or_die(arguments.device, O_RDWR);
    ifreq request{};
    const char* name = arguments.delete_name   ? arguments.delete_name
                       : arguments.create_name ? arguments.create_name
                                               : DEFAULT_NAME;
    interface_name_fits_or_die(name);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    ioctl_or_die_fmt(tun.get(), TUNSETIFF, &request, nullptr);

    if (options & OPT_DELETE) {
        tun_ioctl(tun.get(), TUNSETPERSIST, 0);
        std::printf("Set '%s' nonpersistent\n", request.ifr_name);
        return EXIT_SUCCESS;
    }

    long owner = static_cast<long>(geteuid());
    long group = 0;
    if (options & OPT_GROUP) {
        group = static_cast<long>(gid_of_group_name_or_die(arguments.group));
        tun_ioctl(tun.get(), TUNSETGROUP, static_cast<unsigned long>(group));
        owner = NO_OWNER;
    }
    if (options & OPT_USER)
        owner = static_cast<long>(uid_of_user_name_or_die(arguments.user));
    // The kernel refuses -1 as an owner: a group alone leaves the owner unset.
    if (owner != NO_OWNER)
        tun_ioctl(tun.get(), TUNSETOWNER, static_cast<unsigned long>(owner));
    tun_ioctl(tun.get(), TUNSETPERSIST, 1);

    if (options & OPT_BRIEF) {
        std::printf("%s\n", request.ifr_name);
        return EXIT_SUCCESS;
    }
    std::printf("Set '%s' %spersistent and owned by uid %ld", request.ifr_name, "", owner);
    if (options & OPT_GROUP)
        std::printf(" gid %ld", group);
    std::putchar('\n');
    return EXIT_SUCCESS;
}
