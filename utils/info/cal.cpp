// cal: print the calendar of a month or of a year, with the change from
// the Julian to the Gregorian calendar in September 1752.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"
#include "lib/text/unicode.h"

// Lays every month out as a grid of 42 cells, six weeks from Sunday to Saturday, and prints those
// grids singly or side by side. The operands decide between month and year view, and a layout
// built once holds the widths, headings and month names that both views share. The weekday
// arithmetic and the leap year rule switch calendars in 1752, and the month of the change has a
// table of its own.
KORVANE_COMMAND("cal", cal_entry, usr_bin, drop,
                "[-jy] [[MONTH] YEAR]\n"
                "\n"
                "Print a calendar: of this month, of YEAR, or of MONTH in YEAR\n"
                "\n"
                "\t-j\tNumber the days of the year (Julian dates)\n"
                "\t-y\tPrint the whole year");

namespace {

constexpr const char* CAL_OPTIONS = "jy";

enum : unsigned {
    OPT_JULIAN = option_bit(CAL_OPTIONS, 'j'),
    OPT_YEAR = option_bit(CAL_OPTIONS, 'y')
};

// Six weeks suit every month: a 31-day month that starts on Saturday ends in cell 36.
constexpr int CELLS = 42;
constexpr int WEEKS = 6;
constexpr int DAYS_PER_WEEK = 7;
constexpr int MONTHS = 12;
constexpr int MONTH_GAP = 2;
constexpr int REFORM_YEAR = 1752;
constexpr int REFORM_MONTH = 9;
// Days before 3 September 1752 counted as below.
constexpr long LAST_JULIAN_DAY = 639786;
constexpr int EMPTY_CELL = -1;
constexpr unsigned LAST_YEAR = 9999;
constexpr std::array<int, 19> REFORM_MONTH_DAYS = {1,  2,  14, 15, 16, 17, 18, 19, 20, 21,
                                                   22, 23, 24, 25, 26, 27, 28, 29, 30};
// The day of the year of 1 September 1752, less one.
constexpr int REFORM_MONTH_DAY_OFFSET = 244;
// The 1st was a Tuesday, and the listed days follow without a gap, so the 14th falls on Thursday,
// right after the 2nd.
constexpr int REFORM_MONTH_FIRST_CELL = 2;
constexpr int DAYS_IN_MONTH[MONTHS] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Week width, months in a row of the year view and the width its title is
// centred in; Julian days take three digits' room.
constexpr int WEEK_WIDTH = 20;
constexpr int JULIAN_WEEK_WIDTH = 27;
constexpr int MONTHS_PER_ROW = 3;
constexpr int JULIAN_MONTHS_PER_ROW = 2;
// The widths follow from the others: 3 * 20 + 2 * 2 = 64, and with Julian days 2 * 27 + 2 = 56. A
// change to the gap or a week width must be carried over here.
constexpr int YEAR_WIDTH = 64;
constexpr int JULIAN_YEAR_WIDTH = 56;
constexpr int HEADING_COLUMNS = 2;

struct cal_layout {
    bool julian;
    int week_width;
    int months_per_row;
    int year_width;
    std::string headings; // "Su Mo ... Sa"
    std::array<std::string, MONTHS> month_names;
};

using month_cells = std::array<int, CELLS>;

bool is_leap_year(unsigned year) {
    // Up to the year of the change every fourth year is a leap year, 1700 included; after it 1900
    // is not one, but 2000 is.
    if (year <= REFORM_YEAR)
        return year % 4 == 0;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int month, unsigned year) {
    return DAYS_IN_MONTH[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
}

int day_of_year(int day, int month, unsigned year) {
    for (int m = 1; m < month; ++m)
        day += days_in_month(m, year);
    return day;
}

// Sunday is 0.
int first_weekday(int month, unsigned year) {
    // Counts days from the start of year 1, beginning with the whole years before this one. The
    // next two steps take out the century leap days after 1700 and put back those of years
    // divisible by 400.
    const long c = static_cast<long>(year) - 1;
    long days = c * 365 + c / 4;
    if (c > 1700)
        days -= c / 100 - 17;
    if (c > 1600)
        days += (c - 1600) / 400;
    days += day_of_year(1, month, year);
    // The two shifts differ by the 11 dropped days. For January 2000 days is 729635 + 499 - 2 + 0
    // + 1 = 730133, and (730133 - 6) % 7 = 6, a Saturday. Only firsts of months are counted:
    // August 1752 gives 639766 and October 639827, on either side of the limit, while September
    // never gets here.
    return static_cast<int>(days > LAST_JULIAN_DAY ? (days - 6) % 7 : (days + 5) % 7);
}

month_cells month_days(int month, unsigned year, bool julian) {
    month_cells cells;
    cells.fill(EMPTY_CELL);
    // This month can't be filled by counting up, so it is copied from the table. Under -j its
    // numbers run from 245 to 274, and October goes on with 275.
    if (year == REFORM_YEAR && month == REFORM_MONTH) {
        for (std::size_t i = 0; i < REFORM_MONTH_DAYS.size(); ++i)
            cells[REFORM_MONTH_FIRST_CELL + i] =
                REFORM_MONTH_DAYS[i] + (julian ? REFORM_MONTH_DAY_OFFSET : 0);
        return cells;
    }
    const int first = first_weekday(month, year);
    const int offset = julian ? day_of_year(1, month, year) - 1 : 0;
    // If the 1st is a Wednesday, first is 3 and day 1 goes into cell 3; cells before and after the
    // month stay empty.
    for (int day = 1; day <= days_in_month(month, year); ++day)
        cells[first + day - 1] = day + offset;
    return cells;
}

std::string week_line(const cal_layout& layout, const month_cells& cells, int week) {
    std::string line;
    for (int d = 0; d < DAYS_PER_WEEK; ++d) {
        const int day = cells[week * DAYS_PER_WEEK + d];
        char text[8];
        // An empty cell is as wide as a filled one, 3 columns or 4 for Julian days, which keeps
        // the later days under their headings.
        if (day == EMPTY_CELL)
            std::snprintf(text, sizeof text, layout.julian ? "    " : "   ");
        else
            std::snprintf(text, sizeof text, layout.julian ? "%3d " : "%2d ", day);
        line += text;
    }
    return line;
}

void print_trimmed(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::putchar('\n');
}

// The text centred in width columns, the odd column after it, then extra
// spaces.
void print_centred(std::string_view text, int width, int extra) {
    const int length = static_cast<int>(text.size());
    const int free = width > length ? width - length : 0;
    // The first field right-aligns the text and so makes the left margin; the second pads an empty
    // string. "May" in 20 columns leaves 17 free: 8 go before it and 9 after. Text wider than the
    // field is printed whole.
    std::printf("%*s%*s", length + free / 2, std::string(text).c_str(), free - free / 2 + extra,
                "");
}

cal_layout make_layout(bool julian) {
    cal_layout layout{julian,
                      julian ? JULIAN_WEEK_WIDTH : WEEK_WIDTH,
                      julian ? JULIAN_MONTHS_PER_ROW : MONTHS_PER_ROW,
                      julian ? JULIAN_YEAR_WIDTH : YEAR_WIDTH,
                      {},
                      {}};
    struct tm tm {};
    char name[64];
    for (int month = 0; month < MONTHS; ++month) {
        // Only the field that the conversion reads is set: tm_mon for %B, and tm_wday for %a
        // below.
        tm.tm_mon = month;
        std::strftime(name, sizeof name, "%B", &tm);
        layout.month_names[month] = name;
    }
    for (int day = 0; day < DAYS_PER_WEEK; ++day) {
        tm.tm_wday = day;
        std::strftime(name, sizeof name, "%a", &tm);
        // Julian cells are one column wider, so each heading gets a leading space to stand over
        // the last two digits.
        if (julian)
            layout.headings += ' ';
        layout.headings += printable_copy_padded(name, HEADING_COLUMNS);
        layout.headings += ' ';
    }
    // Drops the space after the last heading, which leaves exactly the week width, 20 or 27.
    layout.headings.pop_back();
    return layout;
}

void print_month(const cal_layout& layout, int month, unsigned year) {
    const std::string title = layout.month_names[month - 1] + " " + std::to_string(year);
    const int indent = (layout.week_width - static_cast<int>(title.size())) / 2;
    std::printf("%*s%s\n%s\n", indent > 0 ? indent : 0, "", title.c_str(), layout.headings.c_str());
    const month_cells cells = month_days(month, year, layout.julian);
    // All six weeks are printed, so a month takes the same number of lines even when the last ones
    // are blank.
    for (int week = 0; week < WEEKS; ++week)
        print_trimmed(week_line(layout, cells, week));
}

void print_year(const cal_layout& layout, unsigned year) {
    print_centred(std::to_string(year), layout.year_width, 0);
    std::fputs("\n\n", stdout);
    for (int first = 1; first <= MONTHS; first += layout.months_per_row) {
        // Twelve divides evenly by both row lengths, 3 and 2, so last never passes December.
        const int last = first + layout.months_per_row - 1;
        for (int month = first; month <= last; ++month)
            print_centred(layout.month_names[month - 1], layout.week_width,
                          month == last ? 0 : MONTH_GAP);
        std::printf("\n%s%*s%s", layout.headings.c_str(), MONTH_GAP, "", layout.headings.c_str());
        // Two headings are always printed and the third only in the three-month layout; this must
        // agree with months_per_row.
        if (!layout.julian)
            std::printf("%*s%s", MONTH_GAP, "", layout.headings.c_str());
        std::putchar('\n');
        std::array<month_cells, MONTHS_PER_ROW> cells;
        for (int month = first; month <= last; ++month)
            cells[month - first] = month_days(month, year, layout.julian);
        for (int week = 0; week < WEEKS; ++week) {
            std::string line;
            for (int month = first; month <= last; ++month) {
                std::string row = week_line(layout, cells[month - first], week);
                // week_line leaves one space after the last day, so a row has 21 or 28 characters
                // and is padded to 22 or 29. That puts the next month under its own heading.
                row.resize(layout.week_width + MONTH_GAP, ' ');
                line += row;
            }
            print_trimmed(line);
        }
    }
}

} // namespace

int cal_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, CAL_OPTIONS);
    const int operands = argc - optind;
    if (operands > 2)
        show_usage_and_exit();
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    int month = local.tm_mon + 1;
    unsigned year = static_cast<unsigned>(local.tm_year) + 1900;
    bool whole_year = options & OPT_YEAR;
    if (operands >= 1) {
        // The year is always the last operand, with or without a month before it.
        year = text_to_u32_or_die(argv[argc - 1], 1, LAST_YEAR);
        if (operands == 1)
            whole_year = true;
        else if (!whole_year)
            month = static_cast<int>(text_to_u32_or_die(argv[optind], 1, MONTHS));
    }
    const cal_layout layout = make_layout(options & OPT_JULIAN);
    if (whole_year)
        print_year(layout, year);
    else
        print_month(layout, month, year);
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
