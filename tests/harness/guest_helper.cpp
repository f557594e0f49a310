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
//     guest_helper ntp-server PORT SHIFT     answer NTP queries on 127.0.0.1:PORT
//                                            with a clock SHIFT seconds ahead
//     guest_helper clock                     print the kernel discipline's offset
//                                            (microseconds) and status
//     guest_helper poweroff                  sync and switch the machine off
//     guest_helper font GLYPH...             the console font's size and count, and
//                                            the rows of each glyph in hexadecimal
//     guest_helper unimap CODE...            the glyph of each code point, or "-"
//     guest_helper scrnmap CODE...           the screen map's value of each code
//     guest_helper keycode SCANCODE          the key code of a scan code
//     guest_helper kmsg-console              the console kernel messages go to
//     guest_helper fb-sync DEVICE            a framebuffer's sync and vmode fields
//     guest_helper tape DEVICE               a tape drive's file and block numbers and
//                                            its position flags (MTIOCGET)
//     guest_helper fb-cmap DEVICE INDEX...   colour map entries: red, green, blue
//
// Failures are printed with the reason and give status 1.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/tiocl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/mtio.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>
#include <vector>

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

void put_be32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

void put_shifted_time(unsigned char* at, double shift) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const double time = double(now.tv_sec) + double(now.tv_usec) * 1e-6 + shift + 2208988800.0;
    const double seconds = double(std::uint64_t(time));
    put_be32(at, std::uint32_t(std::uint64_t(seconds)));
    put_be32(at + 4, std::uint32_t((time - seconds) * 4294967296.0));
}

// A stratum 2 server whose clock runs `shift` seconds ahead.
int serve_ntp(const char* port_text, const char* shift_text) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("bind", port_text);
    const double shift = std::atof(shift_text);
    while (true) {
        unsigned char packet[48];
        sockaddr_in client{};
        socklen_t length = sizeof client;
        if (recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client), &length) !=
            sizeof packet)
            continue;
        unsigned char reply[48] = {0x24, 2, 4, 0xec};
        std::memcpy(reply + 24, packet + 40, 8);
        put_shifted_time(reply + 16, shift);
        put_shifted_time(reply + 32, shift);
        put_shifted_time(reply + 40, shift);
        sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&client), length);
    }
}

int print_clock() {
    timex state{};
    if (adjtimex(&state) < 0)
        return fail("read", "the clock");
    std::printf("offset %ld status 0x%x\n", long(state.offset), unsigned(state.status));
    return 0;
}

int open_console() {
    const int fd = open("/dev/tty0", O_RDWR);
    if (fd < 0)
        std::exit(fail("open", "/dev/tty0"));
    return fd;
}

int print_font(int count, char** glyphs) {
    std::vector<unsigned char> data(512 * 32 * 4);
    console_font_op request{};
    request.op = KD_FONT_OP_GET;
    request.width = 32;
    request.height = 32;
    request.charcount = 512;
    request.data = data.data();
    if (ioctl(open_console(), KDFONTOP, &request) != 0)
        return fail("read", "the font");
    std::printf("font %ux%u %u\n", request.width, request.height, request.charcount);
    const unsigned stride = 32 * ((request.width + 7) / 8);
    for (int i = 0; i < count; ++i) {
        const unsigned glyph = unsigned(std::atoi(glyphs[i]));
        std::printf("glyph %u", glyph);
        for (unsigned row = 0; row < request.height; ++row)
            std::printf(" %02x", data[glyph * stride + row]);
        std::printf("\n");
    }
    return 0;
}

int print_unicode_map(int count, char** codes) {
    std::vector<unipair> pairs(65536);
    unimapdesc map{static_cast<unsigned short>(pairs.size() - 1), pairs.data()};
    if (ioctl(open_console(), GIO_UNIMAP, &map) != 0)
        return fail("read", "the unicode map");
    std::printf("unimap %u\n", unsigned(map.entry_ct));
    for (int i = 0; i < count; ++i) {
        const unsigned long code = std::strtoul(codes[i], nullptr, 16);
        int glyph = -1;
        for (unsigned j = 0; j < map.entry_ct; ++j) {
            if (pairs[j].unicode == code)
                glyph = pairs[j].fontpos;
        }
        if (glyph < 0)
            std::printf("U+%04lx -\n", code);
        else
            std::printf("U+%04lx %d\n", code, glyph);
    }
    return 0;
}

int print_screen_map(int count, char** codes) {
    unsigned short map[256];
    if (ioctl(open_console(), GIO_UNISCRNMAP, map) != 0)
        return fail("read", "the screen map");
    for (int i = 0; i < count; ++i) {
        const int code = std::atoi(codes[i]) & 0xff;
        std::printf("map %d 0x%04x\n", code, unsigned(map[code]));
    }
    return 0;
}

int print_key_code(const char* scan_text) {
    kbkeycode request{unsigned(std::strtoul(scan_text, nullptr, 16)), 0};
    if (ioctl(open_console(), KDGETKEYCODE, &request) != 0)
        return fail("read", "the key code");
    std::printf("keycode %u\n", request.keycode);
    return 0;
}

int print_kernel_message_console() {
    char request = TIOCL_GETKMSGREDIRECT;
    if (ioctl(open_console(), TIOCLINUX, &request) != 0)
        return fail("read", "the kernel message console");
    std::printf("kmsg console %d\n", int(request));
    return 0;
}

int print_framebuffer_sync(const char* device) {
    const int fd = open(device, O_RDONLY);
    fb_var_screeninfo var{};
    if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0)
        return fail("read", device);
    std::printf("sync 0x%x vmode 0x%x\n", var.sync, var.vmode);
    close(fd);
    return 0;
}

int print_tape_status(const char* device) {
    const int fd = open(device, O_RDONLY | O_NONBLOCK);
    mtget status{};
    if (fd < 0 || ioctl(fd, MTIOCGET, &status) != 0)
        return fail("read", device);
    close(fd);
    std::printf("file %d block %d", int(status.mt_fileno), int(status.mt_blkno));
    struct flag {
        bool set;
        const char* name;
    };
    for (const flag& each :
         {flag{GMT_BOT(status.mt_gstat) != 0, "bot"}, flag{GMT_EOF(status.mt_gstat) != 0, "eof"},
          flag{GMT_EOD(status.mt_gstat) != 0, "eod"}, flag{GMT_EOT(status.mt_gstat) != 0, "eot"},
          flag{GMT_WR_PROT(status.mt_gstat) != 0, "wr_prot"},
          flag{GMT_ONLINE(status.mt_gstat) != 0, "online"}}) {
        if (each.set)
            std::printf(" %s", each.name);
    }
    std::printf("\n");
    return 0;
}

int print_colour_map(const char* device, char** indexes) {
    const int fd = open(device, O_RDONLY);
    std::uint16_t red[256], green[256], blue[256];
    fb_cmap map{0, 256, red, green, blue, nullptr};
    if (fd < 0 || ioctl(fd, FBIOGETCMAP, &map) != 0)
        return fail("read the colour map of", device);
    close(fd);
    for (; *indexes; ++indexes) {
        const unsigned long i = std::strtoul(*indexes, nullptr, 0) & 0xff;
        std::printf("%02lx %04x %04x %04x\n", i, red[i], green[i], blue[i]);
    }
    return 0;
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
    if (action == "ntp-server" && argc == 4)
        return serve_ntp(argv[2], argv[3]);
    if (action == "clock" && argc == 2)
        return print_clock();
    if (action == "font")
        return print_font(argc - 2, argv + 2);
    if (action == "unimap")
        return print_unicode_map(argc - 2, argv + 2);
    if (action == "scrnmap")
        return print_screen_map(argc - 2, argv + 2);
    if (action == "keycode" && argc == 3)
        return print_key_code(argv[2]);
    if (action == "kmsg-console" && argc == 2)
        return print_kernel_message_console();
    if (action == "fb-sync" && argc == 3)
        return print_framebuffer_sync(argv[2]);
    if (action == "tape" && argc == 3)
        return print_tape_status(argv[2]);
    if (action == "fb-cmap" && argc >= 4)
        return print_colour_map(argv[2], argv + 3);
    if (action == "poweroff" && argc == 2) {
        sync();
        reboot(RB_POWER_OFF);
        return fail("power off", "");
    }
    std::fputs(
        "usage: guest_helper load FILE [PARAMETERS] | mount SOURCE TARGET TYPE | wait PATH | "
        "up INTERFACE | ntp-server PORT SHIFT | clock | font GLYPH... | unimap CODE... | "
        "scrnmap CODE... | keycode SCANCODE | kmsg-console | fb-sync DEVICE | "
        "fb-cmap DEVICE INDEX... | tape DEVICE | poweroff\n",
        stderr);
    return 2;
}
