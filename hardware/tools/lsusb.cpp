// lsusb: list the USB devices the kernel knows.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/command.h"
#include "hardware/tools/sysfs_uevent.h"

KORVANE_COMMAND("lsusb", lsusb_entry, usr_bin, drop,
                "\n"
                "\n"
                "List USB devices");

namespace {

// A backslash begins a comment; the key ends at "/" or "=".
constexpr const char USB_DELIMITERS[] = "\\/=";

int list_device(const char* path, const struct stat&, void*, int depth) {
    if (depth == 0)
        return 1;
    uevent_file file = open_uevent(path, USB_DELIMITERS);
    std::uint16_t ids[2] = {};
    std::string bus;
    std::string number;
    const char* key;
    const char* value;
    for (bool first = true; next_uevent_pair(file, key, value); first = false) {
        // Interfaces say what they are first; devices do not.
        if (first && std::strcmp(key, "DEVTYPE") == 0)
            return 1;
        if (std::strcmp(key, "PRODUCT") == 0)
            hexadecimal_pair(value, '/', ids);
        else if (std::strcmp(key, "BUSNUM") == 0)
            bus = value;
        else if (std::strcmp(key, "DEVNUM") == 0)
            number = value;
    }
    if (!bus.empty() && !number.empty())
        std::printf("Bus %s Device %s: ID %04x:%04x\n", bus.c_str(), number.c_str(), ids[0],
                    ids[1]);
    return 1;
}

} // namespace

int lsusb_entry(int, char**) {
    walk_directory_tree("/sys/bus/usb/devices", WALK_RECURSE, list_device, nullptr, nullptr, 0);
    return 0;
}
