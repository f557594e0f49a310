// The shared buffered line reader: hands out each line of a descriptor as a
// view into its own buffer, so that bulk line input costs no allocation per
// line.
//
//     auto input = line_reader::open_or_warn(path);
//     if (!input)
//         return false;
//     while (auto line = input->next())
//         use(*line);
//     return input->finish();
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/io/unique_fd.h"

class line_reader {
  public:
    // Standard input for "-" or STANDARD_INPUT_LABEL, else the file opened
    // read-only; none after reporting "can't open '%s'".
    static std::optional<line_reader> open_or_warn(const char* path, char delimiter = '\n');

    // Reads fd, which stays open; name labels a read error.
    line_reader(int fd, const char* name, char delimiter = '\n');
    line_reader(line_reader&&) noexcept = default;
    line_reader& operator=(line_reader&&) noexcept = default;

    // The bytes handed out are always followed by a NUL in the buffer.
    //
    // The next line without its delimiter, valid until the next call; none
    // at the end of input or after a read error. A last line without a
    // delimiter is handed out too.
    std::optional<std::string_view> next();
    // The next run of whole lines, each ending with the delimiter (the last
    // line of the input may lack it), valid until the next call; for callers
    // that search a whole block before splitting it into lines. None at the
    // end of input or after a read error.
    std::optional<std::string_view> next_lines();
    // Whether the line last handed out ended with the delimiter.
    bool ended_with_delimiter() const { return ended_with_delimiter_; }
    // Reports a read error, if one ended the input, as "can't read '%s'",
    // and closes a file the reader opened. False after a read error.
    bool finish();
    // Whether a read error ended the input, for callers that keep quiet.
    bool read_failed() const { return read_errno_ != 0; }

  private:
    line_reader(unique_fd owned, const char* name, char delimiter);
    bool fill();

    unique_fd owned_;
    int fd_;
    const char* name_;
    char delimiter_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool ended_with_delimiter_ = false;
    int read_errno_ = 0;
};
