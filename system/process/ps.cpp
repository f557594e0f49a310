// ps: list processes in columns chosen with -o.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/process_scan.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ps", ps_entry, bin, drop,
                "[-o COL1,COL2=HEADER] [-T]\n"
                "\n"
                "Show list of processes\n"
                "\n"
                "\t-o COL1,COL2=HEADER\tSelect columns for display\n"
                "\t-T\t\t\tShow threads\n"
                "\t-A, -a, -d, -e, -f, -l, -Z\tIgnored\n"
                "\n"
                "Columns: user group comm args pid ppid pgid etime nice rgroup ruser\n"
                "time tty vsz sid stat rss");

namespace {

constexpr std::size_t MAX_LINE_WIDTH = 2048;
constexpr std::uint64_t TICKS_PER_SECOND = 100;

struct ps_state;
using ps_formatter = void (*)(std::string& out, unsigned width, const process_snapshot& process,
                              const ps_state& state);

// A row of the column table.
struct ps_column_spec {
    std::uint16_t width;
    char name[6];
    const char* header;
    ps_formatter format;
    std::uint32_t scan_flags;
};

// A chosen column: a copy of its row, whose header and width -o may change.
struct ps_column {
    std::uint16_t width;
    std::string header;
    ps_formatter format;
    std::uint32_t scan_flags;
};

struct ps_state {
    std::vector<ps_column> columns;
    bool header_wanted = false;
    std::uint64_t uptime = 0;
};

void cut_text(std::string& out, unsigned width, const char* text) {
    out.assign(text, strnlen(text, width));
}

void number_column(std::string& out, unsigned width, long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%*lld", static_cast<int>(width), value);
    out = buffer;
}

void time_column(std::string& out, unsigned width, std::uint64_t seconds) {
    char buffer[32];
    if (seconds < 3600)
        std::snprintf(buffer, sizeof buffer, "%2u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    else if (seconds < 86400)
        std::snprintf(buffer, sizeof buffer, "%2uh%02u", static_cast<unsigned>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60));
    else if (seconds < 8640000)
        std::snprintf(buffer, sizeof buffer, "%2ud%02u", static_cast<unsigned>(seconds / 86400),
                      static_cast<unsigned>(seconds / 3600 % 24));
    else
        std::snprintf(buffer, sizeof buffer, "%4lud", static_cast<unsigned long>(seconds / 86400));
    cut_text(out, width, buffer);
}

void size_column(std::string& out, unsigned width, std::uint64_t kib) {
    char buffer[8];
    char* end = format_number_4_columns(kib, buffer, " mgtpezy");
    *end = '\0';
    cut_text(out, width, buffer);
}

void format_user(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, uid_to_name_cached(p.uid));
}
void format_group(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, gid_to_name_cached(p.gid));
}
void format_comm(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, p.command_name);
}
void format_args(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    std::vector<char> buffer(width + 1);
    format_process_command_line(buffer, static_cast<pid_t>(p.pid), p.command_name);
    out = buffer.data();
}
void format_pid(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    number_column(out, width, p.pid);
}
void format_ppid(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    number_column(out, width, p.ppid);
}
void format_pgid(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    number_column(out, width, p.pgid);
}
void format_etime(std::string& out, unsigned width, const process_snapshot& p,
                  const ps_state& state) {
    const std::uint64_t started = p.start_time / TICKS_PER_SECOND;
    time_column(out, width, state.uptime > started ? state.uptime - started : 0);
}
void format_nice(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    number_column(out, width, p.nice);
}
void format_rgroup(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, gid_to_name_cached(p.rgid));
}
void format_ruser(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, uid_to_name_cached(p.ruid));
}
void format_time(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    time_column(out, width, (p.utime + p.stime) / TICKS_PER_SECOND);
}
void format_tty(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    char buffer[32] = "?";
    if (p.tty_major)
        std::snprintf(buffer, sizeof buffer, "%u,%u", p.tty_major, p.tty_minor);
    cut_text(out, width, buffer);
}
void format_vsz(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    size_column(out, width, p.vsz);
}
void format_sid(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    number_column(out, width, p.sid);
}
void format_stat(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    cut_text(out, width, p.state);
}
void format_rss(std::string& out, unsigned width, const process_snapshot& p, const ps_state&) {
    size_column(out, width, p.rss);
}

constexpr ps_column_spec COLUMN_TABLE[] = {
    {8, "user", "USER", format_user, PSCAN_UIDGID},
    {8, "group", "GROUP", format_group, PSCAN_UIDGID},
    {16, "comm", "COMMAND", format_comm, PSCAN_COMM},
    {2048, "args", "COMMAND", format_args, PSCAN_COMM},
    {5, "pid", "PID", format_pid, PSCAN_PID},
    {5, "ppid", "PPID", format_ppid, PSCAN_PPID},
    {5, "pgid", "PGID", format_pgid, PSCAN_PGID},
    {7, {'e', 't', 'i', 'm', 'e', '\0'}, "ELAPSED", format_etime, PSCAN_START_TIME},
    {5, "nice", "NI", format_nice, PSCAN_NICE},
    {8, {'r', 'g', 'r', 'o', 'u', 'p'}, "RGROUP", format_rgroup, PSCAN_RUIDGID},
    {8, "ruser", "RUSER", format_ruser, PSCAN_RUIDGID},
    {5, "time", "TIME", format_time, PSCAN_STIME | PSCAN_UTIME},
    {6, "tty", "TT", format_tty, PSCAN_TTY},
    {4, "vsz", "VSZ", format_vsz, PSCAN_VSZ},
    {5, "sid", "SID", format_sid, PSCAN_SID},
    {4, "stat", "STAT", format_stat, PSCAN_STATE},
    {4, "rss", "RSS", format_rss, PSCAN_RSS},
};

ps_column find_ps_column(const char* name) {
    for (const ps_column_spec& column : COLUMN_TABLE) {
        if (std::strncmp(name, column.name, sizeof column.name) == 0)
            return {column.width, column.header, column.format, column.scan_flags};
    }
    std::string supported;
    for (const ps_column_spec& column : COLUMN_TABLE) {
        supported.append(column.name, strnlen(column.name, sizeof column.name));
        supported += ',';
    }
    supported.pop_back();
    fatal_error("bad -o argument '%s', supported arguments: %s", name, supported.c_str());
}

void add_ps_columns(ps_state& state, const char* format) {
    std::string text(format);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t equals = text.find('=', start);
        if (comma == std::string::npos || (equals != std::string::npos && equals < comma))
            break;
        state.columns.push_back(find_ps_column(text.substr(start, comma - start).c_str()));
        start = comma + 1;
    }
    const std::string rest = text.substr(start);
    const std::size_t equals = rest.find('=');
    state.columns.push_back(find_ps_column(rest.substr(0, equals).c_str()));
    if (equals != std::string::npos) {
        ps_column& column = state.columns.back();
        column.header = rest.substr(equals + 1);
        if (column.header.empty())
            return;
        column.width = static_cast<std::uint16_t>(column.header.size());
    }
    state.header_wanted = true;
}

constexpr const char* PS_OPTIONS = "Zo:*aAdeflT";
enum : unsigned { OPT_THREADS = option_bit(PS_OPTIONS, 'T') };

// A terminal's width less one; MAX_LINE_WIDTH elsewhere, and at most.
std::size_t output_line_width() {
    if (!isatty(STDOUT_FILENO))
        return MAX_LINE_WIDTH;
    const unsigned width = terminal_width_of(STDOUT_FILENO);
    return std::min<std::size_t>(width > 0 ? width - 1 : 0, MAX_LINE_WIDTH);
}

// Keeps the columns up to the first that passes the line's end, and gathers
// what the scan must read for them. Returns whether a header is printed.
bool fit_columns(ps_state& state, std::size_t line_width, std::uint32_t& scan_flags) {
    bool header = state.header_wanted;
    std::size_t total = 0, kept = 0;
    for (const ps_column& column : state.columns) {
        ++kept;
        scan_flags |= column.scan_flags;
        header = header || !column.header.empty();
        total += column.width + 1u;
        if (total > line_width)
            break;
    }
    state.columns.resize(kept);
    return header;
}

void print_cut_line(const std::string& line, std::size_t line_width) {
    std::printf("%.*s\n", static_cast<int>(std::min(line.size(), line_width)), line.c_str());
}

void print_header(const ps_state& state, std::size_t line_width) {
    std::string line;
    const std::size_t count = state.columns.size();
    for (std::size_t i = 0; i < count; ++i) {
        const ps_column& column = state.columns[i];
        line += column.header;
        if (i + 1 < count) {
            if (column.header.size() < column.width)
                line.append(column.width - column.header.size(), ' ');
            line += ' ';
        }
    }
    print_cut_line(line, line_width);
}

void print_processes(const ps_state& state, std::size_t line_width, std::uint32_t scan_flags) {
    std::string line, text;
    const std::size_t count = state.columns.size();
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, scan_flags))) {
        line.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const ps_column& column = state.columns[i];
            column.format(text, column.width, *process, state);
            if (text.empty())
                text = "-";
            line += text;
            if (i + 1 < count)
                line.append(text.size() < column.width ? column.width - text.size() + 1 : 1, ' ');
        }
        print_cut_line(line, line_width);
    }
}

} // namespace

int ps_entry(int, char** argv) {
    option_list formats;
    const unsigned options = parse_options(argv, PS_OPTIONS, &formats);
    ps_state state;
    struct sysinfo info;
    if (sysinfo(&info) == 0)
        state.uptime = static_cast<std::uint64_t>(info.uptime);
    if (formats.empty())
        add_ps_columns(state, "pid,user,time,args");
    for (const char* format : formats)
        add_ps_columns(state, format);

    const std::size_t line_width = output_line_width();
    std::uint32_t scan_flags = (options & OPT_THREADS) ? std::uint32_t{PSCAN_TASKS} : 0u;
    if (fit_columns(state, line_width, scan_flags))
        print_header(state, line_width);
    print_processes(state, line_width, scan_flags);
    return 0;
}
