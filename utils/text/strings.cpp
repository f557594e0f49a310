// strings: print the runs of printable characters in files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("strings", strings_entry, usr_bin, drop,
                "[-fo] [-t o|d|x] [-n LEN] [FILE]...\n"
                "\n"
                "Display printable strings in a binary file\n"
                "\n"
                "\t-f\t\tPrecede strings with filenames\n"
                "\t-o\t\tPrecede strings with octal offsets\n"
                "\t-t o|d|x\tPrecede strings with offsets in base 8/10/16\n"
                "\t-n LEN\t\tAt least LEN characters form a string (default 4)\n"
                "\t-a\t\tAccepted: the whole file is always scanned");

namespace {

constexpr const char* STRINGS_OPTIONS = "afon:t:";

enum : unsigned {
    OPT_ALL = option_bit(STRINGS_OPTIONS, 'a'),
    OPT_FILE_NAMES = option_bit(STRINGS_OPTIONS, 'f'),
    OPT_OFFSETS = option_bit(STRINGS_OPTIONS, 'o'),
    OPT_MINIMUM = option_bit(STRINGS_OPTIONS, 'n'),
    OPT_RADIX = option_bit(STRINGS_OPTIONS, 't'),
};

constexpr std::uint32_t LONGEST_MINIMUM = 0x7FFFFFFF;
constexpr char TAB = '\t';
constexpr unsigned char FIRST_PRINTABLE = 32;
constexpr unsigned char LAST_PRINTABLE = 126;

struct strings_settings {
    unsigned options;
    std::uint64_t minimum;
    char offset_format[8];
};

bool is_printable(int c) {
    return (c >= FIRST_PRINTABLE && c <= LAST_PRINTABLE) || c == TAB;
}

void print_run_start(const strings_settings& settings, const char* label, std::int64_t offset,
                     const std::string& run) {
    if (settings.options & OPT_FILE_NAMES)
        std::printf(label == STANDARD_INPUT_LABEL ? "{%s}: " : "%s: ", label);
    if (settings.options & (OPT_OFFSETS | OPT_RADIX))
        std::printf(settings.offset_format, static_cast<long>(offset));
    std::fwrite(run.data(), 1, run.size(), stdout);
}

// The run is collected until it is long enough, then printed as it goes on;
// its collected bytes grow with the input only, whatever the minimum.
// False after reporting a read error.
bool scan_stream(std::FILE* stream, const char* label, const strings_settings& settings) {
    std::string run;
    std::uint64_t length = 0;
    std::int64_t offset = -static_cast<std::int64_t>(settings.minimum - 1);
    for (;;) {
        const int c = getc_unlocked(stream);
        if (c != EOF && is_printable(c)) {
            ++length;
            if (length < settings.minimum) {
                run.push_back(static_cast<char>(c));
            } else if (length == settings.minimum) {
                run.push_back(static_cast<char>(c));
                print_run_start(settings, label, offset, run);
            } else {
                putc_unlocked(c, stdout);
            }
        } else {
            if (length >= settings.minimum)
                putc_unlocked('\n', stdout);
            length = 0;
            run.clear();
            if (c == EOF)
                break;
        }
        ++offset;
    }
    if (!std::ferror(stream))
        return true;
    report_errno_text(label);
    return false;
}

} // namespace

int strings_entry(int, char** argv) {
    const char* minimum_text = "4";
    const char* radix_text = "o";
    strings_settings settings{};
    settings.options = parse_options(argv, STRINGS_OPTIONS, &minimum_text, &radix_text);
    settings.minimum = text_to_u32_or_die(minimum_text, 1, LONGEST_MINIMUM);
    if (std::strcmp(radix_text, "o") != 0 && std::strcmp(radix_text, "d") != 0 &&
        std::strcmp(radix_text, "x") != 0)
        show_usage_and_exit();
    std::snprintf(settings.offset_format, sizeof settings.offset_format, "%%7l%s ", radix_text);

    int status = EXIT_SUCCESS;
    for (const char* name : operands_or_stdin(argv)) {
        unique_stream stream = open_input_stream_or_warn(name);
        if (!stream) {
            status = EXIT_FAILURE;
            continue;
        }
        const char* label = stream.get() == stdin ? STANDARD_INPUT_LABEL : name;
        if (!scan_stream(stream.get(), label, settings))
            status = EXIT_FAILURE;
    }
    return status;
}
