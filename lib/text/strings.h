// Small routines on texts: prefix and suffix tests, blank skipping, trimming,
// substring counting and replacement, packed name lists, the four-slot ring
// that owns short-lived results, and growable arrays.
//
// A packed name list holds names end to end, each followed by NUL, the list
// ended by an extra NUL (an empty name); an entry's index is its position
// from 0.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pointer just past prefix when text begins with it, else null.
const char* match_prefix(const char* text, std::string_view prefix);
// Pointer to where suffix begins when text ends with it, else null.
const char* match_suffix(const char* text, std::string_view suffix);
// Pointer to the last character when it is c; null for null, "" or another.
const char* ends_with_char(const char* text, char c);

// Blanks are the space and \t..\r.
bool is_blank_char(char c);
// The first character that is not a blank.
const char* skip_blanks(const char* text);
// The first blank, or the terminating NUL.
const char* skip_to_blank(const char* text);
inline char* skip_blanks(char* text) {
    return const_cast<char*>(skip_blanks(static_cast<const char*>(text)));
}
inline char* skip_to_blank(char* text) {
    return const_cast<char*>(skip_to_blank(static_cast<const char*>(text)));
}

// The text past a leading "/dev/", else the text.
const char* strip_dev_prefix(const char* text);
// Cuts one final "\n".
void drop_trailing_newline(std::string& text);
void drop_trailing_newline(char* text);
// Cuts trailing blanks and moves the text left over leading ones; returns a
// pointer to the new end (the NUL).
char* trim_whitespace_in_place(char* text);
// A-Z to a-z; returns the text.
char* lowercase_in_place(char* text);
// Pointer just past a leading name shaped like a shell variable name
// ([A-Za-z_][A-Za-z0-9_]*); the text itself when there is none.
const char* end_of_identifier(const char* text);

// Non-overlapping occurrences of pattern; an empty pattern gives
// text.size() + 1.
std::size_t count_substring(std::string_view text, std::string_view pattern);
// Text with every occurrence of old_text replaced; count is what
// count_substring gave and only sizes the result.
std::string replace_all_substrings(std::string_view text, std::size_t count,
                                   std::string_view old_text, std::string_view new_text);
// The last occurrence (occurrences may overlap), null when none; an empty
// pattern gives the end of the text.
const char* find_last_substring(const char* text, std::string_view pattern);

// Nothing for size 0; else at most size - 1 characters and always a NUL.
char* copy_string_bounded(char* destination, const char* source, std::size_t size);
// Forward copy including the NUL, safe when destination lies before source in
// the same buffer.
void copy_string_overlapping(char* destination, const char* source);

// Index of the entry equal to key, or -1.
int packed_list_index(const char* list, std::string_view key);
// An entry equal to key gives its index at once; else the one entry that
// begins with key. A second entry that begins with key ends the search with -1
// (ambiguous), even when an exact entry would follow. An empty key gives -1.
int packed_list_index_by_prefix(const char* list, std::string_view key);
// The n-th entry.
const char* packed_list_item(const char* list, int n);

// Sorts the texts in strcmp order.
void sort_string_array(std::span<char*> array);
void sort_string_array(std::span<const char*> array);

// Keeps text in the next of four ring slots, freeing the one the slot held,
// and returns it: valid until four more texts are kept.
const char* keep_in_string_ring(std::string text);

// Number of entries before the null that ends a pointer array.
template <typename T>
std::size_t count_pointer_array(T* const* array) {
    std::size_t count = 0;
    while (array[count])
        ++count;
    return count;
}

// Called before appending element number count to an array grown in blocks
// of 1 << block_log2 elements: when count is a multiple of the block length,
// the array is grown to count + block length + 1 value-initialised elements,
// so at least one zeroed element always follows the last used one.
template <typename T>
void grow_array_in_blocks(std::vector<T>& array, unsigned block_log2, std::size_t count) {
    const std::size_t block = std::size_t{1} << block_log2;
    if (count % block == 0)
        array.resize(count + block + 1);
}

// Overwrites the text's characters with NUL bytes in a way the compiler keeps
// (for passwords); nothing for null.
void wipe_string(char* text);
