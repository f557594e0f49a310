// Parsers of the kernel's system-wide counter files.

#include "lib/process/proc_stats.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void skip_blanks(std::string_view& text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
}

// A decimal number at the front of text (after blanks), consumed; none when
// text does not begin with a digit there.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    skip_blanks(text);
    if (text.empty() || !is_digit(text.front()))
        return std::nullopt;
    std::uint64_t value = 0;
    while (!text.empty() && is_digit(text.front())) {
        value = value * 10 + static_cast<std::uint64_t>(text.front() - '0');
        text.remove_prefix(1);
    }
    return value;
}

void skip_word(std::string_view& text) {
    skip_blanks(text);
    while (!text.empty() && !is_blank(text.front()))
        text.remove_prefix(1);
}

} // namespace

int parse_cpu_ticks(std::string_view line, cpu_ticks& ticks) {
    skip_word(line);
    std::uint64_t* const fields[] = {&ticks.user,    &ticks.nice,   &ticks.system,
                                     &ticks.idle,    &ticks.iowait, &ticks.irq,
                                     &ticks.softirq, &ticks.steal,  &ticks.guest};
    ticks = cpu_ticks{};
    int got = 0;
    for (std::uint64_t* field : fields) {
        const auto value = take_number(line);
        if (!value)
            break;
        *field = *value;
        ++got;
    }
    return got;
}

std::optional<std::string_view> line_starting_with(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    for_each_text_line(text, [&](std::string_view line) {
        if (!found && line.substr(0, key.size()) == key)
            found = line;
    });
    return found;
}

std::vector<std::uint64_t> numbers_in(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    while (!text.empty()) {
        if (const auto value = take_number(text))
            numbers.push_back(*value);
        else
            text.remove_prefix(1);
    }
    return numbers;
}

std::optional<std::uint64_t> first_number_after(std::string_view text, std::string_view key) {
    const auto line = line_starting_with(text, key);
    if (!line)
        return std::nullopt;
    std::string_view rest = line->substr(key.size());
    return take_number(rest);
}

std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> found;
    for_each_text_line(text, [&](std::string_view line) {
        if (found || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            return;
        std::string_view rest = line.substr(key.size() + 1);
        found = take_number(rest).value_or(0);
    });
    return found;
}

bool parse_diskstats_line(std::string_view line, diskstats_line& disk) {
    disk = diskstats_line{};
    skip_word(line); // major
    skip_word(line); // minor
    skip_blanks(line);
    if (line.empty())
        return false;
    const std::size_t end = line.find_first_of(" \t");
    disk.name = std::string(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    std::uint64_t fields[7] = {};
    int got = 0;
    while (got < 7) {
        const auto value = take_number(line);
        if (!value)
            break;
        fields[got++] = *value;
    }
    if (got == 7)
        disk = {disk.name, fields[0], fields[2], fields[4], fields[6], true};
    else if (got >= 4)
        disk = {disk.name, fields[0], fields[1], fields[2], fields[3], false};
    return true;
}

std::vector<interrupt_line> parse_interrupt_lines(std::string_view text) {
    std::vector<interrupt_line> lines;
    for_each_text_line(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        interrupt_line entry;
        std::string_view name = line.substr(0, colon);
        skip_blanks(name);
        entry.name = std::string(name);
        std::string_view rest = line.substr(colon + 1);
        while (const auto count = take_number(rest))
            entry.counts.push_back(*count);
        skip_blanks(rest);
        while (!rest.empty() && (is_blank(rest.back()) || rest.back() == '\r'))
            rest.remove_suffix(1);
        entry.description = std::string(rest);
        lines.push_back(std::move(entry));
    });
    return lines;
}
