// pwdx: the working directory of processes.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("pwdx", pwdx_entry, usr_bin, drop,
                "PID...\n"
                "\n"
                "Show current directory for PIDs");

int pwdx_entry(int, char** argv) {
    parse_options(argv, "^\0-1");
    for (char** operand = argv + optind; *operand; ++operand) {
        const char* text = *operand;
        if (std::strncmp(text, "/proc/", 6) == 0)
            text += 6;
        char* end = nullptr;
        errno = 0;
        const std::uint32_t pid = text_to_u32_checked(text, &end, 10);
        if (errno != 0 || !*text)
            fatal_error("invalid process id: '%s'", *operand);
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length < 0) {
            std::printf("%s: %s\n", *operand, std::strerror(errno == ENOENT ? ESRCH : errno));
            continue;
        }
        target[length] = '\0';
        std::printf("%s: %s\n", *operand, target);
    }
    return 0;
}
