// Where the second shell reads commands from: a string, a file read in
// blocks, or the terminal through the line editor with prompts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t INPUT_BLOCK = 1024;

struct input_source {
    enum kind_t : unsigned char { STRING, FILE, TERMINAL };
    kind_t kind = STRING;
    int fd = -1;
    std::string buffer;
    std::size_t position = 0;
    bool at_end = false;
    // The next prompt is PS2: the parser is inside an unfinished command.
    bool continuation = false;
    // A read error: reported, and the source is at its end.
    bool failed = false;
    // The line being read, counted from 1.
    unsigned line = 1;
};

input_source string_source(std::string_view text);
// Takes the descriptor; it is closed when the source is read to its end.
input_source file_source(int fd);
input_source terminal_source();

// The next byte, or -1 at the end of the source.
int source_next(input_source& source);
// The byte that the next source_next returns, without taking it.
int source_peek(input_source& source);
// Gives back the byte c that the last source_next returned.
void source_push_back(input_source& source, char c);
void source_close(input_source& source);
