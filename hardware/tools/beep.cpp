// beep: sound the console's speaker.

#include <cstdint>
#include <ctime>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("beep", beep_entry, usr_bin, drop,
                "-f FREQ -l LEN -d DELAY -r COUNT -n\n"
                "\n"
                "Sound the speaker; the options apply in order, so several beeps may be given\n"
                "\n"
                "\t-f\tFrequency in Hz (default 4000; 0 is a silent pause)\n"
                "\t-l\tLength in ms (default 30)\n"
                "\t-d\tDelay between repetitions in ms (default 0)\n"
                "\t-r\tRepetitions (default 1)\n"
                "\t-n\tPlay the beep so far and start a new one");

namespace {

// The speaker's timer runs at this rate; the tone is its divisor.
constexpr std::uint32_t TIMER_CLOCK_HZ = 1193180;

struct beep_tone {
    std::uint32_t frequency = 4000;
    std::uint32_t length_ms = 30;
    std::uint32_t delay_ms = 0;
    std::uint32_t repetitions = 1;
};

void sleep_ms(std::uint32_t ms) {
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

void play(int console, const beep_tone& tone) {
    // A frequency of 0 (or above the clock) would divide by zero or give
    // divisor 0, which the kernel takes for silence: play it as a pause.
    const unsigned long divisor = tone.frequency ? TIMER_CLOCK_HZ / tone.frequency : 0;
    for (std::uint32_t i = 0; i < tone.repetitions; ++i) {
        ioctl(console, KIOCSOUND, divisor);
        sleep_ms(tone.length_ms);
        ioctl(console, KIOCSOUND, 0UL);
        if (i + 1 < tone.repetitions)
            sleep_ms(tone.delay_ms);
    }
}

} // namespace

int beep_entry(int argc, char** argv) {
    const int console = open_console_or_die();
    beep_tone tone;
    int letter;
    while ((letter = getopt(argc, argv, "f:l:d:r:n")) != -1) {
        switch (letter) {
        case 'f': tone.frequency = text_to_u32_or_die(optarg); break;
        case 'l': tone.length_ms = text_to_u32_or_die(optarg); break;
        case 'd': tone.delay_ms = text_to_u32_or_die(optarg); break;
        case 'r': tone.repetitions = text_to_u32_or_die(optarg); break;
        case 'n':
            play(console, tone);
            tone = beep_tone{};
            break;
        default: show_usage_and_exit();
        }
    }
    play(console, tone);
    return 0;
}
