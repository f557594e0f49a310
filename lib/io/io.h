// Low-level I/O: retrying and whole-buffer reads, copies between
// descriptors, whole files and lines into new texts, inputs named on the
// command line, checked stream closing and the yes/no prompt.
//
// The plain routines print nothing and return -1 with errno (or none); the
// _or_warn and _or_die forms report through the message family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

#include "lib/io/unique_fd.h"

// The label of standard input in messages. "-" names standard input, and so
// does this very text (the same pointer: an equal text elsewhere does not).
extern const char STANDARD_INPUT_LABEL[];

// The limit of the readers below when the caller gives none.
inline constexpr std::size_t DEFAULT_READ_LIMIT = 0x7ffff000;

// ---- Plain descriptor I/O. ------------------------------------------------

// read, repeated while it fails with EINTR (errno is cleared before each
// retry).
ssize_t read_retry(int fd, void* buffer, std::size_t length);
// Reads until length bytes or the end of input; an error is returned only
// when nothing was read, else the count so far.
ssize_t read_all(int fd, void* buffer, std::size_t length);
// Reads until length bytes or the end of input; -1 for any read error, also
// after some bytes, so that a cut input is never taken for a whole one.
ssize_t read_all_or_fail(int fd, void* buffer, std::size_t length);
// read_all, then closes fd.
ssize_t read_all_and_close(int fd, void* buffer, std::size_t length);
// Opens path read-only (a negative result when that fails) and reads up to
// size bytes of it.
ssize_t read_file_into_buffer(const char* path, void* buffer, std::size_t size);
// read_retry that waits for input when a non-blocking fd has none yet.
ssize_t read_wait_on_eagain(int fd, void* buffer, std::size_t length);

// ---- Copying between descriptors. -----------------------------------------

// Copies source to destination: size 0 to the end of the source, size > 0
// at most size bytes, size < 0 at most -size bytes and, when writing fails,
// goes on reading and counting without writing. A destination of -1 reads
// and discards. Returns the bytes read, or -1 after reporting "read error"
// or "write error".
std::int64_t copy_fd_data(int source, int destination, std::int64_t size);
// 0 without copying for size 0, else copy_fd_data.
std::int64_t copy_fd_size(int source, int destination, std::int64_t size);
// Copies exactly |size| bytes; fatal "short read" when fewer come.
void copy_fd_exact_or_die(int source, int destination, std::int64_t size);
std::int64_t copy_fd_to_eof(int source, int destination);
// Copies what is left of the stream to standard output (fatal on failure)
// and closes it.
void drain_stream_to_stdout(unique_stream stream);

// ---- Reading into new texts. ----------------------------------------------

// Reads fd to its end, after the bytes already in text, up to *limit bytes
// in all (DEFAULT_READ_LIMIT without one); *limit receives the total length.
// None when any read fails, so a text that was cut short is never returned.
std::optional<std::string> read_fd_appending(int fd, std::size_t* limit, std::string text);
std::optional<std::string> read_fd_alloc(int fd, std::size_t* limit = nullptr);
// None when the file cannot be opened or read.
std::optional<std::string> read_file_alloc(const char* path, std::size_t* limit = nullptr);
// Fatal "can't read '%s'" when the file cannot be opened or read.
std::string read_file_alloc_or_die(const char* path, std::size_t* limit = nullptr);
// Reads exactly length bytes (nothing for 0); fatal "short read".
void read_exact_or_die(int fd, void* buffer, std::size_t length);
unsigned char read_byte_or_die(int fd);

// One line read a byte at a time, so nothing after its newline is consumed:
// the newline is dropped; the line also ends after *limit bytes
// (DEFAULT_READ_LIMIT without one), at the end of input or at an error.
// None when not one byte could be read. *limit receives the length.
std::optional<std::string> read_line_from_fd(int fd, std::size_t* limit = nullptr);

// A record of the stream: up to and including a NUL byte, or with a length
// pointer also up to and including a newline; *length receives its length.
// None when nothing was left.
std::optional<std::string> read_stream_record_alloc(std::FILE* stream, std::size_t* length);
// One line with (or without) its newline; none at the end of input. Bytes of
// any value, NUL included, are kept.
std::optional<std::string> read_line_alloc(std::FILE* stream);
std::optional<std::string> read_line_alloc_no_newline(std::FILE* stream);

// Reads until the text ends in terminator (dropped when strip is set), the
// end of input or *limit bytes; *limit receives the length. None when
// nothing was left.
std::optional<std::string> read_until_terminator_core(std::FILE* stream,
                                                      std::string_view terminator, bool strip,
                                                      std::size_t* limit);
std::optional<std::string> read_until_terminator(std::FILE* stream, std::string_view terminator);
std::optional<std::string>
read_until_terminator_limited(std::FILE* stream, std::string_view terminator, std::size_t* limit);
std::optional<std::string> read_until_terminator_stripped(std::FILE* stream,
                                                          std::string_view terminator);

// ---- Inputs named on the command line. ------------------------------------

// Standard input for "-" or STANDARD_INPUT_LABEL, else the file opened for
// reading; a failure is reported with the name (or fatal).
unique_stream open_input_stream_or_warn(const char* name);
unique_stream open_input_stream_or_die(const char* name);
// Descriptor 0 for "-" or the label, else the file opened read-only; -1
// after reporting "can't open '%s'" (or fatal).
int open_input_path_or_warn(const char* name);
int open_input_path_or_die(const char* name);
// As open_input_path_or_die, but a failure is reported as the stream opener
// reports it: the name itself as the message, then the system error.
int open_input_file_or_die(const char* name);

// A descriptor that an input owns, or standard input, which it borrows and
// never closes.
class input_fd {
  public:
    input_fd() = default;
    explicit input_fd(int fd) : fd_(fd), owner_(fd == STDIN_FILENO ? -1 : fd) {}

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    bool is_standard_input() const { return fd_ == STDIN_FILENO; }
    void reset(int fd = -1) { *this = input_fd(fd); }
    // Closes an owned descriptor (standard input is only let go) and reports
    // whether that succeeded.
    bool close() {
        fd_ = -1;
        return owner_.close();
    }

  private:
    int fd_ = -1;
    unique_fd owner_;
};

// One input named on the command line, opened for reading as it is made; a
// name that cannot be opened gives an input that is false, after the report.
class command_input {
  public:
    explicit command_input(const char* name);

    explicit operator bool() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    bool is_standard_input() const { return fd_.is_standard_input(); }
    // The name as given.
    const char* name() const { return name_; }
    // The name for messages: STANDARD_INPUT_LABEL for standard input.
    const char* label() const { return is_standard_input() ? STANDARD_INPUT_LABEL : name_; }

  private:
    const char* name_;
    input_fd fd_;
};

// The operands after the options parsed last, or "-" alone when there are none.
std::span<char* const> operands_or_stdin(char** argv);

// The inputs of operands_or_stdin, each opened when the loop reaches it:
//
//     for (command_input input : inputs_or_stdin(argv))
class command_inputs {
  public:
    class iterator {
      public:
        explicit iterator(char* const* name) : name_(name) {}
        command_input operator*() const { return command_input(*name_); }
        iterator& operator++() {
            ++name_;
            return *this;
        }
        bool operator==(const iterator&) const = default;

      private:
        char* const* name_;
    };

    explicit command_inputs(std::span<char* const> names) : names_(names) {}
    iterator begin() const { return iterator(names_.data()); }
    iterator end() const { return iterator(names_.data() + names_.size()); }
    std::size_t size() const { return names_.size(); }

  private:
    std::span<char* const> names_;
};

inline command_inputs inputs_or_stdin(char** argv) {
    return command_inputs(operands_or_stdin(argv));
}

// Copies each named input to standard output ("-" when the list is empty);
// returns 1 when any input failed to open or to copy, else 0.
int copy_files_to_stdout(std::span<char* const> names);
// Writes text into the existing file at path (write-only, not created).
void write_text_file_or_die(const char* path, std::string_view text);
// Reports "ignoring all arguments" when there is a first argument.
void warn_arguments_ignored(const char* first_argument);

// ---- Streams and exit. ----------------------------------------------------

// Closes the stream (standard input stays open) and returns non-zero when
// its error indicator was set (errno is then EIO) or the close failed.
int close_stream_report_error(unique_stream stream);
// Flushes standard output (fatal "standard output" when that fails) and
// leaves through fatal_exit with code.
[[noreturn]] void exit_after_flushing_stdout(int code);

// ---- The yes/no prompt. ---------------------------------------------------

// Flushes all output, reads one reply line and is true when its first
// character other than blank or tab is "y" or "Y"; the end of input is no.
bool ask_yes_from_stream(std::FILE* stream);
bool ask_yes();
