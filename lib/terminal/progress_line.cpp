// The transfer progress line.

#include "lib/terminal/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/text/unicode.h"
#include "lib/time/date_time.h"

namespace {

constexpr int NAME_COLUMNS = 20;
constexpr const char* SIZE_UNITS = " kMGTPEZY";
constexpr std::uint64_t SCALE_LIMIT = 0xFFFFF;
constexpr std::uint64_t SCALE_STEP = 256;
// Columns the rest of the line takes beside the bar.
constexpr unsigned FIXED_COLUMNS = 48;
constexpr unsigned MIN_BAR = 3;
constexpr unsigned MAX_BAR = 999;
constexpr std::uint32_t STALL_SECONDS = 4;
constexpr std::uint64_t MAX_ETA_SECONDS = 3599999;
constexpr char BAR_FILL = '*';

void append_format(std::string& line, const char* format, auto... values) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, format, values...);
    line.append(text, length < 0 ? 0 : static_cast<std::size_t>(length));
}

void append_percentage_and_bar(std::string& line, std::uint64_t start_offset, std::uint64_t shown,
                               std::uint64_t total) {
    while (total > SCALE_LIMIT) {
        total /= SCALE_STEP;
        start_offset /= SCALE_STEP;
        shown /= SCALE_STEP;
    }
    const std::uint64_t done = start_offset + shown;
    append_format(line, "%3u%% ", static_cast<unsigned>(done * 100 / total));
    const unsigned width = terminal_width_of(STDERR_FILENO);
    if (width < FIXED_COLUMNS + MIN_BAR)
        return;
    const unsigned bar = std::min(width - FIXED_COLUMNS, MAX_BAR);
    const std::uint64_t filled = std::min<std::uint64_t>(done * bar / total, bar);
    line += '|';
    line.append(filled, BAR_FILL);
    line.append(bar - filled, ' ');
    line += "| ";
}

void append_estimate(std::string& line, const progress_line_state& state, std::uint32_t now,
                     std::uint64_t start_offset, std::uint64_t shown, std::uint64_t total) {
    const std::int64_t elapsed = static_cast<std::int64_t>(now) - state.start_time;
    if (total == 0 || shown == 0 || elapsed < 0) {
        line += " --:--:-- ETA";
        return;
    }
    const double remaining = static_cast<double>(total - start_offset) *
                                 static_cast<double>(elapsed) / static_cast<double>(shown) -
                             static_cast<double>(elapsed);
    std::uint64_t eta = remaining <= 0 ? 0 : static_cast<std::uint64_t>(remaining);
    if (remaining > static_cast<double>(MAX_ETA_SECONDS))
        eta = MAX_ETA_SECONDS;
    append_format(line, "%3u:%02u:%02u ETA", static_cast<unsigned>(eta / 3600),
                  static_cast<unsigned>(eta / 60 % 60), static_cast<unsigned>(eta % 60));
}

} // namespace

void start_progress_line(progress_line_state& state, const char* name) {
    state.name = printable_copy_padded(name, NAME_COLUMNS);
    state.last_shown_position = 0;
    const auto now = static_cast<std::uint32_t>(monotonic_seconds());
    state.last_draw_time = now;
    state.last_progress_time = now;
    state.start_time = now;
}

int draw_progress_line(progress_line_state& state, std::uint64_t start_offset,
                       std::uint64_t transferred, std::uint64_t total) {
    return draw_progress_line_at(state, static_cast<std::uint32_t>(monotonic_seconds()),
                                 start_offset, transferred, total);
}

int draw_progress_line_at(progress_line_state& state, std::uint32_t now, std::uint64_t start_offset,
                          std::uint64_t transferred, std::uint64_t total) {
    const std::uint32_t previous_draw = state.last_draw_time;
    state.last_draw_time = now;
    const bool complete = total && start_offset <= total && transferred >= total - start_offset;
    if (!complete && previous_draw == now)
        return -1;
    const std::uint64_t shown = complete ? total - start_offset : transferred;

    const bool terminal = isatty(STDERR_FILENO);
    std::string line = terminal ? "\r" : "";
    line += state.name;
    line += ' ';
    if (total)
        append_percentage_and_bar(line, start_offset, shown, total);
    char position[5];
    format_number_5_columns(start_offset + shown, position, SIZE_UNITS);
    line.append(position, sizeof position);

    bool stalled = false;
    if (shown != state.last_shown_position) {
        const std::uint32_t quiet = now - state.last_progress_time;
        if (quiet > STALL_SECONDS)
            state.start_time += quiet;
        state.last_progress_time = now;
        state.last_shown_position = shown;
    } else if (now - state.last_progress_time > STALL_SECONDS) {
        stalled = true;
    }
    if (stalled)
        line += "  - stalled -";
    else
        append_estimate(line, state, now, start_offset, shown, total);
    if (!terminal)
        line += '\n';
    write_all(STDERR_FILENO, line.data(), line.size());
    return terminal ? 0 : 1;
}
