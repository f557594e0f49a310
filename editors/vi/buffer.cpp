// vi's text buffer: one contiguous text that always ends with a newline,
// changed through the routines here so every change is recorded for undo.

#include "editors/vi/buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "editors/vi/screen.h"
#include "lib/base/checked_calls.h"
#include "lib/io/file_replace.h"
#include "lib/io/io.h"

namespace {

constexpr const char PUNCTUATION[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr mode_t ANY_WRITE_BIT = 0222;

// Unsigned, so that bytes from 0x80 up don't turn into negative ints in the class tests.
unsigned char byte_at(const vi_state& state, std::size_t p) {
    return static_cast<unsigned char>(state.text[p]);
}

// ---- Undo recording. ------------------------------------------------------

void push_entry(vi_state& state, std::size_t start, std::size_t length, bool deletion, bool chained,
                std::string bytes) {
    state.undo.push_back({start, length, deletion, chained, state.next_serial++, std::move(bytes)});
}

// Joins typed text into one undo entry while each piece starts where the last ended. After 3 bytes
// at 5, an insertion at 8 extends the run, while one at 9 commits it and starts another. A long
// insertion is cut into entries of at most VI_UNDO_RUN bytes.
void queue_insertion(vi_state& state, std::size_t p, std::size_t length) {
    vi_undo_queue& queue = state.queue;
    if (queue.kind == vi_undo_queue::DELETIONS ||
        (queue.kind == vi_undo_queue::INSERTIONS && p != queue.start + queue.count))
        vi_undo_queue_commit(state);
    while (length > 0) {
        if (queue.kind == vi_undo_queue::EMPTY) {
            queue.kind = vi_undo_queue::INSERTIONS;
            queue.start = p;
            queue.count = 0;
        }
        const std::size_t taken = std::min(length, VI_UNDO_RUN - queue.count);
        queue.count += taken;
        p += taken;
        length -= taken;
        if (queue.count == VI_UNDO_RUN)
            vi_undo_queue_commit(state);
    }
}

// Only single characters are queued; a run grows toward the buffer start.
void queue_deletion(vi_state& state, std::size_t p, char c) {
    vi_undo_queue& queue = state.queue;
    if (queue.kind == vi_undo_queue::INSERTIONS ||
        (queue.kind == vi_undo_queue::DELETIONS && p + 1 != queue.start))
        vi_undo_queue_commit(state);
    if (queue.kind == vi_undo_queue::EMPTY) {
        queue.kind = vi_undo_queue::DELETIONS;
        queue.count = 0;
    }
    queue.deleted[VI_UNDO_RUN - 1 - queue.count] = c;
    ++queue.count;
    queue.start = p;
    if (queue.count == VI_UNDO_RUN)
        vi_undo_queue_commit(state);
}

// Committing the queue before pushing keeps the undo stack in the order the changes were made,
// which undoing relies on. An insertion needs no bytes in its entry: undoing it only erases a
// length.
void record_insertion(vi_state& state, std::size_t p, std::size_t length, vi_undo undo) {
    if (undo == vi_undo::none || length == 0)
        return;
    if (undo == vi_undo::queued) {
        queue_insertion(state, p, length);
        return;
    }
    vi_undo_queue_commit(state);
    push_entry(state, p, length, false, undo == vi_undo::chained, {});
}

// Must be called before the text changes, since it copies the doomed bytes out of state.text. A
// queued deletion of more than one byte gets an entry of its own.
void record_deletion(vi_state& state, std::size_t p, std::size_t length, vi_undo undo) {
    if (undo == vi_undo::none || length == 0)
        return;
    if (undo == vi_undo::queued && length == 1) {
        queue_deletion(state, p, state.text[p]);
        return;
    }
    vi_undo_queue_commit(state);
    push_entry(state, p, length, true, undo == vi_undo::chained, state.text.substr(p, length));
}

// Case folding covers ASCII letters only; other bytes must match exactly.
bool same_byte(const vi_state& state, char a, char b) {
    if (a == b)
        return true;
    if (!(state.options & VI_IGNORECASE))
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
}

// The caller must ensure that p + needle.size() does not pass the end of the text.
bool matches_at(const vi_state& state, std::size_t p, std::string_view needle) {
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (!same_byte(state, state.text[p + i], needle[i]))
            return false;
    }
    return true;
}

} // namespace

// ---- Lines. ---------------------------------------------------------------

std::size_t vi_line_start(const vi_state& state, std::size_t p) {
    p = std::min(p, state.text.size());
    while (p > 0 && state.text[p - 1] != '\n')
        --p;
    return p;
}

// A newline belongs to the line it ends: in "ab\ncd\n" positions 0 to 2 all give 2. Only an empty
// text gives 0 without a byte there.
std::size_t vi_line_end(const vi_state& state, std::size_t p) {
    if (state.text.empty())
        return 0;
    const std::size_t newline = state.text.find('\n', std::min(p, state.text.size() - 1));
    return newline == std::string::npos ? state.text.size() - 1 : newline;
}

std::size_t vi_next_line(const vi_state& state, std::size_t p) {
    const std::size_t end = vi_line_end(state, p);
    return end + 1 < state.text.size() ? end + 1 : vi_line_start(state, p);
}

std::size_t vi_prev_line(const vi_state& state, std::size_t p) {
    const std::size_t start = vi_line_start(state, p);
    // start - 1 is the newline that ends the line above, so its line start is the one wanted.
    return start == 0 ? 0 : vi_line_start(state, start - 1);
}

std::size_t vi_find_line(const vi_state& state, std::size_t n) {
    std::size_t p = 0;
    while (n > 1) {
        const std::size_t next = vi_next_line(state, p);
        // On the last line vi_next_line returns the same start again, which is what ends the walk
        // when n is too large. An n of 0 gives the first line, as 1 does.
        if (next == p)
            break;
        p = next;
        --n;
    }
    return p;
}

std::size_t vi_count_newlines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Counts the newlines in [p, q) and adds one. In "a\nb\n", 0 to 1 gives 1, because the newline at
// 1 still belongs to the first line, and 0 to 2 gives 2.
std::size_t vi_count_lines(const vi_state& state, std::size_t p, std::size_t q) {
    if (p > q)
        std::swap(p, q);
    q = std::min(q, state.text.size());
    p = std::min(p, q);
    return vi_count_newlines(std::string_view(state.text).substr(p, q - p)) + 1;
}

std::size_t vi_line_number(const vi_state& state, std::size_t p) {
    return vi_count_lines(state, 0, p);
}

std::size_t vi_first_non_blank(const vi_state& state, std::size_t p) {
    p = vi_line_start(state, p);
    // Stops at the last byte at the latest, so the result can be used as a cursor even on a line
    // of blanks.
    while (p + 1 < state.text.size() && (state.text[p] == ' ' || state.text[p] == '\t'))
        ++p;
    return p;
}

// The last usable position is the last byte, not one past it; an empty text gives 0.
std::size_t vi_bound(const vi_state& state, std::size_t p) {
    return state.text.empty() ? 0 : std::min(p, state.text.size() - 1);
}

std::optional<std::size_t> vi_mark_position(const vi_state& state, int letter) {
    if (letter >= 'A' && letter <= 'Z')
        letter += 'a' - 'A';
    if (letter < 'a' || letter > 'z')
        return std::nullopt;
    const std::optional<std::size_t> mark = state.marks[letter - 'a'];
    // Marks are checked when used: a deletion may have left the text shorter than the stored
    // offset.
    if (!mark || *mark >= state.text.size())
        return std::nullopt;
    return mark;
}

// ---- Changes. -------------------------------------------------------------

void vi_insert_text(vi_state& state, std::size_t p, std::string_view bytes, vi_undo undo) {
    p = std::min(p, state.text.size());
    record_insertion(state, p, bytes.size(), undo);
    state.text.insert(p, bytes);
    ++state.change_tick;
}

// Both ends are included, so p equal to q deletes one byte. Deleting the tail moves the result
// back: removing byte 2 of "ab\n" returns 1. The text may end up empty, which the line helpers
// allow for.
std::size_t vi_delete_range(vi_state& state, std::size_t p, std::size_t q, vi_undo undo) {
    if (p > q)
        std::swap(p, q);
    if (state.text.empty() || p >= state.text.size())
        return vi_bound(state, p);
    q = std::min(q, state.text.size() - 1);
    record_deletion(state, p, q - p + 1, undo);
    state.text.erase(p, q - p + 1);
    ++state.change_tick;
    return vi_bound(state, p);
}

// The deletion is pushed first and the insertion, chained, on top of it, so one undo erases the
// new bytes and then restores the old. With length 0 there is no deletion to chain to, and the
// insertion stands alone unless chain_to_below ties it to an earlier entry. The range must lie
// inside the text, as it is not clamped here.
void vi_replace_range(vi_state& state, std::size_t p, std::size_t length, std::string_view bytes,
                      bool chain_to_below) {
    record_deletion(state, p, length, chain_to_below ? vi_undo::chained : vi_undo::record);
    const bool deleted = length > 0;
    record_insertion(state, p, bytes.size(),
                     chain_to_below || deleted ? vi_undo::chained : vi_undo::record);
    state.text.replace(p, length, bytes);
    ++state.change_tick;
}

void vi_yank(vi_state& state, std::size_t p, std::size_t q, int register_index) {
    if (p > q)
        std::swap(p, q);
    if (state.text.empty() || p >= state.text.size()) {
        // A range outside the text empties the register rather than leaving its old contents.
        state.registers[register_index].clear();
        return;
    }
    q = std::min(q, state.text.size() - 1);
    state.registers[register_index] = state.text.substr(p, q - p + 1);
}

std::size_t vi_yank_delete(vi_state& state, std::size_t start, std::size_t stop, bool whole_lines,
                           bool erase, vi_undo undo) {
    if (start > stop)
        std::swap(start, stop);
    if (state.text.empty())
        return 0;
    if (!whole_lines) {
        // A character-wise range starting on a newline holds nothing, so the register and the text
        // stay as they were.
        if (state.text[start] == '\n')
            return start;
        const std::size_t newline = state.text.find('\n', start);
        // In "abc\ndef" a range from 1 to 5 is cut to 1 to 2 and yields "bc". start is not a
        // newline here, so newline - 1 can't fall below it.
        if (newline != std::string::npos && stop >= newline)
            stop = newline - 1;
    }
    vi_yank(state, start, stop, state.current_register);
    if (erase)
        start = vi_delete_range(state, start, stop, undo);
    return start;
}

char vi_register_letter(int index) {
    if (index < 26)
        return static_cast<char>('a' + index);
    return index == VI_DEFAULT_REGISTER ? 'D' : 'U';
}

// ---- Undo. ----------------------------------------------------------------

void vi_undo_queue_commit(vi_state& state) {
    vi_undo_queue& queue = state.queue;
    if (queue.kind == vi_undo_queue::INSERTIONS) {
        push_entry(state, queue.start, queue.count, false, false, {});
    } else if (queue.kind == vi_undo_queue::DELETIONS) {
        // The bytes sit at the end of the array, so the text starts count places before it.
        push_entry(state, queue.start, queue.count, true, false,
                   std::string(queue.deleted.data() + VI_UNDO_RUN - queue.count, queue.count));
    }
    queue.kind = vi_undo_queue::EMPTY;
    queue.count = 0;
}

// Each entry's position is valid only for the text as it was right after that change, so entries
// are undone strictly from the top. The text is edited directly, not through vi_insert_text or
// vi_delete_range, so an undo records nothing and can't itself be undone.
void vi_undo_last(vi_state& state) {
    vi_undo_queue_commit(state);
    if (state.undo.empty()) {
        vi_status(state, "Already at oldest change");
        return;
    }
    while (!state.undo.empty()) {
        vi_undo_entry entry = std::move(state.undo.back());
        state.undo.pop_back();
        // Clamped so that insert and erase can't be given a position past the end.
        const std::size_t start = std::min(entry.start, state.text.size());
        if (entry.is_deletion)
            state.text.insert(start, entry.bytes);
        else
            state.text.erase(start, entry.length);
        ++state.change_tick;
        vi_status(state, "Undo [%zu] %s %zu chars at position %zu", state.undo.size() + 1,
                  entry.is_deletion ? "restored" : "deleted", entry.length, entry.start);
        // A chained entry belongs with the one below, so the loop goes on. The first unchained
        // entry ends the group and places the cursor.
        if (!entry.chained) {
            state.cursor = vi_bound(state, start);
            break;
        }
    }
}

// Compares the serial of the top entry with the one at the last save, so undoing back to the saved
// state counts as unmodified. If 7 was on top when saving, change 8 modifies the buffer and
// undoing it clears that. Undoing 7 too and making change 9 still differs, though the stack is as
// deep as before.
bool vi_is_modified(const vi_state& state) {
    if (state.queue.kind != vi_undo_queue::EMPTY)
        return true;
    const std::uint64_t top = state.undo.empty() ? 0 : state.undo.back().serial;
    return top != state.saved_serial;
}

void vi_mark_saved(vi_state& state, bool saved) {
    // Without this commit, typing after a save would join the run begun before it, and the save
    // point would lie inside a single entry.
    vi_undo_queue_commit(state);
    // UINT64_MAX is a serial no entry reaches in practice, so the buffer stays modified whatever
    // is undone. 0 stands for an empty stack, as in vi_is_modified.
    state.saved_serial = !saved ? UINT64_MAX : state.undo.empty() ? 0 : state.undo.back().serial;
}

// Queued changes are dropped, not committed. An empty stack together with a saved serial of 0
// makes the buffer count as unmodified.
void vi_clear_undo(vi_state& state) {
    state.undo.clear();
    state.queue.kind = vi_undo_queue::EMPTY;
    state.queue.count = 0;
    state.saved_serial = 0;
}

// ---- Searching and classes. -----------------------------------------------

std::optional<std::size_t> vi_search(const vi_state& state, std::size_t start,
                                     std::string_view needle, int direction, bool whole) {
    const std::size_t size = state.text.size();
    if (needle.empty() || size == 0 || needle.size() > size)
        return std::nullopt;
    if (direction > 0)
        return vi_search_within(state, start, whole ? size : vi_line_end(state, start) + 1, needle);
    if (start >= size)
        start = size - 1;
    const std::size_t limit = whole ? 0 : vi_line_start(state, start);
    // p begins one too high because the loop condition lowers it before the body. With 10 bytes, a
    // needle of 3 and start 9, the first place tried is 7, the last where the needle fits. This
    // form also lets an unsigned p reach 0 and stop.
    for (std::size_t p = std::min(start, size - needle.size()) + 1; p-- > limit;) {
        if (same_byte(state, state.text[p], needle[0]) && matches_at(state, p, needle))
            return p;
    }
    return std::nullopt;
}

std::optional<std::size_t> vi_search_within(const vi_state& state, std::size_t from,
                                            std::size_t limit, std::string_view needle) {
    // Checking the needle against limit keeps the subtraction below from wrapping. A from beyond
    // the last possible start just skips the loop.
    if (needle.empty() || limit > state.text.size() || needle.size() > limit)
        return std::nullopt;
    const char* text = state.text.data();
    const std::size_t last = limit - needle.size();
    const bool fold = (state.options & VI_IGNORECASE) != 0;
    const char first = needle[0];
    for (std::size_t p = from; p <= last; ++p) {
        if (!fold) {
            // An exact search lets memchr jump to the next possible first byte. The length runs
            // through last, so a hit always leaves room for the whole needle. With case folding,
            // each position is tried instead.
            const void* hit = std::memchr(text + p, first, last - p + 1);
            if (hit == nullptr)
                return std::nullopt;
            p = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
        } else if (!same_byte(state, text[p], first)) {
            continue;
        }
        if (matches_at(state, p, needle))
            return p;
    }
    return std::nullopt;
}

// Only the bracket under p and its partner are counted; other kinds are passed over. In "(a(b))"
// from 0, depth rises to 2 at 2, falls to 1 at 4 and reaches 0 at 5, which is returned. p must lie
// inside the text.
std::optional<std::size_t> vi_find_matching_bracket(const vi_state& state, std::size_t p) {
    constexpr const char BRACKETS[] = "()[]{}";
    const char c = state.text[p];
    const char* found = std::strchr(BRACKETS, c);
    // strchr also finds the string's terminator, so a zero byte in the text has to be ruled out
    // separately.
    if (c == '\0' || found == nullptr)
        return std::nullopt;
    const std::ptrdiff_t index = found - BRACKETS;
    // Openers sit at even indexes with their closers right after them, so the index gives both the
    // direction and the partner.
    const bool opener = index % 2 == 0;
    const char partner = BRACKETS[opener ? index + 1 : index - 1];
    int depth = 1;
    while (opener ? p + 1 < state.text.size() : p > 0) {
        p = opener ? p + 1 : p - 1;
        if (state.text[p] == c)
            ++depth;
        else if (state.text[p] == partner && --depth == 0)
            return p;
    }
    return std::nullopt;
}

bool vi_is_blank(int c) {
    // The range from tab to carriage return takes in newline, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool vi_is_word_char(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool vi_is_punctuation(int c) {
    // The zero test is needed because strchr would match the list's terminator.
    return c != 0 && std::strchr(PUNCTUATION, c) != nullptr;
}

std::size_t vi_skip_class(const vi_state& state, std::size_t p, int line_limit, int direction,
                          vi_class kind) {
    // Like vi_is_blank but without newline, which the line limit deals with instead.
    const auto plain_blank = [](int c) {
        return c == ' ' || c == '\t' || (c >= '\v' && c <= '\r');
    };
    // The classes that look ahead stop on the last character of a run: word_run on "foo bar" from
    // 0 stops at 2. The at_ classes test the character under p, so they stop on the one they were
    // looking for.
    const bool looks_ahead = kind != vi_class::at_blank && kind != vi_class::at_non_blank;
    while (direction > 0 ? p + 1 < state.text.size() : p > 0) {
        const int c = byte_at(state, p);
        const int next = byte_at(state, direction > 0 ? p + 1 : p - 1);
        // Tested before the class, so a limit of 1 stops at the first newline and a limit of 2
        // lets one go by. A newline is counted at the position the class looks at, either next or
        // current.
        if ((looks_ahead ? next : c) == '\n' && --line_limit <= 0)
            break;
        bool stop = false;
        switch (kind) {
        case vi_class::before_blank: stop = plain_blank(next); break;
        case vi_class::at_blank: stop = plain_blank(c); break;
        case vi_class::at_non_blank: stop = !vi_is_blank(c); break;
        case vi_class::punctuation_run: stop = !vi_is_punctuation(next); break;
        case vi_class::word_run: stop = !vi_is_word_char(next); break;
        }
        if (stop)
            break;
        p = direction > 0 ? p + 1 : p - 1;
    }
    return p;
}

// ---- Files. ---------------------------------------------------------------

ssize_t vi_insert_file(vi_state& state, const char* name, std::size_t p, bool update_read_only,
                       vi_undo undo) {
    // A file that exists but could not be read whole is not written over
    // unless forced: the buffer does not hold what it holds.
    const auto fail = [&](bool exists) {
        if (update_read_only && exists)
            state.read_only |= VI_FILE_NOT_WRITABLE;
        return -1;
    };
    unique_fd fd(open(name, O_RDONLY));
    if (!fd) {
        // Saved at once, since writing the status line may change errno and the value is needed
        // again below.
        const int error = errno;
        // A missing file is no error when loading, as it is how a new file is started; fail then
        // leaves the buffer writable. A plain insertion reports it.
        if (!update_read_only || error != ENOENT)
            vi_status(state, "'%s' %s", name, std::strerror(error));
        return fail(error != ENOENT);
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        vi_status(state, "'%s' %s", name, std::strerror(errno));
        return fail(true);
    }
    if (!S_ISREG(info.st_mode)) {
        vi_status(state, "'%s' is not a regular file", name);
        return -1;
    }
    // All of it, however large: a file cut short here would be written back cut.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t got = read_all(fd.get(), bytes.data(), bytes.size());
    if (got < 0) {
        vi_status(state, "'%s' %s", name, std::strerror(errno));
        return fail(true);
    }
    const bool whole = static_cast<std::size_t>(got) == bytes.size();
    if (!whole) {
        bytes.resize(static_cast<std::size_t>(got));
        vi_status(state, "can't read '%s'", name);
    }
    // Keeps the rule that the text ends with a newline. The added byte is not in the returned
    // count: a 5-byte file without one inserts 6 bytes and returns 5.
    if (!bytes.empty() && bytes.back() != '\n')
        bytes.push_back('\n');
    vi_insert_text(state, p, bytes, undo);
    if (update_read_only) {
        state.read_only &= ~VI_FILE_NOT_WRITABLE;
        // access tells whether this user may write, but it grants that to root for files with no
        // write bit at all, so the mode is checked too. A file read only in part is also marked.
        if (!whole || access(name, W_OK) != 0 || !(info.st_mode & ANY_WRITE_BIT))
            state.read_only |= VI_FILE_NOT_WRITABLE;
    }
    return got;
}

ssize_t vi_load_file(vi_state& state, const char* name) {
    state.text.clear();
    // The name is left alone when it is unchanged, so a caller may pass the stored name itself
    // without it being overwritten while in use.
    if (name != nullptr && (!state.file_name || *state.file_name != name))
        state.file_name = name;
    state.read_only &= ~VI_FILE_NOT_WRITABLE;
    // Nothing is recorded for undo, because the history is cleared below: undoing must not go back
    // into the previous file's text.
    const ssize_t got = name == nullptr ? -1 : vi_insert_file(state, name, 0, true, vi_undo::none);
    if (got < 0)
        state.text.clear();
    // Covers a failed load, a missing file and an empty one, so the buffer always holds at least
    // one line.
    if (state.text.empty() || state.text.back() != '\n')
        state.text.push_back('\n');
    ++state.change_tick;
    vi_clear_undo(state);
    // Marks are offsets into the old text and mean nothing in the new one.
    state.marks.fill(std::nullopt);
    state.cursor = 0;
    state.top = 0;
    return got;
}

// The range includes both ends, and only last is clamped; first must not lie past the end. The
// saved state is not touched, so a caller that wrote the whole buffer has to call vi_mark_saved
// itself.
ssize_t vi_write_file(vi_state& state, const char* name, std::size_t first, std::size_t last) {
    if (name == nullptr) {
        vi_status(state, "No current filename");
        return -2;
    }
    // An empty buffer returns 0 before the file is opened, so nothing is created or truncated.
    if (state.text.empty())
        return 0;
    last = std::min(last, state.text.size() - 1);
    const std::string_view data = std::string_view(state.text).substr(first, last - first + 1);
    switch (write_file_contents(name, data)) {
    case file_write_result::written: return static_cast<ssize_t>(data.size());
    case file_write_result::not_opened: return -1;
    case file_write_result::failed: break;
    }
    return 0;
}
