// Low-level I/O: retrying and whole-buffer reads, copies between
// descriptors, whole files and lines into new texts, inputs named on the
// command line, checked stream closing and the yes/no prompt.

#include "lib/io/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/polling.h"

// Builds layered readers and copiers on read_retry, which hides interrupted calls from everything
// above it. copy_fd_data is the engine of the descriptor copies, read_fd_appending of the
// whole-file readers and read_until_terminator_core of the terminator readers; the functions
// around them mostly fix arguments or turn a failure into an exit. Code that writes straight to
// descriptor 1 flushes the output streams first, to keep output in order. Two static buffers are
// shared between calls, so the functions using them must not run in several threads at once.
constinit const char STANDARD_INPUT_LABEL[] = "standard input";

namespace {

// What one sendfile call may move.
constexpr std::size_t SENDFILE_PIECE = 0x1000000;
// The buffer of copies that sendfile cannot do.
constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;
// Whole-file reads ask for multiples of this, and at most the last of these
// per read after the first.
constexpr std::size_t READ_GRANULE = 1024;
constexpr std::size_t MAX_READ_REQUEST = 64 * 1024;
// Later requests ask for about this fraction of what was read so far.
constexpr std::size_t READ_GROWTH_DIVISOR = 8;

// Used by both copy_fd_data and drain_stream_to_stdout. Each writes out what it read before
// filling the buffer again, and nothing in it is kept between calls.
constinit char copy_buffer[COPY_BUFFER_SIZE];

// An array rather than a literal, because the operand lists hold pointers to non-const char, as
// argv does.
constinit char dash[] = "-";
constinit char* const STANDARD_INPUT_ONLY[] = {dash};

bool names_standard_input(const char* name) {
    // The label is matched by address, so a file that is really called "standard input" can still
    // be opened when a user types that name. The name must not be null, as strcmp reads it.
    return name == STANDARD_INPUT_LABEL || std::strcmp(name, "-") == 0;
}

// The smallest multiple of READ_GRANULE above count.
std::size_t granule_above(std::size_t count) {
    // Setting the low ten bits and adding one gives a result strictly above count: 0 and 1023 give
    // 1024, while 1024 gives 2048.
    return (count | (READ_GRANULE - 1)) + 1;
}

// The size is only a hint for the first request. Being strictly above it, the request for an
// unchanged file read from its start comes back short, which tells read_fd_appending that the end
// was reached without another round. Pipes and other inputs that show no size start with one
// granule.
std::size_t first_read_request(int fd) {
    struct stat record;
    if (fstat(fd, &record) != 0 || record.st_size <= 0)
        return READ_GRANULE;
    return granule_above(static_cast<std::size_t>(record.st_size));
}

// One stream line up to and including delimiter, or none at the end of
// input. The C library's buffer is reused across calls.
std::optional<std::string> read_delimited(std::FILE* stream, int delimiter) {
    // getdelim enlarges this buffer as needed and stores the new address and capacity back, so
    // both must persist together. It is never freed.
    static constinit char* buffer = nullptr;
    static constinit std::size_t capacity = 0;
    const ssize_t length = getdelim(&buffer, &capacity, delimiter, stream);
    if (length < 0)
        return std::nullopt;
    // The explicit length keeps NUL bytes inside the line.
    return std::string(buffer, length);
}

} // namespace

// ---- Plain descriptor I/O. ------------------------------------------------

ssize_t read_retry(int fd, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = read(fd, buffer, length);
        if (got >= 0 || errno != EINTR)
            return got;
        // A successful read leaves errno alone, so without this the EINTR of an earlier try would
        // outlive the call.
        errno = 0;
    }
}

ssize_t read_all(int fd, void* buffer, std::size_t length) {
    char* at = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = read_retry(fd, at + done, length - done);
        // With 100 bytes wanted, 40 read and then an error, the result is 40; the error is
        // returned only if it strikes before the first byte.
        if (got < 0)
            return done ? static_cast<ssize_t>(done) : got;
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<ssize_t>(done);
}

// Because an error always gives -1, a count below length can only mean the end of input.
// read_fd_appending relies on that to stop.
ssize_t read_all_or_fail(int fd, void* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = read_retry(fd, static_cast<char*>(buffer) + done, length - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_all_and_close(int fd, void* buffer, std::size_t length) {
    const ssize_t got = read_all(fd, buffer, length);
    // close may overwrite errno, and the caller needs the value left by the read.
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return got;
}

ssize_t read_file_into_buffer(const char* path, void* buffer, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    return read_all_and_close(fd, buffer, size);
}

ssize_t read_wait_on_eagain(int fd, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = read_retry(fd, buffer, length);
        if (got >= 0 || errno != EAGAIN)
            return got;
        pollfd request = {fd, POLLIN, 0};
        // Waits without a time limit. The result is not needed, since the next read shows whether
        // data, the end or an error came.
        poll_retry(&request, 1, -1);
    }
}

// ---- Copying between descriptors. -----------------------------------------

std::int64_t copy_fd_data(int source, int destination, std::int64_t size) {
    // No message here: open_input_path_or_warn has already reported when it hands out -1.
    if (source < 0)
        return -1;
    const bool to_end = size == 0;
    const bool keep_reading_on_write_error = size < 0;
    // Negating as unsigned also works for the most negative size, whose magnitude does not fit in
    // int64_t; -5 gives 5. In a copy to the end, left starts at 0 and wraps as it is reduced,
    // which does no harm because to_end alone keeps the loop going.
    std::uint64_t left = size < 0 ? 0 - static_cast<std::uint64_t>(size) : size;
    bool try_sendfile = destination >= 0;
    std::int64_t total = 0;
    while (to_end || left > 0) {
        std::size_t want = to_end ? SENDFILE_PIECE : std::min<std::uint64_t>(left, SENDFILE_PIECE);
        if (try_sendfile) {
            // The null offset makes sendfile use and advance the source's own position, so the
            // buffered copy can take over exactly where it stopped.
            const ssize_t moved = sendfile(destination, source, nullptr, want);
            if (moved == 0)
                break;
            if (moved > 0) {
                total += moved;
                left -= moved;
                continue;
            }
            // The kernel cannot move these descriptors' data directly, or
            // one side failed: the buffered copy finds out which.
            try_sendfile = false;
            // The failed sendfile must not leave its error behind when the buffered copy then
            // succeeds.
            errno = 0;
        }
        want = std::min(want, COPY_BUFFER_SIZE);
        const ssize_t got = read_retry(source, copy_buffer, want);
        if (got < 0) {
            report_errno_text("read error");
            return -1;
        }
        if (got == 0)
            break;
        if (destination >= 0 && write_all(destination, copy_buffer, got) != got) {
            if (!keep_reading_on_write_error) {
                report_errno_text("write error");
                return -1;
            }
            // From here on the loop only reads and counts, which moves the source past the
            // requested bytes even though nobody receives them.
            destination = -1;
        }
        total += got;
        left -= got;
    }
    return total;
}

std::int64_t copy_fd_size(int source, int destination, std::int64_t size) {
    // Size 0 means "to the end" in copy_fd_data, so a computed length that happens to be 0 has to
    // be caught here.
    return size == 0 ? 0 : copy_fd_data(source, destination, size);
}

void copy_fd_exact_or_die(int source, int destination, std::int64_t size) {
    const std::int64_t copied = copy_fd_size(source, destination, size);
    // The read or write error has been reported by now, so this leaves without a second message.
    if (copied < 0)
        fatal_exit();
    if (static_cast<std::uint64_t>(copied) !=
        (size < 0 ? 0 - static_cast<std::uint64_t>(size) : static_cast<std::uint64_t>(size)))
        fatal_error_text("short read");
}

std::int64_t copy_fd_to_eof(int source, int destination) {
    return copy_fd_data(source, destination, 0);
}

// Goes through the stream rather than its descriptor, so that what the
// stream has already buffered is copied too.
void drain_stream_to_stdout(unique_stream stream) {
    // Output still buffered in streams has to go out before the direct writes below, or it would
    // appear after them.
    flush_all_streams();
    for (;;) {
        const std::size_t got = std::fread(copy_buffer, 1, sizeof copy_buffer, stream.get());
        if (got && write_all(STDOUT_FILENO, copy_buffer, got) != static_cast<ssize_t>(got))
            fatal_errno_text("write error");
        // fread returns less than a full buffer only at the end or on an error; ferror after the
        // loop tells the two apart.
        if (got < sizeof copy_buffer)
            break;
    }
    if (std::ferror(stream.get()))
        fatal_errno_text("read error");
}

// ---- Reading into new texts. ----------------------------------------------

std::optional<std::string> read_fd_appending(int fd, std::size_t* limit, std::string text) {
    std::size_t budget = limit ? *limit : DEFAULT_READ_LIMIT;
    std::size_t request = first_read_request(fd);
    std::size_t read_so_far = 0;
    while (budget > 0) {
        request = std::min(request, budget);
        const std::size_t at = text.size();
        // The text is enlarged to receive the bytes in place, then cut back below to what really
        // arrived.
        text.resize(at + request);
        const ssize_t got = read_all_or_fail(fd, text.data() + at, request);
        if (got < 0)
            return std::nullopt;
        text.resize(at + got);
        read_so_far += got;
        budget -= got;
        if (static_cast<std::size_t>(got) < request)
            break;
        // Requests grow with the input, which keeps the number of rounds low without claiming much
        // unused memory: after 80000 bytes, an eighth is 10000 and the next request is 10240.
        request = std::min(granule_above(read_so_far / READ_GROWTH_DIVISOR), MAX_READ_REQUEST);
    }
    if (limit)
        *limit = text.size();
    return text;
}

std::optional<std::string> read_fd_alloc(int fd, std::size_t* limit) {
    return read_fd_appending(fd, limit, std::string());
}

std::optional<std::string> read_file_alloc(const char* path, std::size_t* limit) {
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return read_fd_alloc(fd.get(), limit);
}

std::string read_file_alloc_or_die(const char* path, std::size_t* limit) {
    errno = 0;
    std::optional<std::string> text = read_file_alloc(path, limit);
    if (!text)
        fatal_errno("can't read '%s'", path);
    return std::move(*text);
}

void read_exact_or_die(int fd, void* buffer, std::size_t length) {
    if (length == 0)
        return;
    // Reaching the end of input sets no errno, so an old value would otherwise be reported as the
    // cause of the short read.
    errno = 0;
    if (read_all(fd, buffer, length) != static_cast<ssize_t>(length))
        fatal_errno_text("short read");
}

unsigned char read_byte_or_die(int fd) {
    unsigned char byte;
    read_exact_or_die(fd, &byte, 1);
    return byte;
}

std::optional<std::string> read_line_from_fd(int fd, std::size_t* limit) {
    const std::size_t most = limit ? *limit : DEFAULT_READ_LIMIT;
    std::string line;
    bool any = false;
    char byte;
    while (read_wait_on_eagain(fd, &byte, 1) == 1) {
        // Set before the newline test, so an empty line gives an empty text while the end of input
        // gives none.
        any = true;
        if (byte == '\n')
            break;
        line.push_back(byte);
        // With a limit of 3, "abcd" gives "abc" and the "d" stays unread for the next call.
        if (line.size() >= most)
            break;
    }
    if (!any)
        return std::nullopt;
    if (limit)
        *limit = line.size();
    return line;
}

std::optional<std::string> read_stream_record_alloc(std::FILE* stream, std::size_t* length) {
    std::string record;
    int c;
    // c is an int so that a byte of 0xFF stays distinct from EOF. The unlocked call takes no lock,
    // so no other thread may use the stream meanwhile.
    while ((c = getc_unlocked(stream)) != EOF) {
        record.push_back(static_cast<char>(c));
        // Passing a length pointer also changes where records end: "a\nb" followed by NUL is one
        // record without it, but starts with the record "a\n" when it is given.
        if (c == '\0' || (length && c == '\n'))
            break;
    }
    if (record.empty())
        return std::nullopt;
    if (length)
        *length = record.size();
    return record;
}

std::optional<std::string> read_line_alloc(std::FILE* stream) {
    return read_delimited(stream, '\n');
}

std::optional<std::string> read_line_alloc_no_newline(std::FILE* stream) {
    std::optional<std::string> line = read_delimited(stream, '\n');
    // The last line of an input may lack a newline and is then returned unchanged.
    if (line && !line->empty() && line->back() == '\n')
        line->pop_back();
    return line;
}

std::optional<std::string> read_until_terminator_core(std::FILE* stream,
                                                      std::string_view terminator, bool strip,
                                                      std::size_t* limit) {
    const std::size_t most = limit ? *limit : DEFAULT_READ_LIMIT;
    std::string text;
    bool any = false;
    int c;
    while ((c = getc_unlocked(stream)) != EOF) {
        any = true;
        text.push_back(static_cast<char>(c));
        // Checked after each byte, so nothing past the terminator is consumed: with "--" and
        // strip, "ab--cd" gives "ab" and leaves "cd". The test comes before the limit test, so a
        // terminator that ends exactly at the limit is still recognised. An empty terminator never
        // matches, and reading goes on to the end or the limit.
        if (!terminator.empty() && text.ends_with(terminator)) {
            if (strip)
                text.resize(text.size() - terminator.size());
            break;
        }
        if (text.size() >= most)
            break;
    }
    // A lone terminator that was stripped gives an empty text, not none.
    if (!any)
        return std::nullopt;
    if (limit)
        *limit = text.size();
    return text;
}

std::optional<std::string> read_until_terminator(std::FILE* stream, std::string_view terminator) {
    return read_until_terminator_core(stream, terminator, false, nullptr);
}

std::optional<std::string>
read_until_terminator_limited(std::FILE* stream, std::string_view terminator, std::size_t* limit) {
    return read_until_terminator_core(stream, terminator, false, limit);
}

std::optional<std::string> read_until_terminator_stripped(std::FILE* stream,
                                                          std::string_view terminator) {
    return read_until_terminator_core(stream, terminator, true, nullptr);
}

// ---- Inputs named on the command line. ------------------------------------

unique_stream open_input_stream_or_warn(const char* name) {
    if (names_standard_input(name))
        return unique_stream(stdin);
    return open_stream_or_warn(name, "r");
}

unique_stream open_input_stream_or_die(const char* name) {
    unique_stream stream = open_input_stream_or_warn(name);
    if (!stream)
        fatal_exit();
    return stream;
}

int open_input_path_or_warn(const char* name) {
    if (names_standard_input(name))
        return STDIN_FILENO;
    // release passes ownership to the caller, who gets a bare number; wrapping it in input_fd
    // closes an opened file but leaves descriptor 0 alone.
    return open_path_or_warn(name, O_RDONLY | O_CLOEXEC).release();
}

int open_input_path_or_die(const char* name) {
    const int fd = open_input_path_or_warn(name);
    if (fd < 0)
        fatal_exit();
    return fd;
}

// Only the pointer to the name is kept, so the name must outlive the input. Names from argv do.
command_input::command_input(const char* name) : name_(name), fd_(open_input_path_or_warn(name)) {}

std::span<char* const> operands_or_stdin(char** argv) {
    // optind is where getopt stopped, so the options must be parsed before this call. The count
    // relies on the null pointer that ends argv.
    char** operands = argv + optind;
    std::size_t count = 0;
    while (operands[count])
        ++count;
    // The list returned here is static, so the span stays valid after the return.
    if (count == 0)
        return STANDARD_INPUT_ONLY;
    return std::span(operands, count);
}

int open_input_file_or_die(const char* name) {
    if (names_standard_input(name))
        return STDIN_FILENO;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal_errno_text(name);
    return fd;
}

int copy_files_to_stdout(std::span<char* const> names) {
    if (names.empty())
        names = STANDARD_INPUT_ONLY;
    flush_all_streams();
    int status = 0;
    for (const char* name : names) {
        // Lives for one round of the loop, so each opened file is closed before the next name is
        // tried. A failure only marks the status, and the remaining names are still copied.
        const input_fd fd(open_input_path_or_warn(name));
        if (!fd) {
            status = 1;
            continue;
        }
        if (copy_fd_to_eof(fd.get(), STDOUT_FILENO) < 0)
            status = 1;
    }
    return status;
}

void write_text_file_or_die(const char* path, std::string_view text) {
    unique_fd fd = open_path_or_die(path, O_WRONLY | O_CLOEXEC);
    write_text_or_die(fd.get(), text);
    // Closed explicitly because some write errors show up only at close, and a destructor could
    // not pass them on.
    close_or_die(fd.release());
}

void warn_arguments_ignored(const char* first_argument) {
    if (first_argument)
        report_error_text("ignoring all arguments");
}

// ---- Streams and exit. ----------------------------------------------------

// Standard output and error are flushed rather than closed: the exit path
// still flushes and checks them.
int close_stream_report_error(unique_stream stream) {
    std::FILE* const file = stream.release();
    if (!file)
        return 0;
    int failed = 0;
    // An earlier failed read or write stays recorded in the stream even if the close itself
    // succeeds. The original errno may be long gone, so EIO stands in for it.
    if (std::ferror(file)) {
        failed = 1;
        errno = EIO;
    }
    if (file == stdin)
        return failed;
    const int saved_errno = errno;
    const bool standard = file == stdout || file == stderr;
    // A failing flush or close leaves its own errno. When it succeeds after an earlier stream
    // error, the EIO set above is put back, since a successful call may still change errno.
    if ((standard ? std::fflush(file) : std::fclose(file)) != 0)
        failed = 1;
    else if (failed)
        errno = saved_errno;
    return failed;
}

// Output that could not be written never leaves with a status of success.
void exit_after_flushing_stdout(int code) {
    // Keeps the low eight bits, so a code of 256 becomes 0 and counts as success in the test
    // below.
    fatal_exit_code = static_cast<std::uint8_t>(code);
    errno = 0;
    // The flush catches output that fails now, ferror output that failed earlier. A non-zero code
    // from the caller is kept, and only success is turned into failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (fatal_exit_code == EXIT_SUCCESS)
            fatal_exit_code = EXIT_FAILURE;
        fatal_errno_text("standard output");
    }
    fatal_exit();
}

// ---- The yes/no prompt. ---------------------------------------------------

bool ask_yes_from_stream(std::FILE* stream) {
    // A prompt without a newline may still sit in a buffer; the user has to see it before the read
    // waits for an answer.
    flush_all_streams();
    const std::optional<std::string> reply = read_line_alloc(stream);
    if (!reply)
        return false;
    const std::size_t first = reply->find_first_not_of(" \t");
    // For "  Yes" the first other character is at index 2 and the answer is yes. A bare newline is
    // found at index 0 and is neither letter, so pressing Enter means no; npos covers a reply of
    // blanks that ends without a newline.
    return first != std::string::npos && ((*reply)[first] == 'y' || (*reply)[first] == 'Y');
}

bool ask_yes() {
    return ask_yes_from_stream(stdin);
}
