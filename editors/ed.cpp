// ed: a line editor. The file is held as lines in memory; commands address
// lines by number, mark or literal text, and text is matched literally.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/file_replace.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/terminal/line_editor.h"
#include "lib/text/visible_text.h"

// Runs an editing session over one ed_state, which holds the lines, the current line, the marks
// and the last search text. ed_entry loads FILE if one is given, then reads commands until
// run_command returns false or input ends. run_command takes the addresses off the front of the
// command and picks a function by the letter that follows. Those functions check their own line
// numbers and print their own errors, so a refused command leaves the session running. Line n is
// stored at lines[n - 1], and the disk is written only by w.
KORVANE_COMMAND("ed", ed_entry, bin, drop,
                "[FILE]\n"
                "\n"
                "Edit FILE line by line: commands a, c, d, f, i, k, l, p, q, r, s, w, z, = and\n"
                "the empty command, addressed by number, '.', '$', 'x marks and /text/");

namespace {

// Buffer sizes for one read, not limits on a line: read_command_line joins pieces of up to size -
// 1 bytes.
constexpr std::size_t COMMAND_LINE_SIZE = 1024;
constexpr std::size_t TEXT_LINE_SIZE = 1025;
constexpr std::size_t READ_BLOCK = 64 * 1024;
constexpr int MARK_COUNT = 26;
constexpr long PAGE_LINES = 21;
constexpr long HALF_PAGE_BEFORE = 11;
constexpr long HALF_PAGE_AFTER = 10;
constexpr const char COMMAND_PROMPT[] = ": ";

struct ed_state {
    // Each line with its newline; a last line read without one has none.
    std::vector<std::string> lines;
    long current = 0; // 0: none
    std::string file_name;
    // Shared by /text/ addresses and s, so an empty pattern in one reuses the text of the other.
    // Never empty once have_search is set.
    std::string last_search;
    bool have_search = false;
    // Makes q ask first. Set by every change to the lines, cleared by a w without addresses and
    // after the first load.
    bool dirty = false;
    bool write_failed = false; // makes the exit status 1
    // Line numbers for 'a to 'z. An unset mark is 0, which check_line and check_range refuse.
    long marks[MARK_COUNT] = {};
};

// Signed, so that address arithmetic such as current - 21 can go below 1 and be refused instead of
// wrapping round.
long last_line(const ed_state& state) {
    return static_cast<long>(state.lines.size());
}

// A last line read without newline may also lose all its bytes to "s".
bool ends_with_newline(const std::string& line) {
    return !line.empty() && line.back() == '\n';
}

// Wider than skip_blanks: it also takes newline, vertical tab, form feed and carriage return,
// which lets ed_entry strip the line end with it.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
}

bool check_line(const ed_state& state, long n) {
    if (n >= 1 && n <= last_line(state))
        return true;
    report_error("line number %ld does not exist", n);
    return false;
}

// Parsing lets 0, numbers past the end and reversed pairs such as 5,3 through, so a command must
// pass this check before it indexes lines. In an empty buffer no range passes.
bool check_range(const ed_state& state, long first, long last, const char* what) {
    if (first >= 1 && first <= last && last <= last_line(state))
        return true;
    report_error("bad line range for %s", what);
    return false;
}

// Inserts lines before line number position (1 .. last + 1), giving a last
// line without newline its newline when something now follows it.
void insert_lines(ed_state& state, long position, std::vector<std::string>&& added) {
    // Leaves current and dirty alone when nothing was added. The code below also needs at least
    // one line for added.back().
    if (added.empty())
        return;
    // Only the last line of the buffer may lack a newline. Without these two repairs, "end"
    // followed by an inserted "new" would be written to the file as "endnew".
    if (position > 1 && !ends_with_newline(state.lines[position - 2]))
        state.lines[position - 2] += '\n';
    if (position <= last_line(state) && !ends_with_newline(added.back()))
        added.back() += '\n';
    const long count = static_cast<long>(added.size());
    state.lines.insert(state.lines.begin() + (position - 1), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
    state.current = position + count - 1;
    state.dirty = true;
}

// ---- Reading commands and text. -------------------------------------------

// One line; a line longer than the buffer is read on in further pieces, so
// no line is cut. An interrupted read is tried again.
std::optional<std::string> read_command_line(const char* prompt, std::size_t size) {
    std::vector<char> buffer(size);
    std::string line;
    for (;;) {
        // Pushes out pending output before the read waits for input, so that results show ahead of
        // the prompt.
        std::fflush(stdout);
        // The prompt is shown only while nothing of the line has been read; later pieces continue
        // the same line without one.
        const int length = read_line_with_editor(nullptr, line.empty() ? prompt : "", buffer);
        // End of input or failure. Text already gathered is still handed over as a last line
        // without newline, and the next call reports the end.
        if (length < 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
        line.append(buffer.data(), static_cast<std::size_t>(length));
        // A full buffer without a newline means the line goes on. With size 1024, a line of 2000
        // characters and its newline arrives as 1023 bytes and then 978. A length of 0 also goes
        // round again.
        const bool piece = static_cast<std::size_t>(length) == size - 1 && !ends_with_newline(line);
        if (length > 0 && !piece)
            return line;
    }
}

// Lines typed up to "." alone or the end of input.
std::vector<std::string> read_text_lines() {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = read_command_line("", TEXT_LINE_SIZE)) {
        // Completing the line first lets a "." typed just before the end of input, without a
        // newline, end the text as well.
        if (!ends_with_newline(*line))
            *line += '\n';
        if (*line == ".\n")
            break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

// ---- Addresses. -----------------------------------------------------------

std::optional<long> search_lines(ed_state& state, std::string_view text) {
    // An empty pattern reuses the last one. A new pattern is remembered even if the search then
    // fails.
    if (text.empty()) {
        if (!state.have_search) {
            report_error_text("no previous search string");
            return std::nullopt;
        }
    } else {
        state.last_search = std::string(text);
        state.have_search = true;
    }
    // Starts at the current line itself and stops at the end without wrapping. A match on the
    // current line is therefore found again; "+/text/" does not change that, since it adds the
    // found number to current.
    for (long n = std::max(state.current, 1L); n <= last_line(state); ++n) {
        if (state.lines[n - 1].find(state.last_search) != std::string::npos)
            return n;
    }
    report_error("pattern not found: %s", state.last_search.c_str());
    return std::nullopt;
}

// One term; parsed tells whether the text held one.
std::optional<long> parse_term(ed_state& state, std::string_view& s, bool& parsed) {
    parsed = true;
    if (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        long n = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            // The cap keeps a long run of digits from overflowing: no step computes more than ten
            // times the cap plus 9. A capped number is still far past the last line, so the range
            // checks refuse it.
            n = std::min(n * 10 + (s.front() - '0'), 100000000000L);
            s.remove_prefix(1);
        }
        return n;
    }
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        return state.current;
    }
    if (!s.empty() && s.front() == '$') {
        s.remove_prefix(1);
        return last_line(state);
    }
    if (!s.empty() && s.front() == '\'') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < 'a' || s.front() > 'z') {
            report_error_text("bad mark name");
            return std::nullopt;
        }
        const long mark = state.marks[s.front() - 'a'];
        s.remove_prefix(1);
        return mark;
    }
    if (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
        const std::size_t end = s.find('/');
        const std::string_view text = s.substr(0, end);
        // The closing slash may be left out; the pattern then takes the rest of the command,
        // leaving no room for a command letter.
        s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
        return search_lines(state, text);
    }
    parsed = false;
    return std::nullopt;
}

// Terms joined by "+" and "-"; a leading sign counts from the current line.
// none with parsed set: the message was printed.
std::optional<long> parse_address(ed_state& state, std::string_view& s, bool& parsed) {
    skip_blanks(s);
    std::optional<long> value = parse_term(state, s, parsed);
    if (parsed && !value)
        return std::nullopt;
    for (;;) {
        // Works on a copy, so blanks are consumed only when a sign follows them; otherwise s stays
        // where the last term ended.
        std::string_view rest = s;
        skip_blanks(rest);
        if (rest.empty() || (rest.front() != '+' && rest.front() != '-'))
            break;
        const int sign = rest.front() == '+' ? 1 : -1;
        rest.remove_prefix(1);
        skip_blanks(rest);
        bool term_parsed = false;
        const std::optional<long> term = parse_term(state, rest, term_parsed);
        if (term_parsed && !term) {
            parsed = true;
            return std::nullopt;
        }
        value = value.value_or(state.current) + sign * term.value_or(1);
        parsed = true;
        s = rest;
    }
    if (!value)
        return std::nullopt;
    return value;
}

struct address_range {
    long first;
    long last;
    bool given;
};

// Without a comma both ends are the same line, or the current line with given false. Around a
// comma, a missing start is 1 and a missing end is the last line: "," is the whole buffer and "3,"
// runs from 3 to the end. No value means an error was printed.
std::optional<address_range> parse_addresses(ed_state& state, std::string_view& s) {
    bool parsed = false;
    std::optional<long> first = parse_address(state, s, parsed);
    if (parsed && !first)
        return std::nullopt;
    skip_blanks(s);
    if (s.empty() || s.front() != ',') {
        if (!first)
            return address_range{state.current, state.current, false};
        return address_range{*first, *first, true};
    }
    s.remove_prefix(1);
    std::optional<long> second = parse_address(state, s, parsed);
    if (parsed && !second)
        return std::nullopt;
    return address_range{first.value_or(1), second.value_or(last_line(state)), true};
}

// ---- Files. ---------------------------------------------------------------

// Reads the file before line position; false when it could not be opened or
// read to its end (what was read is kept).
bool read_file(ed_state& state, const std::string& name, long position) {
    if (position < 1 || position > last_line(state) + 1) {
        report_error_text("bad line for read");
        return false;
    }
    unique_fd fd(open(name.c_str(), O_RDONLY));
    if (!fd) {
        report_errno("%s", name.c_str());
        return false;
    }
    std::printf("\"%s\", ", name.c_str());
    // Shows the name while the file is still being read; the counts complete the same output line
    // later.
    std::fflush(stdout);
    std::vector<std::string> lines;
    // Carries a line across block borders. If one block ends in "ab" and the next is "c\nd", the
    // line "abc\n" is stored and "d" waits for more.
    std::string partial;
    std::size_t characters = 0;
    std::vector<char> block(READ_BLOCK);
    bool whole = true;
    for (;;) {
        const ssize_t got = read_retry(fd.get(), block.data(), block.size());
        if (got < 0) {
            report_errno("%s", name.c_str());
            whole = false;
            break;
        }
        if (got == 0)
            break;
        characters += static_cast<std::size_t>(got);
        std::string_view data(block.data(), static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = data.find('\n')) != std::string_view::npos;) {
            partial.append(data.substr(0, newline + 1));
            lines.push_back(std::move(partial));
            // A moved-from string has unspecified content, so it must be emptied before the next
            // line is gathered in it.
            partial.clear();
            data.remove_prefix(newline + 1);
        }
        partial.append(data);
    }
    const bool incomplete = !partial.empty();
    if (incomplete)
        lines.push_back(std::move(partial));
    const long count = static_cast<long>(lines.size());
    // All lines go in at once, so position stays valid throughout the read. After a read error
    // this still runs, and the false result tells the caller that the text is not whole.
    insert_lines(state, position, std::move(lines));
    std::printf("%ld lines%s, %zu chars\n", count, incomplete ? " (incomplete)" : "", characters);
    return whole;
}

void write_lines(ed_state& state, const address_range& range, std::string_view argument) {
    // Without addresses the whole buffer is written, not just the current line.
    const long first = range.given ? range.first : 1;
    const long last = range.given ? range.last : last_line(state);
    const std::string name = !argument.empty() ? std::string(argument) : state.file_name;
    if (name.empty()) {
        report_error_text("no file name specified");
        return;
    }
    // An empty buffer written without addresses gives first 1 and last 0, which check_range would
    // refuse. Skipping the check lets w produce an empty file.
    if ((range.given || last_line(state) > 0) && !check_range(state, first, last, "write"))
        return;
    std::string data;
    for (long n = first; n <= last && n >= 1; ++n)
        data += state.lines[n - 1];
    std::printf("\"%s\", ", name.c_str());
    std::fflush(stdout);
    if (write_file_contents(name.c_str(), data) != file_write_result::written) {
        report_errno("%s", name.c_str());
        // Stays set for the rest of the session, even if a later write succeeds.
        state.write_failed = true;
        return;
    }
    std::printf("%ld lines, %zu chars\n", last >= first ? last - first + 1 : 0, data.size());
    // Any given range leaves dirty set, even "1,$" which covers every line.
    if (!range.given)
        state.dirty = false;
}

// ---- Commands. ------------------------------------------------------------

void print_lines(ed_state& state, long first, long last, bool list) {
    if (!check_range(state, first, last, "print"))
        return;
    for (long n = first; n <= last; ++n) {
        const std::string& line = state.lines[n - 1];
        if (!list) {
            std::fwrite(line.data(), 1, line.size(), stdout);
        } else {
            // The newline is left out of the visible form and "$" marks the line end, so a last
            // line without newline also shows one.
            const std::size_t length = line.size() - (ends_with_newline(line) ? 1 : 0);
            for (std::size_t i = 0; i < length; ++i) {
                // Goes through unsigned char so that bytes from 0x80 up do not become negative and
                // miss the test below.
                const int c = static_cast<unsigned char>(line[i]);
                put_visible_char(c >= 0x80 ? c + VISIBLE_META : c, stdout);
            }
            std::fputs("$\n", stdout);
        }
        // Printing moves the current line, so it ends on the last line printed. A second "z" thus
        // begins with the line that closed the first.
        state.current = n;
    }
}

void delete_lines(ed_state& state, long first, long last) {
    if (!check_range(state, first, last, "delete"))
        return;
    const long count = last - first + 1;
    state.lines.erase(state.lines.begin() + (first - 1), state.lines.begin() + last);
    // last_line already counts the shortened buffer here. With 5 lines, deleting 2 to 3 moves
    // current 3 to 2 and current 5 to 3; deleting 4 to 5 moves current 5 to 3. Deleting everything
    // leaves 0.
    if (state.current >= first && state.current <= last)
        state.current = first <= last_line(state) ? first : first - 1;
    else if (state.current > last)
        state.current -= count;
    state.dirty = true;
}

void add_text(ed_state& state, long position) {
    // Refuses a bad position before any text is typed. The check_line call is there for its
    // message, since position - 1 is past the end here.
    if (position > last_line(state) + 1) {
        check_line(state, position - 1);
        return;
    }
    insert_lines(state, std::clamp(position, 1L, last_line(state) + 1), read_text_lines());
}

bool quit_requested(const ed_state& state, const address_range& range, std::string_view rest) {
    if (range.given || !rest.empty()) {
        report_error_text("bad quit command");
        return false;
    }
    if (!state.dirty)
        return true;
    const std::optional<std::string> answer = read_command_line("Really quit? ", COMMAND_LINE_SIZE);
    // End of input counts as yes, since no further answer can come.
    return !answer || (*answer)[0] == 'y' || (*answer)[0] == 'Y';
}

// The parts of "s/old/new/flags".
struct substitution {
    std::string_view old_text, new_text;
    bool global = false, print = false;
};

// The views in the result point into the command line, which ed_entry keeps until the command is
// done. The first character is the delimiter and cannot be escaped, so "s,/a,/b," is the way to
// handle slashes.
std::optional<substitution> parse_substitution(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.front() == '\t') {
        report_error_text("bad delimiter for substitute");
        return std::nullopt;
    }
    const char delimiter = s.front();
    s.remove_prefix(1);
    const std::size_t middle = s.find(delimiter);
    if (middle == std::string_view::npos) {
        report_error_text("missing 2nd delimiter for substitute");
        return std::nullopt;
    }
    substitution parsed;
    parsed.old_text = s.substr(0, middle);
    s.remove_prefix(middle + 1);
    const std::size_t end = s.find(delimiter);
    // Without a closing delimiter everything left is new text and there are no flags. Trailing
    // blanks were stripped by ed_entry, so they survive in the new text only before a closing
    // delimiter.
    parsed.new_text = s.substr(0, end);
    const std::string_view flags =
        end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    for (const char c : flags) {
        if (c == 'g') {
            parsed.global = true;
        } else if (c == 'p') {
            parsed.print = true;
        } else {
            report_error_text("unknown option for substitute");
            return std::nullopt;
        }
    }
    return parsed;
}

// An empty pattern stands for the previous one; false when there is none.
bool remember_search(ed_state& state, std::string_view old_text) {
    if (!old_text.empty()) {
        state.last_search = std::string(old_text);
        state.have_search = true;
        return true;
    }
    if (!state.have_search) {
        report_error_text("no previous search string");
        return false;
    }
    return true;
}

// Replaces the first, or with `global` every, `old_text` in `line`; false when it holds none.
bool replace_in_line(std::string& line, const std::string& old_text, std::string_view new_text,
                     bool global) {
    std::string result;
    bool changed = false;
    std::size_t from = 0;
    // old_text must not be empty: with global set, an empty one would match at the same place
    // forever. remember_search ensures this.
    for (std::size_t found; (found = line.find(old_text, from)) != std::string::npos;) {
        result.append(line, from, found - from);
        result.append(new_text);
        // Continues after the match in the old line, so inserted text is never searched:
        // "s/a/aa/g" turns "aba" into "aabaa" and ends.
        from = found + old_text.size();
        changed = true;
        if (!global)
            break;
    }
    if (!changed)
        return false;
    result.append(line, from);
    line = std::move(result);
    return true;
}

void substitute(ed_state& state, const address_range& range, std::string_view s) {
    if (!check_range(state, range.first, range.last, "substitute"))
        return;
    const std::optional<substitution> parsed = parse_substitution(s);
    if (!parsed || !remember_search(state, parsed->old_text))
        return;
    const std::string old_string = state.last_search;
    bool changed_any = false;
    for (long n = range.first; n <= range.last; ++n) {
        std::string& line = state.lines[n - 1];
        if (!replace_in_line(line, old_string, parsed->new_text, parsed->global))
            continue;
        changed_any = true;
        state.dirty = true;
        // Ends up at the last line that changed; lines without a match do not move it.
        state.current = n;
        if (parsed->print)
            std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // An error only if no line in the range matched.
    if (!changed_any)
        report_error("no substitutions found for \"%s\"", old_string.c_str());
}

void file_command(ed_state& state, std::string_view rest) {
    if (!rest.empty() && !is_blank(rest.front())) {
        report_error_text("bad file command");
        return;
    }
    skip_blanks(rest);
    if (!rest.empty()) {
        // Only sets the name; nothing is read or written.
        state.file_name = std::string(rest);
        return;
    }
    if (state.file_name.empty())
        std::printf("No file name\n");
    else
        std::printf("\"%s\"\n", state.file_name.c_str());
}

void read_command(ed_state& state, const address_range& range, std::string_view rest) {
    if (!rest.empty() && !is_blank(rest.front())) {
        report_error_text("bad read command");
        return;
    }
    skip_blanks(rest);
    if (rest.empty()) {
        report_error_text("no file name");
        return;
    }
    const std::string name(rest);
    const long after = range.given ? range.first : last_line(state);
    // The name is adopted only if ed had none and the file was read whole, so reading in a second
    // file does not redirect a later w.
    if (read_file(state, name, after + 1) && state.file_name.empty())
        state.file_name = name;
}

void scroll_lines(ed_state& state, std::string_view rest) {
    const long current = state.current;
    if (rest == ".")
        print_lines(state, current - HALF_PAGE_BEFORE, current + HALF_PAGE_AFTER, false);
    else if (rest == "-")
        print_lines(state, current - PAGE_LINES, current, false);
    else
        print_lines(state, current, current + PAGE_LINES, false);
}

void print_one_line(ed_state& state, long line) {
    if (check_line(state, line))
        print_lines(state, line, line, false);
}

void print_current_line(ed_state& state, const address_range& range) {
    if (range.given)
        report_error_text("no arguments allowed");
    else
        print_lines(state, state.current, state.current, false);
}

void change_lines(ed_state& state, const address_range& range) {
    // Checked before deleting so that a bad range does not go on to ask for text. Once the lines
    // are gone, range.first is at most one past the end, which add_text accepts. If no text is
    // typed, the deletion stands.
    if (check_range(state, range.first, range.last, "delete")) {
        delete_lines(state, range.first, range.last);
        add_text(state, range.first);
    }
}

void set_mark(ed_state& state, const address_range& range, std::string_view name) {
    if (name.size() != 1 || name[0] < 'a' || name[0] > 'z')
        report_error_text("bad mark name");
    else
        state.marks[name[0] - 'a'] = range.last;
}

void write_command(ed_state& state, const address_range& range, std::string_view rest,
                   std::string_view name) {
    if (!rest.empty() && !is_blank(rest.front()))
        report_error_text("bad write command");
    else
        write_lines(state, range, name);
}

// Runs one command; false when ed is to end.
bool run_command(ed_state& state, std::string_view s) {
    if (state.current == 0 && last_line(state) > 0)
        state.current = 1;
    const std::optional<address_range> parsed = parse_addresses(state, s);
    // The message was printed during parsing; only this command is dropped.
    if (!parsed)
        return true;
    const address_range range = *parsed;
    skip_blanks(s);
    if (s.empty()) {
        print_one_line(state, range.given ? range.last : state.current + 1);
        return true;
    }
    const char command = s.front();
    // rest keeps its leading blanks so that f, r and w can insist on one before a name: "w out" is
    // accepted, "wout" is refused. argument has them skipped.
    std::string_view rest = s.substr(1);
    std::string_view argument = rest;
    skip_blanks(argument);
    switch (command) {
    case '-': print_one_line(state, state.current - 1); break;
    case '.': print_current_line(state, range); break;
    case '=': std::printf("%ld\n", range.given ? range.first : state.current); break;
    case 'a': add_text(state, range.first + 1); break;
    case 'i': add_text(state, range.given || last_line(state) > 0 ? range.first : 1); break;
    case 'c': change_lines(state, range); break;
    case 'd': delete_lines(state, range.first, range.last); break;
    case 'f': file_command(state, rest); break;
    case 'k': set_mark(state, range, argument); break;
    case 'p': print_lines(state, range.first, range.last, false); break;
    case 'l': print_lines(state, range.first, range.last, true); break;
    case 'q': return !quit_requested(state, range, rest);
    case 'r': read_command(state, range, rest); break;
    case 's': substitute(state, range, rest); break;
    case 'w': write_command(state, range, rest, argument); break;
    case 'z': scroll_lines(state, rest); break;
    default: report_error_text("unimplemented command"); break;
    }
    return true;
}

} // namespace

int ed_entry(int argc, char** argv) {
    ed_state state;
    if (argc > 1) {
        state.file_name = argv[1];
        if (!read_file(state, state.file_name, 1))
            return EXIT_FAILURE;
        state.current = state.lines.empty() ? 0 : 1;
        state.dirty = false;
    }
    while (std::optional<std::string> line = read_command_line(COMMAND_PROMPT, COMMAND_LINE_SIZE)) {
        // Removes the newline and trailing blanks, so that commands such as q can test for an
        // empty rest.
        while (!line->empty() && is_blank(line->back()))
            line->pop_back();
        if (!run_command(state, *line))
            break;
    }
    return state.write_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
