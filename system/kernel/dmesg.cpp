// dmesg: print or clear the kernel's message ring buffer, or set the
// console's log level.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/klog.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

KORVANE_COMMAND("dmesg", dmesg_entry, bin, drop,
                "[-c] [-n LEVEL] [-s SIZE] [-r]\n"
                "\n"
                "Print or control the kernel ring buffer\n"
                "\n"
                "\t-c\t\tClear ring buffer after printing\n"
                "\t-n LEVEL\tSet console logging level\n"
                "\t-s SIZE\t\tBuffer size\n"
                "\t-r\t\tPrint raw message buffer");

namespace {

constexpr const char* DMESG_OPTIONS = "cs:+n:+r";
enum : std::uint32_t {
    OPT_CLEAR = option_bit(DMESG_OPTIONS, 'c'),
    OPT_SIZE = option_bit(DMESG_OPTIONS, 's'),
    OPT_LEVEL = option_bit(DMESG_OPTIONS, 'n'),
    OPT_RAW = option_bit(DMESG_OPTIONS, 'r'),
};

// The kernel log's actions.
constexpr int LOG_READ_ALL = 3;
constexpr int LOG_READ_AND_CLEAR = 4;
constexpr int LOG_CONSOLE_LEVEL = 8;
constexpr int LOG_BUFFER_SIZE = 10;

constexpr int MIN_BUFFER = 16384;
constexpr int MAX_BUFFER = 16777216;

// The text without the priority prefixes that begin its lines, "<N>" or
// several in a row; a "<" after the start of a line is kept. The text ends
// with a newline.
std::string without_priorities(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (line_start && text[i] == '<') {
            const std::size_t close = text.find('>', i);
            i = close == std::string_view::npos ? text.size() : close;
            continue;
        }
        out += text[i];
        line_start = text[i] == '\n';
    }
    if (!line_start)
        out += '\n';
    return out;
}

} // namespace

int dmesg_entry(int, char** argv) {
    int size = 0;
    int level = 0;
    const std::uint32_t options = parse_options(argv, DMESG_OPTIONS, &size, &level);
    if (options & OPT_LEVEL) {
        if (klogctl(LOG_CONSOLE_LEVEL, nullptr, level) < 0)
            fatal_errno("klogctl");
        return EXIT_SUCCESS;
    }
    if (!(options & OPT_SIZE))
        size = klogctl(LOG_BUFFER_SIZE, nullptr, 0);
    size = std::clamp(size, MIN_BUFFER, MAX_BUFFER);
    std::string buffer(std::size_t(size), '\0');
    const int length =
        klogctl(options & OPT_CLEAR ? LOG_READ_AND_CLEAR : LOG_READ_ALL, buffer.data(), size);
    if (length < 0)
        fatal_errno("klogctl");
    if (length == 0)
        return EXIT_SUCCESS;
    buffer.resize(std::size_t(length));
    if (options & OPT_RAW) {
        if (buffer.back() != '\n')
            buffer += '\n';
    } else {
        buffer = without_priorities(buffer);
    }
    write_all_or_die(STDOUT_FILENO, buffer.data(), buffer.size());
    return EXIT_SUCCESS;
}
