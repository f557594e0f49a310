// The cron tables: reading their lines and matching them against the clock.

#include "system/cron/cron_table.h"

#include <cstring>
#include <strings.h>

#include "lib/text/strings.h"

namespace {

constexpr const char* MONTH_NAMES[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* DAY_NAMES[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// Walking a range visits at most this many values.
constexpr int MOST_WALKING_STEPS = 1024;
constexpr int LARGEST_NUMBER = 9999;
constexpr std::time_t LARGEST_GAP = 3600;
constexpr std::time_t MINUTE = 60;
constexpr int NAME_LENGTH = 3;

struct cron_shortcut {
    const char* word;
    // Minute, hour, day of month, month and day of week; none for "reboot".
    const char* fields[5];
};

constexpr cron_shortcut SHORTCUTS[] = {
    {"yearly", {"0", "0", "1", "1", "*"}},  {"annually", {"0", "0", "1", "1", "*"}},
    {"monthly", {"0", "0", "1", "*", "*"}}, {"weekly", {"0", "0", "*", "*", "0"}},
    {"daily", {"0", "0", "*", "*", "*"}},   {"midnight", {"0", "0", "*", "*", "*"}},
    {"hourly", {"0", "*", "*", "*", "*"}},  {"reboot", {}},
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A number (offset added) or a name at cursor, which moves past it.
bool parse_field_value(const char*& cursor, int offset, const char* const* names, int& value) {
    if (is_digit(*cursor)) {
        int number = 0;
        for (; is_digit(*cursor); ++cursor) {
            number = number * 10 + (*cursor - '0');
            if (number > LARGEST_NUMBER)
                return false;
        }
        value = number + offset;
        return true;
    }
    if (!names || !is_letter(cursor[0]) || !is_letter(cursor[1]) || !is_letter(cursor[2]) ||
        is_letter(cursor[3]))
        return false;
    for (int n = 0; names[n]; ++n) {
        if (strncasecmp(cursor, names[n], NAME_LENGTH) == 0) {
            value = n;
            cursor += NAME_LENGTH;
            return true;
        }
    }
    return false;
}

bool parse_step(const char*& cursor, int& step) {
    step = 1;
    if (*cursor != '/')
        return true;
    ++cursor;
    if (!parse_field_value(cursor, 0, nullptr, step))
        return false;
    return step > 0;
}

template <std::size_t N>
bool is_restricted(const std::array<std::uint8_t, N>& values) {
    for (std::uint8_t value : values) {
        if (!value)
            return true;
    }
    return false;
}

template <std::size_t N>
std::string digits_of(const std::array<std::uint8_t, N>& values) {
    std::string text;
    for (std::uint8_t value : values)
        text += static_cast<char>('0' + value);
    return text;
}

// Parses the five time fields into line; the text of the first bad field,
// or none.
std::optional<std::string> parse_time_fields(cron_line& line, const char* const fields[5]) {
    const bool good =
        parse_cron_field(line.minutes.data(), CRON_MINUTES, 0, 0, nullptr, fields[0]) &&
        parse_cron_field(line.hours.data(), CRON_HOURS, 0, 0, nullptr, fields[1]) &&
        parse_cron_field(line.days_of_month.data(), CRON_DAYS_OF_MONTH, 1, 0, nullptr, fields[2]) &&
        parse_cron_field(line.months.data(), CRON_MONTHS, 0, -1, MONTH_NAMES, fields[3]) &&
        parse_cron_field(line.days_of_week.data(), CRON_DAYS_OF_WEEK, 0, 0, DAY_NAMES, fields[4]);
    if (good)
        return std::nullopt;
    // Which one: parse them again, in order, into a scratch line.
    cron_line scratch;
    if (!parse_cron_field(scratch.minutes.data(), CRON_MINUTES, 0, 0, nullptr, fields[0]))
        return fields[0];
    if (!parse_cron_field(scratch.hours.data(), CRON_HOURS, 0, 0, nullptr, fields[1]))
        return fields[1];
    if (!parse_cron_field(scratch.days_of_month.data(), CRON_DAYS_OF_MONTH, 1, 0, nullptr,
                          fields[2]))
        return fields[2];
    if (!parse_cron_field(scratch.months.data(), CRON_MONTHS, 0, -1, MONTH_NAMES, fields[3]))
        return fields[3];
    return fields[4];
}

// When only one of the two day fields is restricted, only it decides.
void settle_day_fields(cron_line& line) {
    const bool month_days = is_restricted(line.days_of_month);
    const bool week_days = is_restricted(line.days_of_week);
    if (month_days && !week_days)
        line.days_of_week.fill(0);
    else if (week_days && !month_days)
        line.days_of_month.fill(0);
}

// The text of the kept line after its first word, up to a '#', trimmed.
std::string text_after_first_word(const std::string& whole, std::size_t word_end) {
    std::string rest = whole.substr(std::min(word_end, whole.size()));
    rest = rest.substr(0, rest.find('#'));
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const std::size_t last = rest.find_last_not_of(" \t\r\n");
    return rest.substr(first, last - first + 1);
}

const cron_shortcut* find_shortcut(const char* word) {
    for (const cron_shortcut& shortcut : SHORTCUTS) {
        if (std::strcmp(shortcut.word, word) == 0)
            return &shortcut;
    }
    return nullptr;
}

void dump_fields(const cron_line& line, const cron_reporter& report) {
    report(5, digits_of(line.minutes));
    report(5, digits_of(line.hours));
    report(5, digits_of(line.days_of_month));
    report(5, digits_of(line.months));
    report(5, digits_of(line.days_of_week));
}

} // namespace

bool parse_cron_field(std::uint8_t* values, std::size_t size, unsigned smallest, int offset,
                      const char* const* names, const char* text) {
    const int count = static_cast<int>(size);
    const char* cursor = text;
    while (true) {
        int start = 0;
        int end = count - 1;
        if (*cursor == '*') {
            ++cursor;
        } else {
            if (!parse_field_value(cursor, offset, names, start))
                return false;
            end = start;
            if (*cursor == '-') {
                ++cursor;
                if (!parse_field_value(cursor, offset, names, end))
                    return false;
            }
            for (int value : {start, end}) {
                if (value < static_cast<int>(smallest) || value >= count)
                    return false;
            }
        }
        int step = 1;
        if (!parse_step(cursor, step))
            return false;
        for (int value = start, walked = 0;; value = (value + 1) % count, ++walked) {
            if (walked > MOST_WALKING_STEPS)
                return false;
            if (walked % step == 0)
                values[value] = 1;
            if (value == end)
                break;
        }
        if (*cursor == '\0')
            return true;
        if (*cursor != ',')
            return false;
        ++cursor;
    }
}

std::list<cron_line> read_cron_table(config_tokenizer& tokenizer, const std::string& user,
                                     unsigned line_budget, const cron_reporter& report) {
    std::list<cron_line> lines;
    std::optional<std::string> mail_to;
    std::optional<std::string> shell;
    char* tokens[6];
    const std::uint32_t flags = CONFIG_NORMAL | CONFIG_KEEP_LINE_COPY | config_token_counts(1, 6);
    unsigned read = 0;
    while (const int count = config_tokenizer_read(&tokenizer, tokens, flags, "# \t")) {
        if (read++ == line_budget) {
            report(8, "user " + user + ": too many lines");
            break;
        }
        const std::string whole = tokenizer.kept_line.value_or("");
        report(4, "user:" + user + " entry:" + whole);
        if (match_prefix(whole.c_str(), "MAILTO=") || match_prefix(whole.c_str(), "SHELL=")) {
            const bool is_mail = whole[0] == 'M';
            std::string rest = text_after_first_word(whole, whole.find('=') + 1);
            (is_mail ? mail_to : shell) =
                rest.empty() ? std::nullopt : std::optional<std::string>(rest);
            continue;
        }
        cron_line line;
        if (tokens[0][0] == '@') {
            const cron_shortcut* shortcut = count >= 2 ? find_shortcut(tokens[0] + 1) : nullptr;
            if (!shortcut)
                continue;
            line.command = text_after_first_word(whole, std::strlen(tokens[0]));
            if (!shortcut->fields[0])
                line.pid = CRON_AT_REBOOT;
            else
                parse_time_fields(line, shortcut->fields);
        } else {
            if (count < 6)
                continue;
            const char* const fields[5] = {tokens[0], tokens[1], tokens[2], tokens[3], tokens[4]};
            if (auto bad = parse_time_fields(line, fields)) {
                report(8, "user " + user + ": parse error at " + *bad);
                continue;
            }
            line.command = tokens[5];
        }
        settle_day_fields(line);
        line.mail_to = mail_to;
        line.shell = shell;
        if (line.pid != CRON_AT_REBOOT)
            dump_fields(line, report);
        lines.push_back(std::move(line));
    }
    return lines;
}

bool cron_line_matches(const cron_line& line, const std::tm& when) {
    return line.minutes[static_cast<std::size_t>(when.tm_min)] &&
           line.hours[static_cast<std::size_t>(when.tm_hour)] &&
           line.months[static_cast<std::size_t>(when.tm_mon)] &&
           (line.days_of_month[static_cast<std::size_t>(when.tm_mday)] ||
            line.days_of_week[static_cast<std::size_t>(when.tm_wday)]);
}

cron_catch_up mark_due_lines(std::list<cron_file>& tables, std::time_t t1, std::time_t t2,
                             const cron_reporter& report) {
    const std::time_t gap = t2 - t1;
    if (gap < -LARGEST_GAP || gap > LARGEST_GAP) {
        report(8, "time disparity of " + std::to_string(static_cast<long>(gap / MINUTE)) +
                      " minutes detected");
        return cron_catch_up::disparity;
    }
    for (std::time_t t = t1 - t1 % MINUTE + MINUTE; t <= t2; t += MINUTE) {
        std::tm when{};
        localtime_r(&t, &when);
        for (cron_file& table : tables) {
            if (table.deleted)
                continue;
            for (cron_line& line : table.lines) {
                if (line.pid == CRON_AT_REBOOT || !cron_line_matches(line, when))
                    continue;
                if (line.pid > 0) {
                    report(8, "user " + table.user + ": process already running: " + line.command);
                } else if (line.pid == CRON_IDLE) {
                    line.pid = CRON_DUE;
                    table.wants = true;
                }
            }
        }
    }
    return cron_catch_up::done;
}
