// date: print or set the system date and time.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

// Gathers options and operands into one date_settings, picks a moment, and prints it through
// strftime. The moment is the present or a file's modification time; a given TIME is then read on
// top of it, so the day can come from that moment when the text leaves it out. The same
// broken-down time serves both the clock setting and the printed line. The time zone has to be
// settled before the first conversion to local time, and read_operands needs the option bits,
// since they decide whether an operand is a TIME.
KORVANE_COMMAND("date", date_entry, bin, drop,
                "[-uR] [-I[SPEC]] [-r FILE] [-d TIME [-D FORMAT]] [+FORMAT] [[-s] TIME]\n"
                "\n"
                "Print the date and time in FORMAT (strftime), or set the clock\n"
                "\n"
                "\t-s,--set TIME\tSet the clock to TIME\n"
                "\t-d,--date TIME\tPrint TIME instead of the present time\n"
                "\t-D FORMAT\tRead the TIME of -d or -s with FORMAT (strptime)\n"
                "\t-r,--reference FILE\tPrint the modification time of FILE\n"
                "\t-u,--utc\tWork in UTC\n"
                "\t-R,--rfc-2822\tPrint the form of RFC 2822 (mail headers)\n"
                "\t-I[SPEC]\tPrint the form of ISO 8601, up to SPEC: date (the\n"
                "\t\tdefault), hours, minutes or seconds\n"
                "\n"
                "TIME is one of hh:mm[:ss], [YYYY.]MM.DD-hh:mm[:ss],\n"
                "YYYY-MM-DD [hh:mm[:ss]], [[[[[YY]YY]MM]DD]hh]mm[.ss] or @SECONDS;\n"
                "a TIME operand may also be MMDDhhmm[[CC]YY][.ss]. FORMAT %f\n"
                "stands for %Y.%m.%d-%H:%M:%S.");

namespace {

// The letters that take an argument stand here in the order s, d, r, I, D, and date_entry hands
// parse_options_long its pointers in that same order; a letter moved here needs its pointer moved
// too.
constexpr const char* DATE_OPTIONS = "^Rs:ud:r:I::D:\0d--s:s--d:R--I:I--R";

enum : unsigned {
    OPT_RFC_2822 = option_bit(DATE_OPTIONS, 'R'),
    OPT_SET = option_bit(DATE_OPTIONS, 's'),
    OPT_UTC = option_bit(DATE_OPTIONS, 'u'),
    OPT_DATE = option_bit(DATE_OPTIONS, 'd'),
    OPT_REFERENCE = option_bit(DATE_OPTIONS, 'r'),
    OPT_ISO_8601 = option_bit(DATE_OPTIONS, 'I'),
    OPT_INPUT_FORMAT = option_bit(DATE_OPTIONS, 'D'),
};

constexpr long_option DATE_LONG_OPTIONS[] = {
    {"rfc-822", no_argument, 'R'},    {"rfc-2822", no_argument, 'R'},
    {"set", required_argument, 's'},  {"utc", no_argument, 'u'},
    {"date", required_argument, 'd'}, {"reference", required_argument, 'r'},
};

// The position of a name is the index into ISO_FORMAT_LENGTHS: minutes is 2, which keeps 14
// characters of ISO_FORMAT, %Y-%m-%dT%H:%M.
constexpr const char ISO_PRECISIONS[] = "date\0hours\0minutes\0seconds\0";
// How much of ISO_FORMAT each precision keeps.
constexpr std::size_t ISO_FORMAT_LENGTHS[] = {8, 11, 14, 17};
constexpr const char ISO_FORMAT[] = "%Y-%m-%dT%H:%M:%S";
constexpr const char RFC_2822_FORMAT[] = "%a, %d %b %Y %H:%M:%S ";
constexpr const char DEFAULT_FORMAT[] = "%a %b %e %H:%M:%S %Z %Y";
constexpr const char FULL_FORMAT[] = "%Y.%m.%d-%H:%M:%S";
constexpr std::size_t FIRST_OUTPUT_SIZE = 1024;
// No conversion of strftime writes more than this many bytes.
constexpr std::size_t LONGEST_CONVERSION = 128;

struct date_settings {
    unsigned options = 0;
    const char* set_text = nullptr;
    const char* date_text = nullptr;
    const char* reference = nullptr;
    const char* iso_spec = nullptr;
    const char* input_format = nullptr;
    const char* output_format = nullptr;
    int iso_precision = 0;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The operand form MMDDhhmm[[CC]YY][.ss]: the year moves to the front, where
// the date parser reads it. Other texts are left as they are.
std::string reorder_operand_date(const char* text) {
    std::size_t digits = 0;
    while (is_digit(text[digits]))
        ++digits;
    const bool has_seconds = text[digits] == '.' && is_digit(text[digits + 1]) &&
                             is_digit(text[digits + 2]) && text[digits + 3] == '\0';
    if (digits == 0 || (text[digits] != '\0' && !has_seconds))
        return text;
    if (digits != 8 && digits != 10 && digits != 12)
        fatal_error("invalid date '%s'", text);
    const std::string_view all(text);
    // What exceeds the eight digits of MMDDhhmm is the year: 010203042024.05 has 12 digits, so 4
    // of them move and the result is 202401020304.05. With 8 digits the text comes back unchanged.
    const std::size_t year_digits = digits - 8;
    return std::string(all.substr(8, year_digits)) + std::string(all.substr(0, 8)) +
           std::string(all.substr(digits));
}

void read_date_text(const date_settings& settings, const char* text, struct tm& tm) {
    // Clearing the clock fields first makes a text without a time of day mean midnight; the day in
    // tm stays as the default for a text such as 12:30.
    tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
    if (settings.input_format) {
        if (!strptime(text, settings.input_format, &tm))
            fatal_error("invalid date '%s'", text);
    } else {
        parse_date_text(text, tm);
    }
    // -1 leaves it to the C library to decide whether summer time applies on the new date, as the
    // flag in tm belongs to the starting moment. An @SECONDS text names an exact moment and keeps
    // its flag.
    if (text[0] != '@')
        tm.tm_isdst = -1;
    normalize_date_or_die(tm, text);
}

// Takes the first that applies of +FORMAT, -I, -R and the default, so a +FORMAT beats both
// options.
std::string output_format(const date_settings& settings) {
    const bool utc = settings.options & OPT_UTC;
    if (settings.output_format) {
        if (std::string_view(settings.output_format).starts_with("%f"))
            return FULL_FORMAT;
        return settings.output_format;
    }
    if (settings.options & OPT_ISO_8601) {
        std::string format(ISO_FORMAT, ISO_FORMAT_LENGTHS[settings.iso_precision]);
        // A bare date carries no zone; hours in local time become %Y-%m-%dT%H%z.
        if (settings.iso_precision != 0)
            format += utc ? "%Z" : "%z";
        return format;
    }
    if (settings.options & OPT_RFC_2822)
        return std::string(RFC_2822_FORMAT) + (utc ? "%Z" : "%z");
    return DEFAULT_FORMAT;
}

// strftime into a buffer grown until the text fits; empty when the format
// gives nothing.
std::string format_time(const std::string& format, const struct tm& tm) {
    const std::size_t largest = FIRST_OUTPUT_SIZE + format.size() * LONGEST_CONVERSION;
    std::vector<char> buffer(FIRST_OUTPUT_SIZE);
    for (;;) {
        const std::size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
        // strftime returns 0 both for a text that doesn't fit and for an empty one, so the size
        // bound ends the loop: a format of 10 bytes gives 2304, and the buffer grows 1024, 2048,
        // 4096 before an empty result is accepted.
        if (length > 0 || buffer.size() >= largest)
            return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

void read_operands(date_settings& settings, char** operands) {
    if (*operands && **operands == '+')
        settings.output_format = *operands++ + 1;
    // A TIME operand counts as -s, unless -s or -d already gave a time; then it is left over and
    // leads to the usage text.
    if (*operands && !(settings.options & (OPT_SET | OPT_DATE))) {
        settings.options |= OPT_SET;
        // The copy outlives the temporary string, whose storage ends with this statement.
        settings.set_text = strdup_or_die(reorder_operand_date(*operands++).c_str());
    }
    if (*operands)
        show_usage_and_exit();
}

} // namespace

int date_entry(int, char** argv) {
    date_settings settings;
    settings.options = parse_options_long(argv, DATE_OPTIONS, DATE_LONG_OPTIONS, &settings.set_text,
                                          &settings.date_text, &settings.reference,
                                          &settings.iso_spec, &settings.input_format);
    if (settings.options & OPT_UTC)
        setenv_or_die("TZ", "UTC0");
    // localtime_r need not read TZ by itself, so the zone set above takes effect here.
    tzset();
    // -I without SPEC leaves iso_spec null and the precision at 0, the date alone.
    if ((settings.options & OPT_ISO_8601) && settings.iso_spec) {
        settings.iso_precision = packed_list_index_by_prefix(ISO_PRECISIONS, settings.iso_spec);
        if (settings.iso_precision < 0)
            show_usage_and_exit();
    }
    read_operands(settings, argv + optind);

    std::time_t moment = std::time(nullptr);
    if (settings.reference) {
        struct stat status;
        if (stat(settings.reference, &status) != 0)
            fatal_errno("can't stat '%s'", settings.reference);
        moment = status.st_mtime;
    }
    struct tm tm {};
    localtime_r(&moment, &tm);

    int status = EXIT_SUCCESS;
    const char* text = settings.set_text ? settings.set_text : settings.date_text;
    if (text)
        read_date_text(settings, text, tm);
    if (settings.options & OPT_SET) {
        const struct timespec when = {std::mktime(&tm), 0};
        // A refused clock setting changes the exit status, yet the requested time is still printed
        // below.
        if (clock_settime(CLOCK_REALTIME, &when) != 0) {
            report_errno("can't set date");
            status = EXIT_FAILURE;
        }
    }

    const std::string line = format_time(output_format(settings), tm);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::putchar('\n');
    return status;
}
