// Low-level I/O: reading, copying and the standard input convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <sys/types.h>

// The label of standard input in messages; "-" and this very text name it.
extern const char STANDARD_INPUT_LABEL[];

// read, repeated while it fails with EINTR (errno is set back to 0 before
// each retry).
ssize_t read_retry(int fd, void* buffer, std::size_t length);

// Copies from source to destination: size 0 to the end of the source, size > 0
// at most size bytes, size < 0 at most -size bytes, and when writing fails it
// goes on reading and counting without writing. Returns the bytes read, or -1
// after reporting the failure.
std::int64_t copy_fd_data(int source, int destination, std::int64_t size);
std::int64_t copy_fd_to_eof(int source, int destination);

// Descriptor 0 for "-" or the label, else the file opened read-only; -1 after
// reporting "can't open '%s'".
int open_input_path_or_warn(const char* name);

// Copies each named input to standard output ("-" when the list is empty);
// returns 1 when any input failed to open or to copy, else 0.
int copy_files_to_stdout(std::span<char* const> names);

// Flushes all output streams and reads one line of the stream (to its newline
// or its end): true when its first character other than blanks and tabs is
// "y" or "Y". ask_yes reads standard input.
bool ask_yes_from_stream(std::FILE* stream);
bool ask_yes();
