// slattach: put a serial line into the SLIP line discipline and hold it there
// until a signal, or a hang-up with -h, ends the hold; the line's former
// settings and discipline are put back on the way out.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tty.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("slattach", slattach_entry, sbin, drop,
                "[-ehmLF] [-c SCRIPT] [-s SPEED] [-p PROTOCOL] TTY\n"
                "\n"
                "Attach a serial line to a network interface\n"
                "\n"
                "\t-p PROTOCOL\tslip, cslip (the default), slip6, cslip6 or adaptive\n"
                "\t-s SPEED\tSet the line speed\n"
                "\t-e\tExit after setting up the line, leaving it attached\n"
                "\t-h\tExit when the carrier is lost\n"
                "\t-c SCRIPT\tRun SCRIPT when the carrier is lost (with -h)\n"
                "\t-m\tLeave the line's terminal settings as they are\n"
                "\t-L\tLocal line: ignore the modem control lines\n"
                "\t-F\tNo hardware (RTS/CTS) flow control");

namespace {

constexpr const char* SLATTACH_OPTIONS = "^p:s:c:ehmLF\0=1";
enum : std::uint32_t {
    OPT_EXIT = option_bit(SLATTACH_OPTIONS, 'e'),
    OPT_HANGUP_WATCH = option_bit(SLATTACH_OPTIONS, 'h'),
    OPT_KEEP_SETTINGS = option_bit(SLATTACH_OPTIONS, 'm'),
    OPT_LOCAL = option_bit(SLATTACH_OPTIONS, 'L'),
    OPT_NO_FLOW_CONTROL = option_bit(SLATTACH_OPTIONS, 'F'),
};

// The encapsulation numbers of the protocols, by name.
struct slip_protocol {
    const char* name;
    int encapsulation;
};
constexpr slip_protocol SLIP_PROTOCOLS[] = {
    {"slip", 0}, {"cslip", 1}, {"slip6", 2}, {"cslip6", 3}, {"adaptive", 8},
};

constexpr int LINE_FD = 3;
constexpr std::uint32_t ENDING_SIGNALS =
    1u << SIGHUP | 1u << SIGINT | 1u << SIGQUIT | 1u << SIGTERM;
constexpr time_t HOLD_SECONDS = 86400;
// How often -h asks the modem lines whether the carrier is still there.
constexpr long CARRIER_POLL_MILLISECONDS = 500;
constexpr unsigned HANG_UP_SECONDS = 1;

// What the line was before, put back on the way out.
struct saved_line {
    int discipline = 0;
    termios settings{};
};
saved_line saved;

// tcsetattr now; 0, or 1 after the report.
int set_line_state(const termios& settings) {
    if (tcsetattr(LINE_FD, TCSANOW, &settings) != 0) {
        report_errno_text("tcsetattr");
        return 1;
    }
    return 0;
}

[[noreturn]] void restore_line_and_exit(int status) {
    if (ioctl(LINE_FD, TIOCSETD, &saved.discipline) != 0) {
        report_errno_text("TIOCSETD");
        status = 1;
    }
    termios hang_up = saved.settings;
    cfsetispeed(&hang_up, B0);
    cfsetospeed(&hang_up, B0);
    const int hang_up_result = set_line_state(hang_up);
    sleep(HANG_UP_SECONDS);
    if (set_line_state(saved.settings) != 0)
        std::exit(EXIT_FAILURE);
    std::exit(status | hang_up_result);
}

int encapsulation_of(const char* name) {
    for (const slip_protocol& protocol : SLIP_PROTOCOLS) {
        if (std::strcmp(protocol.name, name) == 0)
            return protocol.encapsulation;
    }
    fatal_error("invalid argument '%s' to '%s'", name, "protocol");
}

speed_t speed_of(const char* text) {
    char* end;
    errno = 0;
    const std::uint32_t rate = text_to_u32_checked(text, &end, 10);
    const long code = errno == 0 && *end == '\0' ? speed_code_of_baud(rate) : -1;
    if (code < 0)
        fatal_error("invalid argument '%s' to '%s'", text, "baud rate");
    return static_cast<speed_t>(code);
}

void open_line(const char* tty) {
    int fd = open(tty, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        const std::string under_dev = std::string("/dev/") + tty;
        fd = open_path_or_die(under_dev.c_str(), O_RDWR | O_NONBLOCK).release();
    }
    relocate_fd(fd, LINE_FD);
}

termios raw_line_settings(std::uint32_t options) {
    termios settings = saved.settings;
    settings.c_iflag = IGNBRK | IGNPAR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    if (options & OPT_LOCAL)
        settings.c_cflag |= CLOCAL;
    if (!(options & OPT_NO_FLOW_CONTROL))
        settings.c_cflag |= CRTSCTS;
    std::memset(settings.c_cc, 0, sizeof settings.c_cc);
    settings.c_cc[VMIN] = 1;
    cfsetispeed(&settings, cfgetispeed(&saved.settings));
    cfsetospeed(&settings, cfgetospeed(&saved.settings));
    return settings;
}

// Waits until one of the ending signals arrives or the time is up; true
// when a signal came.
bool wait_for_signal(const sigset_t& wait_mask, long milliseconds) {
    const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    ppoll(nullptr, 0, &timeout, &wait_mask);
    return last_signal_received != 0;
}

bool carrier_present() {
    int lines = 0;
    return ioctl(LINE_FD, TIOCMGET, &lines) == 0 && (lines & TIOCM_CAR);
}

} // namespace

int slattach_entry(int, char** argv) {
    const char* protocol = "cslip";
    const char* speed_text = nullptr;
    const char* script = nullptr;
    const std::uint32_t options =
        parse_options(argv, SLATTACH_OPTIONS, &protocol, &speed_text, &script);
    argv += optind;
    const int encapsulation = encapsulation_of(protocol);
    const speed_t speed = speed_text ? speed_of(speed_text) : B0;

    open_line(argv[0]);
    if (tcgetattr(LINE_FD, &saved.settings) != 0)
        fatal_errno_text("tcgetattr");
    ioctl_or_die_named(LINE_FD, TIOCGETD, &saved.discipline, "TIOCGETD");

    sigset_t wait_mask;
    if (!(options & OPT_EXIT)) {
        wait_mask = block_signals_until_waiting(ENDING_SIGNALS);
        install_handler_for_mask_no_restart(ENDING_SIGNALS, remember_last_signal);
    }

    termios settings = saved.settings;
    if (!(options & OPT_KEEP_SETTINGS))
        settings = raw_line_settings(options);
    if (speed_text) {
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
    }
    int discipline = N_SLIP;
    if (set_line_state(settings) != 0 ||
        ioctl_or_warn_named(LINE_FD, TIOCSETD, &discipline, "TIOCSETD") < 0 ||
        ioctl_or_warn_named(LINE_FD, SIOCSIFENCAP, const_cast<int*>(&encapsulation),
                            "SIOCSIFENCAP") < 0)
        restore_line_and_exit(EXIT_FAILURE);

    if (options & OPT_EXIT)
        return EXIT_SUCCESS;
    if (!(options & OPT_HANGUP_WATCH)) {
        while (!wait_for_signal(wait_mask, HOLD_SECONDS * 1000)) {
        }
        restore_line_and_exit(EXIT_SUCCESS);
    }
    while (carrier_present()) {
        if (wait_for_signal(wait_mask, CARRIER_POLL_MILLISECONDS))
            restore_line_and_exit(EXIT_SUCCESS);
    }
    // The script's status does not change how the line is put back.
    if (script && std::system(script) == -1)
        report_errno_text(script);
    restore_line_and_exit(EXIT_SUCCESS);
}
