// The guest's own small tools, for the start of a test boot: what the tests
// need before the system's commands can do it for them.
//
//     guest_helper load FILE [PARAMETERS]    load a kernel module
//     guest_helper mount SOURCE TARGET TYPE  mount a file system
//     guest_helper wait PATH                 wait up to 30 s for a device to appear
//     guest_helper poweroff                  sync and switch the machine off
//
// Failures are printed with the reason and give status 1.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "guest_helper: %s %s: %s\n", what, name, std::strerror(errno));
    return 1;
}

int load_module(const char* path, const char* parameters) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open", path);
    const long loaded = syscall(SYS_finit_module, fd, parameters, 0);
    close(fd);
    if (loaded != 0 && errno != EEXIST)
        return fail("load", path);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view action = argc > 1 ? argv[1] : "";
    if (action == "load" && (argc == 3 || argc == 4))
        return load_module(argv[2], argc == 4 ? argv[3] : "");
    if (action == "mount" && argc == 5) {
        if (mount(argv[2], argv[3], argv[4], 0, nullptr) != 0)
            return fail("mount", argv[3]);
        return 0;
    }
    if (action == "wait" && argc == 3) {
        for (int tenth = 0; tenth < 300; ++tenth) {
            if (access(argv[2], F_OK) == 0)
                return 0;
            usleep(100000);
        }
        return fail("wait for", argv[2]);
    }
    if (action == "poweroff" && argc == 2) {
        sync();
        reboot(RB_POWER_OFF);
        return fail("power off", "");
    }
    std::fputs(
        "usage: guest_helper load FILE [PARAMETERS] | mount SOURCE TARGET TYPE | wait PATH | "
        "poweroff\n",
        stderr);
    return 2;
}
