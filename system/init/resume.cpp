// resume: name the device that holds the image to resume from.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/files/directory_walk.h"
#include "lib/files/remove_path.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("resume", resume_entry, bin, drop,
                "BLOCKDEV [OFFSET]\n"
                "\n"
                "Restore system state from 'suspend-to-disk' data in BLOCKDEV");

int resume_entry(int, char** argv) {
    parse_options(argv, "^\0-1:?2");
    const char* operand = argv[optind];
    const char* offset_text = argv[optind + 1] ? argv[optind + 1] : "0";
    std::string path;
    dev_t device = 0;
    unsigned major_number, minor_number;
    char tail;
    if (std::strncmp(operand, "/dev/", 5) == 0) {
        path = operand;
    } else if (std::sscanf(operand, "%u:%u%c", &major_number, &minor_number, &tail) == 2) {
        device = makedev(major_number, minor_number);
    } else {
        char* end = nullptr;
        const unsigned long number = std::strtoul(operand, &end, 16);
        if (*operand && !*end)
            device = static_cast<dev_t>(number);
        else
            path = std::string("/dev/") + operand;
    }
    if (!path.empty()) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
            device = status.st_rdev;
        } else {
            const std::string sys = "/sys/class/block/" + path.substr(5) + "/dev";
            const std::optional<std::string> text = read_file_alloc(sys.c_str());
            if (text && std::sscanf(text->c_str(), "%u:%u", &major_number, &minor_number) == 2)
                device = makedev(major_number, minor_number);
        }
    }
    if (major(device) == 0)
        fatal_error("invalid resume device: %s", operand);
    const unsigned long long offset = std::strtoull(offset_text, nullptr, 0);
    const unique_fd resume(open("/sys/power/resume", O_WRONLY | O_CLOEXEC));
    if (!resume)
        fatal_errno("can't open '%s'", "/sys/power/resume");
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%u:%u:%llu", major(device), minor(device), offset);
    write_all(resume.get(), text, static_cast<std::size_t>(length));
    return 1;
}
