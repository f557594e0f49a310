// awk records and fields: splitting text, reading records by RS, the input
// files of ARGV, command-line assignments and the special variables.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "editors/awk/interpreter.h"
#include "editors/awk/lexer.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/encodings.h"
#include "lib/text/regex_compile.h"

namespace {

// Reads records out of a buffered descriptor, keeps $0 and its fields in step, and carries out the
// side effects of assigning special variables. awk_read_record copies a record out of the reader;
// awk_set_record installs a text as $0 and only marks the fields as outdated, so splitting waits
// until awk_field or awk_split_record asks for it. The other way round, a stored field marks $0
// stale, and awk_record joins the fields when $0 is next wanted. The flags fields_valid,
// split_complete and record_stale in awk_state carry this. After a store to a special variable
// awk_on_special_assign must run, because the splitters, number formats and case flag are derived
// copies.
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
// Dynamic regexes kept compiled before the cache starts over.
constexpr std::size_t REGEX_CACHE_LIMIT = 256;
// Field numbers are taken at most this large, as NF is an int (storing that
// far runs out of memory).
constexpr double MAX_FIELD_INDEX = 2147483647.0;

// The range from tab to carriage return includes newline, so blank splitting breaks at newlines
// whatever RS is and needs no newline_too flag.
bool is_field_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Covers ASCII letters only; other characters come back unchanged, so comparing against both cases
// is harmless for a separator such as a comma.
char other_case(char c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>(c - 'A' + 'a');
    return c;
}

// RS empty: records are paragraphs, and newlines separate fields too.
bool paragraph_mode(awk_state& state) {
    return state.record_splitter.text.empty();
}

// Leading and trailing blanks produce no pieces: "  a b " gives "a" and "b", and a text of blanks
// alone gives none.
void split_blanks(std::string_view text, std::vector<std::string_view>& pieces) {
    const char* at = text.data();
    const char* const end = at + text.size();
    for (;;) {
        while (at < end && is_field_blank(*at))
            ++at;
        if (at == end)
            return;
        const char* first = at;
        while (at < end && !is_field_blank(*at))
            ++at;
        pieces.emplace_back(first, at - first);
    }
}

// Each separator ends a piece, so neighbouring ones enclose an empty piece: "a::b" at ':' gives
// "a", "" and "b", and "a:" gives "a" and "". Only an empty text gives no pieces at all.
void split_single(std::string_view text, char separator, bool fold, bool newline_too,
                  std::vector<std::string_view>& pieces) {
    if (text.empty())
        return;
    const char other = fold ? other_case(separator) : separator;
    std::size_t first = 0;
    // With just one byte to look for, memchr can do the search; folding or newline splitting needs
    // the byte-by-byte loop below.
    if (!fold && !newline_too) {
        for (;;) {
            const void* found = std::memchr(text.data() + first, separator, text.size() - first);
            if (!found) {
                pieces.push_back(text.substr(first));
                return;
            }
            const std::size_t at = static_cast<const char*>(found) - text.data();
            pieces.push_back(text.substr(first, at - first));
            first = at + 1;
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == separator || c == other || (newline_too && c == '\n')) {
            pieces.push_back(text.substr(first, i - first));
            first = i + 1;
        }
    }
    pieces.push_back(text.substr(first));
}

// Takes whichever comes first, the next regex match or, with newline_too, the next newline. With
// [0-9]+ the text "a1b22c" gives "a", "b" and "c".
void split_regex(std::string_view text, const pattern_matcher& regex, bool newline_too,
                 std::vector<std::string_view>& pieces) {
    if (text.empty())
        return;
    std::size_t position = 0;
    for (;;) {
        std::size_t limit = text.size();
        if (newline_too) {
            const std::size_t newline = text.find('\n', position);
            if (newline != std::string_view::npos)
                limit = newline;
        }
        const auto found = regex.match_from(text, position);
        if (found && found->start < limit) {
            // An empty match consumes nothing, so position must be moved by hand or the loop would
            // never end. At position itself one character becomes a piece; further on, the text
            // before the match does, and the next round starts at the match.
            if (found->end == found->start) {
                if (found->start == position) {
                    if (position >= text.size())
                        return;
                    pieces.push_back(text.substr(position, 1));
                    position += 1;
                } else {
                    pieces.push_back(text.substr(position, found->start - position));
                    position = found->start;
                }
            } else {
                pieces.push_back(text.substr(position, found->start - position));
                position = found->end;
            }
            if (position >= text.size()) {
                // A real separator at the very end is followed by one empty piece, so "a1" split
                // at digits gives "a" and "". An empty match there adds nothing.
                if (found->end != found->start)
                    pieces.push_back(text.substr(text.size()));
                return;
            }
            continue;
        }
        pieces.push_back(text.substr(position, limit - position));
        if (limit >= text.size())
            return;
        position = limit + 1;
        if (position >= text.size())
            return;
    }
}

// Where the reader's next record ends: the separator's offsets in the
// buffer, or none when more data is needed (or the input is at its end).
struct separator_span {
    // Both offsets count from the first byte of the buffer, not from reader.start, and end is one
    // past the separator. The bytes between them become RT.
    std::size_t start;
    std::size_t end;
};

bool find_single(awk_reader& reader, char separator, separator_span& span) {
    const char* const data = reader.buffer.data();
    // Bytes before scanned were searched in an earlier call without success, so a long record that
    // arrives in many reads is not searched from its beginning each time.
    const std::size_t from = std::max(reader.start, reader.scanned);
    const std::size_t length = reader.end - from;
    const void* found = std::memchr(data + from, separator, length);
    const std::size_t limit = found ? static_cast<const char*>(found) - data : reader.end;
    // A NUL byte ends a record as well. Only the bytes before the separator already found are
    // checked, so the earlier of the two wins.
    if (separator != '\0') {
        const void* nul = std::memchr(data + from, '\0', limit - from);
        if (nul)
            found = nul;
    }
    if (!found) {
        reader.scanned = reader.end;
        return false;
    }
    span.start = static_cast<const char*>(found) - data;
    span.end = span.start + 1;
    return true;
}

// Leading newlines are dropped by moving reader.start itself, so they belong to no record, and
// input made up of newlines alone leaves the reader empty.
bool find_paragraph(awk_reader& reader, separator_span& span) {
    const char* const data = reader.buffer.data();
    while (reader.start < reader.end && data[reader.start] == '\n')
        ++reader.start;
    std::size_t from = std::max(reader.start, reader.scanned);
    for (;;) {
        const void* found =
            from < reader.end ? memmem(data + from, reader.end - from, "\n\n", 2) : nullptr;
        if (!found) {
            // The last byte may be the first newline of a pair whose second has not been read yet,
            // so the next search has to include it again.
            reader.scanned = reader.end > reader.start ? reader.end - 1 : reader.start;
            return false;
        }
        span.start = static_cast<const char*>(found) - data;
        span.end = span.start;
        while (span.end < reader.end && data[span.end] == '\n')
            ++span.end;
        // A run of newlines that touches the end of the data may go on in the next read. Scanning
        // resumes at the start of the run, so that the whole of it ends up in one separator:
        // "a\n\n" waits here until more data or the end of input arrives.
        if (span.end == reader.end && !reader.at_end) {
            reader.scanned = span.start;
            return false;
        }
        return true;
    }
}

// Match offsets are relative to the unread data, so reader.start is added to turn them into buffer
// offsets.
bool find_regex(awk_state& state, awk_reader& reader, separator_span& span) {
    const pattern_matcher& regex = awk_regex_for_text(state, state.record_splitter.text);
    const std::string_view data(reader.buffer.data() + reader.start, reader.end - reader.start);
    std::size_t from = 0;
    for (;;) {
        const auto found = regex.match_from(data, from);
        if (!found)
            return false;
        if (found->end == found->start) {
            // An empty separator ends no record; look past it.
            from = found->start + 1;
            if (from > data.size())
                return false;
            continue;
        }
        // A match that reaches the end of the data might grow with more input: with RS "\n+" a
        // second newline may still come. It is accepted only once at_end is set.
        if (found->end == data.size() && !reader.at_end)
            return false;
        span.start = reader.start + found->start;
        span.end = reader.start + found->end;
        return true;
    }
}

// Whether more input can be read at once, without waiting.
bool input_waiting(int fd) {
    // The timeout of 0 makes poll return at once. An error or a hangup without data counts as
    // nothing waiting, which makes the search due rather than putting it off.
    pollfd probe{fd, POLLIN, 0};
    return poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN);
}

// A regex separator may begin anywhere in what is unread, so each search
// covers all of it. Searching again only once the data has doubled, or when
// no more comes at once, keeps a long record from costing a search for each
// read; scanned marks how far the last search went.
bool regex_search_due(awk_reader& reader) {
    // After 1000 bytes were searched in vain, the next search waits for 1000 more unless the input
    // ends or pauses. At the end of input the answer must be yes, or awk_read_record would take
    // the rest as one last record without looking for separators.
    const bool due = reader.at_end || reader.scanned <= reader.start ||
                     reader.end - reader.scanned >= reader.scanned - reader.start ||
                     !input_waiting(reader.fd);
    if (due)
        reader.scanned = reader.end;
    return due;
}

// Reads more data into the reader; false at the end or after an error.
bool fill_reader(awk_reader& reader) {
    // Unread bytes move to the front so the space of consumed records is used again. All offsets
    // shift by the old start, which is why start is cleared last.
    if (reader.start > 0) {
        std::memmove(reader.buffer.data(), reader.buffer.data() + reader.start,
                     reader.end - reader.start);
        reader.end -= reader.start;
        reader.scanned = reader.scanned > reader.start ? reader.scanned - reader.start : 0;
        reader.start = 0;
    }
    if (reader.buffer.size() < READ_BUFFER_SIZE)
        reader.buffer.resize(READ_BUFFER_SIZE);
    // A prompt printed before input is awaited reaches whoever answers it.
    if (reader.fd == STDIN_FILENO)
        std::fflush(stdout);
    // The buffer is full here only if a single unfinished record fills it, and then it doubles.
    // Resizing can move the storage, so no pointer into the buffer may be kept across this call.
    if (reader.end == reader.buffer.size())
        reader.buffer.resize(reader.buffer.size() * 2);
    const ssize_t got =
        read_retry(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (got < 0) {
        reader.failed = true;
        return false;
    }
    if (got == 0) {
        // End of input and an error both return false; callers tell them apart by at_end and
        // failed.
        reader.at_end = true;
        return false;
    }
    reader.end += got;
    return true;
}

void set_errno_variable(awk_state& state, int error) {
    awk_set_number(awk_global(state, VAR_ERRNO), error);
}

} // namespace

// Creates the slot if it does not exist yet. After awk_fix_globals, globals is no longer resized
// here, and higher slots go to late_globals, counted from its size: with 40 globals, slot 42 is
// late_globals[2].
awk_variable& awk_global(awk_state& state, std::uint32_t slot) {
    if (slot < state.globals.size())
        return state.globals[slot];
    if (!state.globals_fixed) {
        state.globals.resize(slot + 1);
        return state.globals[slot];
    }
    const std::size_t late = slot - state.globals.size();
    while (state.late_globals.size() <= late)
        state.late_globals.emplace_back();
    return state.late_globals[late];
}

// Makes room for every global name known so far before the size is frozen; a name that gets a slot
// later lands in late_globals.
void awk_fix_globals(awk_state& state) {
    const std::size_t count = state.program.global_names.size();
    if (state.globals.size() < count)
        state.globals.resize(count);
    state.globals_fixed = true;
}

// Exactly one space means runs of blanks, while two spaces are a regex. Any other single character
// is taken literally, so "|" needs no escaping. RS goes through here too, but awk_read_record
// looks only at the text, so an RS of one space ends a record at each space.
void awk_make_splitter(std::string_view text, awk_splitter& splitter) {
    splitter.text.assign(text);
    if (text == " ")
        splitter.kind = awk_splitter::blanks;
    else if (text.empty())
        splitter.kind = awk_splitter::each_char;
    else if (text.size() == 1)
        splitter.kind = awk_splitter::single;
    else
        splitter.kind = awk_splitter::regex;
    splitter.separator = text.empty() ? '\0' : text[0];
}

// The pieces are views into text, so text must stay alive and unchanged while they are used.
// Whether newlines also separate depends on the current RS, not on the splitter passed in.
void awk_split(awk_state& state, std::string_view text, const awk_splitter& splitter,
               std::vector<std::string_view>& pieces) {
    pieces.clear();
    const bool newline_too = paragraph_mode(state);
    switch (splitter.kind) {
    case awk_splitter::blanks: split_blanks(text, pieces); break;
    case awk_splitter::single:
        split_single(text, splitter.separator, state.ignore_case, newline_too, pieces);
        break;
    case awk_splitter::each_char:
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(newline_too && text[i] == '\n'))
                pieces.push_back(text.substr(i, 1));
        }
        break;
    case awk_splitter::regex:
        split_regex(text, awk_regex_for_text(state, splitter.text), newline_too, pieces);
        break;
    }
}

namespace {

// Whether the record can be split a field at a time, as far as it is read.
bool splits_lazily(awk_state& state) {
    // The kinds left out here are split whole by awk_split, since split_more knows only blanks and
    // one exact separator byte.
    const awk_splitter& splitter = state.field_splitter;
    return !paragraph_mode(state) &&
           (splitter.kind == awk_splitter::blanks ||
            (splitter.kind == awk_splitter::single && !state.ignore_case));
}

// Grows the array by half as needed and does not shrink it between records. Entries from
// field_count on may hold leftovers of longer records, so field_count, not fields.size(), tells
// how many fields there are.
void store_field(awk_state& state, std::string_view text) {
    if (state.fields.size() <= state.field_count)
        state.fields.resize(state.field_count + 1 + state.field_count / 2);
    awk_set_user_string(state.fields[state.field_count++], text);
}

// NF gets its value only here when a record is split, so awk_split_record has to run before NF is
// read for a new record.
void finish_split(awk_state& state) {
    state.split_complete = true;
    awk_set_number(state.globals[VAR_NF], static_cast<double>(state.field_count));
}

// Splits the record further until it has count fields or is split whole.
void split_more(awk_state& state, std::size_t count) {
    const std::string& text = state.record.text;
    const char* const data = text.data();
    const std::size_t size = text.size();
    // Resumes where the last call stopped. For "a b c" a request for $2 stores "a" and "b" and
    // leaves the offset at 3; NF stays unset until a later call reaches the end.
    std::size_t at = state.split_offset;
    if (state.field_splitter.kind == awk_splitter::blanks) {
        while (state.field_count < count) {
            while (at < size && is_field_blank(data[at]))
                ++at;
            if (at == size) {
                finish_split(state);
                break;
            }
            const std::size_t first = at;
            while (at < size && !is_field_blank(data[at]))
                ++at;
            store_field(state, std::string_view(data + first, at - first));
        }
    } else {
        const char separator = state.field_splitter.separator;
        if (size == 0)
            finish_split(state);
        while (!state.split_complete && state.field_count < count) {
            const void* found = std::memchr(data + at, separator, size - at);
            const std::size_t stop = found ? static_cast<const char*>(found) - data : size;
            store_field(state, std::string_view(data + at, stop - at));
            // After a trailing separator this equals size, so the next round finds nothing, stores
            // the final empty field and finishes. After the last field it is size + 1, which is
            // not used because split_complete is set.
            at = stop + 1;
            if (!found)
                finish_split(state);
        }
    }
    state.split_offset = at;
}

// Makes the fields those of the record, split as far as field count.
void split_record_to(awk_state& state, std::size_t count) {
    if (state.fields_valid && state.split_complete)
        return;
    if (!state.fields_valid) {
        awk_record(state);
        state.fields_valid = true;
        state.field_count = 0;
        state.split_offset = 0;
        state.split_complete = false;
        if (!splits_lazily(state)) {
            awk_split(state, state.record.text, state.field_splitter, state.pieces);
            for (const std::string_view piece : state.pieces)
                store_field(state, piece);
            finish_split(state);
            return;
        }
    }
    split_more(state, count);
}

} // namespace

// SIZE_MAX can't be reached as a field count, so the split runs to the end of the record and NF
// becomes valid.
void awk_split_record(awk_state& state) {
    split_record_to(state, SIZE_MAX);
}

// Joins the fields with OFS only if one changed since $0 was last built; fields a, b and c with
// OFS "-" give "a-b-c". The fields are not split again afterwards, so a field that contains a
// separator stays one field.
awk_variable& awk_record(awk_state& state) {
    if (state.record_stale) {
        state.record_stale = false;
        std::string joined;
        const std::string ofs = awk_text(state, awk_global(state, VAR_OFS));
        for (std::size_t i = 0; i < state.field_count; ++i) {
            if (i > 0)
                joined += ofs;
            joined += awk_text(state, state.fields[i]);
        }
        awk_set_user_string(state.record, joined);
    }
    return state.record;
}

// Clearing record_stale matters: a join still pending from the previous record would otherwise
// overwrite the new text on the next read.
void awk_set_record(awk_state& state, std::string_view text) {
    awk_set_user_string(state.record, text);
    state.fields_valid = false;
    state.record_stale = false;
}

// Fractions are cut off, so 2.7 means $2 and 0.9 means $0, but -0.5 is an error. After storing
// into a numbered field the caller must call awk_field_stored, or $0 keeps its old text.
awk_variable& awk_field(awk_state& state, double index, bool for_store) {
    // NaN fails every comparison below and would reach the integer conversion, which is undefined
    // for it.
    if (std::isnan(index))
        index = 0;
    if (index < 0)
        awk_syntax_error(state, "Access to negative field");
    if (index < 1) {
        if (for_store)
            return state.record;
        return awk_record(state);
    }
    const auto i = index >= MAX_FIELD_INDEX ? static_cast<std::size_t>(MAX_FIELD_INDEX)
                                            : static_cast<std::size_t>(index);
    // A read splits only as far as it needs. A store needs the whole record split, because $0 is
    // later joined from the fields and any part not yet split would be lost.
    split_record_to(state, for_store ? SIZE_MAX : i);
    if (i <= state.field_count)
        return state.fields[i - 1];
    if (!for_store) {
        // All reads past NF share this one object, so it is reset on each of them. Such a read
        // leaves NF and $0 alone, whereas a store extends the record.
        awk_variable& empty = state.empty_field;
        empty.text.clear();
        empty.flags = CELL_USER_INPUT | CELL_ASSIGNED;
        return empty;
    }
    awk_resize_fields(state, static_cast<double>(i));
    return state.fields[i - 1];
}

void awk_field_stored(awk_state& state) {
    state.record_stale = true;
}

void awk_resize_fields(awk_state& state, double count) {
    if (count < 0)
        awk_syntax_error(state, "NF set to negative value");
    // The real field count must be known before it is changed. This may itself set NF to the old
    // count, so NF is set again below.
    awk_split_record(state);
    const auto n = count >= MAX_FIELD_INDEX ? static_cast<std::size_t>(MAX_FIELD_INDEX)
                   : count >= 1             ? static_cast<std::size_t>(count)
                                            : 0;
    if (state.fields.size() < n)
        state.fields.resize(n);
    // Entries past the old count can hold text from earlier records, so they are emptied. With two
    // fields, a count of 4 adds two empty ones; a smaller count drops the surplus from the next
    // join.
    for (std::size_t i = state.field_count; i < n; ++i)
        awk_set_user_string(state.fields[i], {});
    state.field_count = n;
    awk_set_number(awk_global(state, VAR_NF), static_cast<double>(n));
    state.record_stale = true;
}

// Returns 1 with a record in text, 0 at the end of input and -1 after a read error, which is final
// for this reader. Bytes read before an error that form no complete record are not delivered.
int awk_read_record(awk_state& state, awk_reader& reader, std::string& text) {
    if (reader.failed)
        return -1;
    const std::string& rs = state.record_splitter.text;
    for (;;) {
        separator_span span{};
        bool found;
        if (rs.size() == 1)
            found = reader.end > reader.start && find_single(reader, rs[0], span);
        else if (rs.empty())
            found = find_paragraph(reader, span);
        else
            found = reader.end > reader.start && regex_search_due(reader) &&
                    find_regex(state, reader, span);
        if (found) {
            const char* data = reader.buffer.data();
            text.assign(data + reader.start, span.start - reader.start);
            awk_set_string(awk_global(state, VAR_RT),
                           std::string_view(data + span.start, span.end - span.start));
            // The separator is consumed with the record, and the next search starts right behind
            // it.
            reader.start = span.end;
            reader.scanned = span.end;
            return 1;
        }
        if (!reader.at_end) {
            if (!fill_reader(reader) && reader.failed) {
                set_errno_variable(state, errno);
                return -1;
            }
            // At the end the search runs once more, so that a separator
            // that ends the input is accepted.
            continue;
        }
        if (reader.start == reader.end)
            return 0;
        // The last record lacks its separator; in paragraph mode a single
        // final newline is not part of it.
        std::size_t stop = reader.end;
        // At most one newline can be left here, as two would have been found as a separator. The
        // record can't become empty, since find_paragraph has already skipped leading newlines.
        if (rs.empty() && reader.buffer[stop - 1] == '\n')
            --stop;
        text.assign(reader.buffer.data() + reader.start, stop - reader.start);
        awk_set_string(awk_global(state, VAR_RT), {});
        reader.start = reader.end = reader.scanned = 0;
        return 1;
    }
}

void awk_close_main_input(awk_state& state) {
    awk_reader& reader = state.main_input;
    // Descriptor 0 is left open, so standard input is not closed here. Data read ahead but not yet
    // used is dropped.
    if (state.main_open && reader.fd > 0)
        close(reader.fd);
    state.main_open = false;
    reader.fd = -1;
    reader.start = reader.end = reader.scanned = 0;
    reader.at_end = reader.failed = false;
}

// ARGIND and ARGC are read again on each round, so changes the program makes to them or to ARGV
// take effect on the next call. With ARGC 3 and ARGIND 0, elements 1 and 2 are tried.
bool awk_next_input_file(awk_state& state) {
    awk_close_main_input(state);
    for (;;) {
        const double argind = awk_to_number(awk_global(state, VAR_ARGIND));
        const double argc = awk_to_number(awk_global(state, VAR_ARGC));
        if (argind + 1 >= argc) {
            // Standard input is the fallback only if no file was opened before. Setting the flag
            // makes the next call return false instead of reading it again.
            if (state.any_input_opened)
                return false;
            state.any_input_opened = true;
            awk_set_string(awk_global(state, VAR_FILENAME), "-");
            state.main_input.fd = STDIN_FILENO;
            state.main_open = true;
            return true;
        }
        // ARGIND moves on before the element is examined, so missing, empty and assignment
        // elements are passed over without being tried twice.
        awk_set_number(awk_global(state, VAR_ARGIND), argind + 1);
        awk_variable& argv = awk_global(state, VAR_ARGV);
        if (!argv.array)
            continue;
        awk_variable index;
        awk_set_number(index, argind + 1);
        awk_variable* found = argv.array->find(awk_text(state, index));
        if (!found)
            continue;
        const std::string name = awk_text(state, *found);
        if (name.empty() || awk_is_assignment(state, name.c_str()))
            continue;
        state.main_input.fd = open_input_file_or_die(name.c_str());
        state.main_open = true;
        state.any_input_opened = true;
        awk_set_string(awk_global(state, VAR_FILENAME), name);
        return true;
    }
}

// Not a mere test: when it returns true the assignment has been made. Because awk_next_input_file
// calls it as it reaches each element, an assignment takes effect between the files around it.
// Texts such as "=1", "2x=1" or "a/b=c" have no valid name before the '=' and count as file names.
bool awk_is_assignment(awk_state& state, const char* text) {
    const char* equals = std::strchr(text, '=');
    if (!equals || equals == text || !awk_is_name_start(text[0]))
        return false;
    for (const char* at = text; at < equals; ++at) {
        if (!awk_is_name_char(*at))
            return false;
    }
    const std::string_view name(text, equals - text);
    if (awk_is_reserved_word(name) || state.program.function_index.count(name))
        return false;
    std::string value;
    for (const char* at = equals + 1; *at;) {
        const char c = *at++;
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (c != '\\' || !*at) {
            value += c;
            continue;
        }
        const char* cursor = at;
        const unsigned char decoded = decode_backslash_escape(cursor);
        if (cursor == at)
            value += *at++;
        else
            value += static_cast<char>(decoded);
        at = cursor == at ? at : cursor;
    }
    const std::uint32_t slot = awk_global_slot(state.program, name);
    // A pending join has to use the old OFS, so $0 is built before the new value is stored;
    // awk_on_special_assign would be too late for this.
    if (slot == VAR_OFS)
        awk_record(state);
    awk_set_user_string(awk_global(state, slot), value);
    awk_on_special_assign(state, slot);
    return true;
}

// The reference points into the cache, and a later call that misses may clear it, so use it before
// asking for another regex. Patterns are cached separately for each state of IGNORECASE, so a
// change of that variable never returns a matcher compiled for the other.
const pattern_matcher& awk_regex_for_text(awk_state& state, const std::string& text) {
    auto& cache = state.regex_cache[state.ignore_case ? 1 : 0];
    const auto found = cache.find(text);
    if (found != cache.end())
        return *found->second;
    if (cache.size() >= REGEX_CACHE_LIMIT)
        cache.clear();
    const unsigned fold = state.ignore_case ? unsigned{PATTERN_IGNORE_CASE} : 0u;
    regex_t probe;
    unsigned flags = fold;
    // A trial compilation decides the flags: only text that compiles as an extended regex gets
    // PATTERN_EXTENDED. The probe is freed at once, as the matcher is built from the text.
    if (!compile_regex_error_text(probe, text.c_str(), REG_EXTENDED)) {
        regfree(&probe);
        flags |= PATTERN_EXTENDED;
    }
    auto compiled = std::make_unique<pattern_matcher>(text, flags);
    return *cache.emplace(text, std::move(compiled)).first->second;
}

// Call this after the value is stored, since each case reads the variable itself. Slots without a
// case need no follow-up here.
void awk_on_special_assign(awk_state& state, std::uint32_t slot) {
    switch (slot) {
    case VAR_CONVFMT:
        state.convfmt = parse_number_format(awk_text(state, awk_global(state, slot)));
        break;
    case VAR_OFMT:
        state.ofmt = parse_number_format(awk_text(state, awk_global(state, slot)));
        break;
    case VAR_FS:
        // The current record is split by the old FS first. Since splitting may have been put off
        // or be half done, changing the splitter before this would apply the new FS to a record
        // already read.
        awk_split_record(state);
        awk_make_splitter(awk_text(state, awk_global(state, slot)), state.field_splitter);
        break;
    case VAR_RS: {
        awk_make_splitter(awk_text(state, awk_global(state, slot)), state.record_splitter);
        break;
    }
    // The new count is taken as a number before the call, which matters because splitting the
    // record inside awk_resize_fields can overwrite NF.
    case VAR_NF: awk_resize_fields(state, awk_to_number(awk_global(state, slot))); break;
    case VAR_IGNORECASE: state.ignore_case = awk_is_true(awk_global(state, slot)); break;
    default: break;
    }
}
