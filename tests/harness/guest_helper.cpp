// The guest's own small tools, for the start of a test boot: what the tests
// need before the system's commands can do it for them.
//
// Called as "start" it is the kernel's first program: it mounts /proc, /sys,
// /dev and /tmp and then becomes the program named by guest_exec in its
// environment (a kernel argument), /guest/script by default. Mounting /proc
// first lets a sanitizer build find its own stack as process 1.
//
//     guest_helper load FILE [PARAMETERS]    load a kernel module
//     guest_helper mount SOURCE TARGET TYPE  mount a file system
//     guest_helper wait PATH                 wait up to 30 s for a device to appear
//     guest_helper up INTERFACE              bring a network interface up (lo)
//     guest_helper poweroff                  sync and switch the machine off
//
// Failures are printed with the reason and give status 1.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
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

int bring_up(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket for", name);
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    int status = 0;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        status = fail("read the flags of", name);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            status = fail("bring up", name);
    }
    close(fd);
    return status;
}

[[noreturn]] void start() {
    struct file_system {
        const char* type;
        const char* target;
    };
    for (const file_system& fs : {file_system{"proc", "/proc"}, file_system{"sysfs", "/sys"},
                                  file_system{"devtmpfs", "/dev"}, file_system{"tmpfs", "/tmp"}}) {
        if (mount(fs.type, fs.target, fs.type, 0, nullptr) != 0)
            fail("mount", fs.target);
    }
    const char* program = std::getenv("guest_exec");
    if (!program || !*program)
        program = "/guest/script";
    unsetenv("guest_exec");
    char* const arguments[] = {const_cast<char*>(program), nullptr};
    execv(program, arguments);
    fail("run", program);
    sync();
    reboot(RB_POWER_OFF);
    _exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    if (std::string_view(slash ? slash + 1 : argv[0]) == "start")
        start();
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
    if (action == "up" && argc == 3)
        return bring_up(argv[2]);
    if (action == "poweroff" && argc == 2) {
        sync();
        reboot(RB_POWER_OFF);
        return fail("power off", "");
    }
    std::fputs(
        "usage: guest_helper load FILE [PARAMETERS] | mount SOURCE TARGET TYPE | wait PATH | "
        "up INTERFACE | poweroff\n",
        stderr);
    return 2;
}
