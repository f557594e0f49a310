// vi's ex commands: addresses, the command table, ":set" and writing.

#include "editors/vi/ex_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "core/usage.h"
#include "editors/vi/buffer.h"
#include "editors/vi/screen.h"

namespace {

constexpr const char NO_WRITE_SINCE_CHANGE[] = "No write since last change (:%s! overrides)";

struct ex_line {
    std::optional<std::size_t> first; // line numbers from 1 (0 before the first line)
    std::optional<std::size_t> second;
    bool whole_buffer = false;
    std::string word;
    std::string argument;
    std::string_view raw; // the line from the command word on
    bool force = false;
};

bool is_blank_char(char c) {
    return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && is_blank_char(s.front()))
        s.remove_prefix(1);
}

std::size_t last_line_number(const vi_state& state) {
    return vi_count_newlines(state.text);
}

std::size_t cursor_line_number(const vi_state& state) {
    return vi_line_number(state, state.cursor);
}

// One address; none when there is none or it names no line. parsed tells
// whether the text held one.
std::optional<std::size_t> parse_address(vi_state& state, std::string_view& s, bool& parsed) {
    parsed = true;
    if (s.empty()) {
        parsed = false;
        return std::nullopt;
    }
    const char c = s.front();
    if (c == '.') {
        s.remove_prefix(1);
        return cursor_line_number(state);
    }
    if (c == '$') {
        s.remove_prefix(1);
        return last_line_number(state);
    }
    if (c == '\'' && s.size() >= 2) {
        const int letter = static_cast<unsigned char>(s[1]);
        s.remove_prefix(2);
        const std::optional<std::size_t> mark = vi_mark_position(state, letter);
        if (!mark)
            return std::nullopt;
        return vi_line_number(state, *mark);
    }
    if (c == '/') {
        s.remove_prefix(1);
        const std::size_t end = s.find('/');
        const std::string_view needle = s.substr(0, end);
        s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
        state.last_search = "/" + std::string(needle);
        const std::size_t from = vi_next_line(state, state.cursor);
        std::optional<std::size_t> found = vi_search(state, from, needle, 1, true);
        if (!found)
            found = vi_search(state, 0, needle, 1, true);
        if (!found)
            return std::nullopt;
        return vi_line_number(state, *found);
    }
    if (c >= '0' && c <= '9') {
        std::size_t n = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(s.front() - '0'),
                                      SIZE_MAX / 20);
            s.remove_prefix(1);
        }
        return n;
    }
    parsed = false;
    return std::nullopt;
}

// False after telling the user the line is bad.
bool parse_ex_line(vi_state& state, std::string_view s, ex_line& line) {
    while (!s.empty() && (s.front() == ':' || is_blank_char(s.front())))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '%') {
        s.remove_prefix(1);
        line.first = 1;
        line.second = last_line_number(state);
        line.whole_buffer = true;
    } else {
        bool parsed = false;
        line.first = parse_address(state, s, parsed);
        if (parsed && !line.first) {
            vi_indicate_error(state);
            return false;
        }
        skip_blanks(s);
        if (!s.empty() && s.front() == ',') {
            s.remove_prefix(1);
            skip_blanks(s);
            line.second = parse_address(state, s, parsed);
            if (!line.second) {
                vi_indicate_error(state);
                return false;
            }
        }
    }
    skip_blanks(s);
    line.raw = s;
    std::size_t end = 0;
    while (end < s.size() && !is_blank_char(s[end]))
        ++end;
    line.word = std::string(s.substr(0, end));
    s.remove_prefix(end);
    skip_blanks(s);
    line.argument = std::string(s);
    while (!line.argument.empty() && is_blank_char(line.argument.back()))
        line.argument.pop_back();
    if (line.word.size() > 1 && line.word.back() == '!') {
        line.word.pop_back();
        line.force = true;
    }
    return true;
}

bool has_address(const ex_line& line) {
    return line.first.has_value();
}

// The range's first and last byte: the addressed lines, else the cursor line
// (cursor_default) or the whole buffer.
std::pair<std::size_t, std::size_t> line_range(const vi_state& state, const ex_line& line,
                                               bool cursor_default) {
    if (!line.first) {
        if (cursor_default) {
            const std::size_t start = vi_line_start(state, state.cursor);
            return {start, vi_line_end(state, start)};
        }
        return {0, state.text.size() - 1};
    }
    const std::size_t first = std::max<std::size_t>(*line.first, 1);
    const std::size_t second = std::max<std::size_t>(line.second.value_or(first), 1);
    const std::size_t start = vi_find_line(state, std::min(first, second));
    return {start, vi_line_end(state, vi_find_line(state, std::max(first, second)))};
}

bool is_prefix_of(const std::string& word, const char* name) {
    return !word.empty() && std::strncmp(name, word.c_str(), word.size()) == 0 &&
           word.size() <= std::strlen(name);
}

bool refuse_when_modified(vi_state& state, const ex_line& line) {
    if (line.force || !vi_is_modified(state))
        return false;
    vi_status(state, NO_WRITE_SINCE_CHANGE, line.word.c_str());
    return true;
}

const char* current_name(const vi_state& state) {
    return state.file_name ? state.file_name->c_str() : nullptr;
}

// Writes text below the screen and waits for Return.
void show_below_screen(vi_state& state, std::string_view text) {
    vi_clear_bottom_line(state);
    vi_put(state, "\r\n");
    // Output post-processing is off: every newline needs its carriage return.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        vi_put(state, text.substr(start, end - start));
        vi_put(state, "\r\n");
        start = end + 1;
    }
    vi_wait_return(state);
}

// ---- Commands. ------------------------------------------------------------

void run_shell(vi_state& state, std::string_view command) {
    vi_clear_bottom_line(state);
    vi_cooked_mode(state);
    vi_put(state, "\n");
    vi_flush(state);
    const int result = std::system(std::string(command).c_str());
    if (result != 0) {
        const int status = WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result);
        char text[48];
        std::snprintf(text, sizeof text, "\nshell returned %i\n\n", status);
        vi_put(state, text);
    }
    vi_flush(state);
    vi_raw_mode(state);
    vi_wait_return(state);
}

void delete_lines(vi_state& state, const ex_line& line) {
    const auto [start, stop] = line_range(state, line, true);
    state.cursor = vi_yank_delete(state, start, stop, true, true, vi_undo::record);
    state.cursor = vi_first_non_blank(state, state.cursor);
}

void yank_lines(vi_state& state, const ex_line& line) {
    const auto [start, stop] = line_range(state, line, true);
    vi_yank(state, start, stop, state.current_register);
    const std::string& text = state.registers[state.current_register];
    vi_status(state, "Yank %zu lines (%zu chars) into [%c]", vi_count_newlines(text), text.size(),
              vi_register_letter(state.current_register));
}

void edit_file(vi_state& state, const ex_line& line) {
    if (refuse_when_modified(state, line))
        return;
    const std::string name = !line.argument.empty() ? line.argument
                             : state.file_name      ? *state.file_name
                                                    : std::string();
    if (name.empty()) {
        vi_status(state, "No current filename");
        return;
    }
    state.registers[VI_LINE_REGISTER].clear();
    state.registers[state.current_register].clear();
    state.line_register_start = SIZE_MAX;
    const bool read = vi_load_file(state, name.c_str()) >= 0;
    vi_status(state, "'%s'%s%s %zuL, %zuC", name.c_str(), read ? "" : " [New file]",
              state.read_only ? " [Readonly]" : "", vi_count_newlines(state.text),
              state.text.size());
}

void file_command(vi_state& state, const ex_line& line) {
    if (has_address(line)) {
        vi_status(state, "No address allowed on this command");
        return;
    }
    if (!line.argument.empty()) {
        const bool same = state.file_name && *state.file_name == line.argument;
        state.file_name = line.argument;
        // The buffer is no longer what the file named now holds.
        if (!same)
            vi_mark_saved(state, false);
        return;
    }
    state.status_pending = 0;
    vi_force_status(state);
}

void list_lines(vi_state& state, const ex_line& line) {
    const auto [start, stop] = line_range(state, line, true);
    std::string shown;
    for (std::size_t p = start; p <= stop && p < state.text.size(); ++p) {
        const auto c = static_cast<unsigned char>(state.text[p]);
        if (c == '\n') {
            shown += "$\r\n";
        } else if (c >= 0x80) {
            shown += "\033[7m.\033[m";
        } else if (c < ' ' || c == 0x7f) {
            shown += '^';
            shown += c == 0x7f ? '?' : static_cast<char>(c + '@');
        } else {
            shown += static_cast<char>(c);
        }
    }
    vi_clear_bottom_line(state);
    vi_put(state, "\r\n");
    vi_put(state, shown);
    vi_wait_return(state);
}

void quit_command(vi_state& state, const ex_line& line, char which) {
    if (line.force) {
        if (which == 'q')
            state.file_index = state.file_count;
        state.editing = 0;
        return;
    }
    if (refuse_when_modified(state, line))
        return;
    const int remaining = state.file_count - state.file_index - 1;
    if (which == 'q') {
        if (remaining > 0) {
            vi_status(state, "%d more file(s) to edit", remaining);
            return;
        }
        state.file_index = state.file_count;
    } else if (which == 'n') {
        if (remaining <= 0) {
            vi_status(state, "No more files to edit");
            return;
        }
    } else {
        if (state.file_index < 1) {
            vi_status(state, "No previous files to edit");
            return;
        }
        state.file_index -= 2;
    }
    state.editing = 0;
}

void read_command(vi_state& state, const ex_line& line) {
    if (line.argument.empty()) {
        vi_status(state, "No filename given");
        return;
    }
    std::size_t position;
    if (line.first && *line.first == 0)
        position = 0;
    else if (line.first)
        position = vi_line_end(state, vi_find_line(state, line.second.value_or(*line.first))) + 1;
    else
        position = vi_line_end(state, state.cursor) + 1;
    position = std::min(position, state.text.size());
    const std::size_t size_before = state.text.size();
    const ssize_t bytes =
        vi_insert_file(state, line.argument.c_str(), position, false, vi_undo::record);
    if (bytes < 0)
        return;
    const std::size_t added = state.text.size() - size_before;
    if (state.cursor >= position)
        state.cursor += added;
    vi_status(state, "'%s'%s %zuL, %zuC", line.argument.c_str(),
              state.read_only ? " [Readonly]" : "",
              vi_count_newlines(std::string_view(state.text).substr(position, added)), added);
}

void set_one_option(vi_state& state, std::string_view word) {
    struct option_name {
        const char* long_name;
        const char* short_name;
        unsigned bit;
    };
    static constexpr option_name OPTIONS[] = {
        {"autoindent", "ai", VI_AUTOINDENT},
        {"flash", "fl", VI_FLASH},
        {"ignorecase", "ic", VI_IGNORECASE},
        {"showmatch", "sm", VI_SHOWMATCH},
    };
    const auto same_text = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    if (word.size() > 8 && strncasecmp(word.data(), "tabstop=", 8) == 0) {
        const long n = std::strtol(std::string(word.substr(8)).c_str(), nullptr, 10);
        if (n >= 1 && n <= static_cast<long>(VI_MAX_TABSTOP))
            state.tabstop = static_cast<unsigned>(n);
        return;
    }
    bool clear = false;
    if (word.size() > 2 && strncasecmp(word.data(), "no", 2) == 0) {
        clear = true;
        word.remove_prefix(2);
    }
    for (const option_name& option : OPTIONS) {
        if (same_text(word, option.long_name) || same_text(word, option.short_name)) {
            if (clear)
                state.options &= ~option.bit;
            else
                state.options |= option.bit;
        }
    }
}

void set_command(vi_state& state, const ex_line& line) {
    if (line.argument.empty() || line.argument == "all") {
        const auto no = [&](unsigned bit) { return state.options & bit ? "" : "no"; };
        vi_status(state, "%sautoindent %sflash %signorecase %sshowmatch tabstop=%u",
                  no(VI_AUTOINDENT), no(VI_FLASH), no(VI_IGNORECASE), no(VI_SHOWMATCH),
                  state.tabstop);
        return;
    }
    std::string_view rest = line.argument;
    while (!rest.empty()) {
        skip_blanks(rest);
        std::size_t end = 0;
        while (end < rest.size() && !is_blank_char(rest[end]))
            ++end;
        if (end > 0)
            set_one_option(state, rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

// The first match of needle in [from, limit), or limit.
std::size_t find_in(const vi_state& state, std::string_view needle, std::size_t from,
                    std::size_t limit) {
    if (needle.empty())
        return from;
    return vi_search_within(state, from, limit, needle).value_or(limit);
}

// s/find/replace/[g]: the new text of the range is built in one pass and
// put in place of the old as one change.
void substitute(vi_state& state, const ex_line& line) {
    std::string_view s = line.raw.substr(1);
    if (s.empty()) {
        vi_status(state, ":s expression missing delimiters");
        return;
    }
    const char delimiter = s.front();
    s.remove_prefix(1);
    const std::size_t middle = s.find(delimiter);
    if (middle == std::string_view::npos) {
        vi_status(state, ":s expression missing delimiters");
        return;
    }
    const std::string_view find = s.substr(0, middle);
    std::string_view rest = s.substr(middle + 1);
    const std::size_t end = rest.find(delimiter);
    const std::string_view replacement = rest.substr(0, end);
    const std::string_view flags =
        end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool global = flags.find('g') != std::string_view::npos;

    const auto [start, stop] = line_range(state, line, true);
    std::string result;
    result.reserve(stop - start + 1);
    std::size_t last_changed_line = SIZE_MAX;
    std::size_t p = start;
    while (p <= stop) {
        const std::size_t line_end = vi_line_end(state, p);
        const std::size_t result_line = result.size();
        std::size_t q = p;
        for (;;) {
            const std::size_t match = find_in(state, find, q, line_end);
            if (match >= line_end && !(find.empty() && q == p))
                break;
            result.append(state.text, q, match - q);
            result.append(replacement);
            last_changed_line = result_line;
            q = match + find.size();
            if (!global || find.empty())
                break;
        }
        result.append(state.text, q, line_end + 1 - q);
        p = line_end + 1;
    }
    if (last_changed_line == SIZE_MAX) {
        vi_status(state, "Pattern not found");
        return;
    }
    vi_replace_range(state, start, stop - start + 1, result, false);
    state.cursor = vi_first_non_blank(state, start + last_changed_line);
    // What putting the last replacement text reports.
    vi_status(state, "Put %zu lines (%zu chars) from [%c]", vi_count_newlines(replacement),
              replacement.size(), vi_register_letter(state.current_register));
}

void write_command(vi_state& state, const ex_line& line) {
    const bool exits = line.word == "x" || line.word == "wq" || line.word == "wn" ||
                       (line.word.size() == 2 && line.word[0] == 'w' &&
                        (line.word[1] == 'Q' || line.word[1] == 'N'));
    const std::string name = !line.argument.empty() ? line.argument
                             : state.file_name      ? *state.file_name
                                                    : std::string();
    if (line.word == "x" && !vi_is_modified(state)) {
        state.editing = 0;
        return;
    }
    if (state.read_only && !line.force) {
        vi_status(state, "'%s' is read only", name.c_str());
        return;
    }
    const auto [start, stop] = line_range(state, line, false);
    const ssize_t written =
        vi_write_file(state, name.empty() ? nullptr : name.c_str(), start, stop);
    if (written == -2)
        return;
    if (written <= 0) {
        vi_status(state, "'%s' %s", name.c_str(), std::strerror(errno));
        return;
    }
    vi_status(state, "'%s' %zuL, %zuC", name.c_str(),
              vi_count_newlines(std::string_view(state.text).substr(start, stop - start + 1)),
              static_cast<std::size_t>(written));
    const bool whole = start == 0 && stop + 1 == state.text.size();
    if (static_cast<std::size_t>(written) != stop - start + 1 || !whole)
        return;
    if (!state.file_name)
        state.file_name = name;
    if (*state.file_name == name)
        vi_mark_saved(state, true);
    if (exits)
        state.editing = 0;
}

void run_ex_line(vi_state& state, const ex_line& line) {
    const std::string& word = line.word;
    if (word.empty()) {
        if (line.first) {
            const std::size_t n = std::max<std::size_t>(line.second.value_or(*line.first), 1);
            state.cursor = vi_first_non_blank(state, vi_find_line(state, n));
        }
        return;
    }
    if (word[0] == '!') {
        run_shell(state, line.raw.substr(1));
    } else if (word[0] == '=') {
        vi_status(state, "%zu", line.first ? *line.first : cursor_line_number(state));
    } else if (is_prefix_of(word, "delete")) {
        delete_lines(state, line);
    } else if (is_prefix_of(word, "edit")) {
        edit_file(state, line);
    } else if (is_prefix_of(word, "file")) {
        file_command(state, line);
    } else if (is_prefix_of(word, "features")) {
        show_below_screen(state, VI_FEATURES_TEXT);
    } else if (is_prefix_of(word, "list")) {
        list_lines(state, line);
    } else if (is_prefix_of(word, "quit") || is_prefix_of(word, "next") ||
               is_prefix_of(word, "prev")) {
        quit_command(state, line, word[0]);
    } else if (is_prefix_of(word, "read")) {
        read_command(state, line);
    } else if (is_prefix_of(word, "rewind")) {
        if (!refuse_when_modified(state, line)) {
            state.file_index = -1;
            state.editing = 0;
        }
    } else if (is_prefix_of(word, "set")) {
        set_command(state, line);
    } else if (word[0] == 's') {
        substitute(state, line);
    } else if (is_prefix_of(word, "version")) {
        vi_status(state, "%s", KORVANE_BANNER);
    } else if (is_prefix_of(word, "write") || word == "wq" || word == "wQ" || word == "wn" ||
               word == "wN" || word == "x") {
        write_command(state, line);
    } else if (is_prefix_of(word, "yank")) {
        yank_lines(state, line);
    } else {
        vi_not_implemented(state, word);
    }
}

} // namespace

void vi_ex_command(vi_state& state, std::string_view text) {
    ex_line line;
    if (text.empty() || !parse_ex_line(state, text, line))
        return;
    run_ex_line(state, line);
    state.cursor = vi_bound(state, state.cursor);
}

bool vi_write_for_exit(vi_state& state) {
    const char* name = current_name(state);
    if (state.read_only) {
        vi_status(state, "'%s' is read only", name ? name : "");
        return false;
    }
    const ssize_t written = vi_write_file(state, name, 0, state.text.size() - 1);
    if (written == -2)
        return false;
    if (written <= 0 || static_cast<std::size_t>(written) != state.text.size()) {
        vi_status(state, "Write error: %s", std::strerror(errno));
        return false;
    }
    vi_mark_saved(state, true);
    return true;
}
