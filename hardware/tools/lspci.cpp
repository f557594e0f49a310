// lspci: list the PCI devices the kernel knows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "hardware/tools/sysfs_uevent.h"
#include "lib/base/options.h"

KORVANE_COMMAND("lspci", lspci_entry, usr_bin, drop,
                "[-mk]\n"
                "\n"
                "List all PCI devices\n"
                "\n"
                "\t-m\tParsable output\n"
                "\t-k\tShow driver");

namespace {

constexpr const char* LSPCI_OPTIONS = "mknv";
enum : std::uint32_t {
    OPT_MACHINE = option_bit(LSPCI_OPTIONS, 'm'),
    OPT_DRIVER = option_bit(LSPCI_OPTIONS, 'k'),
};
// The slot's domain, left out when it is the first one as people expect.
// No comment character; the key ends at ":" or "=".
constexpr const char PCI_DELIMITERS[] = "\0:=";
constexpr const char FIRST_DOMAIN[] = "0000:";

struct pci_device {
    std::string driver;
    std::string slot;
    std::uint32_t pci_class = 0;
    std::uint16_t ids[2][2] = {}; // vendor and device, then the subsystem's
};

int list_device(const char* path, const struct stat&, void* user_data, int depth) {
    if (depth == 0)
        return 1;
    pci_device device;
    uevent_file file = open_uevent(path, PCI_DELIMITERS);
    const char* key;
    const char* value;
    while (next_uevent_pair(file, key, value)) {
        if (std::strcmp(key, "DRIVER") == 0)
            device.driver = value;
        else if (std::strcmp(key, "PCI_CLASS") == 0)
            device.pci_class = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 16));
        else if (std::strcmp(key, "PCI_ID") == 0)
            hexadecimal_pair(value, ':', device.ids[0]);
        else if (std::strcmp(key, "PCI_SUBSYS_ID") == 0)
            hexadecimal_pair(value, ':', device.ids[1]);
        else if (std::strcmp(key, "PCI_SLOT_NAME") == 0)
            device.slot = value;
    }
    if (device.slot.compare(0, sizeof FIRST_DOMAIN - 1, FIRST_DOMAIN) == 0)
        device.slot.erase(0, sizeof FIRST_DOMAIN - 1);
    const std::uint32_t options = *static_cast<std::uint32_t*>(user_data);
    const bool machine = options & OPT_MACHINE;
    const unsigned shown_class = (device.pci_class >> 8) & 0xffff;
    if (machine)
        std::printf("%s \"Class %04x\" \"%04x\" \"%04x\" \"%04x\" \"%04x\"", device.slot.c_str(),
                    shown_class, device.ids[0][0], device.ids[0][1], device.ids[1][0],
                    device.ids[1][1]);
    else
        std::printf("%s Class %04x: %04x:%04x", device.slot.c_str(), shown_class, device.ids[0][0],
                    device.ids[0][1]);
    if ((options & OPT_DRIVER) && !device.driver.empty())
        std::printf(machine ? " \"%s\"" : " %s", device.driver.c_str());
    std::putchar('\n');
    return 1;
}

} // namespace

int lspci_entry(int, char** argv) {
    std::uint32_t options = parse_options(argv, LSPCI_OPTIONS);
    walk_directory_tree("/sys/bus/pci/devices", WALK_RECURSE, list_device, nullptr, &options, 0);
    return 0;
}
