// uuencode and uudecode: the traditional mail-safe text form of a file,
// in its own alphabet or in base64.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/encodings.h"
#include "lib/text/strings.h"

// Turns bytes into lines of printable characters between a begin line and a trailer, and back
// again. Encoding writes the header without its newline, because encode_lines starts each line
// with one. Decoding skips text until a begin line, opens the output that line or -o names, and
// continues on the same input stream with the matching decoder. A name taken from the input is
// held below the current directory and is opened without following links.
KORVANE_COMMAND("uuencode", uuencode_entry, usr_bin, drop,
                "[-m] [FILE] STORED_NAME\n"
                "\n"
                "Uuencode FILE (or standard input) to standard output, to be decoded\n"
                "as STORED_NAME\n"
                "\n"
                "\t-m\tUse base64 encoding");

KORVANE_COMMAND("uudecode", uudecode_entry, usr_bin, drop,
                "[-o OUTFILE] [INFILE]\n"
                "\n"
                "Uudecode INFILE (or standard input) into the file its begin line names\n"
                "\n"
                "\t-o FILE\tWrite to FILE instead (\"-\" for standard output)\n"
                "\n"
                "A name from the begin line may not be absolute, climb with \"..\" or\n"
                "pass a symbolic link.");

namespace {

// The value 0 and the pad are the grave accent, 1 to 63 the characters
// from "!" on.
constexpr char UUENCODE_TABLE[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "[\\]^_`";
// 64 digits, the pad at index 64 and the terminating null make 66, so a slip in the escaped
// literal stops the build.
static_assert(sizeof UUENCODE_TABLE == 66);

constexpr const char* UUENCODE_OPTIONS = "^m\0-1:?2";

enum : unsigned { OPT_BASE64 = option_bit(UUENCODE_OPTIONS, 'm') };

// A multiple of three, so a full line becomes exactly 60 digits with no padding, and small enough
// for the line's length to fit in one digit.
constexpr std::size_t LINE_BYTES = 45;
constexpr unsigned char SIX_BITS = 0x3F;
constexpr std::size_t LINES_PER_READ = 1024;
constexpr std::size_t LONGEST_LINE = 64 * 1024;
constexpr mode_t PERMISSION_BITS = 0777;
constexpr mode_t DEFAULT_MODE = 0666;

// Input is taken in pieces of 1024 full lines, 46080 bytes, so a short line can occur only at the
// very end of the data. In the traditional form a digit for the byte count leads the line: 45
// gives "M", and the three bytes "Cat" give "#0V%T". The last line is left without a newline,
// which the trailer in uuencode_entry supplies.
void encode_lines(int fd, bool base64) {
    const char* table = base64 ? BASE64_STANDARD_TABLE : UUENCODE_TABLE;
    std::vector<std::uint8_t> bytes(LINE_BYTES * LINES_PER_READ);
    std::vector<char> text((LINE_BYTES / 3 * 4 + 2) * LINES_PER_READ + 1);
    for (;;) {
        const ssize_t got = read_all(fd, bytes.data(), bytes.size());
        if (got < 0)
            fatal_errno_text("read error");
        const auto length = static_cast<std::size_t>(got);
        char* out = text.data();
        for (std::size_t at = 0; at < length; at += LINE_BYTES) {
            const std::size_t take = std::min(LINE_BYTES, length - at);
            *out++ = '\n';
            if (!base64)
                *out++ = UUENCODE_TABLE[take];
            out = bytes_to_base64_with_table(out, std::span(bytes.data() + at, take), table);
        }
        std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), stdout);
        // read_all fills the buffer unless the input ends, so a short piece is the last one. Input
        // that is an exact multiple of the buffer takes one more round, which writes nothing.
        if (length < bytes.size())
            return;
    }
}

// ---- Decoding. ------------------------------------------------------------

unsigned char six_bits(char c) {
    return static_cast<unsigned char>((c - ' ') & SIX_BITS);
}

void decode_uuencoded_lines(std::FILE* input, std::FILE* output) {
    for (;;) {
        std::size_t limit = LONGEST_LINE;
        std::optional<std::string> line = read_until_terminator_limited(input, "\n", &limit);
        if (!line) {
            if (std::ferror(input))
                fatal_errno_text("read error");
            fatal_error_text("short file");
        }
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
            line->pop_back();
        // Tested before decoding. It cannot hide a data line, since "e" as a length means 5 bytes
        // and needs more than the two characters that follow.
        if (*line == "end")
            return;
        if (line->empty())
            continue;
        const std::size_t count = six_bits((*line)[0]);
        if (count > LINE_BYTES)
            fatal_error_text("line too long");
        // Three bytes take four digits, so a line of 45 bytes must have 60 characters after its
        // length.
        if (line->size() - 1 < count * 4 / 3)
            fatal_error_text("short file");
        // Whole groups of four, the last one filled with zero digits.
        line->append(4, '`');
        unsigned char bytes[LINE_BYTES + 3];
        std::size_t made = 0;
        for (std::size_t at = 1; made < count; at += 4) {
            const unsigned char a = six_bits((*line)[at]), b = six_bits((*line)[at + 1]),
                                c = six_bits((*line)[at + 2]), d = six_bits((*line)[at + 3]);
            bytes[made++] = static_cast<unsigned char>(a << 2 | b >> 4);
            bytes[made++] = static_cast<unsigned char>(b << 4 | c >> 2);
            bytes[made++] = static_cast<unsigned char>(c << 6 | d);
        }
        // The last group may have produced up to two bytes more than the line announced; count
        // cuts them off.
        std::fwrite(bytes, 1, count, output);
    }
}

// Creates the named file below the present directory through no symbolic
// link, neither on the way nor at the end.
unique_fd create_without_links(const std::string& name) {
    unique_fd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        fatal_errno("can't open '%s'", name.c_str());
    std::size_t at = 0;
    for (std::size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
        const std::string part = name.substr(at, slash - at);
        if (part.empty() || part == ".")
            continue;
        unique_fd next(
            openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            fatal_errno("can't open '%s'", name.c_str());
        directory = std::move(next);
    }
    unique_fd file(openat(directory.get(), name.c_str() + at,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, DEFAULT_MODE));
    if (!file)
        fatal_errno("can't open '%s'", name.c_str());
    return file;
}

struct begin_line {
    bool base64 = false;
    mode_t mode = 0;
    std::string name;
};

// Lines before the begin line, such as mail headers, are passed over, and the stream is left at
// the first line of data. "begin 644 my file" gives mode 0644 and the name "my file", as the name
// runs from the first blank to the end. With no blank the name stays empty, and uudecode_entry
// accepts that only with -o.
begin_line find_begin_line(std::FILE* input) {
    while (std::optional<std::string> line = read_line_alloc_no_newline(input)) {
        begin_line begin;
        std::string_view rest;
        if (line->starts_with("begin-base64 ")) {
            begin.base64 = true;
            rest = std::string_view(*line).substr(13);
        } else if (line->starts_with("begin ")) {
            rest = std::string_view(*line).substr(6);
        } else {
            continue;
        }
        const std::string text(rest);
        // The conversion stops at the blank after the octal digits, so the name need not be cut
        // off first.
        begin.mode = static_cast<mode_t>(std::strtoul(text.c_str(), nullptr, 8));
        const std::size_t blank = text.find(' ');
        if (blank != std::string::npos) {
            std::string name = text.substr(blank + 1);
            name.resize(
                static_cast<std::size_t>(trim_whitespace_in_place(name.data()) - name.data()));
            begin.name = std::move(name);
        }
        return begin;
    }
    if (std::ferror(input))
        fatal_errno_text("read error");
    fatal_error_text("no 'begin' line");
}

// The output stream for the begin line's name, or the -o file.
unique_stream open_output(const begin_line& begin, const char* output_path) {
    const std::string_view name = output_path ? std::string_view(output_path) : begin.name;
    if (name == "-" || (!output_path && name == "/dev/stdout"))
        return unique_stream(stdout);
    unique_fd file;
    if (output_path) {
        file = open_path_or_die(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    } else {
        if (!name_stays_below(name))
            fatal_error("refusing to write to '%s'", begin.name.c_str());
        file = create_without_links(begin.name);
    }
    struct stat status;
    // fchmod is not subject to the umask, so the stored permissions are applied as they are. The
    // mask leaves out set-user-ID and similar bits, and devices or pipes keep their modes.
    if (fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode))
        fchmod(file.get(), begin.mode & PERMISSION_BITS);
    return stream_on_fd_write_or_die(file.release());
}

} // namespace

int uuencode_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, UUENCODE_OPTIONS);
    // The umask can be read only by setting it, so it is put back at once. Standard input has no
    // mode of its own and gets what a new file would: 0666 with a umask of 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    int fd = STDIN_FILENO;
    unique_fd file;
    mode_t mode = DEFAULT_MODE & ~mask;
    if (argc - optind == 2) {
        file = open_path_or_die(argv[optind], O_RDONLY);
        fd = file.get();
        struct stat status;
        fstat_or_die(fd, &status, argv[optind]);
        mode = status.st_mode & PERMISSION_BITS;
    }
    const bool base64 = options & OPT_BASE64;
    std::printf("begin%s %o %s", base64 ? "-base64" : "", static_cast<unsigned>(mode),
                argv[argc - 1]);
    encode_lines(fd, base64);
    // Both trailers open with the newline that the last data line lacks. The traditional one then
    // has a line of length zero before "end".
    std::fputs(base64 ? "\n====\n" : "\n`\nend\n", stdout);
    return EXIT_SUCCESS;
}

int uudecode_entry(int argc, char** argv) {
    const char* output_path = nullptr;
    parse_options(argv, "^o:\0?1", &output_path);
    unique_stream input = open_input_stream_or_die(optind < argc ? argv[optind] : "-");
    const begin_line begin = find_begin_line(input.get());
    // Checked before opening, so that input without a usable name creates nothing.
    if (!output_path && begin.name.empty())
        fatal_error_text("no 'begin' line");
    unique_stream output = open_output(begin, output_path);
    if (begin.base64) {
        base64_stream_to_bytes(input.get(), output.get(),
                               BASE64_END_OF_INPUT | BASE64_STOP_AT_EQUALS_LINE);
        if (std::ferror(input.get()))
            fatal_errno_text("read error");
    } else {
        decode_uuencoded_lines(input.get(), output.get());
    }
    if (output.get() != stdout) {
        std::FILE* stream = output.release();
        // Read before fclose, which destroys the stream. An earlier write error and a failure in
        // the final flush both have to end in an error, or a truncated file would pass as
        // complete.
        const bool failed = std::ferror(stream) != 0;
        if (std::fclose(stream) != 0 || failed)
            fatal_errno("%s", output_path ? output_path : begin.name.c_str());
    }
    return EXIT_SUCCESS;
}
