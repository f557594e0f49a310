// grep, egrep, fgrep: print the lines of files that match patterns.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"
#include "lib/text/pattern_matcher.h"

// Registers one entry point under three applet names and implements the whole search behind it.
// The entry point parses options into a grep_state, compiles the patterns, then hands each operand
// to a search that opens a file, walks a tree or reads standard input. Input arrives in blocks,
// which are cut into lines; blocks may be skimmed for required literals so that hopeless lines are
// never matched. The shared grep_state carries options, patterns, kept context and the final
// verdict across files, while a file_search is created anew for each one. Options and patterns
// must be complete before the first search starts.
KORVANE_COMMAND("grep", egrep_entry, bin, drop,
                "[-HhnlLoqvsrRiwFExc] [-m N] [-A|B|C N] { PATTERN | -e PATTERN... | -f FILE... } "
                "[FILE]...\n"
                "\n"
                "Search for PATTERN in FILEs (or stdin)\n"
                "\n"
                "\t-H\tAdd 'filename:' prefix\n"
                "\t-h\tDo not add 'filename:' prefix\n"
                "\t-n\tAdd 'line_no:' prefix\n"
                "\t-l\tShow only names of files that match\n"
                "\t-L\tShow only names of files that don't match\n"
                "\t-c\tShow only count of matching lines\n"
                "\t-o\tShow only the matching part of line\n"
                "\t-q\tQuiet. Return 0 if PATTERN is found, 1 otherwise\n"
                "\t-v\tSelect non-matching lines\n"
                "\t-s\tSuppress open and read errors\n"
                "\t-r\tRecurse\n"
                "\t-R\tRecurse and dereference symlinks\n"
                "\t-i\tIgnore case\n"
                "\t-w\tMatch whole words only\n"
                "\t-x\tMatch whole lines only\n"
                "\t-F\tPATTERN is a literal (not regexp)\n"
                "\t-E\tPATTERN is an extended regexp\n"
                "\t-m N\tMatch up to N times per file\n"
                "\t-A N\tPrint N lines of trailing context\n"
                "\t-B N\tPrint N lines of leading context\n"
                "\t-C N\tSame as '-A N -B N'\n"
                "\t-e PTRN\tPattern to match\n"
                "\t-f FILE\tRead pattern from file\n"
                "\t-a -I\tAccepted and ignored\n"
                "\t--color[=WHEN]\tAccepted and ignored");
KORVANE_COMMAND("egrep", egrep_entry, bin, drop, "\x01");
KORVANE_COMMAND("fgrep", egrep_entry, bin, drop, "\x01");

namespace {

// The letters that store a value, in the order e, f, m, A, B, C, line up with the output pointers
// egrep_entry passes to the parser, with --color last. Moving one of them means moving its pointer
// too.
constexpr const char* GREP_OPTIONS = "^lnqvscFiHhe:*f:*LorRm:+wxA:+B:+C:+EaI\0H-h:h-H:C-AB";

// Each bit is computed from the option string, so adding or moving a letter there needs no
// renumbering here.
enum : unsigned {
    OPT_LIST_MATCHING = option_bit(GREP_OPTIONS, 'l'),
    OPT_NUMBER = option_bit(GREP_OPTIONS, 'n'),
    OPT_QUIET = option_bit(GREP_OPTIONS, 'q'),
    OPT_INVERT = option_bit(GREP_OPTIONS, 'v'),
    OPT_SILENT = option_bit(GREP_OPTIONS, 's'),
    OPT_COUNT = option_bit(GREP_OPTIONS, 'c'),
    OPT_FIXED = option_bit(GREP_OPTIONS, 'F'),
    OPT_IGNORE_CASE = option_bit(GREP_OPTIONS, 'i'),
    OPT_WITH_NAMES = option_bit(GREP_OPTIONS, 'H'),
    OPT_NO_NAMES = option_bit(GREP_OPTIONS, 'h'),
    OPT_PATTERN = option_bit(GREP_OPTIONS, 'e'),
    OPT_PATTERN_FILE = option_bit(GREP_OPTIONS, 'f'),
    OPT_LIST_NONMATCHING = option_bit(GREP_OPTIONS, 'L'),
    OPT_ONLY_MATCHING = option_bit(GREP_OPTIONS, 'o'),
    OPT_RECURSE = option_bit(GREP_OPTIONS, 'r'),
    OPT_RECURSE_FOLLOW = option_bit(GREP_OPTIONS, 'R'),
    OPT_MAX_COUNT = option_bit(GREP_OPTIONS, 'm'),
    OPT_WORD = option_bit(GREP_OPTIONS, 'w'),
    OPT_WHOLE_LINE = option_bit(GREP_OPTIONS, 'x'),
    OPT_AFTER = option_bit(GREP_OPTIONS, 'A'),
    OPT_BEFORE = option_bit(GREP_OPTIONS, 'B'),
    OPT_CONTEXT = option_bit(GREP_OPTIONS, 'C'),
    OPT_EXTENDED = option_bit(GREP_OPTIONS, 'E'),
};

constexpr int GREP_TROUBLE = 2;
constexpr int MAX_BEFORE_CONTEXT = 0x0FFFFFFF;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
// Marks a next_at entry as unknown. SIZE_MAX is never below a search offset, so
// next_candidate_line has to test for it separately from stale entries.
constexpr std::size_t NOT_SEARCHED = SIZE_MAX;
const char STANDARD_INPUT_NAME[] = "(standard input)";

// Owns a copy of its text, so a kept line does not depend on the input block it was cut from.
struct before_line {
    std::string text;
    std::uint64_t number;
};

// Lives for the whole run. search_descriptor resets the ring, last_printed, file_unprinted and
// file_name for each input; the other fields carry over.
struct grep_state {
    unsigned options = 0;
    // Means something only when OPT_MAX_COUNT is set, which is how -m 0 differs from no -m.
    int max_count = 0;
    // Kept apart from OPT_INVERT because an empty -f list flips it without touching the option
    // bit.
    bool invert = false;
    bool print_names = false;
    bool error_seen = false;
    bool printed_something = false;
    bool any_selected = false;
    int before = 0;
    int after = 0;
    // The last -B unselected lines: grown on demand up to `before` entries,
    // then reused oldest first, so a huge count sizes nothing.
    std::vector<before_line> ring;
    std::size_t ring_oldest = 0;
    std::size_t ring_used = 0;
    std::uint64_t last_printed = 0;
    // Nothing of the current file printed yet: its first group is set apart
    // from the last file's, whatever its line number.
    bool file_unprinted = true;
    std::vector<pattern_matcher> patterns;
    // Patterns that hold no required literal make every line a candidate.
    bool all_have_literal = true;
    // Borrowed pointer: the name must outlive the search of that file.
    const char* file_name = nullptr;
};

// Per-file counters.
struct file_search {
    // Skipped lines are added only under -n or trailing context, so without either this may fall
    // behind the real line number.
    std::uint64_t line_number = 0;
    std::uint64_t selected = 0;
    // Trailing context lines still owed; every selected line that gets printed sets it back to the
    // full -A count.
    int after_left = 0;
    bool stop = false;
};

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes from 0x80 up
// are not word bytes.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Needs the full line, not a slice, since it looks at the bytes just outside the span. Line edges
// count as boundaries. For "foo" in "foo_bar" the span is 0 to 3 and line[3] is '_', so the match
// is refused.
bool stands_alone(std::string_view line, match_span span) {
    if (span.start > 0 && is_word_byte(static_cast<unsigned char>(line[span.start - 1])))
        return false;
    return span.end >= line.size() || !is_word_byte(static_cast<unsigned char>(line[span.end]));
}

// The next match of one pattern in line from `from` on that -w and -x accept.
std::optional<match_span> find_match(const grep_state& state, const pattern_matcher& pattern,
                                     std::string_view line, std::size_t from) {
    const bool fixed = state.options & OPT_FIXED;
    while (from <= line.size()) {
        // Past offset 0 the slice starts in mid-line, and the flag tells the matcher so; otherwise
        // a line-start anchor could match there.
        auto found =
            pattern.match(line.substr(from), from > 0 ? unsigned{MATCH_NOT_LINE_START} : 0u);
        if (!found)
            return std::nullopt;
        // The matcher reports offsets within the slice; adding from turns them back into offsets
        // in the whole line.
        const match_span span{found->start + from, found->end + from};
        if (state.options & OPT_WHOLE_LINE) {
            if (span.start == 0 && span.end == line.size())
                return span;
            return std::nullopt;
        }
        if (!(state.options & OPT_WORD) || stands_alone(line, span))
            return span;
        // A refused literal is retried one byte further on, because occurrences can overlap. With
        // -w and "a a" in "xa a a", the match at 1 follows 'x' and is refused; searching again
        // from 2 finds the one at 3, which is accepted.
        if (fixed)
            from = span.start + 1;
        else if (span.end == from)
            return std::nullopt;
        else
            from = span.end;
    }
    return std::nullopt;
}

// The first pattern, in list order, that matches line.
const pattern_matcher* matching_pattern(const grep_state& state, std::string_view line) {
    // The result points into state.patterns, so that vector must not grow once searching has
    // begun.
    for (const pattern_matcher& pattern : state.patterns) {
        if (find_match(state, pattern, line, 0))
            return &pattern;
    }
    return nullptr;
}

void write_bytes(std::string_view text) {
    // Written by length because a line may contain NUL bytes, which fputs would treat as the end.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// With both -o and -v a selected line has no matched part: nothing of it
// appears, neither its text nor its prefixes.
void print_line(grep_state& state, std::string_view text, std::uint64_t number, char separator) {
    if ((state.options & (OPT_ONLY_MATCHING | OPT_INVERT)) == (OPT_ONLY_MATCHING | OPT_INVERT))
        return;
    if (state.before || state.after) {
        // Within a file numbers only grow; -o prints one line's matches alike.
        if (state.printed_something && (state.file_unprinted || number > state.last_printed + 1))
            std::fputs("--\n", stdout);
        state.printed_something = true;
    }
    state.last_printed = number;
    state.file_unprinted = false;
    if (state.print_names) {
        std::fputs(state.file_name, stdout);
        std::putc(separator, stdout);
    }
    if (state.options & OPT_NUMBER)
        std::printf("%" PRIu64 "%c", number, separator);
    write_bytes(text);
    std::putc('\n', stdout);
}

// Prints the kept lines oldest first and marks the ring empty. The entries stay allocated for
// reuse, and an empty ring never reaches the modulo.
void print_before_context(grep_state& state) {
    for (std::size_t i = 0; i < state.ring_used; ++i) {
        const before_line& kept = state.ring[(state.ring_oldest + i) % state.ring.size()];
        print_line(state, kept.text, kept.number, '-');
    }
    state.ring_used = 0;
    state.ring_oldest = 0;
}

void keep_before_line(grep_state& state, std::string_view line, std::uint64_t number) {
    const std::size_t limit = static_cast<std::size_t>(state.before);
    if (state.ring_used < limit && state.ring.size() < limit &&
        state.ring_used == state.ring.size()) {
        // Appending keeps the order because ring_oldest is still 0 here: it moves only once the
        // ring has reached its limit, and then the ring no longer grows.
        state.ring.push_back({std::string(line), number});
        ++state.ring_used;
        return;
    }
    std::size_t slot;
    // Reached after a drain has left allocated entries free; the next one after the newest is
    // filled.
    if (state.ring_used < limit && state.ring_used < state.ring.size()) {
        slot = (state.ring_oldest + state.ring_used) % state.ring.size();
        ++state.ring_used;
    } else {
        slot = state.ring_oldest;
        state.ring_oldest = (state.ring_oldest + 1) % state.ring.size();
    }
    state.ring[slot].text.assign(line);
    state.ring[slot].number = number;
}

void print_only_matches(grep_state& state, const pattern_matcher* pattern, std::string_view line,
                        std::uint64_t number) {
    // An inverted selection has no matching pattern, hence no parts to print.
    if (!pattern)
        return;
    std::size_t from = 0;
    while (from < line.size()) {
        const auto span = find_match(state, *pattern, line, from);
        if (!span)
            break;
        if (span->end > span->start)
            print_line(state, line.substr(span->start, span->end - span->start), number, ':');
        // An empty match prints nothing and must still advance by one byte. For "b*" in "abb", the
        // empty match at 0 moves from to 1, then 1 to 3 prints "bb" and the loop ends.
        from = span->end > span->start ? span->end : span->end + 1;
    }
}

void print_selected(grep_state& state, file_search& search, const pattern_matcher* pattern,
                    std::string_view line) {
    // Leading context must come out before the selected line, both for order and for the line
    // numbers print_line compares.
    print_before_context(state);
    search.after_left = state.after;
    if (!(state.options & OPT_ONLY_MATCHING))
        print_line(state, line, search.line_number, ':');
    else if (!state.invert)
        print_only_matches(state, pattern, line, search.line_number);
}

void handle_line(grep_state& state, file_search& search, std::string_view line) {
    const pattern_matcher* pattern = matching_pattern(state, line);
    const bool selected = (pattern != nullptr) != state.invert;
    const unsigned options = state.options;
    if (selected) {
        // These modes need only one selected line per file. -q ends the whole program with success
        // at once, even if an earlier file could not be read.
        if (options & (OPT_LIST_MATCHING | OPT_LIST_NONMATCHING | OPT_QUIET)) {
            state.any_selected = true;
            if (options & OPT_QUIET)
                exit_after_flushing_stdout(EXIT_SUCCESS);
            if (options & OPT_LIST_MATCHING)
                std::puts(state.file_name);
            search.selected = 1;
            search.stop = true;
            return;
        }
        ++search.selected;
        // Reached when another selected line turns up while the last one's trailing context is
        // still being printed, or at once for -m 0. The count is put back to the limit, and the
        // line is neither printed nor recorded in any_selected.
        if ((options & OPT_MAX_COUNT) &&
            search.selected > static_cast<std::uint64_t>(state.max_count)) {
            search.selected = state.max_count;
            search.stop = true;
            return;
        }
        state.any_selected = true;
        if (!(options & OPT_COUNT))
            print_selected(state, search, pattern, line);
    } else if (search.after_left > 0) {
        print_line(state, line, search.line_number, '-');
        --search.after_left;
    } else if (state.before > 0) {
        keep_before_line(state, line, search.line_number);
    }
    if ((options & OPT_MAX_COUNT) && search.after_left == 0 &&
        search.selected == static_cast<std::uint64_t>(state.max_count))
        search.stop = true;
}

std::uint64_t count_lines(std::string_view text) {
    std::uint64_t count = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while ((at = static_cast<const char*>(std::memchr(at, '\n', end - at)))) {
        ++count;
        ++at;
    }
    return count;
}

// Whether lines without any pattern's literal may be passed over unseen.
bool may_skip_lines(const grep_state& state, const file_search& search) {
    // Each condition guards lines that matter without a literal: a pattern lacking one could match
    // anywhere, -v selects non-matching lines, and context lines must be stored or printed.
    return state.all_have_literal && !state.invert && state.before == 0 && search.after_left == 0;
}

// The start of the first line at or after `from` that holds some pattern's
// literal; next_at caches each pattern's next occurrence in the block.
std::size_t next_candidate_line(const grep_state& state, std::string_view block, std::size_t from,
                                std::vector<std::size_t>& next_at) {
    std::size_t nearest = block.size();
    for (std::size_t i = 0; i < state.patterns.size(); ++i) {
        // A cached position stays valid until the scan passes it, so a pattern with a distant or
        // rare literal is not searched again for every line.
        if (next_at[i] == NOT_SEARCHED || next_at[i] < from)
            next_at[i] = state.patterns[i].find_candidate(block, from);
        nearest = std::min(nearest, next_at[i]);
    }
    if (nearest >= block.size())
        return block.size();
    // Backs up from the literal to its line start; from must itself be a line start. In "ab\nc
    // key\n" with from 0, "key" lies at 5, the last newline before it at 2, and the result is 3.
    const void* newline = memrchr(block.data() + from, '\n', nearest - from);
    return newline ? static_cast<const char*>(newline) - block.data() + 1 : from;
}

void search_block(grep_state& state, file_search& search, std::string_view block,
                  std::vector<std::size_t>& next_at) {
    // Cached positions are offsets into one block and mean nothing in the next.
    std::fill(next_at.begin(), next_at.end(), NOT_SEARCHED);
    std::size_t at = 0;
    while (at < block.size() && !search.stop) {
        if (may_skip_lines(state, search)) {
            const std::size_t start = next_candidate_line(state, block, at, next_at);
            // Counting newlines costs a second pass over skipped text, so it is done only where
            // numbers are printed or decide group separators. Leading context needs no mention
            // because it rules out skipping.
            if ((state.options & OPT_NUMBER) || state.after)
                search.line_number += count_lines(block.substr(at, start - at));
            at = start;
            if (at >= block.size())
                break;
        }
        const void* newline = std::memchr(block.data() + at, '\n', block.size() - at);
        const std::size_t end =
            newline ? static_cast<const char*>(newline) - block.data() : block.size();
        ++search.line_number;
        handle_line(state, search, block.substr(at, end - at));
        // Steps over the newline. After an unterminated last line this lands one past the block
        // size, which the loop condition tolerates.
        at = end + 1;
    }
}

void search_descriptor(grep_state& state, int fd, const char* name) {
    state.file_name = name;
    state.ring_used = 0;
    // printed_something is deliberately left out of these resets, as the separator between two
    // files' groups depends on it.
    state.ring_oldest = 0;
    state.last_printed = 0;
    state.file_unprinted = true;
    file_search search;
    line_reader input(fd, name);
    std::vector<std::size_t> next_at(state.patterns.size(), NOT_SEARCHED);
    while (!search.stop) {
        const auto block = input.next_lines();
        if (!block)
            break;
        search_block(state, search, *block, next_at);
    }
    // The read check is skipped when the search stopped early. Otherwise a failed read sets
    // error_seen with or without -s, which leads to exit status 2.
    if (!search.stop && ((state.options & OPT_SILENT) ? input.read_failed() : !input.finish()))
        state.error_seen = true;
    if (state.options & OPT_COUNT) {
        if (state.print_names)
            std::printf("%s:", name);
        std::printf("%" PRIu64 "\n", search.selected);
    }
    if ((state.options & OPT_LIST_NONMATCHING) && search.selected == 0)
        std::puts(name);
}

void report_unreadable(grep_state& state, const char* name) {
    // Call it directly after the failing system call, while errno still describes the failure. -s
    // hides the message but not the effect on the exit status.
    if (!(state.options & OPT_SILENT))
        report_errno_text(name);
    state.error_seen = true;
}

void search_path(grep_state& state, const char* name) {
    const unique_fd fd(open(name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        report_unreadable(state, name);
        return;
    }
    search_descriptor(state, fd.get(), name);
}

int search_walked_file(const char* path, const struct stat& status, void* user_data, int) {
    grep_state& state = *static_cast<grep_state*>(user_data);
    // The link is resolved to see what it leads to: a dangling one is reported, one to a directory
    // is passed over, and one to anything else is searched like a file.
    if (S_ISLNK(status.st_mode)) {
        struct stat target;
        if (stat(path, &target) != 0) {
            report_unreadable(state, path);
            return 1;
        }
        if (S_ISDIR(target.st_mode))
            return 1;
    }
    search_path(state, path);
    return 1;
}

void search_operand(grep_state& state, const char* name) {
    // Tested before any stat, so "-" means standard input even when recursing.
    if (std::strcmp(name, "-") == 0) {
        search_descriptor(state, STDIN_FILENO, STANDARD_INPUT_NAME);
        return;
    }
    struct stat status;
    // stat follows links, so a link to a directory named as an operand is walked too. If stat
    // fails, control falls through to search_path, whose open attempt reports the error.
    if ((state.options & (OPT_RECURSE | OPT_RECURSE_FOLLOW)) && stat(name, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        if (!(state.options & OPT_NO_NAMES))
            state.print_names = true;
        unsigned flags = WALK_RECURSE | WALK_FOLLOW_TOP_LINK | WALK_DIRECTORY_AFTER;
        if (state.options & OPT_RECURSE_FOLLOW)
            flags |= WALK_FOLLOW_LINKS;
        if (state.options & OPT_SILENT)
            flags |= WALK_QUIET;
        if (!walk_directory_tree(name, flags, search_walked_file, nullptr, &state, 0))
            state.error_seen = true;
        return;
    }
    search_path(state, name);
}

// Splits text at newlines and puts each piece in front of the list.
void add_pattern_lines(std::vector<std::string>& texts, std::string_view text) {
    for (;;) {
        const std::size_t newline = text.find('\n');
        // Pieces are appended in reading order. "a\nb" yields "a" and "b"; "a\n" yields "a" and an
        // empty piece, which is a pattern of its own.
        texts.emplace_back(text.substr(0, newline));
        if (newline == std::string_view::npos)
            return;
        text.remove_prefix(newline + 1);
    }
}

void add_pattern_file(std::vector<std::string>& texts, const char* name) {
    const input_fd owner(open_input_path_or_die(name));
    line_reader input(owner.get(), owner.is_standard_input() ? STANDARD_INPUT_LABEL : name);
    while (auto line = input.next())
        texts.emplace_back(*line);
    // An incomplete pattern list would give wrong results, so a read failure ends the program
    // instead of being noted and passed over.
    if (!input.finish())
        fatal_exit();
}

unsigned matcher_flags(unsigned options) {
    unsigned flags = 0;
    if (options & OPT_FIXED)
        flags |= PATTERN_FIXED;
    if (options & OPT_EXTENDED)
        flags |= PATTERN_EXTENDED;
    if (options & OPT_IGNORE_CASE)
        flags |= PATTERN_IGNORE_CASE;
    // Without -o, -w or -x, callers only ask whether a line matches, so the span is not needed. An
    // option that starts using spans must be added to this test.
    if (!(options & (OPT_ONLY_MATCHING | OPT_WORD | OPT_WHOLE_LINE)))
        flags |= PATTERN_NO_OFFSETS;
    return flags;
}

void set_up_context(grep_state& state, int after, int before, int context) {
    const unsigned options = state.options;
    // -C fills only a side whose own option bit is unset. With the -C and -A bits set and values 3
    // and 1, after is 1 and before is 3.
    if (options & OPT_CONTEXT) {
        if (!(options & OPT_AFTER))
            after = context;
        if (!(options & OPT_BEFORE))
            before = context;
    }
    // These modes print no lines. Clearing numbers and context here also lets search_block skip
    // lines and spares it the newline counting.
    if (options & (OPT_LIST_MATCHING | OPT_LIST_NONMATCHING | OPT_QUIET | OPT_COUNT)) {
        state.options &= ~OPT_NUMBER;
        after = before = 0;
    } else if (before > MAX_BEFORE_CONTEXT) {
        before = MAX_BEFORE_CONTEXT;
    }
    state.after = after;
    state.before = before;
}

} // namespace

int egrep_entry(int, char** argv) {
    // Set before anything can fail, so that fatal errors do not share status 1 with "nothing
    // selected".
    fatal_exit_code = GREP_TROUBLE;
    // Static because stdout keeps using the buffer until the process ends. setvbuf has to come
    // before the first output.
    static char output_buffer[OUTPUT_BUFFER_SIZE];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    static constexpr long_option LONG_OPTIONS[] = {{"color", optional_argument, 128}};
    option_list pattern_texts, pattern_files;
    int max_count = 0, after = 0, before = 0, context = 0;
    const char* color = nullptr;
    grep_state state;
    state.options =
        parse_options_long(argv, GREP_OPTIONS, LONG_OPTIONS, &pattern_texts, &pattern_files,
                           &max_count, &after, &before, &context, &color);
    argv += optind;
    state.max_count = max_count;
    set_up_context(state, after, before, context);
    state.invert = state.options & OPT_INVERT;

    std::vector<std::string> texts;
    for (const char* text : pattern_texts)
        add_pattern_lines(texts, text);
    for (const char* name : pattern_files)
        add_pattern_file(texts, name);
    // In a plain search the empty pattern matches every line, so flipping the selection makes an
    // empty -f list select nothing. With -v the flip turns inversion off, and every line is
    // selected.
    if ((state.options & OPT_PATTERN_FILE) && texts.empty()) {
        texts.emplace_back(state.options & OPT_WHOLE_LINE ? ".*" : "");
        state.invert = !state.invert;
    }
    const char* applet = current_applet_name ? current_applet_name : "grep";
    // The name's first letter picks the pattern type. This has to happen before matcher_flags
    // reads the options.
    if (applet[0] == 'f')
        state.options |= OPT_FIXED;
    if (applet[0] == 'e')
        state.options |= OPT_EXTENDED;
    if (!(state.options & (OPT_PATTERN | OPT_PATTERN_FILE))) {
        if (!*argv)
            show_usage_and_exit();
        // Consumes the pattern operand, leaving argv at the first file name for the checks below.
        add_pattern_lines(texts, *argv++);
    }
    const unsigned flags = matcher_flags(state.options);
    // Walks the list from the back, so the pattern added last is tried first.
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
        state.patterns.emplace_back(*text, flags);
        // One pattern without a required literal is enough to turn line skipping off for the whole
        // run.
        state.all_have_literal &= !state.patterns.back().required_literal().empty();
    }

    // Names are shown by default only with two or more operands; -H forces them, and -h is applied
    // last, so it wins over both.
    state.print_names = (argv[0] && argv[1]) || (state.options & OPT_WITH_NAMES);
    if (state.options & OPT_NO_NAMES)
        state.print_names = false;
    if (!*argv)
        search_operand(state, "-");
    for (; *argv; ++argv)
        search_operand(state, *argv);

    // An error outranks a match: a run that selected lines but could not read one file returns 2.
    int status = state.error_seen ? GREP_TROUBLE : state.any_selected ? EXIT_SUCCESS : EXIT_FAILURE;
    // Flushing here lets a failed write, such as on a full disk, change the status before exit.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        status = GREP_TROUBLE;
    exit_after_flushing_stdout(status);
}
