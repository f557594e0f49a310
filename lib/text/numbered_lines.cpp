// Printing a file with numbered lines.

#include "lib/text/numbered_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

namespace {

// The stream of an input opened through open_input_path_or_warn; standard
// input stays open.
unique_stream open_numbered_input(const char* path) {
    // A negative descriptor ends here with an empty stream, which print_file_numbered turns into
    // EXIT_FAILURE without printing anything itself.
    const int fd = open_input_path_or_warn(path);
    if (fd < 0)
        return unique_stream();
    if (fd == STDIN_FILENO)
        return unique_stream(stdin);
    std::FILE* stream = fdopen(fd, "r");
    // fdopen takes over the descriptor only when it succeeds, so after a failure it would leak
    // unless closed here.
    if (!stream)
        close(fd);
    return unique_stream(stream);
}

// The counter lives in the caller's settings and moves only for numbered lines: with
// number_nonempty_lines and an increment of 1, the lines "a", "" and "b" take 1, nothing and 2.
void print_line(numbering_settings& settings, const char* line, std::size_t length) {
    const bool numbered = settings.number_all_lines || (settings.number_nonempty_lines && length);
    if (numbered) {
        std::printf("%*u%s", settings.width, static_cast<unsigned>(settings.next_number),
                    settings.separator);
        settings.next_number += settings.increment;
    } else {
        std::fputs(settings.unnumbered_text, stdout);
        if (!settings.unnumbered_keeps_line)
            return;
    }
    std::fwrite(line, 1, length, stdout);
    std::putc('\n', stdout);
}

} // namespace

int print_file_numbered(numbering_settings& settings, const char* path) {
    unique_stream input = open_numbered_input(path);
    if (!input)
        return EXIT_FAILURE;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, input.get())) >= 0) {
        // getline keeps the newline. Without it an empty line has length 0, which is what
        // print_line tests, and a last line lacking a newline is printed like the others.
        if (length && line[length - 1] == '\n')
            --length;
        print_line(settings, line, length);
    }
    // Saved at once, because the calls before report_errno may change errno.
    const int read_error = errno;
    std::free(line);
    const bool failed = std::ferror(input.get());
    if (failed) {
        errno = read_error;
        report_errno("%s", std::strcmp(path, "-") == 0 ? STANDARD_INPUT_LABEL : path);
    }
    // stdin outlives this call, and its end-of-file and error flags would otherwise still be set
    // when "-" is named again.
    if (input.get() == stdin)
        clearerr(stdin);
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
