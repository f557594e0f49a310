// watchdog: keep feeding a watchdog timer so that it does not reboot.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("watchdog", watchdog_entry, sbin, drop,
                "[-t N[ms]] [-T N[ms]] [-F] DEV\n"
                "\n"
                "Periodically write to watchdog device DEV\n"
                "\n"
                "\t-T N\tReboot after N seconds if not reset (default 60)\n"
                "\t-t N\tReset every N seconds (default half of -T)\n"
                "\t-F\tRun in foreground\n"
                "\n"
                "Use 500ms to specify period in milliseconds");

namespace {

constexpr const char* WATCHDOG_OPTIONS = "^Ft:T:\0=1";
enum : std::uint32_t { OPT_FOREGROUND = option_bit(WATCHDOG_OPTIONS, 'F') };

constexpr int WATCHDOG_FD = 3;
constexpr const char* PIDFILE_NAME = "watchdog";
constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 60000;
constexpr std::uint32_t MS_PER_SECOND = 1000;
// Written before closing, this tells the driver that the close is meant.
constexpr char DISARM_MAGIC = 'V';

// "N" seconds or "Nms" milliseconds.
std::uint32_t milliseconds_or_die(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > 2 && std::strcmp(text + length - 2, "ms") == 0) {
        const std::string digits(text, length - 2);
        return text_to_u32_or_die(digits.c_str());
    }
    return text_to_u32_or_die(text, 0, UINT32_MAX / MS_PER_SECOND) * MS_PER_SECOND;
}

void disarm() {
    if (write(WATCHDOG_FD, &DISARM_MAGIC, 1) < 0) {
        // Nothing more can be done here.
    }
    close(WATCHDOG_FD);
}

void shut_down(int) {
    remove_run_pidfile(PIDFILE_NAME);
    disarm();
    _exit(EXIT_SUCCESS);
}

void open_device_or_die(const char* device) {
    relocate_fd(open_path_or_die(device, O_WRONLY).release(), WATCHDOG_FD);
}

} // namespace

int watchdog_entry(int, char** argv) {
    const char* period_text = nullptr;
    const char* timeout_text = nullptr;
    const std::uint32_t options =
        parse_options(argv, WATCHDOG_OPTIONS, &period_text, &timeout_text);
    const std::uint32_t timeout_ms =
        timeout_text ? milliseconds_or_die(timeout_text) : DEFAULT_TIMEOUT_MS;
    const std::uint32_t period_ms = period_text ? milliseconds_or_die(period_text) : timeout_ms / 2;
    const char* device = argv[optind];

    // The device is opened while the caller still sees our messages and our
    // directory: a missing or busy device, or a relative name, must fail here
    // rather than in a detached process.
    open_device_or_die(device);
    disarm();
    open_device_or_die(device);
    install_handler_for_mask(FATAL_SIGNALS_MASK, shut_down);
    if (!(options & OPT_FOREGROUND))
        become_daemon(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIO);

    int enable = WDIOS_ENABLECARD;
    ioctl_or_warn_named(WATCHDOG_FD, WDIOC_SETOPTIONS, &enable, "WDIOC_SETOPTIONS");
    int seconds = static_cast<int>(timeout_ms / MS_PER_SECOND);
    ioctl_or_warn_named(WATCHDOG_FD, WDIOC_SETTIMEOUT, &seconds, "WDIOC_SETTIMEOUT");
    write_run_pidfile(PIDFILE_NAME);

    const timespec period{static_cast<time_t>(period_ms / MS_PER_SECOND),
                          static_cast<long>(period_ms % MS_PER_SECOND) * 1000000};
    for (;;) {
        if (write(WATCHDOG_FD, "", 1) < 0) {
            // A feed that fails is tried again at the next period.
        }
        nanosleep(&period, nullptr);
    }
}
