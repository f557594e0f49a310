// Small routines on texts, packed name lists and the string ring.

#include "lib/text/strings.h"

#include <algorithm>
#include <cstring>

namespace {

// Scans and edits C strings and string views without keeping state, except for the ring behind
// keep_in_string_ring, whose slots and next index are shared by its callers. The skip and search
// routines return pointers into the caller's own text, so these last only as long as that text.
// The in-place editors never lengthen the buffer. Both packed-list lookups step by an entry's
// length plus one and stop at the empty entry that closes the list.
constexpr int STRING_RING_SLOTS = 4;
constinit std::string* string_ring_slots[STRING_RING_SLOTS] = {};
constinit int string_ring_next = 0;

bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_identifier_char(char c) {
    return is_identifier_start(c) || (c >= '0' && c <= '9');
}

} // namespace

const char* match_prefix(const char* text, std::string_view prefix) {
    return std::string_view(text).starts_with(prefix) ? text + prefix.size() : nullptr;
}

const char* match_suffix(const char* text, std::string_view suffix) {
    const std::string_view whole(text);
    return whole.ends_with(suffix) ? text + whole.size() - suffix.size() : nullptr;
}

const char* ends_with_char(const char* text, char c) {
    if (!text || !*text)
        return nullptr;
    const char* last = text + std::strlen(text) - 1;
    return *last == c ? last : nullptr;
}

bool is_blank_char(char c) {
    // The range \t to \r is the codes 9 to 13. NUL is not among them, which is what stops
    // skip_blanks at the end of a text.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char* skip_blanks(const char* text) {
    while (is_blank_char(*text))
        ++text;
    return text;
}

const char* skip_to_blank(const char* text) {
    while (*text && !is_blank_char(*text))
        ++text;
    return text;
}

const char* strip_dev_prefix(const char* text) {
    const char* rest = match_prefix(text, "/dev/");
    return rest ? rest : text;
}

void drop_trailing_newline(std::string& text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
}

void drop_trailing_newline(char* text) {
    const std::size_t length = std::strlen(text);
    if (length && text[length - 1] == '\n')
        text[length - 1] = '\0';
}

char* trim_whitespace_in_place(char* text) {
    char* end = text + std::strlen(text);
    while (end > text && is_blank_char(end[-1]))
        --end;
    *end = '\0';
    const char* start = skip_blanks(text);
    if (start != text) {
        // The extra byte carries the NUL along, and the two ranges may overlap. For " ab " three
        // bytes move down by one and end drops from text + 3 to text + 2.
        std::memmove(text, start, end - start + 1);
        end -= start - text;
    }
    return end;
}

char* lowercase_in_place(char* text) {
    for (char* c = text; *c; ++c) {
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    }
    return text;
}

const char* end_of_identifier(const char* text) {
    if (!is_identifier_start(*text))
        return text;
    while (is_identifier_char(*text))
        ++text;
    return text;
}

std::size_t count_substring(std::string_view text, std::string_view pattern) {
    if (pattern.empty())
        return text.size() + 1;
    std::size_t count = 0;
    // Resuming past the whole match keeps occurrences apart: "aa" counts once in "aaa".
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + pattern.size()))
        ++count;
    return count;
}

std::string replace_all_substrings(std::string_view text, std::size_t count,
                                   std::string_view old_text, std::string_view new_text) {
    std::string result;
    result.reserve(text.size() + count * new_text.size());
    // An empty old_text would be found at the same place forever, since from would not advance;
    // the text is returned unchanged instead.
    if (old_text.empty())
        return result.append(text);
    std::size_t from = 0;
    for (std::size_t at = text.find(old_text); at != std::string_view::npos;
         at = text.find(old_text, from)) {
        result.append(text.substr(from, at - from)).append(new_text);
        from = at + old_text.size();
    }
    return result.append(text.substr(from));
}

const char* find_last_substring(const char* text, std::string_view pattern) {
    const std::size_t at = std::string_view(text).rfind(pattern);
    return at == std::string_view::npos ? nullptr : text + at;
}

char* copy_string_bounded(char* destination, const char* source, std::size_t size) {
    if (size == 0)
        return destination;
    // Reads at most size - 1 bytes, so source needs a NUL only if it is shorter than that.
    const std::size_t length = strnlen(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
    return destination;
}

void copy_string_overlapping(char* destination, const char* source) {
    if (destination == source)
        return;
    while ((*destination++ = *source++) != '\0') {
    }
}

int packed_list_index(const char* list, std::string_view key) {
    for (int index = 0; *list; ++index) {
        const std::string_view entry(list);
        if (entry == key)
            return index;
        list += entry.size() + 1;
    }
    return -1;
}

int packed_list_index_by_prefix(const char* list, std::string_view key) {
    if (key.empty())
        return -1;
    int found = -1;
    for (int index = 0; *list; ++index) {
        const std::string_view entry(list);
        if (entry == key)
            return index;
        // Tested after equality, since an exact entry also begins with key. With add and address
        // in the list, "add" gives 0, while "ad" fits both and gives -1.
        if (entry.starts_with(key)) {
            if (found >= 0)
                return -1;
            found = index;
        }
        list += entry.size() + 1;
    }
    return found;
}

const char* packed_list_item(const char* list, int n) {
    // n must not exceed the number of entries; that number itself gives the closing empty name.
    while (n-- > 0)
        list += std::strlen(list) + 1;
    return list;
}

void sort_string_array(std::span<char*> array) {
    std::sort(array.begin(), array.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
}

void sort_string_array(std::span<const char*> array) {
    std::sort(array.begin(), array.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
}

const char* keep_in_string_ring(std::string text) {
    std::string*& slot = string_ring_slots[string_ring_next];
    string_ring_next = (string_ring_next + 1) % STRING_RING_SLOTS;
    // Does nothing while the slot is still null. The parameter is a separate string, so even a
    // text copied from this very slot survives the delete.
    delete slot;
    slot = new std::string(std::move(text));
    return slot->c_str();
}

void wipe_string(char* text) {
    // Covers the characters up to the first NUL; bytes behind it keep their content.
    if (text)
        explicit_bzero(text, std::strlen(text));
}
